// dynlib.h: the heavy codec, text and drawing libraries (libheif and its
// encoders, libwebp, libtiff, librsvg, Pango) are opened the first time a run
// needs one, not linked: a run that never meets such a file neither maps nor
// initialises them, so it starts as fast as a build without them. Each
// library's user lists the functions it calls in a table of pointers
// (declared with decltype of the library's own prototypes, so the compiler
// still checks every call) and asks for it here. Internal: not part of the
// public interface.
#ifndef INLAYER_IMAGELIB_DYNLIB_H
#define INLAYER_IMAGELIB_DYNLIB_H

#include <cstddef>
#include <mutex>
#include <string>

// One function the caller needs: its name in the library and where its
// address goes.
struct dynlib_symbol {
    const char* name;
    void** slot;
};

// Opens the first of `sonames` (a list ending with nullptr) that loads, and
// fills every slot of `symbols[0..count)`. On success returns true; the
// library stays open for the rest of the process. On failure every slot is
// left null and *whyP says why in a few words ("libheif.so.1 is not
// installed", "libwebp.so.7 lacks WebPDecode"), for the caller's one line.
// A process opens each library once: callers open their table through
// dynlib_openonce (runs may be on several threads).
bool dynlib_open(const char* const* sonames, const dynlib_symbol* symbols, std::size_t count,
                 std::string* whyP);

// The same table filled from a library already opened by dynlib_open:
// a library's second table of functions (an optional part, a newer version's
// additions) without loading it again. False when `soname` is not open or
// lacks a symbol; *whyP as above.
bool dynlib_lookup(const char* soname, const dynlib_symbol* symbols, std::size_t count,
                   std::string* whyP);

// Whether a table was opened, and why not: one for each table, opened by
// the first thread that asks.
struct dynlib_once {
    std::once_flag flag;
    bool opened = false;
    std::string failure;
};

// Runs open (which fills its table, returning whether all of it opened and
// saying why not in *whyP) the first time any thread asks; returns what it
// returned, with its reason in *whyP on failure.
bool dynlib_openonce(dynlib_once* once, bool (*open)(std::string* whyP), std::string* whyP);

// For a table whose members are named as the library's own functions, from
// a list macro of those names (LIST(X) expands X(name) for each): in the
// struct, DYNLIB_MEMBER declares each member with its function's prototype;
// in the .cpp file, DYNLIB_ENTRY makes each one's dynlib_symbol, for a table
// object named `table`.
#define DYNLIB_MEMBER(name) decltype(&::name) name;
#define DYNLIB_ENTRY(name) {#name, reinterpret_cast<void**>(&table.name)},

#endif
