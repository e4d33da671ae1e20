// jpeg_scans.cpp: a JPEG's scans noted as libjpeg reads them and written
// again each with its own restart interval (jpeg_scans.h).
//
// libjpeg's encoder takes one restart interval, read by its entropy coder
// as each pass starts and written in a DRI marker before each scan that
// needs another; its scripts have no field for it. So the entropy coder's
// start_pass method, which libjpeg's internal header declares, is wrapped
// to set the interval of the scan about to be coded, found by its
// parameters (no two scans of a script the encoder takes have the same).
// Only this file sees libjpeg's internals.
#define JPEG_INTERNALS
#include "jpeg_scans.h"

#include <cstring>

namespace {

// The largest Ah and Al libjpeg's encoder takes for 8-bit samples.
constexpr int APPROXIMATION_MAX = 10;

void noteScan(j_common_ptr cinfo) {
    j_decompress_ptr src = reinterpret_cast<j_decompress_ptr>(cinfo);
    jpeg_scanlog* log = reinterpret_cast<jpeg_scanlog*>(src->progress);
    if (src->input_scan_number == log->lastNumber) return;
    log->lastNumber = src->input_scan_number;
    if (log->count == 0)
        for (int n = 0; n < NUM_HUFF_TBLS; ++n) {
            log->dcDefined[n] = src->dc_huff_tbl_ptrs[n] != nullptr;
            log->acDefined[n] = src->ac_huff_tbl_ptrs[n] != nullptr;
            if (log->dcDefined[n]) log->dc[n] = *src->dc_huff_tbl_ptrs[n];
            if (log->acDefined[n]) log->ac[n] = *src->ac_huff_tbl_ptrs[n];
        }
    if (log->count == JPEG_SCANS_KEPT_MAX) {
        log->overflow = true;
        return;
    }
    jpeg_scan_info* scan = &log->scans[log->count];
    scan->comps_in_scan = src->comps_in_scan;
    for (int i = 0; i < src->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        scan->component_index[i] = src->cur_comp_info[i]->component_index;
    scan->Ss = src->Ss;
    scan->Se = src->Se;
    scan->Ah = src->Ah;
    scan->Al = src->Al;
    if (!src->progressive_mode) {
        // A sequential scan codes every coefficient whole, whatever its
        // header says besides (libjpeg warns and goes on).
        scan->Ss = scan->Ah = scan->Al = 0;
        scan->Se = DCTSIZE2 - 1;
    }
    log->restartInterval[log->count] = src->restart_interval;
    ++log->count;
}

// Whether libjpeg's encoder takes the scans (its own checks, with each
// scan's components put in frame order, which it requires) and they send
// every bit of every coefficient of every component. Sorts each scan's
// components.
bool sendsEverything(jpeg_scanlog* log, int components, bool progressive) {
    int lastBit[MAX_COMPONENTS][DCTSIZE2];  // the Al sent so far, -1 for none
    for (int ci = 0; ci < components; ++ci)
        for (int k = 0; k < DCTSIZE2; ++k) lastBit[ci][k] = -1;
    for (int n = 0; n < log->count; ++n) {
        jpeg_scan_info* scan = &log->scans[n];
        const int count = scan->comps_in_scan;
        if (count < 1 || count > MAX_COMPS_IN_SCAN) return false;
        for (int i = 1; i < count; ++i)
            for (int j = i; j > 0 && scan->component_index[j - 1] > scan->component_index[j]; --j) {
                const int t = scan->component_index[j];
                scan->component_index[j] = scan->component_index[j - 1];
                scan->component_index[j - 1] = t;
            }
        for (int i = 0; i < count; ++i) {
            const int ci = scan->component_index[i];
            if (ci < 0 || ci >= components || (i > 0 && ci == scan->component_index[i - 1])) return false;
        }
        const int Ss = scan->Ss, Se = scan->Se, Ah = scan->Ah, Al = scan->Al;
        if (Ss < 0 || Ss >= DCTSIZE2 || Se < Ss || Se >= DCTSIZE2 || Ah < 0 || Ah > APPROXIMATION_MAX || Al < 0 ||
            Al > APPROXIMATION_MAX)
            return false;
        if (progressive && ((Ss == 0 && Se != 0) || (Ss != 0 && count != 1))) return false;
        if (!progressive && (Ss != 0 || Se != DCTSIZE2 - 1 || Ah != 0 || Al != 0)) return false;
        for (int i = 0; i < count; ++i) {
            int* bits = lastBit[scan->component_index[i]];
            if (Ss != 0 && bits[0] < 0) return false;  // AC before any DC
            for (int k = Ss; k <= Se; ++k) {
                if (bits[k] < 0 ? Ah != 0 : (Ah != bits[k] || Al != Ah - 1)) return false;
                bits[k] = Al;
            }
        }
    }
    for (int ci = 0; ci < components; ++ci)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (lastBit[ci][k] != 0) return false;
    return true;
}

bool sameScan(const j_compress_ptr cinfo, const jpeg_scan_info* scan) {
    if (cinfo->comps_in_scan != scan->comps_in_scan || cinfo->Ss != scan->Ss || cinfo->Se != scan->Se ||
        cinfo->Ah != scan->Ah || cinfo->Al != scan->Al)
        return false;
    for (int i = 0; i < scan->comps_in_scan; ++i)
        if (cinfo->cur_comp_info[i]->component_index != scan->component_index[i]) return false;
    return true;
}

void startPass(j_compress_ptr cinfo, boolean gatherStatistics) {
    jpeg_scanlog* log = static_cast<jpeg_scanlog*>(cinfo->client_data);
    for (int n = 0; n < log->count; ++n)
        if (sameScan(cinfo, &log->scans[n])) {
            cinfo->restart_interval = log->restartInterval[n];
            break;
        }
    log->startPass(cinfo, gatherStatistics);
}

}  // namespace

void jpegscans_record(j_decompress_ptr src, jpeg_scanlog* log) {
    log->pub.progress_monitor = noteScan;
    log->count = 0;
    log->overflow = false;
    log->lastNumber = 0;
    log->kept = false;
    log->startPass = nullptr;
    src->progress = &log->pub;
}

bool jpegscans_tableskept(j_decompress_ptr src, const jpeg_scanlog* log) {
    auto same = [](const JHUFF_TBL* now, bool defined, const JHUFF_TBL* then) {
        if (!now || !defined) return !now && !defined;
        return std::memcmp(now->bits, then->bits, sizeof now->bits) == 0 &&
               std::memcmp(now->huffval, then->huffval, sizeof now->huffval) == 0;
    };
    if (log->count == 0) return false;
    for (int n = 0; n < NUM_HUFF_TBLS; ++n)
        if (!same(src->dc_huff_tbl_ptrs[n], log->dcDefined[n], &log->dc[n]) ||
            !same(src->ac_huff_tbl_ptrs[n], log->acDefined[n], &log->ac[n]))
            return false;
    return true;
}

void jpegscans_choose(j_decompress_ptr src, j_compress_ptr dst, jpeg_scanlog* log) {
    log->kept = false;
    dst->restart_interval = log->count > 0 ? log->restartInterval[0] : src->restart_interval;
    if (log->count > 1 && !log->overflow &&
        sendsEverything(log, src->num_components, src->progressive_mode != 0)) {
        dst->scan_info = log->scans;
        dst->num_scans = log->count;
        log->kept = true;
    } else if (src->progressive_mode) {
        jpeg_simple_progression(dst);
    }
}

void jpegscans_hook(j_compress_ptr dst, jpeg_scanlog* log) {
    if (!log->kept) return;
    dst->client_data = log;
    log->startPass = dst->entropy->start_pass;
    dst->entropy->start_pass = startPass;
}
