#include "FilterEngines.h"

#include "SettingsKeys.h"
#include "platform/Dispatch.h"
#include "platform/HotClones.h"
#include "platform/Lanes.h"
#include "platform/Lanes8.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orvanta {
namespace {

std::string named(const char *format, const void *p, int extra = -1) {
    char buf[96];
    if (extra >= 0)
        std::snprintf(buf, sizeof buf, format, p, extra);
    else
        std::snprintf(buf, sizeof buf, format, p);
    return buf;
}

inline int clampSample(int v) {
    return v < 1 ? 0 : v > 65535 ? 65535 : v;
}

// The nine-value median by a fixed compare-exchange network.
constexpr int kMedianPairs[19][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2},
                                     {4, 5}, {7, 8}, {0, 3}, {5, 8}, {4, 7}, {3, 6}, {1, 4},
                                     {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};

inline int median9(int v[9]) {
    for (const auto &p : kMedianPairs) {
        // min/max rather than a swap under a branch: the comparisons are
        // unpredictable on real images.
        const int a = v[p[0]], b = v[p[1]];
        v[p[0]] = std::min(a, b), v[p[1]] = std::max(a, b);
    }
    return v[4];
}

// The medians along a run of a row whose left and right neighbours all lie
// inside the image, plus green, clamped as a stored sample, minus green.
// Each column's three values are sorted once for the three pixels they
// neighbour; the median of nine is then the median of the largest of the
// column minima, the median of the column medians and the smallest of the
// column maxima — the same steps as the network above, whose first nine
// exchanges sort the triples. Rows point at the run's first pixel; their
// entries -1 and n are read. A bounded run lets the compiler vectorise.
constexpr int kMedianRun = 256;
ORVANTA_HOT_CLONES void medianRun(const int *__restrict up, const int *__restrict mid,
                                  const int *__restrict down, const int *__restrict green,
                                  int *__restrict out, int n) {
    // By value: std::min's references would read through a chosen pointer,
    // which the vectoriser takes for a gather.
    const auto mn = [](int a, int b) { return a < b ? a : b; };
    const auto mx = [](int a, int b) { return a < b ? b : a; };
    int lo[kMedianRun + 2], md[kMedianRun + 2], hi[kMedianRun + 2];
    for (int i = 0; i < n + 2; ++i) {
        const int a = up[i - 1], b = mid[i - 1], c = down[i - 1];
        const int l = mn(a, b), h = mx(a, b);
        lo[i] = mn(l, c), md[i] = mx(l, mn(h, c)), hi[i] = mx(h, c);
    }
    for (int i = 0; i < n; ++i) {
        const int a = mx(mx(lo[i], lo[i + 1]), lo[i + 2]);
        const int c = mn(mn(hi[i], hi[i + 1]), hi[i + 2]);
        const int b = mx(mn(md[i], md[i + 1]), mn(mx(md[i], md[i + 1]), md[i + 2]));
        const int m = mx(mn(a, b), mn(mx(a, b), c));
        out[i] = clampSample(green[i] + m) - green[i];
    }
}

} // namespace

const float *sqrtTable() {
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (int v = 0; v < 65536; ++v)
            t[v] = std::sqrt(v / 65535.0f);
        return t;
    }();
    return table.data();
}

