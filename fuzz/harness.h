// harness.h: what the fuzz targets share: a scratch directory for the files a
// run reads and writes, and a guard that turns the end of a failed run into a
// return so that the next input can run in the same process.
#ifndef INLAYER_FUZZ_HARNESS_H
#define INLAYER_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

// Sets pm_error to unwind instead of exiting and creates the scratch
// directory; idempotent. Every target calls it first.
void harnessSetUp();

// The scratch directory (a fresh one per process, removed at exit).
const std::string& scratchDir();

// Writes n bytes to path, replacing it; aborts if the file system fails us,
// since no finding would then mean anything.
void writeScratchFile(const std::string& path, const void* data, std::size_t n);

// Runs body. When it ends through pm_error, returns false instead of exiting.
// Either way the library is reset afterwards, so no state leaks into the next
// input. Returns true when body returned normally.
template <typename Body>
bool runGuarded(Body body);

// The exception that the replaced exit of pm_error throws.
struct HarnessExit {};

void harnessReset();

template <typename Body>
bool runGuarded(Body body) {
    bool completed = false;
    try {
        body();
        completed = true;
    } catch (const HarnessExit&) {
    }
    harnessReset();
    return completed;
}

// Reads little-endian integers from the end of the input: option bits come
// from the last bytes, so the image data at the front stays a valid image
// while the fuzzer mutates either part.
struct TailReader {
    const std::uint8_t* data;
    std::size_t size;  // what is left for the images
    std::uint8_t byte() {
        if (size == 0) return 0;
        return data[--size];
    }
    std::uint32_t u16() { return byte() | static_cast<std::uint32_t>(byte()) << 8; }
    std::uint32_t u32() { return u16() | u16() << 16; }
};

#endif
