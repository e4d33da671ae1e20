// jpeg_metadata.cpp: the EXIF block and the XMP packet of a JPEG's kept
// markers, found by their APP1 prefixes.
#include "jpeg_metadata.h"

#include <cstring>

namespace {

constexpr int APP1 = 0xE1;
const char EXIF_PREFIX[] = "Exif\0";                      // and its NUL: 6 bytes
const char XMP_PREFIX[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL: 29 bytes

bool app1With(const image_jpegmarker& m, const char* prefix, std::size_t size) {
    return m.code == APP1 && m.data.size() >= size && std::memcmp(m.data.data(), prefix, size) == 0;
}

}  // namespace

void jpegmeta_exifandxmp(image_metadata* metadata) {
    bool haveExif = false, haveXmp = false;
    for (const image_jpegmarker& m : metadata->jpegMarkers) {
        if (!haveExif && app1With(m, EXIF_PREFIX, sizeof EXIF_PREFIX)) {
            metadata->exif.assign(m.data.begin() + sizeof EXIF_PREFIX, m.data.end());
            haveExif = true;
        } else if (!haveXmp && app1With(m, XMP_PREFIX, sizeof XMP_PREFIX)) {
            metadata->xmp.assign(m.data.begin() + sizeof XMP_PREFIX, m.data.end());
            haveXmp = true;
        }
    }
}
