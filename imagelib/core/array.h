// array.h: the memory of an image held whole. Internal: not part of the
// public interface.
#ifndef INLAYER_IMAGELIB_ARRAY_H
#define INLAYER_IMAGELIB_ARRAY_H

#include <cstddef>

// An image array being filled: its row pointers and the blocks its rows lie in.
struct ImageArray;

// A new array that will hold at most maxRows rows. Nothing is reserved for
// them yet: maxRows may come from a header.
ImageArray* array_create(std::size_t maxRows);

// Memory for one more row of bytes bytes, zeroed and aligned to align (a
// power of two at most 64), carved from the current block or from a new one
// taken now. The row table grows to hold one more pointer; the caller stores
// it (through array_table) before asking for the next row. Call it only once
// the row's width is backed by data read: it reserves what it is asked.
void* array_addrow(ImageArray* array, std::size_t bytes, std::size_t align);

// Where the row pointers go, [0] for the first row; this is the array the
// caller sees. It moves when array_addrow grows the table.
void** array_table(ImageArray* array);

// A row of cols elements appended to the array as row r, its pointer stored.
// Long rows start cache-aligned, for the loops that run along them.
template <typename Element>
Element* array_addrowof(ImageArray* array, int r, int cols) {
    const std::size_t bytes = static_cast<std::size_t>(cols) * sizeof(Element);
    Element* row = static_cast<Element*>(array_addrow(array, bytes, bytes >= 1024 ? 64 : alignof(Element)));
    reinterpret_cast<Element**>(array_table(array))[r] = row;
    return row;
}

// Releases the array, its blocks and its table.
void array_destroy(ImageArray* array);

// Releases an array however the reading ends (pm_error may unwind when a
// harness has replaced its exit).
struct ImageArrayReleaser {
    void operator()(ImageArray* array) const { array_destroy(array); }
};

#endif
