// array.cpp: the memory of an image held whole. Its rows lie one after
// another in a few large blocks, taken as the rows arrive, and a table of row
// pointers grows by doubling: an image costs its pixels and one pointer a
// row, where a separate allocation a row would cost a header and rounding
// for each (a tall, narrow image many times its pixels), and nothing is
// reserved for rows a header merely claims.
//
// Blocks are mapped with transparent huge pages advised: a large overlay then
// costs a few hundred page faults rather than hundreds of thousands, which is
// most of the time it takes to hold it. A block's memory is touched, and so
// costs anything, only as rows are written into it.
#include "array.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "checked.h"
#include "imagelib/pnm.h"

namespace {

// Blocks start at this size and double up to the largest: a small image
// costs little more than its pixels, and a large one few mappings.
constexpr std::size_t FIRST_BLOCK_SIZE = 1 << 20;
constexpr std::size_t LARGEST_BLOCK_SIZE = 32 << 20;

// Huge pages are 2 MiB; smaller blocks are not worth the advice.
constexpr std::size_t HUGE_PAGE_SIZE = 2 << 20;

// The table starts with room for this many rows (or the rows claimed, if
// fewer) and doubles.
constexpr std::size_t FIRST_TABLE_ROWS = 1024;

// At the start of each block, in the first 64 bytes, so that rows start
// cache-aligned after it.
constexpr std::size_t BLOCK_HEADER_SIZE = 64;
struct Block {
    Block* next;       // the block taken before
    std::size_t size;  // bytes mapped
};

}  // namespace

struct ImageArray {
    // table[0] points back to this record, so that pnm_freearray finds it
    // from the array it is given; the rows' pointers follow.
    void** table;
    std::size_t capacity;  // rows the table has room for
    std::size_t count;     // rows handed out
    std::size_t maxRows;
    Block* blocks;         // the newest first
    unsigned char* free;   // the unused rest of the newest block
    std::size_t left;
    std::size_t nextBlockSize;
};

namespace {

// Room in the table for one more row: twice as much, never more than the
// rows claimed.
void growTable(ImageArray* array) {
    std::size_t capacity = array->capacity > array->maxRows / 2 ? array->maxRows : 2 * array->capacity;
    if (capacity <= array->count) capacity = array->count + 1;
    std::size_t entries, bytes;
    if (!checked_add(capacity, 1, &entries) || !checked_mul(entries, sizeof(void*), &bytes))
        pm_error("out of memory: too many rows");
    void** table = static_cast<void**>(std::realloc(array->table, bytes));
    if (!table) pm_error("out of memory");
    array->table = table;
    array->capacity = capacity;
}

// A new block that holds at least bytes bytes, starting 64-aligned. Fresh mapped
// memory is zero, and no part of a block is handed out twice, so every row
// carved from it is zeroed.
void takeBlock(ImageArray* array, std::size_t bytes) {
    const std::size_t page = 4096;
    std::size_t size;
    if (!checked_add(bytes, BLOCK_HEADER_SIZE + page - 1, &size))
        pm_error("out of memory: a row of %zu bytes is too large", bytes);
    size = size / page * page;
    if (size < array->nextBlockSize) size = array->nextBlockSize;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) pm_error("out of memory");
    // Advice only: without huge pages the block works the same.
    if (size >= HUGE_PAGE_SIZE) ::madvise(memory, size, MADV_HUGEPAGE);
    Block* block = static_cast<Block*>(memory);
    block->next = array->blocks;
    block->size = size;
    array->blocks = block;
    array->free = static_cast<unsigned char*>(memory) + BLOCK_HEADER_SIZE;
    array->left = size - BLOCK_HEADER_SIZE;
    if (array->nextBlockSize < LARGEST_BLOCK_SIZE) array->nextBlockSize *= 2;
}

}  // namespace

ImageArray* array_create(std::size_t maxRows) {
    ImageArray* array = static_cast<ImageArray*>(std::malloc(sizeof(ImageArray)));
    if (!array) pm_error("out of memory");
    *array = {nullptr, 0, 0, maxRows, nullptr, nullptr, 0, FIRST_BLOCK_SIZE};
    array->capacity = maxRows < FIRST_TABLE_ROWS ? maxRows : FIRST_TABLE_ROWS;
    array->table = static_cast<void**>(std::malloc((array->capacity + 1) * sizeof(void*)));
    if (!array->table) {
        std::free(array);
        pm_error("out of memory");
    }
    array->table[0] = array;
    return array;
}

void* array_addrow(ImageArray* array, std::size_t bytes, std::size_t align) {
    if (array->count == array->capacity) {
        growTable(array);
        array->table[0] = array;
    }
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(array->free) % align) % align;
    if (!array->blocks || array->left < pad || array->left - pad < bytes) {
        takeBlock(array, bytes);
        pad = 0;  // a block's rows start 64-aligned
    }
    unsigned char* row = array->free + pad;
    array->free = row + bytes;
    array->left -= pad + bytes;
    ++array->count;
    return row;
}

void** array_table(ImageArray* array) { return array->table + 1; }

void array_destroy(ImageArray* array) {
    if (!array) return;
    for (Block* block = array->blocks; block;) {
        Block* next = block->next;
        ::munmap(block, block->size);
        block = next;
    }
    std::free(array->table);
    std::free(array);
}

void* pnm_allocarray(int cols, int rows, std::size_t size) {
    const std::size_t held = cols <= 0 || rows <= 0 ? 0 : static_cast<std::size_t>(rows);
    std::size_t bytes;
    if (!checked_mul(static_cast<std::size_t>(cols < 0 ? 0 : cols), size, &bytes))
        pm_error("out of memory: a row of %d elements of %zu bytes is too large", cols, size);
    // Elements are aligned to the largest power of two that divides their
    // size, up to 16; long rows start cache-aligned.
    std::size_t align = size & (~size + 1);
    if (align == 0 || align > 16) align = 16;
    if (bytes >= 1024) align = 64;
    std::unique_ptr<ImageArray, ImageArrayReleaser> array(array_create(held));
    for (std::size_t r = 0; r < held; ++r) {
        void* row = array_addrow(array.get(), bytes, align);
        array_table(array.get())[r] = row;
    }
    return array_table(array.release());
}

void pnm_freearray(void* array, int rows) {
    (void)rows;
    if (!array) return;
    array_destroy(static_cast<ImageArray*>(static_cast<void**>(array)[-1]));
}
