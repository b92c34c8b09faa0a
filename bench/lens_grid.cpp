// A grid taken through a lens of the lens database, and where its lines lie
// in a developed picture. Two modes:
//   lens_grid make OUT.dng
//       a 3000 × 2000 CFA DNG of a grid (lines every 100 pixels, 4 wide)
//       taken through the lens database's own model of the Canon EF
//       24-105mm f/4L IS USM at 24 mm, f/8 (barrel distortion, chromatic
//       aberration, vignetting), its camera linear ProPhoto, and the Exif fields
//       that name the camera, lens, focal length and aperture;
//   lens_grid measure DEVELOPED.tif
//       the centre of every grid line, sampled between the crossings: one
//       line "h K J X Y" per sample J of horizontal line K (ideal Y = 100 K)
//       and "v K J Y X" per sample of vertical line K, in pixels of the
//       picture;
//       then, per line, how far it bows (the largest distance of a sample
//       from the straight line through its ends).
// bench/lens_vs_peers.sh develops the grid with each developer and compares.

#include "input/LensCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <string>
#include <tiffio.h>
#include <vector>

using namespace orvanta;

namespace {

constexpr int kW = 3000, kH = 2000, kPitch = 100, kLine = 4;
const char *kCamera = "Canon EOS 5D Mark II", *kLens = "Canon EF 24-105mm f/4L IS USM";

int make(const std::string &out) {
    const auto &db = LensDatabase::shared();
    const auto match = db.match("Canon", kCamera, kLens);
    if (!match.lens) {
        std::fprintf(stderr, "the lens database lacks %s\n", kLens);
        return 1;
    }
    // The grid, supersampled 4 × 4 for smooth edges, then as the lens takes it.
    std::vector<float> rgba(static_cast<std::size_t>(kW) * kH * 4);
    auto onLine = [](double u) {
        const double m = std::fmod(u, kPitch);
        return m >= kPitch - kLine / 2.0 || m < kLine / 2.0;
    };
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            int dark = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    dark += onLine(x + (i + 0.5) / 4) || onLine(y + (j + 0.5) / 4);
            const float v = 0.6f - 0.55f * dark / 16.f;
            float *p = &rgba[(static_cast<std::size_t>(y) * kW + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 1;
        }
    const LensShot shot{24, 8, 1000, match.camera ? match.camera->cropFactor : 1};
    if (!simulateLens(db, *match.lens, shot, kW, kH, {true, true, true}, rgba.data())) {
        std::fprintf(stderr, "no model at 24 mm\n");
        return 1;
    }
    TIFF *tif = TIFFOpen(out.c_str(), "w");
    if (!tif) return 1;
    const std::uint8_t version[4] = {1, 4, 0, 0}, pattern[4] = {0, 1, 1, 2};
    const std::uint16_t dims[2] = {2, 2};
    // XYZ (D50) to linear ProPhoto, the decoded pixels' space: the camera's
    // channels are the developed picture's, so that a fringe measured there
    // is the camera's.
    const float matrix[9] = {1.3460f, -0.2556f, -0.0511f, -0.5446f, 1.5082f, 0.0205f, 0.0f, 0.0f, 1.2123f};
    const float neutral[3] = {1, 1, 1};
    const std::uint32_t white = 65535;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803); // CFA
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, 1);
    TIFFSetField(tif, TIFFTAG_MAKE, "Canon");
    TIFFSetField(tif, TIFFTAG_MODEL, kCamera);
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, kCamera);
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 23); // D50
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
    std::vector<std::uint16_t> row(kW);
    bool ok = true;
    for (int y = 0; y < kH && ok; ++y) {
        for (int x = 0; x < kW; ++x) {
            const int c = (y % 2) * 2 + (x % 2) == 0 ? 0 : (y % 2) && (x % 2) ? 2 : 1;
            row[x] = static_cast<std::uint16_t>(
                std::clamp(rgba[(static_cast<std::size_t>(y) * kW + x) * 4 + c], 0.f, 1.f) * 65535 + 0.5f);
        }
        ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) >= 0;
    }
    TIFFClose(tif);
    if (!ok) return 1;
    // The shot as a camera's Exif says it.
    try {
        auto image = Exiv2::ImageFactory::open(out);
        image->readMetadata();
        Exiv2::ExifData &exif = image->exifData();
        exif["Exif.Photo.FocalLength"] = Exiv2::URational(24, 1);
        exif["Exif.Photo.FNumber"] = Exiv2::URational(8, 1);
        exif["Exif.Photo.LensModel"] = std::string(kLens);
        exif["Exif.Photo.LensMake"] = std::string("Canon");
        image->writeMetadata();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", out.c_str(), e.what());
        return 1;
    }
    return 0;
}

