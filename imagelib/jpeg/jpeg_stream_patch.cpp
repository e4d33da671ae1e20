// jpeg_stream_patch.cpp: a baseline JPEG streamed through its coefficients,
// a band of MCU rows held for the rectangle (jpeg_stream_patch.h).
#include "jpeg_stream_patch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "imagelib/core/stream.h"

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

// One MCU row from the input straight to the output: decoded, and its bits
// copied or the row coded again.
void passRow(jpeg_stream* st) {
    jpeg_scandecoder* d = &st->decoder;
    jpeg_scanencoder* e = &st->encoder;
    if (!copiesAsItIs(st)) {
        if (d->capturing) jpegdecode_capture(d, false);
        decodeInto(st, st->scratch);
        std::int16_t* at[3] = {st->scratch[0].data(), st->scratch[1].data(), st->scratch[2].data()};
        encodeFrom(st, at);
        return;
    }
    if (!d->capturing) jpegdecode_capture(d, true);
    // The bits are copied: only where the row ends and its DC predictions
    // are needed, not its coefficients.
    jpegdecode_skiprow(d);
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
    ++e->rowsDone;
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

    for (int r = 0; r < row0; ++r) passRow(st);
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
    for (int r = st->bandRow0 + st->bandRowCount; r < f->mcuRows; ++r) passRow(st);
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
