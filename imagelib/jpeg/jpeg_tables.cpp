// jpeg_tables.cpp: a baseline JPEG's own Huffman tables checked against the
// symbols its changed coefficients need (jpeg_tables.h).
//
// No C++ object with a destructor lives in these frames: libjpeg may
// longjmp through them.
#include "jpeg_tables.h"

#include <cstring>

namespace {

// Zigzag position k of a block's coefficients, in the natural (row by row)
// order libjpeg keeps them in.
const int ZIGZAG[DCTSIZE2] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Symbols needed, one flag a table and symbol value.
struct SymbolUse {
    bool dc[NUM_HUFF_TBLS][256];
    bool ac[NUM_HUFF_TBLS][256];
    // A value libjpeg's encoder refuses (an AC value over 10 bits, a DC
    // difference over 11): its statistics pass, which checks every block,
    // must run and report it, as on every other coefficient path.
    bool outOfRange;
};

constexpr int AC_VALUE_MAX = 1023;
constexpr int DC_CATEGORY_MAX = 11;

int bitLength(int v) {
    if (v < 0) v = -v;
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// The AC symbols of one block as a Huffman encoder emits them: runs of
// sixteen zeros (0xF0), run and size, and an end of block.
void noteAcSymbols(const JCOEF* block, bool* use) {
    int run = 0;
    for (int k = 1; k < DCTSIZE2; ++k) {
        const int v = block[ZIGZAG[k]];
        if (v == 0) {
            ++run;
            continue;
        }
        while (run > 15) {
            use[0xF0] = true;
            run -= 16;
        }
        const int size = bitLength(v);
        use[(run << 4) | (size > 15 ? 15 : size)] = true;
        run = 0;
    }
    if (run > 0) use[0x00] = true;
}

// Whether table has a code for every symbol use flags and is one libjpeg's
// encoder takes: no symbol twice (its decoder takes a table that lists one
// twice), no code of all ones, no DC category over 15. A table defined
// after the last scan takes the slot's place unchecked by the decoder.
bool tableCodes(const JHUFF_TBL* table, bool dc, const bool* use) {
    if (!table) return false;
    bool has[256];
    std::memset(has, 0, sizeof has);
    int count = 0;
    long codes = 0;
    for (int len = 1; len <= 16; ++len) {
        count += table->bits[len];
        codes = codes * 2 + table->bits[len];
        if (table->bits[len] && codes >= (1L << len)) return false;
    }
    if (count > 256) return false;
    for (int i = 0; i < count; ++i) {
        if (has[table->huffval[i]] || (dc && table->huffval[i] > 15)) return false;
        has[table->huffval[i]] = true;
    }
    for (int symbol = 0; symbol < 256; ++symbol)
        if (use[symbol] && !has[symbol]) return false;
    return true;
}

// An unchanged block codes again as it was coded, with two exceptions
// that libjpeg's decoder lets through silently in a malformed file: a run
// of zeros past the last coefficient, which it stores in the last one, and
// a block ended by a run without a size other than sixteen, which it takes
// for an end of block. The first leaves the last coefficient nonzero, and
// such a block's AC symbols are taken down; the second needs an end of
// block symbol, which every table must have.
void noteBlock(const JCOEF* block, int dcTable, int acTable, int* predictor, SymbolUse* use) {
    const int category = bitLength(block[0] - *predictor);
    if (category > DC_CATEGORY_MAX) use->outOfRange = true;
    use->dc[dcTable][category] = true;
    *predictor = block[0];
    bool wide = false;
    for (int k = 1; k < DCTSIZE2; ++k) wide = wide || block[k] > AC_VALUE_MAX || block[k] < -AC_VALUE_MAX;
    if (wide) use->outOfRange = true;
    if (block[DCTSIZE2 - 1] != 0) noteAcSymbols(block, use->ac[acTable]);
}

// DC differences of every block, in the order of one interleaved scan: MCU
// rows, MCUs, components, each component's v rows of h blocks; a dummy
// block at a partial MCU repeats its predecessor's DC and has no AC.
void noteDcInterleaved(j_decompress_ptr src, jvirt_barray_ptr* coefficients, unsigned restartInterval, SymbolUse* use) {
    int predictor[MAX_COMPONENTS] = {0};
    const int mcuCols = static_cast<int>((src->image_width + src->max_h_samp_factor * DCTSIZE - 1) /
                                         (src->max_h_samp_factor * DCTSIZE));
    const int mcuRows = static_cast<int>((src->image_height + src->max_v_samp_factor * DCTSIZE - 1) /
                                         (src->max_v_samp_factor * DCTSIZE));
    long mcu = 0;
    for (int mr = 0; mr < mcuRows; ++mr) {
        JBLOCKARRAY rows[MAX_COMPONENTS];
        for (int ci = 0; ci < src->num_components; ++ci) {
            const jpeg_component_info* c = &src->comp_info[ci];
            rows[ci] = (*src->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(src), coefficients[ci],
                                                       static_cast<JDIMENSION>(mr * c->v_samp_factor),
                                                       static_cast<JDIMENSION>(c->v_samp_factor), FALSE);
        }
        for (int mc = 0; mc < mcuCols; ++mc, ++mcu) {
            if (restartInterval && mcu % restartInterval == 0)
                for (int ci = 0; ci < src->num_components; ++ci) predictor[ci] = 0;
            for (int ci = 0; ci < src->num_components; ++ci) {
                const jpeg_component_info* c = &src->comp_info[ci];
                for (int yy = 0; yy < c->v_samp_factor; ++yy)
                    for (int xx = 0; xx < c->h_samp_factor; ++xx) {
                        const JDIMENSION bx = static_cast<JDIMENSION>(mc * c->h_samp_factor + xx);
                        const JDIMENSION by = static_cast<JDIMENSION>(mr * c->v_samp_factor + yy);
                        if (bx >= c->width_in_blocks || by >= c->height_in_blocks) {
                            use->dc[c->dc_tbl_no][0] = true;
                            use->ac[c->ac_tbl_no][0x00] = true;
                            continue;
                        }
                        noteBlock(rows[ci][yy][bx], c->dc_tbl_no, c->ac_tbl_no, &predictor[ci], use);
                    }
            }
        }
    }
}

// The same for a scan of one component: its blocks in raster order, no
// dummies, an MCU being one block.
void noteDcSingle(j_decompress_ptr src, jvirt_barray_ptr* coefficients, unsigned restartInterval, SymbolUse* use) {
    const jpeg_component_info* c = &src->comp_info[0];
    int predictor = 0;
    long mcu = 0;
    for (JDIMENSION by = 0; by < c->height_in_blocks; ++by) {
        JBLOCKARRAY row = (*src->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(src), coefficients[0], by,
                                                          1, FALSE);
        for (JDIMENSION bx = 0; bx < c->width_in_blocks; ++bx, ++mcu) {
            if (restartInterval && mcu % restartInterval == 0) predictor = 0;
            noteBlock(row[0][bx], c->dc_tbl_no, c->ac_tbl_no, &predictor, use);
        }
    }
}

}  // namespace

bool jpegtables_suffice(j_decompress_ptr src, jvirt_barray_ptr* coefficients, unsigned restartInterval, int left,
                        int top, int width, int height) {
    if (src->progressive_mode || src->arith_code || src->comps_in_scan != src->num_components) return false;
    SymbolUse use;
    std::memset(&use, 0, sizeof use);
    for (int ci = 0; ci < src->num_components; ++ci) {
        const jpeg_component_info* c = &src->comp_info[ci];
        if (c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS || c->ac_tbl_no < 0 || c->ac_tbl_no >= NUM_HUFF_TBLS)
            return false;
        use.ac[c->ac_tbl_no][0x00] = true;
        if (width <= 0 || height <= 0) continue;
        const int across = src->max_h_samp_factor * DCTSIZE;
        const int down = src->max_v_samp_factor * DCTSIZE;
        const int x0 = left / across * c->h_samp_factor;
        const int y0 = top / down * c->v_samp_factor;
        const int x1 = (left + width + across - 1) / across * c->h_samp_factor;
        const int y1 = (top + height + down - 1) / down * c->v_samp_factor;
        for (int by = y0; by < y1 && by < static_cast<int>(c->height_in_blocks); ++by) {
            JBLOCKARRAY row = (*src->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(src),
                                                              coefficients[ci], static_cast<JDIMENSION>(by), 1,
                                                              FALSE);
            for (int bx = x0; bx < x1 && bx < static_cast<int>(c->width_in_blocks); ++bx)
                noteAcSymbols(row[0][bx], use.ac[c->ac_tbl_no]);
        }
    }
    if (src->num_components == 1)
        noteDcSingle(src, coefficients, restartInterval, &use);
    else
        noteDcInterleaved(src, coefficients, restartInterval, &use);
    if (use.outOfRange) return false;
    for (int ci = 0; ci < src->num_components; ++ci) {
        const jpeg_component_info* c = &src->comp_info[ci];
        if (!tableCodes(src->dc_huff_tbl_ptrs[c->dc_tbl_no], true, use.dc[c->dc_tbl_no]) ||
            !tableCodes(src->ac_huff_tbl_ptrs[c->ac_tbl_no], false, use.ac[c->ac_tbl_no]))
            return false;
    }
    return true;
}

void jpegtables_copy(j_decompress_ptr src, j_compress_ptr dst) {
    for (int n = 0; n < NUM_HUFF_TBLS; ++n) {
        if (src->dc_huff_tbl_ptrs[n]) {
            if (!dst->dc_huff_tbl_ptrs[n])
                dst->dc_huff_tbl_ptrs[n] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dst));
            std::memcpy(dst->dc_huff_tbl_ptrs[n]->bits, src->dc_huff_tbl_ptrs[n]->bits, sizeof src->dc_huff_tbl_ptrs[n]->bits);
            std::memcpy(dst->dc_huff_tbl_ptrs[n]->huffval, src->dc_huff_tbl_ptrs[n]->huffval,
                        sizeof src->dc_huff_tbl_ptrs[n]->huffval);
        }
        if (src->ac_huff_tbl_ptrs[n]) {
            if (!dst->ac_huff_tbl_ptrs[n])
                dst->ac_huff_tbl_ptrs[n] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dst));
            std::memcpy(dst->ac_huff_tbl_ptrs[n]->bits, src->ac_huff_tbl_ptrs[n]->bits, sizeof src->ac_huff_tbl_ptrs[n]->bits);
            std::memcpy(dst->ac_huff_tbl_ptrs[n]->huffval, src->ac_huff_tbl_ptrs[n]->huffval,
                        sizeof src->ac_huff_tbl_ptrs[n]->huffval);
        }
    }
    for (int ci = 0; ci < src->num_components; ++ci) {
        dst->comp_info[ci].dc_tbl_no = src->comp_info[ci].dc_tbl_no;
        dst->comp_info[ci].ac_tbl_no = src->comp_info[ci].ac_tbl_no;
    }
    dst->optimize_coding = FALSE;
}
