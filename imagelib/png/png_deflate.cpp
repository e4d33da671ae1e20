// png_deflate.cpp: a PNG's image data filtered and deflated in segments on
// worker threads (see png_deflate.h), so that writing a large PNG uses both
// cores while the caller makes the rows, with the fastest deflate the build
// has for each level (the table in planFor).
#include "png_deflate.h"

#include "deflate_end.h"
#include "png_filter.h"

#include <zlib.h>

#include "deflate_api.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "imagelib/core/stream.h"
#include "imagelib/core/worker.h"

namespace {

// Raw bytes a segment gathers before it is handed to a worker: large enough
// that a segment's fresh start (no history for its first matches) costs well
// under a percent of the output's size, small enough that a photo makes many
// segments for two workers to share.
constexpr std::size_t PNG_SEGMENT_BYTES = 1u << 20;

// Workers: the second core does the work the caller's core leaves. Tests
// change it (pngdeflate_setworkers) to show that the output does not depend
// on it.
constexpr int PNG_WORKERS = 2;
std::atomic<int> workerCount{PNG_WORKERS};

// Segments handed over and not yet written, at most: one a worker and one
// waiting, which keeps the memory of an image of any size to a few segments
// (each held raw, filtered and compressed: about 3 x PNG_SEGMENT_BYTES).

// The two bytes that open the zlib stream: deflate with a 32 KiB window
// (0x78), then the flags, whose check bits make the pair a multiple of 31 and
// whose top two bits only say how hard the compressor tried (0: fastest,
// 1: fast, 2: default, 3: slowest).
const unsigned char ZLIB_HEADERS[4][2] = {{0x78, 0x01}, {0x78, 0x5E}, {0x78, 0x9C}, {0x78, 0xDA}};

// What ends the deflate data after the last segment's flush: an empty final
// block of fixed codes (bits 1, 01, then the 7-bit end code), as zlib itself
// ends a stream after a flush.
const unsigned char DEFLATE_FINAL_EMPTY_BLOCK[2] = {0x03, 0x00};

// The length fields of an empty stored block (LEN 0, NLEN 0xFFFF), which a
// sync flush ends with.
[[maybe_unused]] const unsigned char EMPTY_STORED_LENGTHS[4] = {0x00, 0x00, 0xFF, 0xFF};

enum Engine {
    ENGINE_ZLIB,      // zlib's deflate at a level, Z_FILTERED (libpng's choice for filtered rows)
    ENGINE_ZLIB_RLE,  // zlib's deflate, Z_RLE: matches only of the byte before (the level does not count)
    ENGINE_ISAL,      // ISA-L's igzip at a level
    ENGINE_LIBDEFLATE // libdeflate at a level
};

struct Method {
    Engine engine;
    int level;
};

// How the rows are filtered before deflating.
enum FilterRule {
    FILTER_NONE,       // every row unfiltered (filter type 0)
    FILTER_ADAPTIVE,   // each row by libpng's rule: whichever of the five filters gives the
                       // smallest sum of absolute values
    FILTER_BEST_OF_2,  // each segment both ways, FILTER_ADAPTIVE and FILTER_NONE, whichever a
                       // quick deflate (igzip level 1) makes smaller on a sample of it
                       // (trialOnSample); that size also tells a photograph from
                       // flat graphics (PNG_GRAPHICS_FRACTION)
};

// A segment that igzip's level 1 compresses below this fraction of its size
// is flat graphics (screenshots, drawings: a twentieth to a tenth); a
// photograph's filtered rows stay above two fifths, noise above two thirds.
[[maybe_unused]] constexpr std::size_t PNG_GRAPHICS_FRACTION = 4;  // 1/4

// A segment that igzip's level 1 leaves at three quarters of its size or more
// is close to noise (a photograph's grain, or a synthetic image): there every
// deflate measured came within 0.3 % of zlib's level 6, igzip's quickest
// included, which compresses it. Real photographs compress to a half
// or two thirds, where igzip is 4 to 8 % larger than zlib.
[[maybe_unused]] constexpr std::size_t PNG_NOISE_PARTS = 3, PNG_NOISE_OF = 4;  // 3/4

// The trial of a segment's filterings samples it in this many bands of an
// eighth of its rows (a quarter of the segment) once it has this many rows:
// the whole trial took a tenth of the time of a screenshot at level 6.
[[maybe_unused]] constexpr int PNG_TRIAL_BANDS = 2, PNG_TRIAL_BAND_OF = 8;  // 2 bands of 1/8
[[maybe_unused]] constexpr int PNG_TRIAL_MIN_ROWS = 16;
[[maybe_unused]] constexpr std::size_t PNG_TRIAL_DICTIONARY = 32768;  // deflate's window

// What one -compression level does: the filters, and the deflate of a
// photograph's segment and of flat graphics; only the first without
// FILTER_BEST_OF_2, which tells them apart.
struct LevelPlan {
    FilterRule filters;
    Method photo;
    Method graphics;
    int headerLevel;  // the zlib header's hint, 0 to 3
    bool quickOnNoise = false;  // igzip's quickest level for a segment close to noise (PNG_NOISE_PARTS)
    // Each row's filter chosen on a sample of it (pngfilter_sample_sums):
    // the quick levels, where the sums were the largest part of the time.
    bool sampledChoice = false;
};

// The level table, from measurements on photographs and screenshots (the
// figures are in docs/png-compression.md). On a photograph's
// filtered rows, zlib's Z_RLE is as small as zlib's level 6 at two to seven
// times its speed, libdeflate below its level 10 is 2 to 4 % larger and no
// faster, and igzip's level 1 is several times faster still but up to 8 %
// larger; where the rows are close to noise all of them come within 0.3 %.
// Real screenshots are 15 to 20 % smaller unfiltered than filtered; on
// graphics, filtered or not, libdeflate is two to three times zlib's speed
// and 0.5 to 10 % smaller, and igzip 10 to 30 % larger. Without a library its
// levels fall back on the other, then on zlib's own level of the same number.
LevelPlan planWithoutSampling(int level) {
    [[maybe_unused]] const int hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    if (level == 0) return {FILTER_NONE, {ENGINE_ZLIB, 0}, {ENGINE_ZLIB, 0}, 0};
#if defined(INLAYER_HAVE_ISAL) && defined(INLAYER_HAVE_LIBDEFLATE)
    static const LevelPlan TABLE[10] = {
        {},
        {FILTER_ADAPTIVE, {ENGINE_ISAL, 1}, {ENGINE_ISAL, 1}, 0},
        {FILTER_BEST_OF_2, {ENGINE_ISAL, 1}, {ENGINE_ISAL, 1}, 0},
        {FILTER_BEST_OF_2, {ENGINE_ISAL, 1}, {ENGINE_LIBDEFLATE, 1}, 1},
        {FILTER_BEST_OF_2, {ENGINE_ZLIB_RLE, 1}, {ENGINE_LIBDEFLATE, 4}, 1, true},
        {FILTER_BEST_OF_2, {ENGINE_ZLIB_RLE, 1}, {ENGINE_LIBDEFLATE, 5}, 1, true},
        {FILTER_BEST_OF_2, {ENGINE_ZLIB_RLE, 1}, {ENGINE_LIBDEFLATE, 6}, 2, true},
        {FILTER_BEST_OF_2, {ENGINE_ZLIB_RLE, 1}, {ENGINE_LIBDEFLATE, 8}, 3, true},
        {FILTER_BEST_OF_2, {ENGINE_ZLIB_RLE, 1}, {ENGINE_LIBDEFLATE, 10}, 3, true},
        {FILTER_BEST_OF_2, {ENGINE_LIBDEFLATE, 12}, {ENGINE_LIBDEFLATE, 12}, 3},
    };
    return TABLE[level];
#elif defined(INLAYER_HAVE_ISAL)
    if (level <= 2) return {level == 1 ? FILTER_ADAPTIVE : FILTER_BEST_OF_2, {ENGINE_ISAL, 1}, {ENGINE_ISAL, 1}, 0};
    return {FILTER_BEST_OF_2, {level <= 8 ? ENGINE_ZLIB_RLE : ENGINE_ZLIB, level}, {ENGINE_ZLIB, level}, hint, level <= 8};
#elif defined(INLAYER_HAVE_LIBDEFLATE)
    static const int LEVELS[10] = {0, 1, 1, 2, 4, 5, 6, 8, 10, 12};
    return {FILTER_ADAPTIVE, {ENGINE_LIBDEFLATE, LEVELS[level]}, {ENGINE_LIBDEFLATE, LEVELS[level]}, hint};
#else
    return {FILTER_ADAPTIVE, {ENGINE_ZLIB, level}, {ENGINE_ZLIB, level}, hint};
#endif
}

LevelPlan planFor(int level) {
    LevelPlan plan = planWithoutSampling(level);
    plan.sampledChoice = level <= 3;
    return plan;
}

// A byte buffer whose growth leaves the new bytes as they are, where
// std::vector's would first zero them: the buffers below are resized for
// every segment to what a library may write, and zeroing them cost more
// than a tenth of the time of the quick levels.
template <typename T>
struct LeftUninitialised : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = LeftUninitialised<U>;
    };
    LeftUninitialised() = default;
    template <typename U>
    LeftUninitialised(const LeftUninitialised<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using Bytes = std::vector<unsigned char, LeftUninitialised<unsigned char>>;

// A library's failure other than memory, for the main thread's message.
struct LibraryError {
    const char* library = nullptr;
    int code = 0;
};

struct Segment {
    // The row before the segment's first (zeros before the image's first),
    // which the filters look up to, then the segment's rows.
    Bytes raw;
    int rows = 0;
    bool first = false;  // starts the zlib stream (its header)
    bool last = false;   // ends the deflate data
    // Filled by the worker:
    bool started = false;
    bool done = false;
    worker_failure failure = WORKER_OK;
    LibraryError error;
    // Raw deflate data ending on a byte boundary, not ending the stream.
    Bytes compressed;
    uLong adler = 1;  // of the filtered bytes
    std::size_t filteredBytes = 0;
};

// What a thread keeps from segment to segment: buffers and the libraries'
// states, made at first use.
struct Scratch {
    Bytes filtered, unfiltered, trialOutput;
#ifdef INLAYER_HAVE_LIBDEFLATE
    libdeflate_compressor* libdeflate = nullptr;
    int libdeflateLevel = -1;
#endif
#ifdef INLAYER_HAVE_ISAL
    Bytes isalLevelBuffer;
#endif
    Scratch() = default;
    ~Scratch() {
#ifdef INLAYER_HAVE_LIBDEFLATE
        if (libdeflate) deflate_api_get().libdeflate_free_compressor(libdeflate);
#endif
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

struct PngDeflate {
    std::size_t rowBytes = 0;
    int bytesPerPixel = 1;
    LevelPlan plan{};
    std::unique_ptr<Segment> filling;    // gathering rows
    std::vector<unsigned char> lastRow;  // the raw row before the next one
    bool anyHandedOver = false;
    uLong adler = 1;  // of the filtered bytes written so far
    Scratch callerScratch;  // for segments compressed on the caller's thread
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable segmentDone;
    std::deque<std::unique_ptr<Segment>> queue;  // handed over, in output order
    // Segments written, kept for the next ones (the caller's thread only):
    // their buffers stay allocated, where fresh ones would cost a page fault
    // for every 4 KiB of every segment.
    std::vector<std::unique_ptr<Segment>> spare;
    bool stopping = false;
    std::vector<std::thread> workers;
    bool noThreads = false;  // none wanted, or the system would not start one: all on the caller's thread
    std::size_t inFlight = 1;  // segments handed over and not yet written, at most: one a worker and one waiting
};

namespace {

// The segment's rows into *filtered, each led by its filter-type byte:
// adaptively (libpng's rule) or all unfiltered.
void filterSegment(const PngDeflate* d, const Segment* s, bool adaptive, Bytes* filtered) {
    const std::size_t n = d->rowBytes;
    const std::size_t bpp = static_cast<std::size_t>(d->bytesPerPixel);
    filtered->resize(static_cast<std::size_t>(s->rows) * (n + 1));
    const unsigned char* prior = s->raw.data();
    for (int r = 0; r < s->rows; ++r) {
        const unsigned char* row = prior + n;
        unsigned char* out = filtered->data() + static_cast<std::size_t>(r) * (n + 1);
        if (!adaptive) {
            out[0] = 0;
            std::memcpy(out + 1, row, n);
            prior = row;
            continue;
        }
        std::uint64_t sums[5];
        if (d->plan.sampledChoice)
            pngfilter_sample_sums(prior, row, n, bpp, sums);
        else
            pngfilter_sums(prior, row, n, bpp, sums);
        const int type = pngfilter_choose(sums);
        out[0] = static_cast<unsigned char>(type);
        pngfilter_apply(type, prior, row, n, bpp, out + 1);
        prior = row;
    }
}

// The checksums of the image data: libdeflate's, several times as fast as
// zlib's, where the build has it (the values are the same).
uLong adlerOf(uLong adler, const unsigned char* p, std::size_t n) {
#ifdef INLAYER_HAVE_LIBDEFLATE
    return deflate_api_get().libdeflate_adler32(static_cast<std::uint32_t>(adler), p, n);
#else
    // zlib takes at most 4 GiB at once; a segment is far below.
    return adler32(adler, p, static_cast<uInt>(n));
#endif
}

uLong crcOf(uLong crc, const unsigned char* p, std::size_t n) {
#ifdef INLAYER_HAVE_LIBDEFLATE
    return deflate_api_get().libdeflate_crc32(static_cast<std::uint32_t>(crc), p, n);
#else
    return crc32(crc, p, static_cast<uInt>(n));
#endif
}

// Each deflater below compresses in[0, n) into *out as raw deflate data that
// ends on a byte boundary without ending the stream (a sync flush), so that
// segments compressed apart follow one another in one stream. Out of memory
// throws std::bad_alloc; any other failure is returned.

LibraryError deflateWithZlib(int level, int strategy, const unsigned char* in, std::size_t n, Bytes* out) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    int status = deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK) return {"zlib", status};
    out->resize(deflateBound(&z, static_cast<uLong>(n)) + 64);
    // zlib takes at most 4 GiB at once; a segment is far below.
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(out->size());
    LibraryError error;
    for (;;) {
        if (z.avail_out == 0) {
            const std::size_t used = out->size();
            out->resize(used * 2);
            z.next_out = out->data() + used;
            z.avail_out = static_cast<uInt>(out->size() - used);
        }
        status = deflate(&z, Z_SYNC_FLUSH);
        // The flush is complete once deflate leaves output space unused.
        if (status == Z_OK && z.avail_out != 0) break;
        if (z.avail_out != 0) {  // no progress with room to spare: zlib failed
            error = {"zlib", status};
            break;
        }
    }
    out->resize(out->size() - z.avail_out);
    deflateEnd(&z);
    return error;
}

#ifdef INLAYER_HAVE_ISAL
LibraryError deflateWithIsal(int level, Scratch* x, const unsigned char* dictionary, std::size_t dictionaryBytes,
                             const unsigned char* in, std::size_t n, Bytes* out) {
    isal_zstream z;
    deflate_api_get().isal_deflate_init(&z);
    z.level = static_cast<std::uint32_t>(level);
    if (level > 0) {
        const std::size_t levelBytes =
            level == 1 ? ISAL_DEF_LVL1_DEFAULT : level == 2 ? ISAL_DEF_LVL2_DEFAULT : ISAL_DEF_LVL3_DEFAULT;
        x->isalLevelBuffer.resize(levelBytes);
        z.level_buf = x->isalLevelBuffer.data();
        z.level_buf_size = static_cast<std::uint32_t>(levelBytes);
    }
    z.gzip_flag = IGZIP_DEFLATE;
    if (dictionaryBytes > 0) {
        const int status = deflate_api_get().isal_deflate_set_dict(&z, const_cast<unsigned char*>(dictionary),
                                                                   static_cast<std::uint32_t>(dictionaryBytes));
        if (status != COMP_OK) return {"igzip", status};
    }
    z.flush = SYNC_FLUSH;
    z.end_of_stream = 0;
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<std::uint32_t>(n);
    // Stored blocks bound what igzip writes: the input, 5 bytes a block of
    // at most 64 KiB and the flush; it is grown should that ever fall short.
    out->resize(n + n / 8 + 1024);
    z.next_out = out->data();
    z.avail_out = static_cast<std::uint32_t>(out->size());
    for (;;) {
        const int status = deflate_api_get().isal_deflate(&z);
        if (status != COMP_OK) return {"igzip", status};
        // The flush is complete once igzip leaves output space unused.
        if (z.avail_in == 0 && z.avail_out != 0) break;
        const std::size_t used = out->size() - z.avail_out;
        out->resize(out->size() * 2);
        z.next_out = out->data() + used;
        z.avail_out = static_cast<std::uint32_t>(out->size() - used);
    }
    out->resize(out->size() - z.avail_out);
    return {};
}
#endif

#ifdef INLAYER_HAVE_LIBDEFLATE
// libdeflate compresses a whole buffer and always ends it with a final
// block. A walk of its blocks (deflate_find_end) finds where that last
// block's header starts; its first bit (BFINAL) is cleared, and after the
// block's end code the zero bits that pad its last byte begin an empty
// stored block (3 header bits, to the byte boundary, then LEN and NLEN): a
// sync flush. The walk also checks that the output is well formed and
// stands for as many bytes as the input.
LibraryError unfinalise(std::size_t n, Bytes* out) {
    DeflateEnd end;
    if (!deflate_find_end(out->data(), out->size(), &end) || end.inflatedBytes != n)
        return {"libdeflate (its output does not give back the input)", 0};
    (*out)[end.finalBlockBit / 8] &= static_cast<unsigned char>(~(1u << (end.finalBlockBit % 8)));
    out->back() &= static_cast<unsigned char>((1u << (8 - end.paddingBits)) - 1);  // the padding, zeros
    if (end.paddingBits < 3) out->push_back(0);  // the stored header spills into a byte of its own
    out->insert(out->end(), EMPTY_STORED_LENGTHS, EMPTY_STORED_LENGTHS + 4);
    return {};
}

LibraryError deflateWithLibdeflate(int level, Scratch* x, const unsigned char* in, std::size_t n,
                                   Bytes* out) {
    if (x->libdeflateLevel != level) {
        if (x->libdeflate) deflate_api_get().libdeflate_free_compressor(x->libdeflate);
        x->libdeflate = deflate_api_get().libdeflate_alloc_compressor(level);
        if (!x->libdeflate) throw std::bad_alloc();
        x->libdeflateLevel = level;
    }
    const std::size_t bound = deflate_api_get().libdeflate_deflate_compress_bound(x->libdeflate, n);
    out->resize(bound);
    const std::size_t size = deflate_api_get().libdeflate_deflate_compress(x->libdeflate, in, n, out->data(), bound);
    if (size == 0) return {"libdeflate", 0};
    out->resize(size);
    return unfinalise(n, out);
}
#endif

LibraryError deflateBy(const Method& method, [[maybe_unused]] Scratch* x, const unsigned char* in, std::size_t n,
                       Bytes* out) {
    switch (method.engine) {
#ifdef INLAYER_HAVE_ISAL
        case ENGINE_ISAL: return deflateWithIsal(method.level, x, nullptr, 0, in, n, out);
#endif
#ifdef INLAYER_HAVE_LIBDEFLATE
        case ENGINE_LIBDEFLATE: return deflateWithLibdeflate(method.level, x, in, n, out);
#endif
        case ENGINE_ZLIB_RLE: return deflateWithZlib(method.level, Z_RLE, in, n, out);
        default: return deflateWithZlib(method.level, Z_FILTERED, in, n, out);
    }
}

#ifdef INLAYER_HAVE_ISAL
// The trial of a segment's two filterings, x->filtered and x->unfiltered
// (rows of scanlineBytes): igzip's quickest level on a sample of each, whose
// compressed sizes and raw size it gives. A segment of PNG_TRIAL_MIN_ROWS
// rows or more is sampled in PNG_TRIAL_BANDS bands of an eighth of its rows,
// each compressed with the 32 KiB before it as its dictionary, so that its
// first rows find their matches above as they do in the whole segment.
LibraryError trialOnSample(std::size_t scanlineBytes, int rows, Scratch* x, std::size_t* filteredTrial,
                           std::size_t* unfilteredTrial, std::size_t* sampled) {
    const Bytes* filterings[2] = {&x->filtered, &x->unfiltered};
    std::size_t* sizes[2] = {filteredTrial, unfilteredTrial};
    const int bands = rows >= PNG_TRIAL_MIN_ROWS ? PNG_TRIAL_BANDS : 1;
    const int bandRows = bands == 1 ? rows : rows / PNG_TRIAL_BAND_OF;
    for (int band = 0; band < bands; ++band) {
        // Each band an eighth of the way into a half of the segment.
        const int firstRow = bands == 1 ? 0 : bandRows + band * (rows / 2);
        const std::size_t start = static_cast<std::size_t>(firstRow) * scanlineBytes;
        const std::size_t length = static_cast<std::size_t>(bandRows) * scanlineBytes;
        const std::size_t history = start < PNG_TRIAL_DICTIONARY ? start : PNG_TRIAL_DICTIONARY;
        *sampled += length;
        for (int f = 0; f < 2; ++f) {
            const unsigned char* data = filterings[f]->data();
            const LibraryError error =
                deflateWithIsal(1, x, data + start - history, history, data + start, length, &x->trialOutput);
            if (error.library) return error;
            *sizes[f] += x->trialOutput.size();
        }
    }
    return {};
}
#endif

// Filters and deflates one segment; runs on a worker (or on the caller's
// thread). Touches only the segment and the thread's scratch.
void compressSegment(const PngDeflate* d, Segment* s, Scratch* x) {
    s->compressed.clear();
    s->filteredBytes = 0;
    s->adler = adler32(0L, nullptr, 0);
    if (s->rows == 0) return;  // the empty last segment: nothing to compress
    const LevelPlan& plan = d->plan;
    filterSegment(d, s, plan.filters != FILTER_NONE, &x->filtered);
    Method method = plan.photo;
#ifdef INLAYER_HAVE_ISAL
    if (plan.filters == FILTER_BEST_OF_2) {
        // Both filterings of a sample through igzip's quickest level; the
        // smaller wins.
        filterSegment(d, s, false, &x->unfiltered);
        std::size_t filteredTrial = 0, unfilteredTrial = 0, sampled = 0;
        s->error = trialOnSample(d->rowBytes + 1, s->rows, x, &filteredTrial, &unfilteredTrial, &sampled);
        if (s->error.library) return;
        const bool unfilteredWins = unfilteredTrial < filteredTrial;
        if (unfilteredWins) x->filtered.swap(x->unfiltered);
        const std::size_t trial = unfilteredWins ? unfilteredTrial : filteredTrial;
        if (trial < sampled / PNG_GRAPHICS_FRACTION)
            method = plan.graphics;
        else if (plan.quickOnNoise && trial / PNG_NOISE_PARTS >= sampled / PNG_NOISE_OF)
            method = {ENGINE_ISAL, 1};
    }
#endif
    s->filteredBytes = x->filtered.size();
    s->adler = adlerOf(s->adler, x->filtered.data(), x->filtered.size());
    s->error = deflateBy(method, x, x->filtered.data(), x->filtered.size(), &s->compressed);
}

// compressSegment with its failure kept in the segment, for the main thread.
void compressGuarded(const PngDeflate* d, Segment* s, Scratch* x) {
    s->failure = worker_guard([&] { compressSegment(d, s, x); });
}

Segment* nextUnstarted(PngDeflate* d) {
    for (auto& s : d->queue)
        if (!s->started) return s.get();
    return nullptr;
}

void workerLoop(PngDeflate* d) {
    std::unique_ptr<Scratch> scratch;
    std::unique_lock<std::mutex> lock(d->mutex);
    for (;;) {
        d->workReady.wait(lock, [d] { return d->stopping || nextUnstarted(d) != nullptr; });
        if (d->stopping) return;
        Segment* s = nextUnstarted(d);
        s->started = true;
        lock.unlock();
        s->failure = worker_guard([&] {
            if (!scratch) scratch.reset(new Scratch);
        });
        if (s->failure == WORKER_OK) compressGuarded(d, s, scratch.get());
        lock.lock();
        s->done = true;
        d->segmentDone.notify_all();
    }
}

void putBigEndian32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Writes a finished segment as one IDAT chunk: the first opens the zlib
// stream with its header, the last closes it with an empty final block and
// the checksum of all the filtered bytes.
void writeSegment(PngDeflate* d, const Segment* s, pm_file* out) {
    worker_report(s->failure, out->name.c_str());
    if (s->error.library)
        pm_error("%s: cannot compress the PNG image data: %s error %d", out->name.c_str(), s->error.library,
                 s->error.code);
    d->adler = s->first ? s->adler : adler32_combine(d->adler, s->adler, static_cast<z_off_t>(s->filteredBytes));
    unsigned char trailer[sizeof DEFLATE_FINAL_EMPTY_BLOCK + 4];
    std::memcpy(trailer, DEFLATE_FINAL_EMPTY_BLOCK, sizeof DEFLATE_FINAL_EMPTY_BLOCK);
    putBigEndian32(trailer + sizeof DEFLATE_FINAL_EMPTY_BLOCK, static_cast<std::uint32_t>(d->adler));
    const unsigned char* header = ZLIB_HEADERS[d->plan.headerLevel];
    const std::size_t headerBytes = s->first ? 2 : 0;
    const std::size_t trailerBytes = s->last ? sizeof trailer : 0;
    const std::size_t length = headerBytes + s->compressed.size() + trailerBytes;
    if (length > 0x7FFFFFFFu) pm_error("%s: a PNG image data chunk is too large", out->name.c_str());
    unsigned char head[8];
    putBigEndian32(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, "IDAT", 4);
    // (zlib's crc32 starts again when given a null pointer, as an empty
    // vector's data may be: empty parts are left out.)
    uLong crc = crcOf(0L, head + 4, 4);
    if (headerBytes > 0) crc = crcOf(crc, header, headerBytes);
    if (!s->compressed.empty()) crc = crcOf(crc, s->compressed.data(), s->compressed.size());
    if (trailerBytes > 0) crc = crcOf(crc, trailer, trailerBytes);
    unsigned char tail[4];
    putBigEndian32(tail, static_cast<std::uint32_t>(crc));
    stream_write(out, head, sizeof head);
    stream_write(out, header, headerBytes);
    stream_write(out, s->compressed.data(), s->compressed.size());
    stream_write(out, trailer, trailerBytes);
    stream_write(out, tail, sizeof tail);
}

// Writes the finished segments at the head of the queue, in order, and
// waits for unfinished ones only while the queue holds more than keepAtMost.
void drain(PngDeflate* d, pm_file* out, std::size_t keepAtMost) {
    std::unique_lock<std::mutex> lock(d->mutex);
    while (!d->queue.empty()) {
        if (!d->queue.front()->done) {
            if (d->queue.size() <= keepAtMost) return;
            d->segmentDone.wait(lock, [d] { return d->queue.front()->done; });
        }
        std::unique_ptr<Segment> s = std::move(d->queue.front());
        d->queue.pop_front();
        lock.unlock();
        writeSegment(d, s.get(), out);
        d->spare.push_back(std::move(s));
        lock.lock();
    }
}

std::unique_ptr<Segment> newSegment(PngDeflate* d) {
    std::unique_ptr<Segment> s;
    if (d->spare.empty()) {
        s.reset(new Segment);
        s->raw.reserve(PNG_SEGMENT_BYTES + 2 * d->rowBytes);
    } else {
        s = std::move(d->spare.back());
        d->spare.pop_back();
        Bytes raw, compressed;
        raw.swap(s->raw);
        compressed.swap(s->compressed);
        *s = Segment{};
        s->raw.swap(raw);
        s->compressed.swap(compressed);
    }
    s->raw.assign(d->lastRow.begin(), d->lastRow.end());
    s->first = !d->anyHandedOver;
    return s;
}

// Stops the workers once the segments they compress are done, and waits
// for them (worker.h).
void stopWorkers(void* self) {
    PngDeflate* d = static_cast<PngDeflate*>(self);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    d->workReady.notify_all();
    for (std::thread& t : d->workers)
        if (worker_joinable_from_here(t)) t.join();
}

void handOver(PngDeflate* d, pm_file* out) {
    if (d->workers.empty() && !d->noThreads) {
        const int wanted = workerCount.load();
        d->noThreads = wanted == 0;
        d->inFlight = static_cast<std::size_t>(wanted) + 1;
        // Registered before they start, so that a failing run always finds
        // them.
        if (wanted > 0) worker_register(stopWorkers, d);
        try {
            for (int i = 0; i < wanted; ++i) d->workers.emplace_back(workerLoop, d);
        } catch (const std::system_error&) {
            // Fewer workers, or none: the caller's thread does the rest.
            d->noThreads = d->workers.empty();
        }
    }
    if (d->noThreads) {
        d->filling->started = true;
        compressGuarded(d, d->filling.get(), &d->callerScratch);
        d->filling->done = true;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->queue.push_back(std::move(d->filling));
        d->anyHandedOver = true;
    }
    d->workReady.notify_one();
    drain(d, out, d->inFlight);
}

}  // namespace

PngDeflate* pngdeflate_start(std::size_t rowBytes, int bytesPerPixel, int level) {
    PngDeflate* d = new PngDeflate;
    d->rowBytes = rowBytes;
    d->bytesPerPixel = bytesPerPixel;
    d->plan = planFor(level);
    d->lastRow.assign(rowBytes, 0);
    return d;
}

void pngdeflate_row(PngDeflate* d, const unsigned char* row, pm_file* out) {
    if (!d->filling) d->filling = newSegment(d);
    Segment* s = d->filling.get();
    s->raw.insert(s->raw.end(), row, row + d->rowBytes);
    ++s->rows;
    std::memcpy(d->lastRow.data(), row, d->rowBytes);
    if (s->raw.size() - d->rowBytes >= PNG_SEGMENT_BYTES)
        handOver(d, out);
    else
        drain(d, out, SIZE_MAX);
}

void pngdeflate_finish(PngDeflate* d, pm_file* out) {
    if (!d->filling) d->filling = newSegment(d);  // no rows since the last hand-over: an empty last segment
    d->filling->last = true;
    if (!d->anyHandedOver) {
        // One segment: no thread is worth starting.
        compressGuarded(d, d->filling.get(), &d->callerScratch);
        writeSegment(d, d->filling.get(), out);
        d->filling.reset();
        return;
    }
    handOver(d, out);
    drain(d, out, 0);
}

void pngdeflate_setworkers(int workers) { workerCount.store(workers < 0 ? 0 : workers); }

void pngdeflate_free(PngDeflate* d) {
    if (!d) return;
    stopWorkers(d);
    worker_forget(d);
    delete d;
}
