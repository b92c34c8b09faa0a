/*
 * Maps each output pixel back to where its red, green and blue samples lie in the picture as shot,
 * and warps 16-bit tiles by sampling there. A projective map from the keystone and straighten
 * settings (outputToCorrected) leads from output to the lens-corrected picture, and a
 * LensCorrection leads from there to the shot; LensMapping chains the two. LensTiledEngine builds
 * a mapping in rebuild whenever apply sees new parameters, together with per-tile tables of the
 * source tiles each output tile reads and the output tiles each source tile feeds.
 * runProcessToCompletion pins one mapping for the whole run, and processTile splits tiles into
 * blocks for warpBlock. The mapping is swapped under correctionLock_, and the corrected thumbnail
 * is cached under thumbLock_.
 */
#include "LensTiledEngine.h"

#include "SettingsKeys.h"
#include "input/ImageSource.h"
#include "platform/Lanes.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvanta {

namespace {

// Without an image the match is default-built. Missing parameters are matched as an empty
// dictionary.
LensMatch matchOf(const std::shared_ptr<ImageSource> &image) {
    if (!image) return {};
    return lensMatchFor(LensDatabase::shared(), image->getParameters().value_or(Dictionary{}),
                        image->metaData());
}

// A null image reads its shot from empty metadata, still paired with the match's camera.
LensShot shotOf(const std::shared_ptr<ImageSource> &image, const LensMatch &match) {
    return lensShotFrom(image ? image->metaData() : Dictionary{}, match.camera);
}

// The tiles a rectangle of whole pixels covers, exactly.
TileRegion tilesCovering(const Rect &r, int resolution) {
    // The right and bottom edges are exclusive: ceil(edge) - 1 is the last pixel touched. A
    // rectangle ending exactly on a tile boundary therefore does not pull in the next tile.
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
    // Blends along the sample's row and the row below (q[bw]) by fx, then between the two by fy.
    // With q[0] = 0, q[1] = 10 and fx = 0.25, top is 2.5.
    const float top = q[0] + (q[1] - q[0]) * fx;
    const float bottom = q[bw] + (q[bw + 1] - q[bw]) * fx;
    return top + (bottom - top) * fy;
}

// Evaluated by Horner's rule per lane. At t = 0 it gives d = {0, 1, 0, 0}, the sample itself; at t
// = 1 it gives {0, 0, 1, 0}, the next one. The columns of a, b and c each sum to 0 and d sums to
// 1, so the weights always sum to 1.
inline F4 catmullRom(float t) {
    constexpr F4 a = {-0.5f, 1.5f, -1.5f, 0.5f}, b = {1.f, -2.5f, 2.f, -0.5f}, c = {-0.5f, 0.f, 0.5f, 0.f},
                 d = {0.f, 1.f, 0.f, 0.f};
    return ((a * t + b) * t + c) * t + d;
}

inline float bicubicAt(const float *q, int bw, float fx, float fy) {
    const F4 wx = catmullRom(fx), wy = catmullRom(fy);
    // Starts one row above and one column left of q. The caller must supply samples from one
    // before to two after q in both directions.
    const float *r = q - bw - 1;
    // Four rows are weighted by wy lane by lane, then each column is weighted by wx. The pairwise
    // horizontal sum at the end adds the four columns.
    const F4 sum = (lanes::load<F4>(r) * wy[0] + lanes::load<F4>(r + bw) * wy[1] +
                    lanes::load<F4>(r + 2 * bw) * wy[2] + lanes::load<F4>(r + 3 * bw) * wy[3]) *
                   wx;
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

} // namespace

// Returns no map when nothing moves the geometry or the size is not positive. It also returns none
// when the composed map cannot be inverted.
std::optional<Projective> outputToCorrected(const LensParameters &p, Size size) {
    if (!p.movesGeometry() || !(size.width > 0 && size.height > 0)) return std::nullopt;
    // The middle of the picture and its diagonal: for 3000 × 2000, f is about 3605.55.
    const double cx = size.width / 2, cy = size.height / 2, f = std::hypot(size.width, size.height);
    constexpr double kRadians = 3.14159265358979323846 / 180;
    // About the middle.
    Projective toMiddle, fromMiddle;
    toMiddle.m = {1, 0, -cx, 0, 1, -cy, 0, 0, 1};
    fromMiddle.m = {1, 0, cx, 0, 1, cy, 0, 0, 1};
    // The keystones: a camera turned by up to 30° about its horizontal
    // (vertical keystone) and vertical axis, its focal length the picture's
    // diagonal; K R K⁻¹ with K = diag(f, f, 1).
    const double phi = p.vertical * 30 * kRadians, psi = p.horizontal * 30 * kRadians;
    const double cp = std::cos(phi), sp = std::sin(phi), cs = std::cos(psi), ss = std::sin(psi);
    Projective tilt;
    // R = Ry(ψ) · Rx(φ), conjugated by K.
    const double r[9] = {cs, ss * sp, ss * cp, 0, cp, -sp, -ss, cs * sp, cs * cp};
    // K R K⁻¹ with K = diag(f, f, 1) multiplies R's third column by f and divides its third row by
    // f.
    tilt.m = {r[0], r[1], r[2] * f, r[3], r[4], r[5] * f, r[6] / f, r[7] / f, r[8]};
    // The middle stays where it is.
    const Point middle = tilt.apply({0, 0});
    Projective back;
    back.m = {1, 0, -middle.x, 0, 1, -middle.y, 0, 0, 1};
    tilt = back.after(tilt);
    // The turn, counter-clockwise as the picture lies (y down).
    const double a = p.straighten * kRadians;
    Projective turn;
    // The rotation matrix for angle a with y pointing down.
    turn.m = {std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a), 0, 0, 0, 1};
    const Projective forward = fromMiddle.after(turn.after(tilt.after(toMiddle)));
    // Pixels are pulled rather than pushed, so the engine needs each output pixel's place in the
    // corrected picture: the inverse of the forward chain.
    return forward.inverse();
}

