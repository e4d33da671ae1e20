// alloc.cpp: row memory. A row as wide as a header claims can be far larger
// than the data behind it, so large rows are mapped without reserving memory:
// only the pages that decoding actually touches cost anything.
//
// The rows of an image read whole are packed into large shared blocks
// instead, mapped with transparent huge pages advised: a large overlay then
// costs a few hundred page faults rather than hundreds of thousands, which is
// most of the time it takes to hold it. A block is still touched, and so
// costs memory, only as rows are written into it.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "checked.h"
#include "pnm.h"

namespace {

// Below this a row comes from malloc (or a shared block); above it, from an
// unreserved mapping of its own.
constexpr std::size_t LAZY_ROW_THRESHOLD = 1 << 20;

// Shared blocks are this large: many rows each, a whole number of 2 MiB huge
// pages, and few enough mappings for any image.
constexpr std::size_t BLOCK_SIZE = 32 << 20;

enum RowKind : int { ROW_HEAP, ROW_MAPPED, ROW_IN_BLOCK };

// The start of a shared block.
struct Block {
    std::size_t used;   // bytes handed out, this header included
    std::size_t live;   // rows not yet released
    bool current;       // new rows still go here
};

// Each row starts with this header; 64 bytes keep the row cache-aligned.
struct alignas(64) RowHeader {
    std::size_t total;  // bytes including the header
    RowKind kind;
    Block* block;       // ROW_IN_BLOCK: where it lies
};

Block* currentBlock = nullptr;

void releaseBlock(Block* block) { ::munmap(block, BLOCK_SIZE); }

// total bytes (a multiple of 64, at most LAZY_ROW_THRESHOLD) from the
// current block, or from a new one when it is full. Fresh mapped memory is
// zero, and no part of a block is handed out twice, so the row is zeroed.
RowHeader* rowInBlock(std::size_t total) {
    if (!currentBlock || BLOCK_SIZE - currentBlock->used < total) {
        void* memory = ::mmap(nullptr, BLOCK_SIZE, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) pm_error("out of memory");
        // Advice only: without huge pages the block works the same.
        ::madvise(memory, BLOCK_SIZE, MADV_HUGEPAGE);
        if (currentBlock) {
            currentBlock->current = false;
            if (currentBlock->live == 0) releaseBlock(currentBlock);
        }
        currentBlock = static_cast<Block*>(memory);
        currentBlock->used = 64;  // the block header, rounded to keep rows aligned
        currentBlock->live = 0;
        currentBlock->current = true;
    }
    RowHeader* header = reinterpret_cast<RowHeader*>(reinterpret_cast<unsigned char*>(currentBlock) +
                                                     currentBlock->used);
    currentBlock->used += total;
    ++currentBlock->live;
    header->block = currentBlock;
    return header;
}

}  // namespace

void* alloc_row(std::size_t count, std::size_t size, RowPlacement placement) {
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
    } else if (placement == ROW_PACKED) {
        header = rowInBlock((total + 63) / 64 * 64);
        kind = ROW_IN_BLOCK;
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

void* pm_allocrow(std::size_t count, std::size_t size) { return alloc_row(count, size, ROW_ALONE); }

void pm_freerow(void* row) {
    if (!row) return;
    RowHeader* header = static_cast<RowHeader*>(row) - 1;
    switch (header->kind) {
    case ROW_MAPPED: ::munmap(header, header->total); break;
    case ROW_HEAP: std::free(header); break;
    case ROW_IN_BLOCK: {
        Block* block = header->block;
        if (--block->live == 0 && !block->current) releaseBlock(block);
        break;
    }
    }
}
