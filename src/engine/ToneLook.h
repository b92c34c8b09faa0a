#pragma once
// What the core renders after its tone table, when the settings ask for it:
// vibrance, then the luminance curve, then the red, green and blue curves.
// Each step works on the core's linear working-space values; one template
// serves one pixel (float) and four or eight (vector) lanes, so the lanes
// give what the one-pixel loop gives.
//
// Curves are drawn on display values: a curve's x and y are the sRGB
// encoding of linear values (a grey shown at 50 % on the screen is x 0.5),
// the scale photographers read off their monitor. Each curve becomes a
// table of linear output over the square root of linear input (fine steps
// in the shadows, where the encoding is steep), read with linear
// interpolation; above 1 the curve's last slope-free offset applies
// (v − 1 + curve(1)), since values there are clipped by the output anyway.
//
// The luminance curve scales all three channels by curve(n) / n, n being
// the power norm (R³ + G³ + B³) / (R² + G² + B²): hue and saturation stay,
// and unlike a luminance weighted by the primaries it never divides by a
// near-zero value for a saturated blue.
//
// Vibrance moves a pixel away from its luminance by 1 + vibrance · (1 − s)²
// · (1 − skin): s is its saturation (max − min) / max, so a dull colour
// gains most and a saturated one almost nothing; skin is 1 for the
// orange hues of skin (red > green > blue with green a third to two thirds
// of the way from blue to red) falling to 0 either side, so faces do not
// turn orange.

#include "StepParameters.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvanta {

struct ToneLook {
    static constexpr int kEntries = 2049;
    static constexpr float kLuma[3] = {0.2880f, 0.7119f, 0.0001f}; // linear ProPhoto

    bool on = false;
    float vibrance = 0;
    // Linear output over (i / (kEntries − 1))² linear input, and the last
    // entry once more (interpolation at 1 reads past it); empty: the
    // identity, skipped.
    std::vector<float> luminance, channel[3];

    // From the settings; a curve that does not parse is the identity (the
    // settings were checked where they were typed).
    static ToneLook from(const CoreParameters &p);
    static std::vector<float> tableOf(const std::string &curveText);

    // Ops: sqrt(F), index(F) → I (truncation), toFloat(I) → F and
    // gather(const float *, I) → F for the lane type F.
    template <class Ops, class F> [[gnu::always_inline]] inline void apply(F d[3]) const {
        if (vibrance != 0) {
            const F mx0 = d[0] > d[1] ? d[0] : d[1], mn0 = d[0] < d[1] ? d[0] : d[1];
            const F mx = mx0 > d[2] ? mx0 : d[2], mn = mn0 < d[2] ? mn0 : d[2];
            const F positive = mx > 1e-6f ? mx : F{} + 1.0f;
            F s = (mx - mn) / positive;
            s = s < 0.0f ? F{} : s;
            s = s > 1.0f ? F{} + 1.0f : s;
            // Skin: where red ≥ green ≥ blue, q = (G − B) / (R − B).
            const F span = d[0] - d[2];
            const F q = (d[1] - d[2]) / (span > 1e-6f ? span : F{} + 1.0f);
            const F off = (q - 0.45f) * (1.0f / 0.3f);
            F skin = 1.0f - off * off;
            skin = skin < 0.0f ? F{} : skin;
            skin = ((d[0] >= d[1]) & (d[1] >= d[2]) & (span > 1e-6f)) ? skin : F{};
            const F dull = 1.0f - s;
            F k = 1.0f + vibrance * dull * dull * (1.0f - skin);
            k = k < 0.0f ? F{} : k;
            const F y = kLuma[0] * d[0] + kLuma[1] * d[1] + kLuma[2] * d[2];
            for (int c = 0; c < 3; ++c)
                d[c] = y + k * (d[c] - y);
        }
        if (!luminance.empty()) {
            F p[3], sq = F{}, cube = F{};
            for (int c = 0; c < 3; ++c) {
                p[c] = d[c] > 0.0f ? d[c] : F{};
                sq = sq + p[c] * p[c];
                cube = cube + p[c] * p[c] * p[c];
            }
            const F n = cube / (sq > 1e-12f ? sq : F{} + 1.0f);
            const F ratio = lookup<Ops>(luminance.data(), n) / (n > 1e-9f ? n : F{} + 1.0f);
            const F k = n > 1e-9f ? ratio : F{} + 1.0f;
            for (int c = 0; c < 3; ++c)
                d[c] = d[c] * k;
        }
        for (int c = 0; c < 3; ++c)
            if (!channel[c].empty()) d[c] = lookup<Ops>(channel[c].data(), d[c]);
    }

    template <class Ops, class F> [[gnu::always_inline]] static inline F lookup(const float *table, F v) {
        constexpr float last = kEntries - 1;
        const F positive = v > 0.0f ? v : F{};
        F t = Ops::sqrt(positive) * last;
        t = t < last ? t : F{} + last;
        const auto i = Ops::index(t);
        const F f = t - Ops::toFloat(i);
        const F a = Ops::gather(table, i), b = Ops::gather(table, i + 1);
        const F inside = a + (b - a) * f;
        const F above = v - 1.0f + table[kEntries - 1];
        return v > 1.0f ? above : inside;
    }
};

// One pixel.
struct ScalarLookOps {
    static float sqrt(float v) { return std::sqrt(v); }
    static int index(float v) { return static_cast<int>(v); }
    static float toFloat(int i) { return static_cast<float>(i); }
    static float gather(const float *t, int i) { return t[i]; }
};

} // namespace orvanta