std::array<Point, 4> correctedFrameInOutput(const LensParameters &p, Size size) {
    // Without geometry, or when the map cannot be inverted, the frame is simply the output
    // rectangle.
    std::array<Point, 4> frame = {Point{0, 0}, Point{size.width, 0}, Point{size.width, size.height},
                                  Point{0, size.height}};
    const auto toCorrected = outputToCorrected(p, size);
    if (const auto forward = toCorrected ? toCorrected->inverse() : std::nullopt)
        for (auto &corner : frame)
            corner = forward->apply(corner);
    return frame;
}

// Finds the vertical or horizontal keystone that makes two drawn segments parallel, leaving every
// other setting as it is. It returns nothing when the segments differ in orientation or no
// improvement is found.
std::optional<LensParameters> keystoneMakingParallel(const LensParameters &parameters, Size size,
                                                     std::pair<Point, Point> first,
                                                     std::pair<Point, Point> second) {
    // The lines in the lens-corrected picture, where the keystones act.
    const auto now = outputToCorrected(parameters, size);
    // Taking the lines into the corrected picture first makes them independent of the keystone
    // currently set.
    auto corrected = [&](Point p) { return now ? now->apply(p) : p; };
    const std::pair<Point, Point> lines[2] = {{corrected(first.first), corrected(first.second)},
                                              {corrected(second.first), corrected(second.second)}};
    auto upright = [](const std::pair<Point, Point> &l) {
        return std::fabs(l.second.y - l.first.y) > std::fabs(l.second.x - l.first.x);
    };
    const bool vertical = upright(lines[0]) && upright(lines[1]);
    // Both mostly upright means a vertical keystone is sought, and both mostly flat a horizontal
    // one; one of each gives no answer.
    if (!vertical && (upright(lines[0]) || upright(lines[1]))) return std::nullopt; // one of each
    // How far from parallel the lines come out with keystone k: the
    // difference of their directions, in radians.
    auto apart = [&](double k) {
        LensParameters p = parameters;
        (vertical ? p.vertical : p.horizontal) = static_cast<float>(k);
        const auto toCorrected = outputToCorrected(p, size);
        const auto forward = toCorrected ? toCorrected->inverse() : std::optional<Projective>(Projective{});
        // A keystone whose map cannot be inverted scores 1e9, so it is never chosen.
        if (!forward) return 1e9;
        double angle[2];
        for (int i = 0; i < 2; ++i) {
            const Point a = forward->apply(lines[i].first), b = forward->apply(lines[i].second);
            // Along the line's main direction, so that ±180° is the same line.
            angle[i] = vertical ? std::atan2(b.x - a.x, b.y - a.y) : std::atan2(b.y - a.y, b.x - a.x);
            // Folding into (−90°, 90°] makes a segment drawn in either direction measure the same.
            // For example, 170° becomes −10°.
            if (angle[i] > M_PI / 2) angle[i] -= M_PI;
            if (angle[i] < -M_PI / 2) angle[i] += M_PI;
        }
        return std::fabs(angle[0] - angle[1]);
    };
    // Starts from the current setting, then scans all 201 hundredths from −1 to 1.
    double best = vertical ? parameters.vertical : parameters.horizontal, bestApart = apart(best);
    const double before = bestApart;
    for (int i = -100; i <= 100; ++i)
        if (const double a = apart(i / 100.0); a < bestApart) best = i / 100.0, bestApart = a;
    // Narrowed down about the best hundredth.
    double lo = std::max(-1.0, best - 0.01), hi = std::min(1.0, best + 0.01);
    // A ternary search within ±0.01 of the best hundredth. Each of the 40 steps keeps two thirds
    // of the interval, so 0.02 shrinks to about 1.8e-9. The search assumes one minimum inside the
    // window.
    for (int i = 0; i < 40; ++i) {
        const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        (apart(m1) < apart(m2) ? hi : lo) = apart(m1) < apart(m2) ? m2 : m1;
    }
    best = (lo + hi) / 2;
    // Only a strict improvement on the starting difference is returned.
    if (!(apart(best) < before)) return std::nullopt;
    LensParameters out = parameters;
    (vertical ? out.vertical : out.horizontal) = static_cast<float>(std::round(best * 1000) / 1000);
    return out;
}

