// jpeg_stream_patch.cpp: a baseline JPEG streamed through its coefficients,
// a band of MCU rows held for the rectangle (jpeg_stream_patch.h).
#include "jpeg_stream_patch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "imagelib/core/stream.h"
#include "jpeg_restart_scan.h"

bool jpegstream_jumps = true;

namespace {

std::size_t rowBlocks(const jpeg_componentspec* c) { return static_cast<std::size_t>(c->v) * c->stride; }

void decodeInto(jpeg_stream* st, std::vector<std::int16_t>* rows) {
    std::int16_t* at[3] = {};
    for (int ci = 0; ci < st->frame.components; ++ci) at[ci] = rows[ci].data();
    jpegdecode_row(&st->decoder, at);
}

void encodeFrom(jpeg_stream* st, std::int16_t* const rows[3]) {
    int stride[3] = {}, x0[3] = {};
    for (int ci = 0; ci < st->frame.components; ++ci) stride[ci] = st->frame.comp[ci].stride;
    jpegencode_row(&st->encoder, rows, stride, x0, pm_filename(st->in));
}

// Whether the next row's bits, as the input has them, are what the output
// needs there: the codes are the same and the DC predictions start alike.
bool copiesAsItIs(const jpeg_stream* st) {
    if (!st->copyable) return false;
    const jpeg_scandecoder* d = &st->decoder;
    const jpeg_scanencoder* e = &st->encoder;
    for (int ci = 0; ci < st->frame.components; ++ci)
        if (d->predictor[ci] != e->predictor[ci]) return false;
    return d->untilRestart == e->untilRestart && d->nextRestart == e->nextRestart;
}

// Walks the next n MCUs and copies the bits the decoder takes for them,
// the restart markers among them written anew; the decoder's and the
// encoder's predictions start alike (copiesAsItIs).
void copyMcus(jpeg_stream* st, long n) {
    jpeg_scandecoder* d = &st->decoder;
    jpeg_scanencoder* e = &st->encoder;
    if (!d->capturing) jpegdecode_capture(d, true);
    // The bits are copied: only where the MCUs end and their DC
    // predictions are needed, not their coefficients.
    jpegdecode_skipmcus(d, n);
    std::size_t from = d->captureStart;
    for (const jpeg_scandecoder::restart_point& point : d->restarts) {
        jpegencode_copybits(e, d->capture.data(), from, point.end);
        jpegencode_restart(e);
        from = point.next;
    }
    const std::size_t to = jpegdecode_capturedbits(d);
    jpegencode_copybits(e, d->capture.data(), from, to);
    jpegdecode_dropcaptured(d, to);
    for (int ci = 0; ci < st->frame.components; ++ci) e->predictor[ci] = d->predictor[ci];
    e->untilRestart = d->untilRestart;
    e->rowsDone = d->rowsDone;
}

// One MCU row from the input straight to the output: decoded, and its bits
// copied or the row coded again.
void passRow(jpeg_stream* st) {
    jpeg_scandecoder* d = &st->decoder;
    if (!copiesAsItIs(st)) {
        if (d->capturing) jpegdecode_capture(d, false);
        decodeInto(st, st->scratch);
        std::int16_t* at[3] = {st->scratch[0].data(), st->scratch[1].data(), st->scratch[2].data()};
        encodeFrom(st, at);
        return;
    }
    const jpeg_frame* f = &st->frame;
    copyMcus(st, static_cast<long>(jpegdecode_rowstart(f, d->rowsDone + 1) - jpegdecode_rowstart(f, d->rowsDone)));
}

// Where the scan may be copied as it stands (jpeg_stream_patch.h), for a
// band of count rows from row0: the intervals that end at or before the
// band's first MCU, and from the first interval below the band that starts
// at the start of a row, or else after the end of the row it starts in,
// on. The rows between the band and that interval are coded again or
// copied bit by bit as before: the band's new DC values change the
// predictions until a restart marker sets them back, and the rows coded
// so stop only at a row's end.
void planJumps(jpeg_stream* st, int row0, int count) {
    const jpeg_frame* f = &st->frame;
    const std::uint64_t interval = f->restartInterval;
    if (!jpegstream_jumps || !interval || !st->copyable) return;
    const std::uint64_t mcus = jpegdecode_mcus(f);
    const std::uint64_t intervals = (mcus + interval - 1) / interval;
    if (intervals < 2) return;
    const std::uint64_t head = jpegdecode_rowstart(f, row0) / interval;
    std::uint64_t tail = (jpegdecode_rowstart(f, row0 + count) + interval - 1) / interval;
    const std::uint64_t first = tail * interval;
    if (first < mcus && jpegdecode_rowstart(f, jpegdecode_rowof(f, first)) != first)
        tail = (jpegdecode_rowstart(f, jpegdecode_rowof(f, first) + 1) + interval - 1) / interval;
    const bool hasTail = tail < intervals;
    if (head == 0 && !hasTail) return;
    const std::uint64_t wanted[2] = {head, hasTail ? tail : 0};
    std::uint64_t startsAt[2] = {}, end = 0;
    if (!jpegrestart_offset(st->in, &st->scanStart) ||
        !jpegrestart_find(st->in, intervals - 1, wanted, startsAt, &end))
        return;
    st->headIntervals = head;
    st->headBytes = startsAt[0];
    st->hasTail = hasTail;
    st->tailInterval = tail;
    st->tailFrom = startsAt[1];
    st->scanBytes = end;
}

// Below this, bytes the input's buffer holds are copied into the output's
// with what was coded; from this on, written straight from where they are.
constexpr std::size_t DIRECT_WRITE_MIN = 64 * 1024;

// Copies the input's next n bytes to the output as they stand, which the
// encoder has handed every byte it coded to: those the input's buffer
// holds written from there, the rest copied by the kernel between regular
// files (stream_copy), never through memory of ours.
void copyInput(jpeg_stream* st, std::uint64_t n) {
    pm_file* in = st->in;
    pm_file* out = st->out;
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(n, in->end - in->pos));
    if (buffered >= DIRECT_WRITE_MIN) {
        stream_flush(out);
        const int error = stream_writeall(out->fd, in->buffer.get() + in->pos, buffered);
        if (error) pm_error("error writing %s: %s", pm_filename(out), std::strerror(error));
        in->pos += buffered;
        n -= buffered;
    }
    if (stream_copy(in, out, n) != n) pm_error("%s: premature end of JPEG data", pm_filename(in));
}

