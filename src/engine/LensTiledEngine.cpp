#include "LensTiledEngine.h"

#include "SettingsKeys.h"
#include "input/ImageSource.h"
#include "platform/Lanes.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvanta {

namespace {

LensMatch matchOf(const std::shared_ptr<ImageSource> &image) {
    if (!image) return {};
    return lensMatchFor(LensDatabase::shared(), image->getParameters().value_or(Dictionary{}),
                        image->metaData());
}

LensShot shotOf(const std::shared_ptr<ImageSource> &image, const LensMatch &match) {
    return lensShotFrom(image ? image->metaData() : Dictionary{}, match.camera);
}

// The tiles a rectangle of whole pixels covers, exactly.
TileRegion tilesCovering(const Rect &r, int resolution) {
    if (r.isNull() || r.isEmpty()) return TileRegion::none(resolution);
    const double right = r.origin.x + r.size.width, bottom = r.origin.y + r.size.height;
    return {resolution, static_cast<int>(r.origin.x) / kTileSize, static_cast<int>(r.origin.y) / kTileSize,
            static_cast<int>(std::ceil(right) - 1) / kTileSize,
            static_cast<int>(std::ceil(bottom) - 1) / kTileSize};
}

using lanes::F4;

// The value at a fraction (fx, fy) past the sample q of a plane bw wide:
// bilinear from its four neighbours, or Catmull-Rom from sixteen (q's row
// and column from one before to two after), whose four weights along a
// row are a cubic in the fraction.
inline float bilinearAt(const float *q, int bw, float fx, float fy) {
    const float top = q[0] + (q[1] - q[0]) * fx;
    const float bottom = q[bw] + (q[bw + 1] - q[bw]) * fx;
    return top + (bottom - top) * fy;
}

inline F4 catmullRom(float t) {
    constexpr F4 a = {-0.5f, 1.5f, -1.5f, 0.5f}, b = {1.f, -2.5f, 2.f, -0.5f}, c = {-0.5f, 0.f, 0.5f, 0.f},
                 d = {0.f, 1.f, 0.f, 0.f};
    return ((a * t + b) * t + c) * t + d;
}

inline float bicubicAt(const float *q, int bw, float fx, float fy) {
    const F4 wx = catmullRom(fx), wy = catmullRom(fy);
    const float *r = q - bw - 1;
    const F4 sum = (lanes::load<F4>(r) * wy[0] + lanes::load<F4>(r + bw) * wy[1] +
                    lanes::load<F4>(r + 2 * bw) * wy[2] + lanes::load<F4>(r + 3 * bw) * wy[3]) *
                   wx;
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

} // namespace

LensTiledEngine::LensTiledEngine(std::shared_ptr<TiledEngine> source, std::shared_ptr<ImageSource> image,
                                 std::optional<std::string> cacheId, bool release,
                                 Interpolation interpolation)
    : TiledEngine(std::move(source), std::move(cacheId), release), db_(LensDatabase::shared()),
      match_(matchOf(image)), shot_(shotOf(image, match_)), interpolation_(interpolation) {
    if (image) setOutputFromCamera(image->outputFromCamera());
}

LensTiledEngine::LensTiledEngine(std::shared_ptr<TiledEngine> source, const LensDatabase &db, LensMatch match,
                                 LensShot shot, Interpolation interpolation)
    : TiledEngine(std::move(source), std::nullopt, false), db_(db), match_(std::move(match)), shot_(shot),
      interpolation_(interpolation) {}

LensTiledEngine::~LensTiledEngine() = default;

void LensTiledEngine::setOutputFromCamera(const std::optional<std::array<float, 9>> &m) {
    toOutput_.reset();
    toCamera_.reset();
    if (!m) return;
    const auto &a = *m;
    const double det = double(a[0]) * (double(a[4]) * a[8] - double(a[5]) * a[7]) -
                       double(a[1]) * (double(a[3]) * a[8] - double(a[5]) * a[6]) +
                       double(a[2]) * (double(a[3]) * a[7] - double(a[4]) * a[6]);
    if (!std::isfinite(det) || std::abs(det) < 1e-9) return;
    const double inv[9] = {(double(a[4]) * a[8] - double(a[5]) * a[7]) / det,
                           (double(a[2]) * a[7] - double(a[1]) * a[8]) / det,
                           (double(a[1]) * a[5] - double(a[2]) * a[4]) / det,
                           (double(a[5]) * a[6] - double(a[3]) * a[8]) / det,
                           (double(a[0]) * a[8] - double(a[2]) * a[6]) / det,
                           (double(a[2]) * a[3] - double(a[0]) * a[5]) / det,
                           (double(a[3]) * a[7] - double(a[4]) * a[6]) / det,
                           (double(a[1]) * a[6] - double(a[0]) * a[7]) / det,
                           (double(a[0]) * a[4] - double(a[1]) * a[3]) / det};
    toOutput_ = m;
    toCamera_.emplace();
    for (int i = 0; i < 9; ++i)
        (*toCamera_)[i] = static_cast<float>(inv[i]);
}

std::string LensTiledEngine::engineName() const {
    return "OrvantaLensEngine";
}

void LensTiledEngine::setParameters(const std::string *key, const Dictionary &p) {
    if (keyConcerns(key, readByLens)) apply(LensParameters::from(p));
    TiledEngine::setParameters(key, p);
}

void LensTiledEngine::apply(const LensParameters &p) {
    if (applied_ && p == parameters_) return;
    applied_ = true;
    parameters_ = p;
    const bool had = correction() != nullptr;
    rebuild();
    if (correction())
        markAllDirty();
    else if (had)
        reportAllChanged_ = true;
}

void LensTiledEngine::rebuild() {
    std::shared_ptr<const LensCorrection> made;
    std::optional<Lens> lens = lensNamed(db_, parameters_.lens);
    if (!lens) lens = match_.lens;
    if (lens && parameters_.any()) {
        LensShot shot = shot_;
        if (parameters_.focal > 0) shot.focal = parameters_.focal;
        made = LensCorrection::create(
            db_, *lens, shot, static_cast<int>(outputSize().width), static_cast<int>(outputSize().height),
            {parameters_.distortion, parameters_.chromaticAberration, parameters_.vignetting});
    }
    reads_.clear();
    readBy_.clear();
    if (made) {
        // Each tile's source area, one pixel wider than the bilinear reach for
        // the bicubic's outer neighbours.
        const TileMap &map = mainMap();
        const auto source = sourceBuf();
        const Rect sourceExtent = source ? source->extent() : extent();
        readBy_.resize(static_cast<std::size_t>(map.xTiles()) * map.yTiles());
        for (int y = 0; y < map.yTiles(); ++y)
            for (int x = 0; x < map.xTiles(); ++x) {
                const Rect tile = Rect(double(x) * kTileSize, double(y) * kTileSize, kTileSize, kTileSize)
                                      .intersection(extent());
                Rect area = made->sourceArea(tile);
                if (!area.isNull()) area = area.insetBy(-1, -1).intersection(sourceExtent);
                const TileRegion g = tilesCovering(area, 0);
                reads_.push_back(g);
                for (int sy = g.firstTileY; !g.isNone() && sy <= g.lastTileY; ++sy)
                    for (int sx = g.firstTileX; sx <= g.lastTileX; ++sx)
                        if (sx < map.xTiles() && sy < map.yTiles())
                            readBy_[static_cast<std::size_t>(sy) * map.xTiles() + sx].emplace_back(x, y);
            }
    }
    std::lock_guard lock(correctionLock_);
    correction_ = std::move(made);
}

std::shared_ptr<const LensCorrection> LensTiledEngine::correction() const {
    std::lock_guard lock(correctionLock_);
    return correction_;
}

Point LensTiledEngine::shotPoint(Point p) const {
    const auto c = correction();
    if (!c || !c->moves()) return p;
    const int x = std::clamp(static_cast<int>(std::floor(p.x)), 0, static_cast<int>(outputSize().width) - 1);
    const int y = std::clamp(static_cast<int>(std::floor(p.y)), 0, static_cast<int>(outputSize().height) - 1);
    float xy[6];
    c->sourceCoordinates(x, y, 1, 1, xy);
    return Point{xy[2] + (p.x - x), xy[3] + (p.y - y)};
}

TileRegion LensTiledEngine::sourceRegionFor(const TileRegion &region) {
    if (!correction() || region.isAll() || region.isNone()) return region;
    const TileMap &map = mainMap();
    TileRegion out = TileRegion::none(region.tileResolution);
    for (int y = std::max(region.firstTileY, 0); y <= std::min(region.lastTileY, map.yTiles() - 1); ++y)
        for (int x = std::max(region.firstTileX, 0); x <= std::min(region.lastTileX, map.xTiles() - 1); ++x) {
            const TileRegion &g = reads_[static_cast<std::size_t>(y) * map.xTiles() + x];
            if (g.isNone()) continue;
            if (out.isNone()) {
                out = {region.tileResolution, g.firstTileX, g.firstTileY, g.lastTileX, g.lastTileY};
                continue;
            }
            out.firstTileX = std::min(out.firstTileX, g.firstTileX);
            out.firstTileY = std::min(out.firstTileY, g.firstTileY);
            out.lastTileX = std::max(out.lastTileX, g.lastTileX);
            out.lastTileY = std::max(out.lastTileY, g.lastTileY);
        }
    return out;
}

void LensTiledEngine::tilesReading(int sx, int sy, std::vector<std::pair<int, int>> &tiles) {
    if (!correction()) return TiledEngine::tilesReading(sx, sy, tiles);
    const TileMap &map = mainMap();
    tiles.clear();
    if (sx < 0 || sy < 0 || sx >= map.xTiles() || sy >= map.yTiles()) return;
    tiles = readBy_[static_cast<std::size_t>(sy) * map.xTiles() + sx];
}

std::shared_ptr<TileProcess> LensTiledEngine::runProcessToCompletion(const TileRegion &region) {
    running_ = correction();
    if (!running_) {
        // Nothing to correct: the source's run is this step's, and its
        // buffer the product. A buffer of a former correction goes.
        auto prev = sourceBuf() ? sourceBuf()->runProcessToCompletion(region) : nullptr;
        if (localOutputBuffer()) setLocalOutputBuffer(nullptr);
        if (!prev || !reportAllChanged_) return prev;
        reportAllChanged_ = false;
        markAllDirty();
        auto process = std::make_shared<TileProcess>();
        process->buffer = prev->buffer;
        process->input = prev->input;
        {
            std::lock_guard lock(mainMap().tileLock());
            for (const auto &t : mainMap().tileMap())
                t->state = tileIsDirty;
            process->dirtyList = mainMap().dirtyList();
        }
        return process;
    }
    auto process = TiledEngine::runProcessToCompletion(region);
    // The steps after it read it as their source, never write it.
    if (process && process->buffer) process->buffer->setBufferOwner(this);
    running_.reset();
    return process;
}

void LensTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                                  int) {
    const auto held = running_ ? running_ : correction();
    const LensCorrection *c = held.get();
    if (!src || !dst || c1 <= c0 || r1 <= r0 || src->isFloat() || dst->isFloat()) return;
    if (!c) return copyTile(c0, c1, r0, r1, src, dst);
    // In strips, so that the coordinates and the source area a strip reads
    // stay in the cache; the buffers are the worker's, kept between tiles
    // (fresh blocks of this size cost more in page faults than the warp).
    constexpr int kStrip = 32;
    for (int y = r0; y < r1; y += kStrip)
        warpStrip(*c, c0, c1, y, std::min(y + kStrip, r1), *src, *dst);
}

