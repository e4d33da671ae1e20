// alloc.cpp: rows of their own, for sizes the caller knows to be backed by
// data. A row as wide as a header claims can be far larger than the data
// behind it, so large rows are mapped without reserving memory: only the
// pages that decoding actually touches cost anything.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "checked.h"
#include "imagelib/pnm.h"

namespace {

// Below this a row comes from malloc; above it, from an unreserved mapping
// of its own.
constexpr std::size_t LAZY_ROW_THRESHOLD = 1 << 20;

enum RowKind : int { ROW_HEAP, ROW_MAPPED };

// Each row starts with this header; 64 bytes keep the row cache-aligned.
struct alignas(64) RowHeader {
    std::size_t total;  // bytes including the header
    RowKind kind;
};

}  // namespace

void* pm_allocrow(std::size_t count, std::size_t size) {
    std::size_t bytes, total;
    if (!checked_mul(count, size, &bytes) || !checked_add(bytes, sizeof(RowHeader), &total))
        pm_error("out of memory: a row of %zu elements of %zu bytes is too large", count, size);
    RowHeader* header;
    RowKind kind;
    if (total >= LAZY_ROW_THRESHOLD) {
        void* block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) pm_error("out of memory");
        header = static_cast<RowHeader*>(block);
        kind = ROW_MAPPED;
    } else {
        header = static_cast<RowHeader*>(std::aligned_alloc(64, (total + 63) / 64 * 64));
        if (!header) pm_error("out of memory");
        std::memset(static_cast<void*>(header), 0, total);
        kind = ROW_HEAP;
    }
    header->total = total;
    header->kind = kind;
    return header + 1;
}

void pm_freerow(void* row) {
    if (!row) return;
    RowHeader* header = static_cast<RowHeader*>(row) - 1;
    if (header->kind == ROW_MAPPED)
        ::munmap(header, header->total);
    else
        std::free(header);
}