// The input's next n bytes, passed over.
void skipInput(pm_file* in, std::uint64_t n) {
    const std::size_t have = in->end - in->pos;
    if (n <= have) {
        in->pos += n;
        return;
    }
    in->pos = in->end;
    if (::lseek(in->fd, static_cast<off_t>(n - have), SEEK_CUR) < 0)
        pm_error("error reading %s: %s", pm_filename(in), std::strerror(errno));
}

// The encoder at the start of restart interval `interval`, as the decoder
// is: the intervals before it written as they stood in the input.
void encoderAtInterval(jpeg_stream* st, std::uint64_t interval) {
    jpeg_scanencoder* e = &st->encoder;
    if (e->count) pm_error("%s: JPEG scan copied from inside a byte", pm_filename(st->in));
    e->predictor[0] = e->predictor[1] = e->predictor[2] = 0;
    e->untilRestart = st->frame.restartInterval;
    e->nextRestart = static_cast<int>(interval & 7);
    e->rowsDone = st->decoder.rowsDone;
}

// The intervals above the band, copied as they stand, and the MCUs from
// the last one's end to the end of its row walked and copied bit by bit.
void copyHead(jpeg_stream* st) {
    jpeg_scandecoder* d = &st->decoder;
    jpegencode_flush(&st->encoder);
    copyInput(st, st->headBytes);
    jpegdecode_jump(d, st->headIntervals);
    encoderAtInterval(st, st->headIntervals);
    if (d->mcuInRow) {
        const jpeg_frame* f = &st->frame;
        copyMcus(st, static_cast<long>(jpegdecode_rowstart(f, d->rowsDone + 1) - jpegdecode_rowstart(f, d->rowsDone)) -
                         d->mcuInRow);
    }
}