void LensTiledEngine::warpStrip(const LensCorrection &c, int c0, int c1, int r0, int r1,
                                const ImageBuffer &src, ImageBuffer &dst) const {
    thread_local std::vector<float> xyBuffer, areaBuffer, planeBuffer;
    const int W = src.imageWidth, H = src.imageHeight, w = c1 - c0, h = r1 - r0;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    if (xyBuffer.size() < n * 6) xyBuffer.resize(n * 6);
    float *xy = xyBuffer.data();
    c.sourceCoordinates(c0, r0, w, h, xy);
    // Pixels beyond the picture repeat its edge.
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (std::size_t i = 0; i < n * 6; i += 2) {
        float &x = xy[i], &y = xy[i + 1];
        x = std::clamp(std::isfinite(x) ? x : 0.f, 0.f, float(W - 1));
        y = std::clamp(std::isfinite(y) ? y : 0.f, 0.f, float(H - 1));
        lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x);
        lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y);
    }
    // The source area the coordinates reach, with a margin of two pixels
    // (the bicubic's outer neighbours) repeating the picture's edge beyond
    // it, so that sampling needs no bounds checks.
    constexpr int kMargin = 2;
    const int ax0 = static_cast<int>(lo[0]), ay0 = static_cast<int>(lo[1]);
    const int ax1 = std::min(static_cast<int>(hi[0]) + 2, W), ay1 = std::min(static_cast<int>(hi[1]) + 2, H);
    const int bx0 = ax0 - kMargin, by0 = ay0 - kMargin;
    const int bw = ax1 - ax0 + 2 * kMargin, bh = ay1 - ay0 + 2 * kMargin;
    const std::size_t plane = static_cast<std::size_t>(bw) * bh;
    if (areaBuffer.size() < plane * 4) areaBuffer.resize(plane * 4);
    if (planeBuffer.size() < plane * 3) planeBuffer.resize(plane * 3);
    float *area = areaBuffer.data(), *planes = planeBuffer.data();
    for (int y = 0; y < bh; ++y) {
        const std::uint16_t *s = src.bufferU16ForRow(std::clamp(by0 + y, 0, H - 1), 0);
        float *d = area + static_cast<std::size_t>(y) * bw * 4;
        const int inside0 = std::max(bx0, 0), inside1 = std::min(bx0 + bw, W);
        const std::uint16_t *from = s + 4 * static_cast<std::size_t>(inside0);
        float *to = d + 4 * static_cast<std::size_t>(inside0 - bx0);
        for (int i = 0; i < 4 * (inside1 - inside0); ++i)
            to[i] = from[i];
        for (int x = 0; x < bw; ++x)
            if (bx0 + x < 0 || bx0 + x >= W) {
                const std::uint16_t *p = s + 4 * static_cast<std::size_t>(std::clamp(bx0 + x, 0, W - 1));
                d[4 * x] = p[0], d[4 * x + 1] = p[1], d[4 * x + 2] = p[2], d[4 * x + 3] = p[3];
            }
    }
    // Devignetted where the pixels lie as shot, then one plane a colour, so
    // that a row of a sample's neighbours is four floats side by side.
    c.devignette(area, bx0, by0, bw, bh, bw * 4);
    // Chromatic aberration displaces the sensor's own channels: they are
    // sampled apart on the camera's channels, converted there and back.
    const bool toCamera = toCamera_ && c.correctsChromaticAberration();
    if (toCamera) {
        const auto &m = *toCamera_;
        for (std::size_t i = 0; i < plane; ++i) {
            const float *p = area + 4 * i;
            for (int ch = 0; ch < 3; ++ch)
                planes[ch * plane + i] = m[3 * ch] * p[0] + m[3 * ch + 1] * p[1] + m[3 * ch + 2] * p[2];
        }
    } else {
        for (std::size_t i = 0; i < plane; ++i)
            for (int ch = 0; ch < 3; ++ch)
                planes[ch * plane + i] = area[4 * i + ch];
    }
    const bool cubic = interpolation_ == Interpolation::bicubic;
    for (int y = 0; y < h; ++y) {
        std::uint16_t *out = dst.bufferU16ForRow(r0 + y, c0);
        const float *p = xy + static_cast<std::size_t>(y) * w * 6;
        for (int x = 0; x < w; ++x, p += 6, out += 4) {
            float v[3];
            for (int ch = 0; ch < 3; ++ch) {
                const float sx = p[2 * ch], sy = p[2 * ch + 1];
                const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
                const float fx = sx - static_cast<float>(ix), fy = sy - static_cast<float>(iy);
                const float *q = planes + ch * plane + static_cast<std::size_t>(iy - by0) * bw + (ix - bx0);
                v[ch] = cubic ? bicubicAt(q, bw, fx, fy) : bilinearAt(q, bw, fx, fy);
            }
            if (toCamera) {
                const auto &m = *toOutput_;
                const float r = v[0], g = v[1], b = v[2];
                for (int ch = 0; ch < 3; ++ch)
                    v[ch] = m[3 * ch] * r + m[3 * ch + 1] * g + m[3 * ch + 2] * b;
            }
            for (int ch = 0; ch < 3; ++ch)
                out[ch] = static_cast<std::uint16_t>(std::min(std::max(v[ch], 0.f), 65535.f) + 0.5f);
            out[3] = 65535;
        }
    }
}

} // namespace orvanta
