// png_deflate.cpp: a PNG's image data filtered and deflated in segments on
// worker threads (see png_deflate.h), so that writing a large PNG, which is
// almost all zlib's time, uses both cores while the caller makes the rows.
#include "png_deflate.h"

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "imagelib/core/stream.h"

namespace {

// Raw bytes a segment gathers before it is handed to a worker: large enough
// that a segment's fresh start (no history for its first matches) costs well
// under a percent of the output's size, small enough that a photo makes many
// segments for two workers to share.
constexpr std::size_t PNG_SEGMENT_BYTES = 1u << 20;

// Workers: the second core does the work the caller's core leaves.
constexpr int PNG_WORKERS = 2;

// Segments handed over and not yet written, at most: one a worker and one
// waiting, which keeps the memory of an image of any size to a few segments
// (each held raw, filtered and compressed: about 3 x PNG_SEGMENT_BYTES).
constexpr std::size_t PNG_SEGMENTS_IN_FLIGHT = PNG_WORKERS + 1;

struct Segment {
    // The row before the segment's first (zeros before the image's first),
    // which the filters look up to, then the segment's rows.
    std::vector<unsigned char> raw;
    int rows = 0;
    bool first = false;  // starts the zlib stream (its header)
    bool last = false;   // ends the deflate data
    // Filled by the worker:
    bool started = false;
    bool done = false;
    int status = Z_OK;
    std::vector<unsigned char> compressed;
    uLong adler = 1;  // of the filtered bytes
    std::size_t filteredBytes = 0;
};

}  // namespace

struct PngDeflate {
    std::size_t rowBytes = 0;
    int bytesPerPixel = 1;
    int level = 6;
    std::unique_ptr<Segment> filling;    // gathering rows
    std::vector<unsigned char> lastRow;  // the raw row before the next one
    bool anyHandedOver = false;
    uLong adler = 1;  // of the filtered bytes written so far
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable segmentDone;
    std::deque<std::unique_ptr<Segment>> queue;  // handed over, in output order
    bool stopping = false;
    std::vector<std::thread> workers;
    bool noThreads = false;  // the system would not start one: all on the caller's thread
};