// Writes six floats per pixel, row by row: an (x, y) pair for each of red, green and blue, in the
// picture as shot.
void LensMapping::sourceCoordinates(int x, int y, int w, int h, float *out) const {
    const std::size_t n = static_cast<std::size_t>(w) * h;
    if (!toCorrected) {
        // Without geometry the lens alone maps the block; with no lens either, every channel stays
        // on its own pixel.
        if (lens) return lens->sourceCoordinates(x, y, w, h, out);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                for (int k = 0; k < 3; ++k) {
                    float *p = out + 6 * (static_cast<std::size_t>(r) * w + c) + 2 * k;
                    p[0] = static_cast<float>(x + c), p[1] = static_cast<float>(y + r);
                }
        return;
    }
    // Where the block's pixels lie in the lens-corrected picture (its edge
    // repeated beyond it).
    thread_local std::vector<float> corrected, grid;
    // The scratch vectors are per thread and only grow, so workers reuse them across blocks.
    if (corrected.size() < 2 * n) corrected.resize(2 * n);
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    const auto &m = toCorrected->m;
    for (int r = 0; r < h; ++r) {
        // Along a row the homogeneous coordinates grow by the first column.
        const double y0 = y + r;
        // x adds m[0], m[3] and m[6] per column, so only the division is done per pixel.
        double X = m[0] * x + m[1] * y0 + m[2], Y = m[3] * x + m[4] * y0 + m[5],
               Z = m[6] * x + m[7] * y0 + m[8];
        float *q = corrected.data() + 2 * static_cast<std::size_t>(r) * w;
        for (int c = 0; c < w; ++c, X += m[0], Y += m[3], Z += m[6], q += 2) {
            const double cx = X / Z, cy = Y / Z;
            // A non-finite point, where Z is 0, falls to 0. Every point is clamped into the
            // picture, which is the edge repetition.
            q[0] = std::clamp(std::isfinite(cx) ? float(cx) : 0.f, 0.f, float(width - 1));
            q[1] = std::clamp(std::isfinite(cy) ? float(cy) : 0.f, 0.f, float(height - 1));
            // The bounds of the corrected points decide how large a lattice the lens is evaluated
            // on.
            lo[0] = std::min(lo[0], q[0]), hi[0] = std::max(hi[0], q[0]);
            lo[1] = std::min(lo[1], q[1]), hi[1] = std::max(hi[1], q[1]);
        }
    }
    // Without lens movement all three channels take the same corrected point.
    if (!lens || !lens->moves()) {
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k)
                out[6 * i + 2 * k] = corrected[2 * i], out[6 * i + 2 * k + 1] = corrected[2 * i + 1];
        return;
    }
    // The lens's mapping on a lattice every kStep pixels around them,
    // interpolated: it is smooth (its second derivative stays below 1e-4 per
    // pixel even in a wide zoom's corners), so the lattice gives it to a
    // thousandth of a pixel at a sixtieth of the cost.
    constexpr int kStep = 8;
    // The coordinates are non-negative after clamping, so the cast floors. With lo = 10 and hi =
    // 100, gw = ceil(90 / 8) + 2 = 14 nodes, reaching x = 114.
    const int gx0 = static_cast<int>(lo[0]), gy0 = static_cast<int>(lo[1]);
    const int gw = static_cast<int>(std::ceil((hi[0] - gx0) / kStep)) + 2;
    const int gh = static_cast<int>(std::ceil((hi[1] - gy0) / kStep)) + 2;
    const std::size_t cells = static_cast<std::size_t>(gw) * gh * 6;
    if (grid.size() < cells) grid.resize(cells);
    // The lens is asked one node at a time, six floats per node.
    for (int gy = 0; gy < gh; ++gy)
        for (int gx = 0; gx < gw; ++gx)
            lens->sourceCoordinates(gx0 + gx * kStep, gy0 + gy * kStep, 1, 1,
                                    &grid[6 * (static_cast<std::size_t>(gy) * gw + gx)]);
    for (std::size_t i = 0; i < n; ++i) {
        const float px = (corrected[2 * i] - gx0) / kStep, py = (corrected[2 * i + 1] - gy0) / kStep;
        // Capping at gw − 2 keeps the right and lower neighbours inside the lattice, even for a
        // point on its last cell.
        const int ix = std::min(static_cast<int>(px), gw - 2), iy = std::min(static_cast<int>(py), gh - 2);
        const float fx = px - ix, fy = py - iy;
        const float *a = &grid[6 * (static_cast<std::size_t>(iy) * gw + ix)];
        const float *b = a + 6, *c = a + 6 * gw, *d = c + 6;
        // All six coordinates are blended bilinearly from the cell's four corners.
        for (int k = 0; k < 6; ++k) {
            const float top = a[k] + (b[k] - a[k]) * fx, bottom = c[k] + (d[k] - c[k]) * fx;
            out[6 * i + k] = top + (bottom - top) * fy;
        }
    }
}