// Below the band: the rows up to the interval planned walked as ever, then
// every interval from there copied as it stands. Returns false, having
// copied nothing, when the walk does not stop at that interval's start
// with the predictions in step (it always should), to walk on as before.
bool copyTail(jpeg_stream* st) {
    const jpeg_frame* f = &st->frame;
    jpeg_scandecoder* d = &st->decoder;
    const std::uint64_t at = st->tailInterval * f->restartInterval;
    while (d->rowsDone < f->mcuRows && jpegdecode_rowstart(f, d->rowsDone + 1) <= at) passRow(st);
    const std::uint64_t here = jpegdecode_rowstart(f, d->rowsDone) + static_cast<std::uint64_t>(d->mcuInRow);
    if (here < at && copiesAsItIs(st)) copyMcus(st, static_cast<long>(at - here));
    if (jpegdecode_rowstart(f, d->rowsDone) + static_cast<std::uint64_t>(d->mcuInRow) != at) return false;
    jpegdecode_jump(d, st->tailInterval);
    if (st->tailInterval > 0) jpegencode_restart(&st->encoder);
    jpegencode_flush(&st->encoder);
    // The decoder took at most the marker before the interval.
    std::uint64_t now = 0;
    const std::uint64_t from = st->scanStart + st->tailFrom;
    if (!jpegrestart_offset(st->in, &now) || now > from)
        pm_error("%s: the JPEG scan moved under its reader", pm_filename(st->in));
    skipInput(st->in, from - now);
    copyInput(st, st->scanBytes - st->tailFrom);
    return true;
}

std::int16_t* bandRow(jpeg_stream* st, int ci, int row) { return st->bandRows[ci][static_cast<std::size_t>(row)]; }

constexpr std::size_t HUGE_PAGE = 2 << 20;
// Rows go in chunks of about this much.
constexpr std::size_t BAND_CHUNK = 16 << 20;

// A chunk of bytes bytes, aligned and rounded up to huge pages, which the
// kernel is asked to back with them.
std::int16_t* allocateChunk(std::size_t bytes) {
    bytes = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, bytes);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only a hint: without huge pages the chunk is used all the same.
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<std::int16_t*>(p);
}

// Makes room for held row r, allocating its chunk when r is the chunk's
// first.
void placeBandRow(jpeg_stream* st, int r) {
    const jpeg_frame* f = &st->frame;
    std::size_t rowBytes = 0;
    for (int ci = 0; ci < f->components; ++ci) rowBytes += rowBlocks(&f->comp[ci]) * 64 * sizeof(std::int16_t);
    const std::size_t perChunk = BAND_CHUNK / rowBytes > 0 ? BAND_CHUNK / rowBytes : 1;
    const std::size_t row = static_cast<std::size_t>(r);
    if (row % perChunk == 0) {
        const std::size_t rows = std::min(perChunk, st->bandRows[0].size() - row);
        st->bandChunks.emplace_back(allocateChunk(rows * rowBytes));
    }
    std::int16_t* at = st->bandChunks.back().get() + (row % perChunk) * (rowBytes / sizeof(std::int16_t));
    for (int ci = 0; ci < f->components; ++ci) {
        st->bandRows[ci][row] = at;
        at += rowBlocks(&f->comp[ci]) * 64;
    }
}

}  // namespace

void jpeg_stream::chunk_deleter::operator()(std::int16_t* p) const { std::free(p); }

void jpegstream_open(jpeg_stream* st, pm_file* in, const jpeg_frame* frame) {
    st->in = in;
    st->frame = *frame;
    const jpeg_frame* f = &st->frame;
    bool chosenDc[4] = {}, chosenAc[4] = {};
    st->copyable = true;
    for (int ci = 0; ci < f->components; ++ci) {
        const int dc = f->comp[ci].dc, ac = f->comp[ci].ac;
        if (!chosenDc[dc] && !jpegencode_choosetable(&f->dc[dc], true, &st->dc[dc])) st->copyable = false;
        if (!chosenAc[ac] && !jpegencode_choosetable(&f->ac[ac], false, &st->ac[ac])) st->copyable = false;
        chosenDc[dc] = chosenAc[ac] = true;
    }
    for (int ci = 0; ci < f->components; ++ci)
        st->scratch[ci].assign(rowBlocks(&f->comp[ci]) * 64, 0);
    jpegdecode_start(&st->decoder, in, f);
}

