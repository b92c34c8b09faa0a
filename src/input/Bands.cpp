/*
 * Splits a row range into kBandCount contiguous bands and runs a callback on each band, and maps a
 * raw image position to its colour-filter index. bandEnds works out where each band ends, and
 * runBands derives each start from the previous end. A process-wide atomic flag, set through
 * setBandsRunInline, decides for every later runBands call whether the bands run in order on the
 * calling thread or go to the dispatch pool.
 */
#include "RawSteps.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>

namespace orvanta::rawsteps {
namespace {

std::atomic<bool> gInlineOnly{false};

} // namespace

void setBandsRunInline(bool inlineOnly) {
    gInlineOnly = inlineOnly;
}

void bandEnds(int first, int limit, bool evenEnds, int ends[kBandCount], int bandRows) {
    // Band ends are multiples of step counted from zero, not from first. For example, with
    // bandRows 4 and limit 10, band k ends at min(4(k+1), 10) and the last band ends at 10.
    const int step = bandRows > 0 ? bandRows : limit / kBandCount;
    int previous = first;
    for (int k = 0; k < kBandCount; ++k) {
        int end = k == kBandCount - 1 ? limit : step * (k + 1);
        // Interior ends are rounded down to even, so 7 becomes 6 and every band starts on an even
        // row; the last end stays at limit.
        if (evenEnds && k < kBandCount - 1) end &= ~1;
        end = std::max(std::min(end, limit), previous); // small images: empty bands, never reversed
        ends[k] = end;
        previous = end;
    }
}

void runBands(int first, int limit, const std::function<void(int, int)> &band, bool evenEnds, int bandRows) {
    int ends[kBandCount];
    bandEnds(first, limit, evenEnds, ends, bandRows);
    int starts[kBandCount];
    // Band 0 starts at first and each later band starts where the one before ended, so the bands
    // tile [first, limit) without gaps or overlap; bands with start equal to end are still passed
    // to the callback.
    int start = first;
    for (int k = 0; k < kBandCount; ++k) {
        starts[k] = start;
        start = ends[k];
    }
    // The bands are independent (their large data lives in per-band scratch
    // areas): on the shared pool, the caller taking part, the product is the
    // same whichever thread runs which band.
    if (gInlineOnly.load()) {
        // Inline mode runs the bands in order, band 0 first, on the calling thread.
        for (int k = 0; k < kBandCount; ++k)
            band(starts[k], ends[k]);
        return;
    }
    dispatch::apply(kBandCount, [&](std::size_t k) { band(starts[k], ends[k]); });
}

int RawImage::fcol(int row, int col) const {
    // The Leaf 16 × 16 colour-filter table of the raw decoder library.
    static const char kLeaf[16][16] = {
        {2, 1, 1, 3, 2, 3, 2, 0, 3, 2, 3, 0, 1, 2, 1, 0}, {0, 3, 0, 2, 0, 1, 3, 1, 0, 1, 1, 2, 0, 3, 3, 2},
        {2, 3, 3, 2, 3, 1, 1, 3, 3, 1, 2, 1, 2, 0, 0, 3}, {0, 1, 0, 1, 0, 2, 0, 2, 2, 0, 3, 0, 1, 3, 2, 1},
        {3, 1, 1, 2, 0, 1, 0, 2, 1, 3, 1, 3, 0, 1, 3, 0}, {2, 0, 0, 3, 3, 2, 3, 1, 2, 0, 2, 0, 3, 2, 2, 1},
        {2, 3, 3, 1, 2, 1, 2, 1, 2, 1, 1, 2, 3, 0, 0, 1}, {1, 0, 0, 2, 3, 0, 0, 3, 0, 3, 0, 3, 2, 1, 2, 3},
        {2, 3, 3, 1, 1, 2, 1, 0, 3, 2, 3, 0, 2, 3, 1, 3}, {1, 0, 2, 0, 3, 0, 3, 2, 0, 1, 1, 2, 0, 1, 0, 2},
        {0, 1, 1, 3, 3, 2, 2, 1, 1, 3, 3, 0, 2, 1, 3, 2}, {2, 3, 2, 0, 0, 1, 3, 0, 2, 0, 1, 2, 3, 0, 1, 0},
        {1, 3, 1, 2, 3, 2, 3, 2, 0, 2, 0, 1, 1, 0, 3, 0}, {0, 2, 0, 3, 1, 0, 0, 1, 1, 3, 3, 2, 3, 2, 2, 1},
        {2, 1, 3, 2, 3, 1, 2, 1, 0, 3, 0, 2, 0, 2, 0, 2}, {0, 3, 1, 0, 0, 2, 0, 3, 2, 1, 3, 1, 1, 3, 1, 3}};
    // Adding the margins and masking with 15 wraps any position onto the 16 × 16 table.
    if (filters == kPatternLeaf16x16) return kLeaf[(row + topMargin) & 15][(col + leftMargin) & 15];
    // Adding 6 before the second % keeps the index non-negative for negative rows, so -1 maps to
    // 5.
    if (filters == kPatternXTrans) return xtrans[((row % 6) + 6) % 6][((col % 6) + 6) % 6] & 3;
    return bayerColor(filters, row, col);
}

} // namespace orvanta::rawsteps