// The source rectangle an output rectangle reads, clipped to the picture. It is null when the
// output rectangle lies outside the picture.
Rect LensMapping::sourceArea(const Rect &output) const {
    const Rect frame(0, 0, width, height);
    Rect corrected = output.intersection(frame);
    if (corrected.isNull() || corrected.isEmpty()) return Rect::null();
    if (toCorrected) {
        // A projective map takes the rectangle's edges to straight lines:
        // its corners bound it.
        double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
        for (const Point corner :
             {Point{corrected.minX(), corrected.minY()}, Point{corrected.maxX(), corrected.minY()},
              Point{corrected.maxX(), corrected.maxY()}, Point{corrected.minX(), corrected.maxY()}}) {
            const Point q = toCorrected->apply(corner);
            x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
        }
        // One pixel before and two after cover the interpolation neighbours of points near the
        // edges. Both ends are clamped into the picture.
        x0 = std::clamp(std::floor(x0) - 1, 0.0, double(width - 1));
        y0 = std::clamp(std::floor(y0) - 1, 0.0, double(height - 1));
        x1 = std::clamp(std::ceil(x1) + 2, 1.0, double(width));
        y1 = std::clamp(std::ceil(y1) + 2, 1.0, double(height));
        corrected = Rect(x0, y0, x1 - x0, y1 - y0);
    }
    // The lens's own source area, taken of the corrected rectangle.
    if (lens && lens->moves()) return lens->sourceArea(corrected);
    // With geometry only, one pixel of margin is added all round.
    return corrected.insetBy(-1, -1).intersection(frame);
}

