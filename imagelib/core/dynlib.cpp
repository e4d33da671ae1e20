// dynlib.cpp: opening a library at run time and resolving the functions its
// user lists.
#include "imagelib/core/dynlib.h"

#include <dlfcn.h>

namespace {

void clearSlots(const dynlib_symbol* symbols, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) *symbols[i].slot = nullptr;
}

// Fills every slot from `handle`; on a missing symbol clears them all.
bool resolveAll(void* handle, const char* soname, const dynlib_symbol* symbols,
                std::size_t count, std::string* whyP) {
    for (std::size_t i = 0; i < count; ++i) {
        void* address = dlsym(handle, symbols[i].name);
        if (!address) {
            clearSlots(symbols, count);
            *whyP = std::string(soname) + " lacks " + symbols[i].name;
            return false;
        }
        *symbols[i].slot = address;
    }
    return true;
}

}  // namespace

bool dynlib_open(const char* const* sonames, const dynlib_symbol* symbols, std::size_t count,
                 std::string* whyP) {
    clearSlots(symbols, count);
    if (!sonames || !sonames[0]) {
        *whyP = "no library named";
        return false;
    }
    for (const char* const* name = sonames; *name; ++name) {
        // RTLD_LOCAL: the library's symbols serve only the table, never
        // another library's lookups. RTLD_NOW: a library that cannot bind
        // all it needs fails here, in one line, not in the middle of a file.
        void* handle = dlopen(*name, RTLD_NOW | RTLD_LOCAL);
        if (handle) return resolveAll(handle, *name, symbols, count, whyP);
    }
    *whyP = std::string(sonames[0]) + " is not installed";
    return false;
}

bool dynlib_lookup(const char* soname, const dynlib_symbol* symbols, std::size_t count,
                   std::string* whyP) {
    clearSlots(symbols, count);
    // RTLD_NOLOAD: only a library this process has opened already.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) {
        *whyP = std::string(soname) + " is not open";
        return false;
    }
    bool found = resolveAll(handle, soname, symbols, count, whyP);
    dlclose(handle);  // drops only the reference RTLD_NOLOAD took
    return found;
}

bool dynlib_openonce(dynlib_once* once, bool (*open)(std::string* whyP), std::string* whyP) {
    std::call_once(once->flag, [once, open] { once->opened = open(&once->failure); });
    if (!once->opened) *whyP = once->failure;
    return once->opened;
}
