// Highlight reconstruction: channels that clipped are rebuilt from the
// channels that did not, in the colour of the unclipped neighbourhood.
//
// 1. The colour of the picture, as ratios of each channel to the pixel's
//    mean, is gathered on a grid of 8 × 8-pixel cells from pixels that clip
//    in no channel (weighted by brightness: the colour next to a highlight
//    is what the highlight most likely had).
// 2. Cells without such pixels (inside a clipped area) take the colour of
//    the nearest cells that have some, spread inwards from the clipped
//    area's edge one ring of cells at a time: a highlight takes the colour
//    of what surrounds it, each part of it from the nearest part of its edge.
// 3. A pixel with some channels clipped keeps those that are not, which
//    give its brightness in that colour; a clipped channel becomes the
//    colour's value at that brightness, never less than it was. A pixel
//    clipped in all channels has nothing to measure and is made neutral at
//    its brightest channel: a white, never the magenta of unequal clip
//    levels.
#include "RawSteps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace orvanta::rawsteps {
namespace {

constexpr int kCell = 8;
constexpr float kClipFraction = 0.95f; // demosaicing spreads the clip a little below it

struct Cell {
    float sum[3] = {0, 0, 0}; // weighted channel values
    float mean = 0;           // weighted means
    float weight = 0;
};

} // namespace

void reconstructHighlights(RawImage &img, const float clip[3]) {
    if (img.colors != 3 || img.width <= 0 || img.height <= 0) return;
    float limit[3];
    for (int c = 0; c < 3; ++c)
        limit[c] = std::clamp(clip[c], 1.f, 65535.f) * kClipFraction;
    auto clipped = [&](const Pixel &p, int c) { return p[c] >= limit[c]; };

    bool any = false;
    for (int y = 0; y < img.height && !any; ++y)
        for (int x = 0; x < img.width && !any; ++x)
            any = clipped(img.at(y, x), 0) || clipped(img.at(y, x), 1) || clipped(img.at(y, x), 2);
    if (!any) return;

    // 1. The cells' colour.
    const int gw = (img.width + kCell - 1) / kCell, gh = (img.height + kCell - 1) / kCell;
    std::vector<Cell> grid(static_cast<std::size_t>(gw) * gh);
    runBands(0, gh, [&](int first, int last) {
        for (int gy = first; gy < last; ++gy)
            for (int gx = 0; gx < gw; ++gx) {
                Cell &cell = grid[static_cast<std::size_t>(gy) * gw + gx];
                for (int y = gy * kCell; y < std::min(img.height, (gy + 1) * kCell); ++y)
                    for (int x = gx * kCell; x < std::min(img.width, (gx + 1) * kCell); ++x) {
                        const Pixel &p = img.at(y, x);
                        if (clipped(p, 0) || clipped(p, 1) || clipped(p, 2)) continue;
                        const float m = (p[0] + p[1] + p[2]) / 3.f;
                        if (m < 1) continue;
                        const float w = m / 65535.f; // brighter pixels say more of a highlight's colour
                        for (int c = 0; c < 3; ++c)
                            cell.sum[c] += w * p[c];
                        cell.mean += w * m;
                        cell.weight += w;
                    }
            }
    });

    // 2. Cells without unclipped pixels take the colour of their nearest
    // cells that have some, layer by layer outwards from the clipped area's
    // edge: each cell of a layer is the mean of its four neighbours filled
    // in earlier layers (not in its own, so that colour travels straight
    // inwards and two regions meeting inside a highlight do not bleed into
    // each other along it).
    std::vector<std::array<float, 3>> cells(grid.size(), std::array<float, 3>{1, 1, 1});
    std::vector<int> layer(grid.size(), -1); // the layer a cell was filled in
    std::vector<int> front;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (grid[i].weight > 1e-3f && grid[i].mean > 0) {
            for (int c = 0; c < 3; ++c)
                cells[i][c] = grid[i].sum[c] / grid[i].mean;
            layer[i] = 0;
            front.push_back(static_cast<int>(i));
        }
    for (int depth = 1; !front.empty(); ++depth) {
        std::vector<int> next;
        for (int i : front) {
            const int gx = i % gw, gy = i / gw;
            const int around[4][2] = {{gx - 1, gy}, {gx + 1, gy}, {gx, gy - 1}, {gx, gy + 1}};
            for (const auto &[nx, ny] : around) {
                if (nx < 0 || ny < 0 || nx >= gw || ny >= gh) continue;
                const int j = ny * gw + nx;
                if (layer[j] != -1) continue;
                layer[j] = depth;
                next.push_back(j);
            }
        }
        for (int j : next) {
            const int gx = j % gw, gy = j / gw;
            const int around[4][2] = {{gx - 1, gy}, {gx + 1, gy}, {gx, gy - 1}, {gx, gy + 1}};
            std::array<float, 3> sum{0, 0, 0};
            int n = 0;
            for (const auto &[nx, ny] : around) {
                if (nx < 0 || ny < 0 || nx >= gw || ny >= gh) continue;
                const int k = ny * gw + nx;
                if (layer[k] < 0 || layer[k] >= depth) continue;
                for (int c = 0; c < 3; ++c)
                    sum[c] += cells[k][c];
                ++n;
            }
            for (int c = 0; c < 3; ++c)
                cells[j][c] = sum[c] / static_cast<float>(n);
        }
        front = std::move(next);
    }

    // 3. The clipped pixels, with the cells' colour interpolated between
    // cell centres.
    runBands(0, img.height, [&](int first, int last) {
        for (int y = first; y < last; ++y) {
            const float fy = std::clamp((y + 0.5f) / kCell - 0.5f, 0.f, static_cast<float>(gh - 1));
            const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, gh - 1);
            const float ty = fy - y0;
            for (int x = 0; x < img.width; ++x) {
                Pixel &p = img.at(y, x);
                const bool k[3] = {clipped(p, 0), clipped(p, 1), clipped(p, 2)};
                if (!k[0] && !k[1] && !k[2]) continue;
                if (k[0] && k[1] && k[2]) {
                    const std::uint16_t top = std::max({p[0], p[1], p[2]});
                    p[0] = p[1] = p[2] = top;
                    continue;
                }
                const float fx = std::clamp((x + 0.5f) / kCell - 0.5f, 0.f, static_cast<float>(gw - 1));
                const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, gw - 1);
                const float tx = fx - x0;
                float r[3];
                for (int c = 0; c < 3; ++c) {
                    auto at = [&](int cx, int cy) {
                        return cells[static_cast<std::size_t>(cy) * gw + cx][c];
                    };
                    r[c] = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) +
                           (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
                }
                float known = 0, knownRatio = 0;
                for (int c = 0; c < 3; ++c)
                    if (!k[c]) known += p[c], knownRatio += r[c];
                if (!(knownRatio > 1e-6f)) continue;
                const float brightness = known / knownRatio;
                for (int c = 0; c < 3; ++c)
                    if (k[c]) {
                        const float v = std::min(r[c] * brightness, 65535.f);
                        if (v > p[c]) p[c] = static_cast<std::uint16_t>(v + 0.5f);
                    }
            }
        }
    });
}

} // namespace orvanta::rawsteps