void jpegstream_begin(jpeg_stream* st, pm_file* out, int row0, int count) {
    const jpeg_frame* f = &st->frame;
    if (st->begun) pm_error("%s: the JPEG stream begun twice", pm_filename(st->in));
    st->begun = true;
    st->out = out;
    if (row0 < 0 || count < 0 || row0 > f->mcuRows || count > f->mcuRows - row0)
        pm_error("%s: a band outside the image", pm_filename(st->in));
    st->bandRow0 = row0;
    st->bandRowCount = count;
    for (int ci = 0; ci < f->components; ++ci) st->bandRows[ci].assign(static_cast<std::size_t>(count), nullptr);

    jpegencode_start(&st->encoder, out, f, f->restartInterval, st->dc, st->ac);
    std::vector<std::uint8_t> head = {0xFF, 0xD8};
    for (const jpeg_markerseg& m : f->markers) jpegmarkers_writesegment(m.code, m.data.data(), m.data.size(), &head);
    jpegmarkers_writeframe(f, f->cols, f->rows, f->restartInterval, st->dc, st->ac, &head);
    jpegencode_bytes(&st->encoder, head.data(), head.size());

    planJumps(st, row0, count);
    if (st->headIntervals) copyHead(st);
    while (st->decoder.rowsDone < row0) passRow(st);
    if (st->decoder.capturing) jpegdecode_capture(&st->decoder, false);
    for (int r = 0; r < count; ++r) {
        placeBandRow(st, r);
        std::int16_t* at[3] = {};
        for (int ci = 0; ci < f->components; ++ci) at[ci] = bandRow(st, ci, r);
        jpegdecode_row(&st->decoder, at);
    }
}

std::int16_t* jpegstream_block(jpeg_stream* st, int ci, int bx, int by) {
    const jpeg_componentspec* c = &st->frame.comp[ci];
    const int row = by / c->v - st->bandRow0;
    if (bx < 0 || bx >= c->stride || by < 0 || row < 0 || row >= st->bandRowCount)
        pm_error("%s: a block outside the band", pm_filename(st->in));
    const std::size_t index = static_cast<std::size_t>(by % c->v) * c->stride + static_cast<std::size_t>(bx);
    return bandRow(st, ci, row) + index * 64;
}

void jpegstream_bandjpeg(jpeg_stream* st, int left, int top, int cols, int rows, std::vector<std::uint8_t>* jpeg) {
    jpeg_frame bandFrame = st->frame;
    jpegmarkers_geometry(&bandFrame, cols, rows);
    const int across = st->frame.maxH * 8, down = st->frame.maxV * 8;
    const int firstRow = top / down - st->bandRow0;
    if (left % across || top % down || firstRow < 0 || firstRow + bandFrame.mcuRows > st->bandRowCount)
        pm_error("%s: a band JPEG outside the band", pm_filename(st->in));
    std::vector<std::uint8_t> head = {0xFF, 0xD8};
    jpegmarkers_writeframe(&bandFrame, cols, rows, 0, st->dc, st->ac, &head);
    jpeg_scanencoder e;
    jpegencode_start(&e, nullptr, &bandFrame, 0, st->dc, st->ac);
    jpegencode_bytes(&e, head.data(), head.size());
    int stride[3] = {}, x0[3] = {};
    for (int ci = 0; ci < st->frame.components; ++ci) {
        stride[ci] = st->frame.comp[ci].stride;
        x0[ci] = left / across * st->frame.comp[ci].h;
    }
    for (int r = 0; r < bandFrame.mcuRows; ++r) {
        const std::int16_t* at[3] = {};
        for (int ci = 0; ci < st->frame.components; ++ci) at[ci] = bandRow(st, ci, firstRow + r);
        jpegencode_row(&e, at, stride, x0, pm_filename(st->in));
    }
    jpegencode_finish(&e);
    const std::uint8_t end[2] = {0xFF, 0xD9};
    jpegencode_bytes(&e, end, 2);
    jpeg->assign(e.buffer.begin(), e.buffer.begin() + static_cast<std::ptrdiff_t>(e.used));
}

void jpegstream_finish(jpeg_stream* st) {
    const jpeg_frame* f = &st->frame;
    if (!st->begun) pm_error("%s: the JPEG stream finished before it began", pm_filename(st->in));
    for (int r = 0; r < st->bandRowCount; ++r) {
        std::int16_t* at[3] = {};
        for (int ci = 0; ci < f->components; ++ci) at[ci] = bandRow(st, ci, r);
        encodeFrom(st, at);
    }
    st->bandChunks.clear();
    if (!st->hasTail || !copyTail(st))
        while (st->decoder.rowsDone < f->mcuRows) passRow(st);
    jpegencode_finish(&st->encoder);
    std::vector<jpeg_markerseg> trailing;
    jpegdecode_finish(&st->decoder, &trailing);
    std::vector<std::uint8_t> tail;
    // APPn and COM markers after the scan stay after it.
    for (const jpeg_markerseg& m : trailing) jpegmarkers_writesegment(m.code, m.data.data(), m.data.size(), &tail);
    tail.push_back(0xFF);
    tail.push_back(0xD9);
    jpegencode_bytes(&st->encoder, tail.data(), tail.size());
    jpegencode_flush(&st->encoder);
}
