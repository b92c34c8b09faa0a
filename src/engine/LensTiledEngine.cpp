#include "LensTiledEngine.h"

#include "SettingsKeys.h"
#include "input/ImageSource.h"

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

// The Catmull-Rom weights of the four neighbours around a fraction t.
inline void cubicWeights(float t, float w[4]) {
    const float t2 = t * t, t3 = t2 * t;
    w[0] = 0.5f * (-t3 + 2 * t2 - t);
    w[1] = 0.5f * (3 * t3 - 5 * t2 + 2);
    w[2] = 0.5f * (-3 * t3 + 4 * t2 + t);
    w[3] = 0.5f * (t3 - t2);
}

} // namespace

LensTiledEngine::LensTiledEngine(std::shared_ptr<TiledEngine> source, std::shared_ptr<ImageSource> image,
                                 std::optional<std::string> cacheId, bool release,
                                 Interpolation interpolation)
    : TiledEngine(std::move(source), std::move(cacheId), release), db_(LensDatabase::shared()),
      match_(matchOf(image)), shot_(shotOf(image, match_)), interpolation_(interpolation) {}

LensTiledEngine::LensTiledEngine(std::shared_ptr<TiledEngine> source, const LensDatabase &db, LensMatch match,
                                 LensShot shot, Interpolation interpolation)
    : TiledEngine(std::move(source), std::nullopt, false), db_(db), match_(std::move(match)), shot_(shot),
      interpolation_(interpolation) {}

LensTiledEngine::~LensTiledEngine() = default;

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
    const int W = src->imageWidth, H = src->imageHeight, w = c1 - c0, h = r1 - r0;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<float> xy(n * 6);
    c->sourceCoordinates(c0, r0, w, h, xy.data());
    // Pixels beyond the picture repeat its edge.
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (std::size_t i = 0; i < xy.size(); i += 2) {
        xy[i] = std::clamp(std::isfinite(xy[i]) ? xy[i] : 0.f, 0.f, float(W - 1));
        xy[i + 1] = std::clamp(std::isfinite(xy[i + 1]) ? xy[i + 1] : 0.f, 0.f, float(H - 1));
        lo[0] = std::min(lo[0], xy[i]), hi[0] = std::max(hi[0], xy[i]);
        lo[1] = std::min(lo[1], xy[i + 1]), hi[1] = std::max(hi[1], xy[i + 1]);
    }
    const bool cubic = interpolation_ == Interpolation::bicubic;
    const int reach = cubic ? 2 : 1;
    const int ax0 = std::max(static_cast<int>(lo[0]) - reach + 1, 0);
    const int ay0 = std::max(static_cast<int>(lo[1]) - reach + 1, 0);
    const int ax1 = std::min(static_cast<int>(hi[0]) + reach + 1, W);
    const int ay1 = std::min(static_cast<int>(hi[1]) + reach + 1, H);
    const int aw = ax1 - ax0, ah = ay1 - ay0;
    // The source area as linear floats, devignetted where it lies as shot.
    std::vector<float> area(static_cast<std::size_t>(aw) * ah * 4);
    for (int y = 0; y < ah; ++y) {
        const std::uint16_t *s = src->bufferU16ForRow(ay0 + y, ax0);
        float *d = area.data() + static_cast<std::size_t>(y) * aw * 4;
        for (int i = 0; i < aw * 4; ++i)
            d[i] = s[i];
    }
    c->devignette(area.data(), ax0, ay0, aw, ah, aw * 4);
    auto at = [&](int x, int y, int ch) {
        x = std::clamp(x - ax0, 0, aw - 1);
        y = std::clamp(y - ay0, 0, ah - 1);
        return area[(static_cast<std::size_t>(y) * aw + x) * 4 + ch];
    };
    auto store = [](float v) { return static_cast<std::uint16_t>(std::clamp(v + 0.5f, 0.f, 65535.f)); };
    for (int y = 0; y < h; ++y) {
        std::uint16_t *out = dst->bufferU16ForRow(r0 + y, c0);
        const float *p = xy.data() + static_cast<std::size_t>(y) * w * 6;
        for (int x = 0; x < w; ++x, p += 6, out += 4) {
            for (int ch = 0; ch < 3; ++ch) {
                const float sx = p[2 * ch], sy = p[2 * ch + 1];
                const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
                const float fx = sx - ix, fy = sy - iy;
                float v;
                if (cubic) {
                    float wx[4], wy[4];
                    cubicWeights(fx, wx);
                    cubicWeights(fy, wy);
                    v = 0;
                    for (int j = 0; j < 4; ++j) {
                        float row = 0;
                        for (int i = 0; i < 4; ++i)
                            row += wx[i] * at(ix - 1 + i, iy - 1 + j, ch);
                        v += wy[j] * row;
                    }
                } else {
                    const float top = at(ix, iy, ch) + (at(ix + 1, iy, ch) - at(ix, iy, ch)) * fx;
                    const float bottom =
                        at(ix, iy + 1, ch) + (at(ix + 1, iy + 1, ch) - at(ix, iy + 1, ch)) * fx;
                    v = top + (bottom - top) * fy;
                }
                out[ch] = store(v);
            }
            out[3] = 65535;
        }
    }
}

} // namespace orvanta