// shot_ is built from match_, so it relies on match_ being initialised first.
LensTiledEngine::LensTiledEngine(std::shared_ptr<TiledEngine> source, std::shared_ptr<ImageSource> image,
                                 std::optional<std::string> cacheId, bool release,
                                 Interpolation interpolation)
    : TiledEngine(std::move(source), std::move(cacheId), release), db_(LensDatabase::shared()),
      match_(matchOf(image)), shot_(shotOf(image, match_)), interpolation_(interpolation) {
    // The camera conversion is needed only for chromatic aberration in warpBlock.
    if (image) setOutputFromCamera(image->outputFromCamera());
}

// No cache id, no release, and no camera conversion: chromatic aberration is corrected on the
// output channels.
LensTiledEngine::LensTiledEngine(std::shared_ptr<TiledEngine> source, const LensDatabase &db, LensMatch match,
                                 LensShot shot, Interpolation interpolation)
    : TiledEngine(std::move(source), std::nullopt, false), db_(db), match_(std::move(match)), shot_(shot),
      interpolation_(interpolation) {}

LensTiledEngine::~LensTiledEngine() = default;

void LensTiledEngine::setOutputFromCamera(const std::optional<std::array<float, 9>> &m) {
    // Both are cleared first, so an absent or non-invertible matrix leaves neither set.
    toOutput_.reset();
    toCamera_.reset();
    if (!m) return;
    Projective conversion; // a 3 × 3 matrix like any other
    for (int i = 0; i < 9; ++i)
        conversion.m[i] = (*m)[i];
    const auto inverse = conversion.inverse();
    if (!inverse) return;
    toOutput_ = m;
    // toCamera_ holds the inverse, from output to camera channels, in floats.
    toCamera_.emplace();
    for (int i = 0; i < 9; ++i)
        (*toCamera_)[i] = static_cast<float>(inverse->m[i]);
}

std::string LensTiledEngine::engineName() const {
    return "OrvantaLensEngine";
}

void LensTiledEngine::setParameters(const std::string *key, const Dictionary &p) {
    // Only keys the lens reads trigger a rebuild; the base engine still sees every key.
    if (keyConcerns(key, readByLens)) apply(LensParameters::from(p));
    TiledEngine::setParameters(key, p);
}

void LensTiledEngine::apply(const LensParameters &p) {
    // Repeated identical parameters after the first apply cost neither a rebuild nor dirty tiles.
    if (applied_ && p == parameters_) return;
    applied_ = true;
    parameters_ = p;
    const bool had = mapping() != nullptr;
    rebuild();
    // A new mapping dirties every tile. When the mapping went away, the next passthrough run is
    // told to report everything as changed.
    if (mapping())
        markAllDirty();
    else if (had)
        reportAllChanged_ = true;
}

std::shared_ptr<LensMapping> LensTiledEngine::makeMapping(const LensParameters &parameters, Size size) const {
    std::shared_ptr<const LensCorrection> made;
    // A lens named in the parameters wins over the matched one. A lens correction is made only
    // when some correction is asked for.
    std::optional<Lens> lens = lensNamed(db_, parameters.lens);
    if (!lens) lens = match_.lens;
    if (lens && parameters.any()) {
        LensShot shot = shot_;
        if (parameters.focal > 0) shot.focal = parameters.focal;
        made = LensCorrection::create(
            db_, *lens, shot, static_cast<int>(size.width), static_cast<int>(size.height),
            {parameters.distortion, parameters.chromaticAberration, parameters.vignetting});
    }
    auto geometry = outputToCorrected(parameters, size);
    // Null when neither a lens correction nor geometry applies; runs then pass the source through.
    if (!made && !geometry) return nullptr;
    auto mapping = std::make_shared<LensMapping>();
    mapping->lens = std::move(made);
    mapping->toCorrected = geometry;
    mapping->width = static_cast<int>(size.width);
    mapping->height = static_cast<int>(size.height);
    mapping->parameters = parameters;
    return mapping;
}

