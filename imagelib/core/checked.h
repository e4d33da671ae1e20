// checked.h: size arithmetic that refuses to overflow. Every size the library
// derives from an image header goes through these.
#ifndef INLAYER_IMAGELIB_CHECKED_H
#define INLAYER_IMAGELIB_CHECKED_H

#include <cstddef>

// a * b into *result; false when it does not fit a size_t.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t* result) {
    return !__builtin_mul_overflow(a, b, result);
}

// a + b into *result; false when it does not fit a size_t.
inline bool checked_add(std::size_t a, std::size_t b, std::size_t* result) {
    return !__builtin_add_overflow(a, b, result);
}

#endif
