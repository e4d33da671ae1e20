// colour_profile.cpp: an image's colour space from its metadata, with the
// few checks of an ICC profile's structure that decide whether it can be
// used at all and whether it is sRGB, read from its bytes here: a run that
// needs no transform never loads a profile into the colour library.
#include "colour_profile.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// An ICC profile's header is 128 bytes, followed by the tag count.
constexpr std::size_t ICC_HEADER_SIZE = 128;
constexpr std::size_t ICC_TAG_ENTRY_SIZE = 12;

std::uint32_t bigEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint16_t bigEndian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// An s15Fixed16Number.
double fixed16(const unsigned char* p) { return static_cast<std::int32_t>(bigEndian32(p)) / 65536.0; }

constexpr std::uint32_t signature(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// A profile whose structure has been checked: its own length (the header's,
// not what follows it in the container) and its tag table.
struct Profile {
    const unsigned char* bytes;
    std::size_t size;
    std::uint32_t tagCount;
};

// One tag's data, or null (and *size 0) when the profile has no such tag.
const unsigned char* findTag(const Profile* profile, std::uint32_t tag, std::size_t* size) {
    for (std::uint32_t i = 0; i < profile->tagCount; ++i) {
        const unsigned char* entry = profile->bytes + ICC_HEADER_SIZE + 4 + i * ICC_TAG_ENTRY_SIZE;
        if (bigEndian32(entry) == tag) {
            *size = bigEndian32(entry + 8);
            return profile->bytes + bigEndian32(entry + 4);
        }
    }
    *size = 0;
    return nullptr;
}

// Checks what colourprofile_usable promises and fills *profile.
bool checkStructure(const unsigned char* icc, std::size_t size, Profile* profile, int* model) {
    if (size < ICC_HEADER_SIZE + 4) return false;
    const std::size_t declared = bigEndian32(icc);
    // Truncated: the profile says it is longer than what the image holds.
    if (declared < ICC_HEADER_SIZE + 4 || declared > size) return false;
    const std::uint32_t profileClass = bigEndian32(icc + 12);
    if (profileClass != signature("mntr") && profileClass != signature("scnr") &&
        profileClass != signature("prtr") && profileClass != signature("spac"))
        return false;
    const std::uint32_t pcs = bigEndian32(icc + 20);
    if (pcs != signature("XYZ ") && pcs != signature("Lab ")) return false;
    const std::uint32_t tagCount = bigEndian32(icc + ICC_HEADER_SIZE);
    // The table must fit in the profile: a count past that is damage, and
    // bounds every loop over the table by the profile's own size.
    if (tagCount > (declared - ICC_HEADER_SIZE - 4) / ICC_TAG_ENTRY_SIZE) return false;
    for (std::uint32_t i = 0; i < tagCount; ++i) {
        const unsigned char* entry = icc + ICC_HEADER_SIZE + 4 + i * ICC_TAG_ENTRY_SIZE;
        const std::uint64_t offset = bigEndian32(entry + 4), length = bigEndian32(entry + 8);
        if (offset < ICC_HEADER_SIZE + 4 || offset + length > declared) return false;
    }
    const std::uint32_t space = bigEndian32(icc + 16);
    *model = space == signature("GRAY") ? COLOUR_GREY
             : space == signature("RGB ") ? COLOUR_RGB
             : space == signature("CMYK") ? COLOUR_CMYK
                                          : 0;
    *profile = {icc, declared, tagCount};
    return true;
}

double srgbCurve(double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); }