namespace {

// Sharpened pixels whose kernels stay inside, as many as F has lanes, lane
// by lane the sums of the one-pixel form in processTile; rowStart is the
// plane index of the first kernel's top-left sample, aw the planes' width.
template <class F, class I>
[[gnu::always_inline]] inline void sharpenLanes(const float *const plane[3], std::size_t rowStart,
                                                std::size_t aw, const float *kernel, int length,
                                                I sample[3]) {
    F acc[3] = {};
    for (int ky = 0; ky < length; ++ky) {
        const std::size_t row = rowStart + static_cast<std::size_t>(ky) * aw;
        const float *k = kernel + static_cast<std::size_t>(ky) * length;
        for (int kx = 0; kx < length; ++kx)
            for (int c = 0; c < 3; ++c)
                acc[c] += k[kx] * lanes::load<F>(plane[c] + row + kx);
    }
    for (int c = 0; c < 3; ++c) {
        const F v = acc[c] * acc[c] * kFloatToU16 + 0.5f;
        sample[c] = !(v > 0.0f) ? 0 : v >= 65535.0f ? 65535 : __builtin_convertvector(v, I);
    }
}

#ifdef ORVANTA_LANES8
// The square roots of a run of n pixels' three colours into three planes
// planeSize apart, eight pixels at a time; returns the pixels done.
ORVANTA_AVX2 int rootPlanesEight(const std::uint16_t *in, int n, const float *root, float *out,
                                 std::size_t planeSize) {
    // deinterleave's lane order 0 4 1 5 2 6 3 7 back to 0…7.
    const __m256i natural = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const lanes8::Channels px = lanes8::deinterleave(in + 4 * static_cast<std::size_t>(x));
        for (int c = 0; c < 3; ++c)
            _mm256_storeu_ps(out + c * planeSize + x,
                             _mm256_i32gather_ps(root, _mm256_permutevar8x32_epi32(px.c[c], natural), 4));
    }
    return x;
}

// Eight sharpened pixels with AVX2, written with the alpha of the one-pixel form.
ORVANTA_AVX2 void sharpenEight(const float *const plane[3], std::size_t rowStart, std::size_t aw,
                               const float *kernel, int length, std::uint16_t *out) {
    using F8 = float __attribute__((vector_size(32)));
    using I8 = int __attribute__((vector_size(32)));
    I8 sample[3];
    sharpenLanes<F8, I8>(plane, rowStart, aw, kernel, length, sample);
    lanes8::interleaveInOrder(reinterpret_cast<__m256i>(sample[0]), reinterpret_cast<__m256i>(sample[1]),
                              reinterpret_cast<__m256i>(sample[2]), _mm256_set1_epi32(65325), out);
}
#endif

} // namespace

int medianPassesFor(int level, bool kodak) {
    switch (level) {
    case 1:
        return kodak ? 2 : 6;
    case 2:
        return kodak ? 4 : 8;
    case 3:
    case 4:
    case 5:
    case 6:
        return kodak ? 6 : 10;
    default:
        return kodak ? 0 : 4;
    }
}

int meanPassesFor(int level, bool kodak) {
    switch (level) {
    case 4:
        return kodak ? 4 : 2;
    case 5:
        return kodak ? 6 : 4;
    case 6:
        return kodak ? 8 : 6;
    default:
        return kodak ? 2 : 0;
    }
}

// ----- median --------------------------------------------------------------

MedianTiledEngine::MedianTiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId,
                                     bool release, int color)
    : TiledEngine(std::move(source), std::move(cacheId), release), colorToProcess_(color) {}

std::string MedianTiledEngine::engineName() const {
    return named("OrvantaMedianEngine_%p_%i", this, colorToProcess_);
}

void MedianTiledEngine::setParameters(const std::string *key, const Dictionary &p) {
    if (keyConcerns(key, readByFilters)) apply(FilterParameters::from(p));
    TiledEngine::setParameters(key, p);
}

void MedianTiledEngine::apply(const FilterParameters &p) {
    medianFilterPasses_ = medianPassesFor(p.artifactLevel, p.kodakProcessing);
    markAllDirty();
    edgesDone_ = false;
}

