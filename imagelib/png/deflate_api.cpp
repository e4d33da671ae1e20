// deflate_api.cpp: ISA-L and libdeflate opened on first use.
#include "imagelib/png/deflate_api.h"

#include <iterator>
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

// Static storage, so it starts zeroed; other files reach it only through deflate_api_get, which
// returns it after openOnce has succeeded.
deflate_api table;

// True when nothing was built in, as no library then needs opening. If ISA-L fails, the && below
// skips libdeflate, so *whyP keeps the first failure.
bool openLibraries(std::string* whyP) {
    bool opened = true;
#ifdef INLAYER_HAVE_ISAL
    // The nullptr ends the list, as dynlib_open gets a count for the symbols but none for the
    // names.
    static const char* const isalNames[] = {INLAYER_LIBISAL_SONAME, nullptr};
    const dynlib_symbol isalSymbols[] = {INLAYER_ISAL_FUNCTIONS(DYNLIB_ENTRY)};
    opened = opened && dynlib_open(isalNames, isalSymbols, std::size(isalSymbols), whyP);
#endif
#ifdef INLAYER_HAVE_LIBDEFLATE
    static const char* const libdeflateNames[] = {INLAYER_LIBDEFLATE_SONAME, nullptr};
    const dynlib_symbol libdeflateSymbols[] = {INLAYER_LIBDEFLATE_FUNCTIONS(DYNLIB_ENTRY)};
    opened = opened && dynlib_open(libdeflateNames, libdeflateSymbols, std::size(libdeflateSymbols), whyP);
#endif
    return opened;
}

// Both public functions come through here and share this one static, so whichever runs first does
// the opening.
bool openOnce(std::string* whyP) {
    static dynlib_once once;
    return dynlib_openonce(&once, openLibraries, whyP);
}

}  // namespace

void deflate_api_require(const pm_file* file) {
    std::string why;
    if (!openOnce(&why)) pm_error("%s: %s", file->name.c_str(), why.c_str());
}

const deflate_api& deflate_api_get() {
    std::string why;
    // pm_error ends the run, so the return below is reached only with the libraries open.
    if (!openOnce(&why)) pm_error("%s", why.c_str());
    return table;
}