namespace {

inline unsigned absSigned(unsigned char v) { return v < 128 ? v : 256u - v; }

inline unsigned char paeth(unsigned char a, unsigned char b, unsigned char c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// One filter applied to a row into out (the filtered bytes, without the
// filter-type byte); returns the sum of the bytes' absolute values as signed
// bytes, libpng's measure for choosing a filter.
unsigned filterRow(int type, const unsigned char* prior, const unsigned char* row, std::size_t n, std::size_t bpp,
                   unsigned char* out) {
    unsigned sum = 0;
    const std::size_t lead = bpp < n ? bpp : n;
    switch (type) {
        case 0:
            for (std::size_t i = 0; i < n; ++i) out[i] = row[i];
            break;
        case 1:
            for (std::size_t i = 0; i < lead; ++i) out[i] = row[i];
            for (std::size_t i = lead; i < n; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(row[i] - prior[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<unsigned char>(row[i] - (prior[i] >> 1));
            for (std::size_t i = lead; i < n; ++i)
                out[i] = static_cast<unsigned char>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
            break;
        default:
            for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<unsigned char>(row[i] - prior[i]);
            for (std::size_t i = lead; i < n; ++i)
                out[i] = static_cast<unsigned char>(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));
            break;
    }
    for (std::size_t i = 0; i < n; ++i) sum += absSigned(out[i]);
    return sum;
}

// Filters and deflates one segment; runs on a worker (or, for an image of
// one segment, on the caller's thread). Touches only the segment.
void compressSegment(const PngDeflate* d, Segment* s) {
    const std::size_t n = d->rowBytes;
    const std::size_t bpp = static_cast<std::size_t>(d->bytesPerPixel);
    std::vector<unsigned char> filtered(static_cast<std::size_t>(s->rows) * (n + 1));
    std::vector<unsigned char> best(n), trial(n);
    const unsigned char* prior = s->raw.data();
    for (int r = 0; r < s->rows; ++r) {
        const unsigned char* row = prior + n;
        unsigned bestSum = filterRow(0, prior, row, n, bpp, best.data());
        int bestType = 0;
        for (int type = 1; type <= 4; ++type) {
            const unsigned sum = filterRow(type, prior, row, n, bpp, trial.data());
            if (sum < bestSum) {
                bestSum = sum;
                bestType = type;
                best.swap(trial);
            }
        }
        unsigned char* out = filtered.data() + static_cast<std::size_t>(r) * (n + 1);
        out[0] = static_cast<unsigned char>(bestType);
        std::memcpy(out + 1, best.data(), n);
        prior = row;
    }
    s->filteredBytes = filtered.size();
    s->adler = adler32(1L, nullptr, 0);
    // zlib takes at most 4 GiB at once; a segment is far below.
    s->adler = adler32(s->adler, filtered.data(), static_cast<uInt>(filtered.size()));

    z_stream z;
    std::memset(&z, 0, sizeof z);
    // The first segment carries the zlib header; the others are raw deflate
    // data that continues the stream. libpng deflates filtered rows with the
    // Z_FILTERED strategy, and so do we.
    s->status = deflateInit2(&z, d->level, Z_DEFLATED, s->first ? 15 : -15, 8, Z_FILTERED);
    if (s->status != Z_OK) return;
    s->compressed.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 64);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = s->compressed.data();
    z.avail_out = static_cast<uInt>(s->compressed.size());
    // The last segment ends the deflate data (with the zlib checksum too when
    // it is also the first); the others end on a byte boundary. Either is
    // complete when deflate reports the end, or leaves output space unused.
    const int flush = s->last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        if (z.avail_out == 0) {
            const std::size_t used = s->compressed.size();
            s->compressed.resize(used * 2);
            z.next_out = s->compressed.data() + used;
            z.avail_out = static_cast<uInt>(s->compressed.size() - used);
        }
        const int status = deflate(&z, flush);
        const bool complete = flush == Z_FINISH ? status == Z_STREAM_END : status == Z_OK && z.avail_out != 0;
        if (complete) {
            s->status = Z_OK;
            break;
        }
        if (z.avail_out != 0) {  // no progress with room to spare: zlib failed
            s->status = status;
            break;
        }
    }
    s->compressed.resize(s->compressed.size() - z.avail_out);
    deflateEnd(&z);
}

Segment* nextUnstarted(PngDeflate* d) {
    for (auto& s : d->queue)
        if (!s->started) return s.get();
    return nullptr;
}

void workerLoop(PngDeflate* d) {
    std::unique_lock<std::mutex> lock(d->mutex);
    for (;;) {
        d->workReady.wait(lock, [d] { return d->stopping || nextUnstarted(d) != nullptr; });
        if (d->stopping) return;
        Segment* s = nextUnstarted(d);
        s->started = true;
        lock.unlock();
        compressSegment(d, s);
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

// Writes a finished segment as one IDAT chunk; the last one also carries the
// zlib checksum of all the filtered bytes, unless its own stream had it.
void writeSegment(PngDeflate* d, const Segment* s, pm_file* out) {
    if (s->status != Z_OK)
        pm_error("%s: cannot compress the PNG image data: zlib error %d", out->name.c_str(), s->status);
    d->adler = s->first ? s->adler : adler32_combine(d->adler, s->adler, static_cast<z_off_t>(s->filteredBytes));
    unsigned char checksum[4];
    putBigEndian32(checksum, static_cast<std::uint32_t>(d->adler));
    const bool addChecksum = s->last && !s->first;
    const std::size_t length = s->compressed.size() + (addChecksum ? 4 : 0);
    if (length > 0x7FFFFFFFu) pm_error("%s: a PNG image data chunk is too large", out->name.c_str());
    unsigned char head[8];
    putBigEndian32(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, "IDAT", 4);
    uLong crc = crc32(0L, head + 4, 4);
    crc = crc32(crc, s->compressed.data(), static_cast<uInt>(s->compressed.size()));
    if (addChecksum) crc = crc32(crc, checksum, 4);
    unsigned char tail[4];
    putBigEndian32(tail, static_cast<std::uint32_t>(crc));
    stream_write(out, head, sizeof head);
    stream_write(out, s->compressed.data(), s->compressed.size());
    if (addChecksum) stream_write(out, checksum, 4);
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
        lock.lock();
    }
}

std::unique_ptr<Segment> newSegment(PngDeflate* d) {
    std::unique_ptr<Segment> s(new Segment);
    s->raw.reserve(PNG_SEGMENT_BYTES + 2 * d->rowBytes);
    s->raw.assign(d->lastRow.begin(), d->lastRow.end());
    s->first = !d->anyHandedOver;
    return s;
}

void handOver(PngDeflate* d, pm_file* out) {
    if (d->workers.empty() && !d->noThreads) {
        try {
            for (int i = 0; i < PNG_WORKERS; ++i) d->workers.emplace_back(workerLoop, d);
        } catch (const std::system_error&) {
            // Fewer workers, or none: the caller's thread does the rest.
            d->noThreads = d->workers.empty();
        }
    }
    if (d->noThreads) {
        d->filling->started = true;
        compressSegment(d, d->filling.get());
        d->filling->done = true;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->queue.push_back(std::move(d->filling));
        d->anyHandedOver = true;
    }
    d->workReady.notify_one();
    drain(d, out, PNG_SEGMENTS_IN_FLIGHT);
}

}  // namespace

PngDeflate* pngdeflate_start(std::size_t rowBytes, int bytesPerPixel, int level) {
    PngDeflate* d = new PngDeflate;
    d->rowBytes = rowBytes;
    d->bytesPerPixel = bytesPerPixel;
    d->level = level;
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
        compressSegment(d, d->filling.get());
        writeSegment(d, d->filling.get(), out);
        d->filling.reset();
        return;
    }
    handOver(d, out);
    drain(d, out, 0);
}

void pngdeflate_free(PngDeflate* d) {
    if (!d) return;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    d->workReady.notify_all();
    for (std::thread& t : d->workers) t.join();
    delete d;
}
