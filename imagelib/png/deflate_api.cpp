// deflate_api.cpp: ISA-L and libdeflate opened on first use.
#include "imagelib/png/deflate_api.h"

#include <iterator>
#include <mutex>
#include <string>

// The libraries' names as the dynamic linker knows them (their SONAMEs),
// which the build finds from the libraries it compiles against.
#if defined(INLAYER_HAVE_ISAL) && !defined(INLAYER_LIBISAL_SONAME)
#error "INLAYER_LIBISAL_SONAME names the ISA-L to open (the build defines it)"
#endif
#if defined(INLAYER_HAVE_LIBDEFLATE) && !defined(INLAYER_LIBDEFLATE_SONAME)
#error "INLAYER_LIBDEFLATE_SONAME names the libdeflate to open (the build defines it)"
#endif

namespace {

deflate_api table;
bool opened = false;
std::string failure;

void openLibraries() {
    opened = true;
#ifdef INLAYER_HAVE_ISAL
    static const char* const isalNames[] = {INLAYER_LIBISAL_SONAME, nullptr};
    const dynlib_symbol isalSymbols[] = {INLAYER_ISAL_FUNCTIONS(DYNLIB_ENTRY)};
    opened = opened && dynlib_open(isalNames, isalSymbols, std::size(isalSymbols), &failure);
#endif
#ifdef INLAYER_HAVE_LIBDEFLATE
    static const char* const libdeflateNames[] = {INLAYER_LIBDEFLATE_SONAME, nullptr};
    const dynlib_symbol libdeflateSymbols[] = {INLAYER_LIBDEFLATE_FUNCTIONS(DYNLIB_ENTRY)};
    opened = opened && dynlib_open(libdeflateNames, libdeflateSymbols, std::size(libdeflateSymbols), &failure);
#endif
}

bool openOnce() {
    static std::once_flag once;
    std::call_once(once, openLibraries);
    return opened;
}

}  // namespace

void deflate_api_require(const pm_file* file) {
    if (!openOnce()) pm_error("%s: %s", file->name.c_str(), failure.c_str());
}

const deflate_api& deflate_api_get() {
    if (!openOnce()) pm_error("%s", failure.c_str());
    return table;
}