// The darkness-weighted centre of a line across [from, to) of a profile.
std::optional<double> centre(const std::vector<float> &profile, int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, static_cast<int>(profile.size()));
    if (to - from < 3) return std::nullopt;
    const float light = *std::max_element(profile.begin() + from, profile.begin() + to);
    const float darkest = *std::min_element(profile.begin() + from, profile.begin() + to);
    if (light - darkest < 0.1f) return std::nullopt;
    // Only the line itself: darker than halfway.
    const float cut = (light + darkest) / 2;
    double sum = 0, weight = 0;
    for (int i = from; i < to; ++i)
        if (profile[i] < cut) sum += i * double(cut - profile[i]), weight += cut - profile[i];
    return weight > 0 ? std::optional<double>(sum / weight) : std::nullopt;
}

int measure(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 1;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    const bool ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(tif);
    if (!ok) return 1;
    std::vector<float> grey(raster.size());
    for (std::size_t i = 0; i < raster.size(); ++i)
        grey[i] = (TIFFGetR(raster[i]) + TIFFGetG(raster[i]) + TIFFGetB(raster[i])) / 765.f;
    // The grid's pitch and origin scale with the picture when a developer
    // gives another size: the ideal positions are taken about the middle.
    const double sx = w / double(kW), sy = h / double(kH);
    struct Line {
        char axis;
        int k;
        std::vector<std::pair<double, double>> samples; // (along, across)
        std::vector<int> index;                          // j of each sample
    };
    std::vector<Line> lines;
    for (int k = 1; k * kPitch < kH; ++k) {
        Line line{'h', k, {}, {}};
        for (int j = 0; j * kPitch + kPitch / 2 < kW; ++j) {
            const int x = static_cast<int>((j * kPitch + kPitch / 2) * sx);
            std::vector<float> column(h);
            for (std::uint32_t y = 0; y < h; ++y)
                column[y] = grey[static_cast<std::size_t>(y) * w + x];
            const int ideal = static_cast<int>(k * kPitch * sy);
            if (auto c = centre(column, ideal - 45, ideal + 45)) {
                line.samples.emplace_back(x, *c);
                line.index.push_back(j);
            }
        }
        lines.push_back(line);
    }
    for (int k = 1; k * kPitch < kW; ++k) {
        Line line{'v', k, {}, {}};
        for (int j = 0; j * kPitch + kPitch / 2 < kH; ++j) {
            const int y = static_cast<int>((j * kPitch + kPitch / 2) * sy);
            std::vector<float> row(grey.begin() + static_cast<std::ptrdiff_t>(y) * w,
                                   grey.begin() + static_cast<std::ptrdiff_t>(y + 1) * w);
            const int ideal = static_cast<int>(k * kPitch * sx);
            if (auto c = centre(row, ideal - 45, ideal + 45)) {
                line.samples.emplace_back(y, *c);
                line.index.push_back(j);
            }
        }
        lines.push_back(line);
    }
    double worstBow = 0;
    for (const auto &line : lines) {
        for (std::size_t i = 0; i < line.samples.size(); ++i)
            std::printf("%c %d %d %.0f %.3f\n", line.axis, line.k, line.index[i], line.samples[i].first,
                        line.samples[i].second);
        if (line.samples.size() < 3) continue;
        const auto &a = line.samples.front(), &b = line.samples.back();
        double bow = 0;
        for (const auto &[along, across] : line.samples) {
            const double t = (along - a.first) / (b.first - a.first);
            bow = std::max(bow, std::abs(across - (a.second + t * (b.second - a.second))));
        }
        std::printf("bow %c %d %.3f\n", line.axis, line.k, bow);
        worstBow = std::max(worstBow, bow);
    }
    std::printf("worst bow %.3f px (picture %u x %u)\n", worstBow, w, h);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 3) return make(argv[2]);
    if (mode == "measure" && argc == 3) return measure(argv[2]);
    std::fprintf(stderr, "usage: lens_grid make OUT.dng | lens_grid measure DEVELOPED.tif\n");
    return 2;
}