std::shared_ptr<ImageBuffer> LensTiledEngine::getThumbnail(bool flag) {
    auto thumb = sourceBuf() ? sourceBuf()->getThumbnail(flag) : nullptr;
    const auto m = mapping();
    // Float, tiny or missing thumbnails, or no mapping, return the source's thumbnail unchanged.
    if (!thumb || !m || thumb->isFloat() || thumb->imageWidth < 2 || thumb->imageHeight < 2) return thumb;
    std::lock_guard lock(thumbLock_);
    // The cache is keyed by the identity of the source thumbnail and of the mapping.
    if (thumb == thumbSource_ && m == thumbFor_) return thumbnail_;
    // The same corrections made for the thumbnail's size: the lens models
    // and the turn scale with the picture.
    const Size size{double(thumb->imageWidth), double(thumb->imageHeight)};
    // Rebuilt at the thumbnail's size. It can still be null, and then the pixels are only copied.
    auto small = makeMapping(m->parameters, size);
    auto out = ImageBufferU16::create(thumb->imageWidth, thumb->imageHeight, nullptr, thumb->bufferProfile);
    if (!out) return thumb;
    if (small)
        warpBlock(*small, 0, thumb->imageWidth, 0, thumb->imageHeight, *thumb, *out);
    else
        copyTile(0, thumb->imageWidth, 0, thumb->imageHeight, thumb.get(), out.get());
    out->validRegion = out->extent();
    thumbSource_ = thumb;
    thumbFor_ = m;
    thumbnail_ = out;
    return out;
}

// The mapping and tables are built before correctionLock_ is taken. Readers of mapping() see the
// old mapping until the swap at the end.
void LensTiledEngine::rebuild() {
    std::shared_ptr<LensMapping> mapping = makeMapping(parameters_, outputSize());
    reads_.clear();
    readBy_.clear();
    if (mapping) {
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
                Rect area = mapping->sourceArea(tile);
                // One more pixel than sourceArea gives, for the bicubic's outer neighbours,
                // clipped to the source.
                if (!area.isNull()) area = area.insetBy(-1, -1).intersection(sourceExtent);
                const TileRegion g = tilesCovering(area, 0);
                reads_.push_back(g);
                // Inverts reads_: each source tile lists the output tiles that read it. Source
                // tiles beyond this engine's tile map are not listed.
                for (int sy = g.firstTileY; !g.isNone() && sy <= g.lastTileY; ++sy)
                    for (int sx = g.firstTileX; sx <= g.lastTileX; ++sx)
                        if (sx < map.xTiles() && sy < map.yTiles())
                            readBy_[static_cast<std::size_t>(sy) * map.xTiles() + sx].emplace_back(x, y);
            }
    }
    std::lock_guard lock(correctionLock_);
    mapping_ = std::move(mapping);
}

std::shared_ptr<const LensCorrection> LensTiledEngine::correction() const {
    std::lock_guard lock(correctionLock_);
    // The returned pointer keeps the correction alive even after a rebuild swaps the mapping.
    return mapping_ ? mapping_->lens : nullptr;
}

std::shared_ptr<const LensMapping> LensTiledEngine::mapping() const {
    std::lock_guard lock(correctionLock_);
    return mapping_;
}