// A curve tag ('curv' or 'para') at x in [0, 1]; false when the tag is of
// another type or too short for what it claims.
bool evaluateCurve(const unsigned char* tag, std::size_t size, double x, double* y) {
    if (size < 12) return false;
    const std::uint32_t type = bigEndian32(tag);
    if (type == signature("curv")) {
        const std::uint64_t count = bigEndian32(tag + 8);
        if (12 + 2 * count > size) return false;
        if (count == 0) {
            *y = x;
        } else if (count == 1) {
            *y = std::pow(x, bigEndian16(tag + 12) / 256.0);
        } else {
            const double at = x * static_cast<double>(count - 1);
            std::size_t i = static_cast<std::size_t>(at);
            if (i >= count - 1) i = count - 2;
            const double f = at - static_cast<double>(i);
            const double a = bigEndian16(tag + 12 + 2 * i) / 65535.0, b = bigEndian16(tag + 14 + 2 * i) / 65535.0;
            *y = a + (b - a) * f;
        }
        return true;
    }
    if (type != signature("para")) return false;
    static const int parameterCount[5] = {1, 3, 4, 5, 7};
    const int function = bigEndian16(tag + 8);
    if (function > 4 || 12 + 4 * static_cast<std::size_t>(parameterCount[function]) > size) return false;
    double p[7] = {0, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < parameterCount[function]; ++i) p[i] = fixed16(tag + 12 + 4 * i);
    const double g = p[0], a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
    auto power = [&](double base) { return base > 0 ? std::pow(base, g) : 0.0; };
    switch (function) {
        case 0: *y = power(x); break;
        case 1: *y = a != 0 && x >= -b / a ? power(a * x + b) : 0; break;
        case 2: *y = (a != 0 && x >= -b / a ? power(a * x + b) : 0) + c; break;
        case 3: *y = x >= d ? power(a * x + b) : c * x; break;
        default: *y = x >= d ? power(a * x + b) + e : c * x + f; break;
    }
    return true;
}

// A quarter of an 8-bit level: a transform through a curve this close to
// sRGB's would round every 8-bit sample as sRGB's does, nearly always.
constexpr double CURVE_TOLERANCE = 0.25 / 255;

bool isSrgbCurve(const Profile* profile, std::uint32_t tag) {
    std::size_t size;
    const unsigned char* data = findTag(profile, tag, &size);
    if (!data) return false;
    constexpr int SAMPLES = 1024;
    for (int i = 0; i < SAMPLES; ++i) {
        const double x = i / static_cast<double>(SAMPLES - 1);
        double y;
        if (!evaluateCurve(data, size, x, &y) || !(std::fabs(y - srgbCurve(x)) <= CURVE_TOLERANCE)) return false;
    }
    return true;
}

// sRGB's colorants adapted to the D50 white of the profile connection
// space, as profiles carry them.
constexpr double SRGB_COLORANTS[3][3] = {
    {0.4360747, 0.2225045, 0.0139322}, {0.3850649, 0.7168786, 0.0971045}, {0.1430804, 0.0606169, 0.7141733}};
constexpr double COLORANT_TOLERANCE = 0.001;

bool isSrgbColorant(const Profile* profile, std::uint32_t tag, const double expected[3]) {
    std::size_t size;
    const unsigned char* data = findTag(profile, tag, &size);
    if (!data || size < 20 || bigEndian32(data) != signature("XYZ ")) return false;
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(fixed16(data + 8 + 4 * i) - expected[i]) <= COLORANT_TOLERANCE)) return false;
    return true;
}

// Tables that take precedence over a profile's matrix and curves in a
// transform (to or from the connection space, any intent).
bool hasLookupTables(const Profile* profile) {
    static const char* const tables[] = {"A2B0", "A2B1", "A2B2", "B2A0", "B2A1", "B2A2",
                                         "D2B0", "D2B1", "D2B2", "B2D0", "B2D1", "B2D2"};
    for (const char* name : tables) {
        std::size_t size;
        const char text[5] = {name[0], name[1], name[2], name[3], 0};
        if (findTag(profile, signature(text), &size)) return true;
    }
    return false;
}

// The chromaticities of the nclx primaries honoured (ITU-T H.273), red,
// green, blue, white; false for others.
bool nclxPrimaries(int code, double primaries[8]) {
    static const double BT709[8] = {0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290};
    static const double BT2020[8] = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
    static const double DCIP3[8] = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351};
    static const double DISPLAYP3[8] = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
    const double* chosen = code == 1 || code == 2 ? BT709
                           : code == 9            ? BT2020
                           : code == 11           ? DCIP3
                           : code == 12           ? DISPLAYP3
                                                  : nullptr;
    if (!chosen) return false;
    std::memcpy(primaries, chosen, sizeof(double) * 8);
    return true;
}

// The nclx transfers honoured; false for others. BT.709's and BT.601's
// camera curves (1, 6, 14, 15) are shown by viewers of stills as the sRGB
// curve, and so are taken here.
bool nclxTransfer(int code, int* transfer) {
    switch (code) {
        case 1: case 2: case 6: case 13: case 14: case 15: *transfer = COLOUR_TRANSFER_SRGB; return true;
        case 8: *transfer = COLOUR_TRANSFER_LINEAR; return true;
        case 4: *transfer = COLOUR_TRANSFER_GAMMA22; return true;
        case 5: *transfer = COLOUR_TRANSFER_GAMMA28; return true;
        default: return false;
    }
}

