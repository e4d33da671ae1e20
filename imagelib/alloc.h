// alloc.h: row memory for the library's own use. Internal: not part of the
// public interface.
#ifndef INLAYER_IMAGELIB_ALLOC_H
#define INLAYER_IMAGELIB_ALLOC_H

#include <cstddef>

#include "pnm.h"

enum RowPlacement : int {
    ROW_ALONE,   // memory of its own, as pm_allocrow gives
    ROW_PACKED,  // one of many rows of an image read whole, packed together
};

// pm_allocrow with a choice of placement; the row is zeroed either way and
// released with pm_freerow. Packed rows share large blocks advised for huge
// pages; a block is unmapped when its last row is released.
void* alloc_row(std::size_t count, std::size_t size, RowPlacement placement);

#endif