// Where a fractional output point lies as shot, using the green pair (xy[2], xy[3]). The lookup is
// made at the integer pixel and the fraction added back. For example, (10.25, 5.5) queries (10, 5)
// and adds 0.25 and 0.5.
Point LensTiledEngine::shotPoint(Point p) const {
    const auto m = mapping();
    if (!m || !m->moves()) return p;
    const int x = std::clamp(static_cast<int>(std::floor(p.x)), 0, m->width - 1);
    const int y = std::clamp(static_cast<int>(std::floor(p.y)), 0, m->height - 1);
    float xy[6];
    m->sourceCoordinates(x, y, 1, 1, xy);
    return Point{xy[2] + (p.x - x), xy[3] + (p.y - y)};
}

TileRegion LensTiledEngine::sourceRegionFor(const TileRegion &region) {
    // The union of the per-tile source regions of the requested tiles, clipped to the tile map.
    if (!mapping() || region.isAll() || region.isNone()) return region;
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
    if (!mapping()) return TiledEngine::tilesReading(sx, sy, tiles);
    const TileMap &map = mainMap();
    tiles.clear();
    // Source tiles outside the map read into nothing.
    if (sx < 0 || sy < 0 || sx >= map.xTiles() || sy >= map.yTiles()) return;
    tiles = readBy_[static_cast<std::size_t>(sy) * map.xTiles() + sx];
}

std::shared_ptr<TileProcess> LensTiledEngine::runProcessToCompletion(const TileRegion &region) {
    // Pinned for the run, so every tile uses one mapping even if apply rebuilds meanwhile.
    running_ = mapping();
    if (!running_) {
        // Nothing to correct: the source's run is this step's.
        return passSourceThrough(region, reportAllChanged_);
    }
    auto process = TiledEngine::runProcessToCompletion(region);
    // The steps after it read it as their source, never write it.
    if (process && process->buffer) process->buffer->setBufferOwner(this);
    running_.reset();
    return process;
}

void LensTiledEngine::processTile(int c0, int c1, int r0, int r1, const ImageBuffer *src, ImageBuffer *dst,
                                  int) {
    // Outside a run the current mapping is used.
    const auto held = running_ ? running_ : mapping();
    const LensMapping *m = held.get();
    // Only 16-bit buffers are warped; anything else is left untouched.
    if (!src || !dst || c1 <= c0 || r1 <= r0 || src->isFloat() || dst->isFloat()) return;
    if (!m) return copyTile(c0, c1, r0, r1, src, dst);
    // In blocks, so that the coordinates and the source area a block reads
    // stay in the cache; the buffers are the worker's, kept between tiles
    // (fresh blocks of this size cost more in page faults than the warp).
    // Strips of whole rows read a band of the picture as shot; turned, a
    // square reads the least.
    const int bw = m->toCorrected ? 64 : c1 - c0, bh = m->toCorrected ? 64 : 32;
    for (int y = r0; y < r1; y += bh)
        for (int x = c0; x < c1; x += bw)
            warpBlock(*m, x, std::min(x + bw, c1), y, std::min(y + bh, r1), *src, *dst);
}