bool MedianTiledEngine::productOver(const PixelArea &a, const ImageBuffer &root, PixelPatch &out,
                                    unsigned channels) {
    const int P = medianFilterPasses_, ch = colorToProcess_;
    if (P < 1 || !(channels & ((1u << ch) | 8u))) return readInput(a, root, out, channels);
    const int W = static_cast<int>(outputSize().width), H = static_cast<int>(outputSize().height);
    // Pass k is needed over the area grown by the passes still to come; the
    // input over the area grown by all of them. Neighbours are clamped to
    // the image, as for a pass over the whole image, and a neighbour of the
    // area of pass k + 1 always lies in the area of pass k.
    const PixelArea g = a.grown(P, W, H);
    thread_local PixelPatch in;
    // Alpha is this engine's scratch, not its input's.
    if (!readInput(g, root, in, (channels & ~(1u << ch) & ~8u) | 2u | (1u << ch))) return false;
    const int gw = g.width(), gh = g.height();
    thread_local std::vector<int> green, diff, next;
    green.resize(static_cast<std::size_t>(gw) * gh);
    diff.resize(green.size());
    next.resize(green.size());
    for (int y = 0; y < gh; ++y) {
        const std::uint16_t *p = in.at(g.x0, g.y0 + y);
        for (int x = 0; x < gw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * gw + x;
            green[i] = p[4 * x + 1];
            diff[i] = p[4 * x + ch] - green[i];
        }
    }
    out.reset(a);
    for (int y = a.y0; y < a.y1; ++y)
        std::memcpy(out.at(a.x0, y), in.at(a.x0, y), static_cast<std::size_t>(a.width()) * 8);
    for (int k = 0; k < P; ++k) {
        const PixelArea inner = a.grown(P - 1 - k, W, H);
        if (k == P - 1) // alpha keeps the channel as it was before the last pass
            for (int y = a.y0; y < a.y1; ++y)
                for (int x = a.x0; x < a.x1; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y - g.y0) * gw + (x - g.x0);
                    out.at(x, y)[3] = static_cast<std::uint16_t>(green[i] + diff[i]);
                }
        for (int y = inner.y0; y < inner.y1; ++y) {
            const int *rows[3];
            for (int dy = -1; dy <= 1; ++dy)
                rows[dy + 1] =
                    diff.data() + static_cast<std::size_t>(std::clamp(y + dy, 0, H - 1) - g.y0) * gw;
            const int *gRow = green.data() + static_cast<std::size_t>(y - g.y0) * gw;
            int *outRow = next.data() + static_cast<std::size_t>(y - g.y0) * gw;
            // Filtered channel minus green: the median of the nine around,
            // plus green again, clamped as a stored sample.
            auto onePixel = [&](int x) {
                const int xs[3] = {std::max(x - 1, 0) - g.x0, x - g.x0, std::min(x + 1, W - 1) - g.x0};
                int v[9], n = 0;
                for (const int *r : rows)
                    for (int xx : xs)
                        v[n++] = r[xx];
                outRow[x - g.x0] = clampSample(gRow[x - g.x0] + median9(v)) - gRow[x - g.x0];
            };
            const int xa = std::max(inner.x0, 1), xb = std::min(inner.x1, W - 1);
            for (int x = inner.x0; x < std::min(xa, inner.x1); ++x)
                onePixel(x);
            for (int x0 = xa; x0 < xb; x0 += kMedianRun) {
                const int off = x0 - g.x0;
                medianRun(rows[0] + off, rows[1] + off, rows[2] + off, gRow + off, outRow + off,
                          std::min(kMedianRun, xb - x0));
            }
            for (int x = std::max(xb, std::max(xa, inner.x0)); x < inner.x1; ++x)
                onePixel(x);
        }
        for (int y = inner.y0; y < inner.y1; ++y) {
            const std::size_t i = static_cast<std::size_t>(y - g.y0) * gw + (inner.x0 - g.x0);
            std::memcpy(diff.data() + i, next.data() + i,
                        static_cast<std::size_t>(inner.width()) * sizeof(int));
        }
    }
    for (int y = a.y0; y < a.y1; ++y)
        for (int x = a.x0; x < a.x1; ++x) {
            const std::size_t i = static_cast<std::size_t>(y - g.y0) * gw + (x - g.x0);
            out.at(x, y)[ch] = static_cast<std::uint16_t>(green[i] + diff[i]);
        }
    return true;
}

void MedianTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                                    int) {
    if (!dst || c1 <= c0 || r1 <= r0) return;
    const ImageBuffer *root = runInput(src);
    if (medianFilterPasses_ < 1 || !root) {
        if (src && src != dst) copyTile(c0, c1, r0, r1, src, dst);
        return;
    }
    // Working in place, only the channel and its scratch alpha are ours;
    // with a buffer of its own, the whole pixel.
    const bool whole = src != dst;
    thread_local PixelPatch patch;
    if (!productOver(PixelArea{c0, r0, c1, r1}, *root, patch, whole ? 15u : (1u << colorToProcess_) | 8u)) {
        if (src && src != dst) copyTile(c0, c1, r0, r1, src, dst);
        return;
    }
    for (int y = r0; y < r1; ++y) {
        std::uint16_t *o = dst->bufferU16ForRow(y, c0);
        const std::uint16_t *p = patch.at(c0, y);
        if (whole) {
            std::memcpy(o, p, static_cast<std::size_t>(c1 - c0) * 8);
            continue;
        }
        for (int x = 0; x < c1 - c0; ++x) {
            o[4 * x + colorToProcess_] = p[4 * x + colorToProcess_];
            o[4 * x + 3] = p[4 * x + 3];
        }
    }
}

// ----- mean ----------------------------------------------------------------

MeanTiledEngine::MeanTiledEngine(std::shared_ptr<TiledEngine> source, std::optional<std::string> cacheId,
                                 bool release)
    : TiledEngine(std::move(source), std::move(cacheId), release) {}

std::string MeanTiledEngine::engineName() const {
    return named("OrvantaMeanEngine_%p", this);
}

void MeanTiledEngine::setParameters(const std::string *key, const Dictionary &p) {
    if (keyConcerns(key, readByFilters)) apply(FilterParameters::from(p));
    TiledEngine::setParameters(key, p);
}

void MeanTiledEngine::apply(const FilterParameters &p) {
    numberOfFilterPasses_ = meanPassesFor(p.artifactLevel, p.kodakProcessing);
    markAllDirty();
    edgesDone_ = false;
}

std::shared_ptr<TileProcess> MeanTiledEngine::runProcessToCompletion(const TileRegion &region) {
    auto process = TiledEngine::runProcessToCompletion(region);
    if (process && process->buffer) process->buffer->setBufferOwner(this);
    return process;
}

void MeanTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                                  int) {
    if (!dst || c1 <= c0 || r1 <= r0) return;
    if (src && src != dst) copyTile(c0, c1, r0, r1, src, dst);
    const ImageBuffer *root = runInput(src);
    if (numberOfFilterPasses_ < 1 || !root) return;
    const int W = dst->imageWidth, H = dst->imageHeight;
    // The tile and a ring of two pixels of the input; only the tile's pixels
    // change, so the ring is the same whatever its neighbours do.
    const PixelArea area = PixelArea{c0, r0, c1, r1}.grown(2, W, H);
    thread_local PixelPatch input;
    if (!readInput(area, *root, input, 7u)) return;
    const int ax0 = area.x0, ax1 = area.x1, ay0 = area.y0, ay1 = area.y1;
    const int aw = area.width(), ah = area.height();
    std::vector<int> diff[2] = {std::vector<int>(static_cast<std::size_t>(aw) * ah),
                                std::vector<int>(static_cast<std::size_t>(aw) * ah)};
    std::vector<int> green(static_cast<std::size_t>(aw) * ah);
    for (int y = ay0; y < ay1; ++y)
        for (int x = ax0; x < ax1; ++x) {
            const std::uint16_t *p = input.at(x, y);
            const std::size_t i = static_cast<std::size_t>(y - ay0) * aw + (x - ax0);
            green[i] = p[1];
            diff[0][i] = p[0] - p[1];
            diff[1][i] = p[2] - p[1];
        }
    // The sweep is in place: each pixel sees the updated values before it.
    // Column sums over the five (clamped) rows are taken at the start of each
    // row and kept current as the row's pixels change, which gives the same
    // sums as adding the 25 samples directly. The two channels' sweeps are
    // independent of each other: walked side by side, one's chain of
    // dependent steps runs while the other's waits.
    std::vector<int> cols[2] = {std::vector<int>(static_cast<std::size_t>(aw)),
                                std::vector<int>(static_cast<std::size_t>(aw))};
    for (int pass = 0; pass < numberOfFilterPasses_; ++pass)
        for (int y = r0; y < r1; ++y) {
            int rows[5], weight = 0;
            for (int dy = -2; dy <= 2; ++dy) {
                rows[dy + 2] = std::clamp(y + dy, ay0, ay1 - 1) - ay0;
                weight += rows[dy + 2] == y - ay0;
            }
            for (int which = 0; which < 2; ++which) {
                const std::vector<int> &d = diff[which];
                std::vector<int> &col = cols[which];
                for (int xx = 0; xx < aw; ++xx) {
                    int s = 0;
                    for (int k = 0; k < 5; ++k)
                        s += d[static_cast<std::size_t>(rows[k]) * aw + xx];
                    col[xx] = s;
                }
            }
            // The window's sum slides along the row where no column is
            // clamped: one column leaves, one enters, and the column the last
            // pixel changed is corrected (integers: the same sum). Away from
            // the image's top and bottom the row counts once in its columns.
            auto sweep = [&]<bool kOnce>() {
                int *d0 = diff[0].data() + static_cast<std::size_t>(y - ay0) * aw - ax0,
                    *d1 = diff[1].data() + static_cast<std::size_t>(y - ay0) * aw - ax0;
                int *col0 = cols[0].data() - ax0, *col1 = cols[1].data() - ax0;
                const int *g = green.data() + static_cast<std::size_t>(y - ay0) * aw - ax0;
                auto windowSum = [&](const int *col, int x) {
                    int s = 0;
                    for (int dx = -2; dx <= 2; ++dx)
                        s += col[std::clamp(x + dx, ax0, ax1 - 1)];
                    return s;
                };
                int s0 = 0, s1 = 0, change0 = 0, change1 = 0;
                for (int x = c0; x < c1; ++x) {
                    if (x > c0 && x - 3 >= ax0 && x + 2 <= ax1 - 1) {
                        s0 += col0[x + 2] - col0[x - 3] + change0;
                        s1 += col1[x + 2] - col1[x - 3] + change1;
                    } else {
                        s0 = windowSum(col0, x), s1 = windowSum(col1, x);
                    }
                    // The stored sample is clamped; the sweep goes on from it.
                    const int u0 = clampSample(g[x] + s0 / 25) - g[x],
                              u1 = clampSample(g[x] + s1 / 25) - g[x];
                    change0 = kOnce ? u0 - d0[x] : (u0 - d0[x]) * weight;
                    change1 = kOnce ? u1 - d1[x] : (u1 - d1[x]) * weight;
                    col0[x] += change0, col1[x] += change1;
                    d0[x] = u0, d1[x] = u1;
                }
            };
            if (weight == 1)
                sweep.template operator()<true>();
            else
                sweep.template operator()<false>();
        }
    for (int y = r0; y < r1; ++y) {
        std::uint16_t *out = dst->bufferU16ForRow(y);
        for (int x = c0; x < c1; ++x) {
            const std::size_t i = static_cast<std::size_t>(y - ay0) * aw + (x - ax0);
            out[4 * x + 0] = static_cast<std::uint16_t>(green[i] + diff[0][i]);
            out[4 * x + 2] = static_cast<std::uint16_t>(green[i] + diff[1][i]);
        }
    }
}

// ----- sharpening -------------------------------------------------------------

SharpeningTiledEngine::SharpeningTiledEngine(std::shared_ptr<TiledEngine> source,
                                             std::optional<std::string> cacheId, bool release)
    : TiledEngine(std::move(source), std::move(cacheId), release) {}

