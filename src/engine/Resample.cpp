/*
 * Builds Lanczos-3 weight tables and applies them along a row of four-channel floats.
 * contributions gives each output sample a first input index and taps normalised to sum 1, folding
 * taps that fall outside the input onto its edge samples. row hands the even-length run of output
 * pixels to pairs, which computes two pixels at once in an eight-lane vector, and finishes an odd
 * last pixel with a scalar loop.
 */
#include "Resample.h"

#include "platform/HotClones.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvanta::resample {

std::vector<Contribution> contributions(int inSize, int outSize) {
    std::vector<Contribution> out(outSize);
    const double scale = static_cast<double>(outSize) / inSize;
    // Shrinking spreads the kernel over more input: 1000 to 250 gives scale 0.25, stretch 4, so
    // taps reach 12 input samples each side.
    const double stretch = scale < 1 ? 1 / scale : 1; // widen the kernel when shrinking
    const double support = 3.0 * stretch;
    auto lanczos = [](double x) {
        x = std::fabs(x);
        if (x < 1e-9) return 1.0;
        if (x >= 3) return 0.0;
        const double px = M_PI * x;
        return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
    };
    for (int o = 0; o < outSize; ++o) {
        // Maps the output pixel's centre into input coordinates; at scale 0.5, output 0 lands on
        // input 0.5, between samples 0 and 1.
        const double center = (o + 0.5) / scale - 0.5;
        const int lo = static_cast<int>(std::floor(center - support)) + 1;
        const int hi = static_cast<int>(std::floor(center + support));
        Contribution &c = out[o];
        c.first = std::max(lo, 0);
        double sum = 0;
        for (int i = lo; i <= hi; ++i) {
            const double wgt = lanczos((i - center) / stretch);
            // A tap past either edge adds its weight to sample 0 or inSize − 1, so no tap reads
            // outside the row and w only grows to the last distinct index.
            const int idx = std::clamp(i, 0, inSize - 1);
            if (idx - c.first >= static_cast<int>(c.w.size())) c.w.resize(idx - c.first + 1, 0.f);
            c.w[idx - c.first] += static_cast<float>(wgt);
            sum += wgt;
        }
        // Normalising keeps a flat input flat, whatever the clipped kernel summed to.
        if (sum != 0)
            for (float &v : c.w)
                v = static_cast<float>(v / sum);
    }
    return out;
}

namespace {

using F4 = float __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));

// Two output pixels share a vector of eight lanes, four channels each: over
// the taps both have, lane by lane the one-pixel sums; the longer one's last
// taps are added after, in order. The compiler splits the vector where the
// processor has no AVX.
ORVANTA_HOT_CLONES void pairs(const float *in, const Contribution *across, int x0, int x1, float *out) {
    for (int x = x0; x + 1 < x1; x += 2) {
        const Contribution &a = across[x], &b = across[x + 1];
        const float *ia = in + 4 * static_cast<std::size_t>(a.first),
                    *ib = in + 4 * static_cast<std::size_t>(b.first);
        const std::size_t na = a.w.size(), nb = b.w.size(), n = std::min(na, nb);
        const float *wA = a.w.data(), *wB = b.w.data();
        // Lanes 0–3 accumulate pixel x and lanes 4–7 pixel x + 1, each over the taps both pixels
        // have.
        F8 acc = {};
        for (std::size_t k = 0; k < n; ++k) {
            F4 va, vb;
            std::memcpy(&va, ia + 4 * k, sizeof va);
            std::memcpy(&vb, ib + 4 * k, sizeof vb);
            const F8 v = __builtin_shufflevector(va, vb, 0, 1, 2, 3, 4, 5, 6, 7);
            // Each pixel's weight is spread over its four channels.
            const F4 wa = F4{} + wA[k], wb = F4{} + wB[k];
            acc += __builtin_shufflevector(wa, wb, 0, 1, 2, 3, 4, 5, 6, 7) * v;
        }
        float sums[8];
        std::memcpy(sums, &acc, sizeof sums);
        // The longer run's remaining taps continue the same sum after the shared ones.
        for (std::size_t k = n; k < na; ++k)
            for (int ch = 0; ch < 4; ++ch)
                sums[ch] += a.w[k] * ia[4 * k + ch];
        for (std::size_t k = n; k < nb; ++k)
            for (int ch = 0; ch < 4; ++ch)
                sums[4 + ch] += b.w[k] * ib[4 * k + ch];
        std::memcpy(out + 4 * static_cast<std::size_t>(x), sums, sizeof sums);
    }
}

} // namespace

void row(const float *in, const std::vector<Contribution> &across, int x0, int x1, float *out) {
    // Rounds the count down to even: x0 = 3, x1 = 8 gives pairs 3–6 and a scalar pixel 7.
    const int paired = x0 + (x1 - x0) / 2 * 2;
    if (paired > x0) pairs(in, across.data(), x0, paired, out);
    for (int x = paired; x < x1; ++x) {
        const Contribution &c = across[x];
        const float *p = in + static_cast<std::size_t>(c.first) * 4;
        float acc[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < c.w.size(); ++k)
            for (int ch = 0; ch < 4; ++ch)
                acc[ch] += c.w[k] * p[4 * k + ch];
        for (int ch = 0; ch < 4; ++ch)
            out[4 * x + ch] = acc[ch];
    }
}

} // namespace orvanta::resample