void LensTiledEngine::warpBlock(const LensMapping &map, int c0, int c1, int r0, int r1,
                                const ImageBuffer &src, ImageBuffer &dst) const {
    thread_local std::vector<float> xyBuffer, areaBuffer, planeBuffer;
    const LensCorrection *lensCorrection = map.lens.get();
    const int W = src.imageWidth, H = src.imageHeight, w = c1 - c0, h = r1 - r0;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // Six floats per pixel, as sourceCoordinates writes them.
    if (xyBuffer.size() < n * 6) xyBuffer.resize(n * 6);
    float *xy = xyBuffer.data();
    map.sourceCoordinates(c0, r0, w, h, xy);
    // Pixels beyond the picture repeat its edge.
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (std::size_t i = 0; i < n * 6; i += 2) {
        float &x = xy[i], &y = xy[i + 1];
        // Clamped again into the source picture, and the bounds are gathered to size the area
        // read.
        x = std::clamp(std::isfinite(x) ? x : 0.f, 0.f, float(W - 1));
        y = std::clamp(std::isfinite(y) ? y : 0.f, 0.f, float(H - 1));
        lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x);
        lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y);
    }
    // The source area the coordinates reach, with a margin of two pixels
    // (the bicubic's outer neighbours) repeating the picture's edge beyond
    // it, so that sampling needs no bounds checks.
    constexpr int kMargin = 2;
    // With lo.x = 100.3 and hi.x = 163.7: ax0 = 100, ax1 = 165, bx0 = 98 and bw = 69. A bicubic at
    // ix = 163 reads up to column 165, still inside.
    const int ax0 = static_cast<int>(lo[0]), ay0 = static_cast<int>(lo[1]);
    const int ax1 = std::min(static_cast<int>(hi[0]) + 2, W), ay1 = std::min(static_cast<int>(hi[1]) + 2, H);
    const int bx0 = ax0 - kMargin, by0 = ay0 - kMargin;
    const int bw = ax1 - ax0 + 2 * kMargin, bh = ay1 - ay0 + 2 * kMargin;
    const std::size_t plane = static_cast<std::size_t>(bw) * bh;
    // The area is interleaved, four floats per pixel; the planes hold three, one per colour.
    if (areaBuffer.size() < plane * 4) areaBuffer.resize(plane * 4);
    if (planeBuffer.size() < plane * 3) planeBuffer.resize(plane * 3);
    float *area = areaBuffer.data(), *planes = planeBuffer.data();
    for (int y = 0; y < bh; ++y) {
        // Rows above or below the picture repeat its edge row.
        const std::uint16_t *s = src.bufferU16ForRow(std::clamp(by0 + y, 0, H - 1), 0);
        float *d = area + static_cast<std::size_t>(y) * bw * 4;
        const int inside0 = std::max(bx0, 0), inside1 = std::min(bx0 + bw, W);
        const std::uint16_t *from = s + 4 * static_cast<std::size_t>(inside0);
        float *to = d + 4 * static_cast<std::size_t>(inside0 - bx0);
        // The inside part is converted from 16-bit to float unscaled.
        for (int i = 0; i < 4 * (inside1 - inside0); ++i)
            to[i] = from[i];
        // Columns beyond the picture repeat the edge pixel of the same row.
        for (int x = 0; x < bw; ++x)
            if (bx0 + x < 0 || bx0 + x >= W) {
                const std::uint16_t *p = s + 4 * static_cast<std::size_t>(std::clamp(bx0 + x, 0, W - 1));
                d[4 * x] = p[0], d[4 * x + 1] = p[1], d[4 * x + 2] = p[2], d[4 * x + 3] = p[3];
            }
    }
    // Devignetted where the pixels lie as shot, then one plane a colour, so
    // that a row of a sample's neighbours is four floats side by side.
    if (lensCorrection) lensCorrection->devignette(area, bx0, by0, bw, bh, bw * 4);
    // Chromatic aberration displaces the sensor's own channels: they are
    // sampled apart on the camera's channels, converted there and back.
    const bool toCamera = toCamera_ && lensCorrection && lensCorrection->correctsChromaticAberration();
    if (toCamera) {
        const auto &m = *toCamera_;
        // Each channel is converted to camera channels; alpha is dropped.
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
                // The coordinates are non-negative, so the cast floors them.
                const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
                const float fx = sx - static_cast<float>(ix), fy = sy - static_cast<float>(iy);
                // Points at the sample within this channel's plane, offset by the area's origin.
                const float *q = planes + ch * plane + static_cast<std::size_t>(iy - by0) * bw + (ix - bx0);
                v[ch] = cubic ? bicubicAt(q, bw, fx, fy) : bilinearAt(q, bw, fx, fy);
            }
            if (toCamera) {
                // Back from camera to output channels.
                const auto &m = *toOutput_;
                const float r = v[0], g = v[1], b = v[2];
                for (int ch = 0; ch < 3; ++ch)
                    v[ch] = m[3 * ch] * r + m[3 * ch + 1] * g + m[3 * ch + 2] * b;
            }
            for (int ch = 0; ch < 3; ++ch)
                out[ch] = static_cast<std::uint16_t>(std::min(std::max(v[ch], 0.f), 65535.f) + 0.5f);
            // The output is always opaque.
            out[3] = 65535;
        }
    }
}

} // namespace orvanta
