// Reconstruction of the delivered image: level-by-level 2× up-sampling with
// residual addition, chroma up-sampling, the fixed-point PhotoYCC → RGB
// conversion, the sample tables and the orientation.

#include "PcdDecode.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <unistd.h>

namespace orvanta {

namespace {

// Rebuilds the full-resolution image from decoded PhotoYCC planes and writes it out as RGB
// samples. postProcess climbs the residual levels above the current luma level: it up-samples luma
// and both chroma planes 2×, adds the stored signed residuals in place, then drops every residual
// and records the level reached in resolution_. writePixels runs postProcess when needed and can
// up-sample chroma to full size. It then converts each pixel with fixed-point arithmetic to
// indices 0…1388 and maps them through Tables into float, 16-bit or 8-bit samples, placed
// according to the orientation. Rows are split into eight bands on the shared pool, and each band
// writes rows no other band touches.
constexpr int kBands = 8;
constexpr int kIndexCount = 1389; // RGB indices 0…1388

// Runs fn(band) for the 8 bands on the shared pool, the caller taking part.
// The bands are independent, so the product does not depend on which thread
// runs which.
template <typename F> void inBands(F &&fn) {
    dispatch::apply(kBands, [&](std::size_t band) { fn(int(band)); });
}

// Splits rows evenly, e.g. rows=100 gives starts 0,12,25,37,50,62,75,87,100; the 64-bit product
// keeps rows×band from overflowing.
int bandStart(int rows, int band) {
    return int(std::int64_t(rows) * band / kBands);
}

std::uint8_t clampByte(int v) {
    return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Stores v, or v plus the signed residual already there.
inline void put(std::uint8_t *d, int v, bool add) {
    *d = add ? clampByte(int(static_cast<std::int8_t>(*d)) + v) : std::uint8_t(v);
}

using Plane = pcdDecode::Plane;

// Nearest-neighbour: destination (x,y) takes source (x/2,y/2), clamped to the last source row or
// column when the destination is wider than twice the source. For s.w=3 and d.w=7, pairs=3 and x=6
// reads src[2]. Add is a template flag so the branch is fixed at compile time.
template <bool Add> void replicateRows(const Plane &s, Plane &d, int from, int to) {
    const int pairs = std::min(d.w / 2, s.w);
    for (int y = from; y < to; ++y) {
        const std::uint8_t *src = s.row(std::min(y / 2, s.h - 1));
        std::uint8_t *dst = d.row(y);
        for (int x = 0; x < pairs; ++x) {
            put(dst + 2 * x, src[x], Add);
            put(dst + 2 * x + 1, src[x], Add);
        }
        for (int x = 2 * pairs; x < d.w; ++x)
            put(dst + x, src[std::min(x / 2, s.w - 1)], Add);
    }
}

void upsampleReplicate(const Plane &s, Plane &d, bool add) {
    inBands([&](int band) {
        const int from = bandStart(d.h, band), to = bandStart(d.h, band + 1);
        add ? replicateRows<true>(s, d, from, to) : replicateRows<false>(s, d, from, to);
    });
}

// Each source pixel yields a 2×2 block: the pixel, the horizontal mean, the vertical mean and the
// four-sample mean, rounded half up. For p=10 and q=13 the right neighbour is 12. The last row and
// column pair with themselves. Bands split source rows, so each band writes only destination rows
// 2y and 2y+1.
void upsampleBilinear(const Plane &s, Plane &d, bool add) {
    inBands([&](int band) {
        for (int y = bandStart(s.h, band); y < bandStart(s.h, band + 1); ++y) {
            const std::uint8_t *a = s.row(y), *b = s.row(std::min(y + 1, s.h - 1));
            std::uint8_t *d0 = d.row(2 * y), *d1 = d.row(2 * y + 1);
            for (int x = 0; x < s.w; ++x) {
                const int x1 = std::min(x + 1, s.w - 1);
                const int p = a[x], q = a[x1], r = b[x], t = b[x1];
                put(d0 + 2 * x, p, add);
                put(d0 + 2 * x + 1, (p + q + 1) / 2, add);
                put(d1 + 2 * x, (p + r + 1) / 2, add);
                put(d1 + 2 * x + 1, (p + q + r + t + 2) / 4, add);
            }
        }
    });
}

// Interpolates between chroma o and r where the luma goes from e to f through
// d, clamped between o and r.
inline std::uint8_t guided(int o, int r, int d, int e, int f) {
    // Linear in luma with truncating division, e.g. o=100, r=200, e=50, f=150, d=75 gives 125.
    // Equal luma ends fall back to the rounded mean. The clamp keeps the result between o and r
    // when d lies outside e…f.
    const int v = e == f ? (o + r + 1) / 2 : o + (d - e) * (r - o) / (f - e);
    return clampByte(std::clamp(v, std::min(o, r), std::max(o, r)));
}

// Chroma up-sampling that follows the edges of the full-size luma plane L.
void upsampleGuided(const Plane &s, const Plane &L, Plane &d) {
    // Clamps coordinates so lookups at 2x+2 or 2y+2 past the edge read the last luma column or
    // row.
    const auto lum = [&](int y, int x) { return int(L.row(std::min(y, L.h - 1))[std::min(x, L.w - 1)]); };
    inBands([&](int band) {
        for (int y = bandStart(s.h, band); y < bandStart(s.h, band + 1); ++y) {
            const std::uint8_t *row = s.row(y), *below = s.row(std::min(y + 1, s.h - 1));
            std::uint8_t *d0 = d.row(2 * y), *d1 = d.row(2 * y + 1);
            for (int x = 0; x < s.w; ++x) {
                const int m = row[x], h = row[std::min(x + 1, s.w - 1)], A = below[x];
                d0[2 * x] = std::uint8_t(m);
                d0[2 * x + 1] = guided(m, h, lum(2 * y, 2 * x + 1), lum(2 * y, 2 * x), lum(2 * y, 2 * x + 2));
                d1[2 * x] = guided(m, A, lum(2 * y + 1, 2 * x), lum(2 * y, 2 * x), lum(2 * y + 2, 2 * x));
            }
        }
    });
    // The odd-odd pass below stops before the last row and column, so both are filled here by
    // plain replication. This also overwrites what the first pass wrote there.
    std::uint8_t *last = d.row(d.h - 1);
    for (int x = 0; x < d.w; ++x)
        last[x] = s.row(s.h - 1)[x / 2];
    for (int y = 0; y < d.h; ++y)
        d.row(y)[d.w - 1] = s.row(y / 2)[s.w - 1];
    inBands([&](int band) {
        // Odd destination rows lying between this band's source rows, excluding row 0 and the last
        // row. The first pass has finished for every band, so the rows above and below are already
        // filled.
        for (int y = std::max(1, 2 * bandStart(s.h, band) + 1);
             y < std::min(d.h - 1, 2 * bandStart(s.h, band + 1)); y += 2) {
            std::uint8_t *out = d.row(y);
            const std::uint8_t *up = d.row(y - 1), *down = d.row(y + 1);
            const std::uint8_t *l = L.row(y), *lu = L.row(y - 1), *ld = L.row(y + 1);
            for (int x = 1; x < d.w - 1; x += 2) {
                const int c = l[x], e = l[x - 1], f = l[x + 1], u = lu[x], v = ld[x];
                // Interpolates along the direction where luma is smoother, measured by its second
                // difference. For c=e=f=100, u=50 and v=200, the horizontal difference is 0 and
                // the vertical is 50, so horizontal wins.
                out[x] = std::abs(e + f - 2 * c) < std::abs(u + v - 2 * c)
                             ? guided(out[x - 1], out[x + 1], c, e, f)
                             : guided(up[x], down[x], c, u, v);
            }
        }
    });
}

// Lookup tables indexed 0…1388. u16 and u8 scale linearly, e.g. index 694 gives 32767 or 127. srgb
// re-encodes a linear index with the sRGB curve back into the same range.
struct Tables {
    std::uint16_t u16[kIndexCount];
    std::uint8_t u8[kIndexCount];
    float f32[kIndexCount];
    std::uint16_t srgb[kIndexCount];
    std::uint16_t linear[kIndexCount];

    Tables() {
        for (int i = 0; i < kIndexCount; ++i) {
            u16[i] = std::uint16_t(i * 65535 / 1388);
            u8[i] = std::uint8_t(i * 255 / 1388);
            f32[i] = float(i) / 1388.0f;
            const double x = i / 1388.0;
            const double s = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
            srgb[i] = std::uint16_t(std::clamp(int(std::floor(1388 * s)), 0, 1388));
        }
        // The indices carry the Rec. 709 transfer curve with white (1.0) at
        // index 1388 × 1.0 / 1.402 and highlights to 1.402 above it: invert
        // that curve and scale so that the top index lands on 1387.
        const auto inverse709 = [](double v) {
            return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
        };
        const double top = inverse709(1.402);
        for (int i = 0; i < kIndexCount; ++i)
            linear[i] = std::uint16_t(std::floor(1387.0 * inverse709(i * 1.402 / 1388.0) / top + 1e-9));
    }
    // A function-local static, built on first use; the language makes that initialisation
    // thread-safe.
    static const Tables &get() {
        static const Tables t;
        return t;
    }
};

// Picks the table by output type; any type other than float or uint16_t reads the 8-bit table.
template <typename T> T sample(const Tables &t, int index) {
    if constexpr (std::is_same_v<T, float>)
        return t.f32[index];
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return t.u16[index];
    else
        return t.u8[index];
}

template <typename T> constexpr T opaque() {
    if constexpr (std::is_same_v<T, float>)
        return 1.0f;
    else
        return std::numeric_limits<T>::max();
}

} // namespace

// Only continues while each level is exactly one above lumaLevel_ and its luma residual is exactly
// twice the current luma size. Otherwise it stops there, and the residuals are still freed below,
// so those levels cannot be applied later.
void pcdDecode::postProcess() {
    if (!header_ || lumaLevel_ < 0) return;
    const bool bilinear = interpolation_ > 0;
    for (int level = 3; level < kLevels; ++level) {
        Plane *res = residual_[level - 3];
        if (!res[0]) continue;
        const int w = 2 * luma_.w, h = 2 * luma_.h;
        if (level != lumaLevel_ + 1 || res[0].w != w || res[0].h != h) break;
        // New chroma planes first, so that a failure leaves this level's
        // planes as they were.
        Plane fresh[2];
        bool ok = true;
        // A missing or wrongly sized chroma residual gets a fresh plane instead; that plane
        // receives the up-sampled chroma without any residual added.
        for (int p = 1; p < 3 && ok; ++p)
            if (!res[p] || res[p].w != w / 2 || res[p].h != h / 2)
                ok = fresh[p - 1].allocate(w / 2, h / 2, false);
        if (!ok) {
            error_ = "memory allocation error";
            break;
        }
        const auto up = [&](const Plane &s, Plane &d, bool add) {
            bilinear ? upsampleBilinear(s, d, add) : upsampleReplicate(s, d, add);
        };
        // Luma is up-sampled into its residual plane, adding the int8 residual already stored
        // there, and that plane then becomes luma_.
        up(luma_, res[0], true);
        luma_ = std::move(res[0]);
        Plane *chroma[2] = {&c1_, &c2_};
        for (int p = 1; p < 3; ++p) {
            const bool add = !fresh[p - 1];
            Plane &dst = add ? res[p] : fresh[p - 1];
            up(*chroma[p - 1], dst, add);
            *chroma[p - 1] = std::move(dst);
        }
        lumaLevel_ = level;
    }
    for (auto &level : residual_)
        for (auto &p : level)
            p.reset();
    resolution_ = lumaLevel_;
}

template <typename T> bool pcdDecode::writePixels(T *r, T *g, T *b, T *a, int step) {
    if (!header_ || lumaLevel_ < 0 || !r || !g || !b) return false;
    // Applies the pending residual levels once; later calls find lumaLevel_ equal to resolution_.
    if (lumaLevel_ != resolution_) postProcess();
    const int W = luma_.w, H = luma_.h;
    const bool chroma = !lumaOnly_;
    Plane fullC1, fullC2;
    // Without full-size planes, chroma stays half-size and is read at row i/2, column j/2.
    if (chroma && interpolation_ > 0) {
        if (!fullC1.allocate(W, H, false) || !fullC2.allocate(W, H, false)) {
            error_ = "Memory Error!";
            return false;
        }
        if (interpolation_ >= 2) {
            upsampleGuided(c1_, luma_, fullC1);
            upsampleGuided(c2_, luma_, fullC2);
        } else {
            upsampleBilinear(c1_, fullC1, false);
            upsampleBilinear(c2_, fullC2, false);
        }
    }
    const Tables &t = Tables::get();
    const int mode = colorMode_, orientation = orientation_;
    const bool matrix = colorMatrix_ == 1;
    inBands([&](int band) {
        for (int i = bandStart(H, band); i < bandStart(H, band + 1); ++i) {
            const std::uint8_t *Y = luma_.row(i);
            const std::uint8_t *C1 = fullC1 ? fullC1.row(i) : c1_.row(i / 2);
            const std::uint8_t *C2 = fullC2 ? fullC2.row(i) : c2_.row(i / 2);
            for (int j = 0; j < W; ++j) {
                const int y = Y[j];
                // Luma-only output uses 156 and 137, which make U and V zero below.
                const int c1 = chroma ? (fullC1 ? C1[j] : C1[j / 2]) : 156;
                const int c2 = chroma ? (fullC2 ? C2[j] : C2[j / 2]) : 137;
                int rgb[3];
                if (mode == 3) {
                    // Scales the raw bytes straight to indices: 255 maps to 1388 and 188 to 1024.
                    rgb[0] = 1024 * y / 188;
                    rgb[1] = chroma ? 1024 * c1 / 188 : rgb[0];
                    rgb[2] = chroma ? 1024 * c2 / 188 : rgb[0];
                } else {
                    const int U = chroma ? 9085 * (c1 - 156) : 0, V = chroma ? 7461 * (c2 - 137) : 0;
                    // Ten fractional bits; for y=100 with neutral chroma, K>>10 gives 544 on all
                    // three channels. edge clamps red and blue to 0…1388.
                    const int K = 5573 * y;
                    const auto edge = [](int sum) {
                        return sum < 0 ? 0 : sum >= 1389 * 1024 ? 1388 : sum >> 10;
                    };
                    rgb[0] = edge(K + V);
                    rgb[1] = std::clamp((K >> 10) + U / -5278 + V / -2012, 0, 1388);
                    rgb[2] = edge(K + U);
                    if (mode == 1 || mode == 2) {
                        // Modes 1 and 2 linearise the indices. They can apply a 13-bit fixed-point
                        // matrix (÷8192) clamped to 0…1388, and mode 2 then re-encodes with sRGB.
                        for (int &c : rgb)
                            c = t.linear[c];
                        if (matrix) {
                            const int R = rgb[0], G = rgb[1], B = rgb[2];
                            rgb[0] = std::clamp((5930 * R - 143 * G + 393 * B) >> 13, 0, 1388);
                            rgb[1] = std::clamp((-176 * R + 6268 * G + 131 * B) >> 13, 0, 1388);
                            rgb[2] = std::clamp((76 * R - 128 * G + 8256 * B) >> 13, 0, 1388);
                        }
                        if (mode == 2)
                            for (int &c : rgb)
                                c = t.srgb[c];
                    }
                }
                std::size_t at;
                // Orientation 0 keeps rows W wide; 1 and 3 transpose into rows H wide; 2 turns the
                // image 180°. With W=4 and H=3, pixel (0,0) lands at 9 in case 1, which is row 3
                // of the rotated image. Each channel buffer needs W×H×step elements.
                switch (orientation) {
                case 1:
                    at = std::size_t(W - 1 - j) * H + i;
                    break;
                case 2:
                    at = std::size_t(H - 1 - i) * W + (W - 1 - j);
                    break;
                case 3:
                    at = std::size_t(j) * H + (H - 1 - i);
                    break;
                default:
                    at = std::size_t(i) * W + j;
                    break;
                }
                // step spaces consecutive pixels that many elements apart, so r, g, b and a may
                // point into one interleaved buffer.
                at *= std::size_t(step);
                r[at] = sample<T>(t, rgb[0]);
                g[at] = sample<T>(t, rgb[1]);
                b[at] = sample<T>(t, rgb[2]);
                if (a) a[at] = opaque<T>();
            }
        }
    });
    return true;
}

// These three overloads fix the only output types writePixels is built for.
bool pcdDecode::readImage(float *r, float *g, float *b, float *a, int step) {
    return writePixels(r, g, b, a, step);
}
bool pcdDecode::readImage(std::uint16_t *r, std::uint16_t *g, std::uint16_t *b, std::uint16_t *a, int step) {
    return writePixels(r, g, b, a, step);
}
bool pcdDecode::readImage(std::uint8_t *r, std::uint8_t *g, std::uint8_t *b, std::uint8_t *a, int step) {
    return writePixels(r, g, b, a, step);
}

} // namespace orvanta