void setStandard(int model, ColourSpace* space) {
    *space = ColourSpace();
    space->model = model;
}

}  // namespace

bool colourprofile_usable(const unsigned char* icc, std::size_t size, int* model) {
    Profile profile;
    return checkStructure(icc, size, &profile, model);
}

bool colourprofile_issrgb(const unsigned char* icc, std::size_t size) {
    Profile profile;
    int model;
    if (!checkStructure(icc, size, &profile, &model) || hasLookupTables(&profile)) return false;
    if (model == COLOUR_GREY) return isSrgbCurve(&profile, signature("kTRC"));
    if (model != COLOUR_RGB) return false;
    return isSrgbColorant(&profile, signature("rXYZ"), SRGB_COLORANTS[0]) &&
           isSrgbColorant(&profile, signature("gXYZ"), SRGB_COLORANTS[1]) &&
           isSrgbColorant(&profile, signature("bXYZ"), SRGB_COLORANTS[2]) &&
           isSrgbCurve(&profile, signature("rTRC")) && isSrgbCurve(&profile, signature("gTRC")) &&
           isSrgbCurve(&profile, signature("bTRC"));
}

void colourspace_ofprofile(const unsigned char* icc, std::size_t size, int model, ColourSpace* space) {
    setStandard(model, space);
    int profileModel;
    if (!colourprofile_usable(icc, size, &profileModel) || profileModel != model) return;
    if ((model == COLOUR_RGB || model == COLOUR_GREY) && colourprofile_issrgb(icc, size)) return;
    space->kind = COLOURSPACE_ICC;
    space->icc.assign(icc, icc + size);
}

void colourspace_of(const image_metadata* metadata, int model, ColourSpace* space) {
    setStandard(model, space);
    if (!metadata) return;
    if (!metadata->icc.empty()) {
        colourspace_ofprofile(metadata->icc.data(), metadata->icc.size(), model, space);
        return;
    }
    if (metadata->hasSrgb || !metadata->hasNclx || model == COLOUR_CMYK) return;
    double primaries[8];
    int transfer;
    // Unknown code points leave the image as sRGB: its numbers are blended
    // as they always were.
    if (!nclxPrimaries(metadata->nclxPrimaries, primaries) || !nclxTransfer(metadata->nclxTransfer, &transfer))
        return;
    const bool bt709 = metadata->nclxPrimaries == 1 || metadata->nclxPrimaries == 2;
    // Grey has no primaries: only its curve tells it from sRGB's.
    if (transfer == COLOUR_TRANSFER_SRGB && (bt709 || model == COLOUR_GREY)) return;
    space->kind = COLOURSPACE_NCLX;
    std::memcpy(space->primaries, primaries, sizeof primaries);
    space->transfer = transfer;
}

bool colourspace_same(const ColourSpace* a, const ColourSpace* b) {
    if (a->kind != b->kind) return false;
    if (a->kind == COLOURSPACE_STANDARD)
        return a->model == b->model || (a->model != COLOUR_CMYK && b->model != COLOUR_CMYK);
    if (a->model != b->model) return false;
    if (a->kind == COLOURSPACE_ICC) return a->icc == b->icc;
    return std::memcmp(a->primaries, b->primaries, sizeof a->primaries) == 0 && a->transfer == b->transfer;
}

bool colourspace_target(const ColourSpace* overlay, const ColourSpace* underlying, ColourSpace* target) {
    // Standard grey and sRGB are one space: a grey pixel's numbers in sRGB
    // are its three samples.
    const bool overlayStandard = overlay->kind == COLOURSPACE_STANDARD && overlay->model != COLOUR_CMYK;
    if (underlying->model == COLOUR_GREY && underlying->kind == COLOURSPACE_STANDARD) {
        if (overlayStandard) return false;
        setStandard(overlay->model == COLOUR_GREY ? COLOUR_GREY : COLOUR_RGB, target);
        return true;
    }
    if (overlayStandard && underlying->kind == COLOURSPACE_STANDARD && underlying->model != COLOUR_CMYK) return false;
    if (colourspace_same(overlay, underlying)) return false;
    *target = *underlying;
    return true;
}