std::string SharpeningTiledEngine::engineName() const {
    return named("OrvantaSharpeningEngine_%p", this);
}

void SharpeningTiledEngine::setParameters(const std::string *key, const Dictionary &p) {
    if (keyConcerns(key, readBySharpening))
        apply(SharpeningParameters::from(p, SharpeningParameters{radius_, intensity_, sparesFinestDetail_}));
    TiledEngine::setParameters(key, p);
}

void SharpeningTiledEngine::apply(const SharpeningParameters &p) {
    radius_ = p.radius;
    intensity_ = p.intensity;
    sparesFinestDetail_ = p.sparesFinestDetail;
    markAllDirty();
    edgesDone_ = false;
}

bool SharpeningTiledEngine::buildKernel() {
    radius_ = std::max(radius_, 0.05f);
    const float sigma = radius_ < 1 ? radius_ : std::sqrt(radius_);
    length_ = std::max(static_cast<int>(2 * sigma + 1), 3);
    if (length_ % 2 == 0) ++length_;
    const int n = length_ / 2;
    try {
        kernel_.assign(static_cast<std::size_t>(length_) * length_, 0.f);
    } catch (const std::bad_alloc &) {
        logMessage("%s could not malloc kernel: %i", "SharpeningTiledEngine::runProcessToCompletion",
                   length_);
        return false;
    }
    float sum = 0;
    for (int y = -n; y <= n; ++y)
        for (int x = -n; x <= n; ++x) {
            const float v = -intensity_ * std::exp(-(x * x + y * y) / (2 * sigma * sigma)) /
                            (2 * static_cast<float>(M_PI) * sigma * sigma);
            kernel_[static_cast<std::size_t>(y + n) * length_ + (x + n)] = v;
            sum += v;
        }
    kernel_[static_cast<std::size_t>(n) * length_ + n] = 1 - sum;
    float total = 0;
    for (float v : kernel_)
        total += v;
    if (total != 0)
        for (float &v : kernel_)
            v /= total;
    if (sparesFinestDetail_) {
        static constexpr int kTaps = 5;
        static constexpr float kBinomial[kTaps] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
        // What the kernel adds (kernel − identity) taken through the 5 × 5
        // binomial filter, whose response falls to zero at the two-pixel
        // period (cos⁴): edges and texture are sharpened, but the finest
        // alternation, where demosaicing leaves its zipper and sensor noise
        // is strongest, is left nearly as it is instead of doubled (the
        // 3 × 3 binomial, zero only at the period itself, still let 12 %
        // more zipper through on the demosaic benchmark's star).
        const int grown = length_ + kTaps - 1;
        std::vector<float> spared(static_cast<std::size_t>(grown) * grown, 0.f);
        for (int y = 0; y < length_; ++y)
            for (int x = 0; x < length_; ++x) {
                const float added =
                    kernel_[static_cast<std::size_t>(y) * length_ + x] - (x == n && y == n ? 1.f : 0.f);
                for (int by = 0; by < kTaps; ++by)
                    for (int bx = 0; bx < kTaps; ++bx)
                        spared[static_cast<std::size_t>(y + by) * grown + (x + bx)] +=
                            added * kBinomial[by] * kBinomial[bx];
            }
        spared[static_cast<std::size_t>(grown / 2) * grown + grown / 2] += 1.f;
        kernel_ = std::move(spared);
        length_ = grown;
    }
    return true;
}

std::shared_ptr<TileProcess> SharpeningTiledEngine::runProcessToCompletion(const TileRegion &region) {
    if (!buildKernel()) return nullptr;
    numberOfPasses_ = 4;
    auto process = TiledEngine::runProcessToCompletion(region);
    if (process && process->buffer) process->buffer->setBufferOwner(this);
    return process;
}

void SharpeningTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src,
                                        ImageBuffer *dst, int pass) {
    // Every pass computes the same product from the unchanged source; only
    // the last one needs to.
    if (pass != numberOfPasses_ - 1 || !src || !dst || c1 <= c0 || r1 <= r0) return;
    const int W = src->imageWidth, H = src->imageHeight, n = length_ / 2;
    const int ax0 = std::max(c0 - n, 0), ax1 = std::min(c1 + n, W), ay0 = std::max(r0 - n, 0),
              ay1 = std::min(r1 + n, H);
    const int aw = ax1 - ax0, ah = ay1 - ay0;
    // The square roots of the input, one plane per colour so that
    // neighbouring pixels' samples lie side by side.
    const float *root = sqrtTable();
    const std::size_t planeSize = static_cast<std::size_t>(aw) * ah;
    // Every sample is written below before it is read: not zeroed first.
    const std::unique_ptr<float[]> planes(new float[planeSize * 3]);
    float *area = planes.get();
    const float *plane[3] = {area, area + planeSize, area + 2 * planeSize};
    auto at = [&](int x, int y) { return static_cast<std::size_t>(y - ay0) * aw + (x - ax0); };
#ifdef ORVANTA_LANES8
    const bool eight = lanes8::haveAvx2();
#endif
    for (int y = ay0; y < ay1; ++y) {
        const std::uint16_t *in = src->bufferU16ForRow(y);
        int x = ax0;
#ifdef ORVANTA_LANES8
        if (eight)
            x += rootPlanesEight(in + 4 * static_cast<std::size_t>(x), ax1 - x, root, area + at(x, y),
                                 planeSize);
#endif
        for (; x < ax1; ++x)
            for (int c = 0; c < 3; ++c)
                area[c * planeSize + at(x, y)] = root[in[4 * x + c]];
    }
    for (int y = r0; y < r1; ++y) {
        std::uint16_t *out = dst->bufferU16ForRow(y);
        const bool rowInside = y - n >= ay0 && y + n < ay1;
        for (int x = c0; x < c1;) {
#ifdef ORVANTA_LANES8
            if (rowInside && x - n >= ax0 && x + 7 + n < ax1 && x + 8 <= c1 && eight) {
                sharpenEight(plane, at(x - n, y - n), static_cast<std::size_t>(aw), kernel_.data(), length_,
                             out + 4 * static_cast<std::size_t>(x));
                x += 8;
                continue;
            }
#endif
            if (rowInside && x - n >= ax0 && x + lanes::kCount - 1 + n < ax1 && x + lanes::kCount <= c1) {
                lanes::I4 sample[3];
                sharpenLanes<lanes::F4, lanes::I4>(plane, at(x - n, y - n), static_cast<std::size_t>(aw),
                                                   kernel_.data(), length_, sample);
                for (int c = 0; c < 3; ++c)
                    for (int l = 0; l < lanes::kCount; ++l)
                        out[4 * (x + l) + c] = static_cast<std::uint16_t>(sample[c][l]);
                for (int l = 0; l < lanes::kCount; ++l)
                    out[4 * (x + l) + 3] = 65325;
                x += lanes::kCount;
                continue;
            }
            float acc[3];
            if (x - n < ax0 || x + n >= ax1 || !rowInside) {
                // The kernel would reach outside the image: the pixel as it is.
                for (int c = 0; c < 3; ++c)
                    acc[c] = plane[c][at(x, y)];
            } else {
                acc[0] = acc[1] = acc[2] = 0;
                for (int ky = -n; ky <= n; ++ky) {
                    const std::size_t row = at(x - n, y + ky);
                    const float *k = kernel_.data() + static_cast<std::size_t>(ky + n) * length_;
                    for (int kx = 0; kx < length_; ++kx)
                        for (int c = 0; c < 3; ++c)
                            acc[c] += k[kx] * plane[c][row + kx];
                }
            }
            for (int c = 0; c < 3; ++c)
                out[4 * x + c] = floatToU16(acc[c] * acc[c]);
            out[4 * x + 3] = 65325;
            ++x;
        }
    }
}

} // namespace orvanta
