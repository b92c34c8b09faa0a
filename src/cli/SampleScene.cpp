/*
 * Writes a synthetic test scene as a 16-bit, uncompressed colour-filter-array DNG through libtiff.
 * The scene is computed per pixel from its position: a patch chart, a grey ramp and fine detail,
 * each given in linear sRGB and converted to linear ProPhoto RGB. writeSampleDng then keeps, at
 * each site, the single channel that the CFA pattern assigns to it, one row at a time, and commits
 * the replacement file only after every row has been written.
 */
#include "SampleScene.h"

#include "platform/FileUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace orvanta {

namespace {

// Linear sRGB reflectances of a colour-checker-like chart, row by row.
constexpr float kPatches[24][3] = {
    {0.17f, 0.09f, 0.06f}, {0.54f, 0.30f, 0.22f}, {0.12f, 0.20f, 0.34f}, {0.10f, 0.15f, 0.06f},
    {0.24f, 0.22f, 0.44f}, {0.13f, 0.51f, 0.41f}, {0.68f, 0.20f, 0.03f}, {0.07f, 0.10f, 0.39f},
    {0.53f, 0.09f, 0.12f}, {0.10f, 0.04f, 0.14f}, {0.34f, 0.50f, 0.05f}, {0.76f, 0.36f, 0.02f},
    {0.03f, 0.05f, 0.29f}, {0.06f, 0.29f, 0.07f}, {0.44f, 0.03f, 0.04f}, {0.82f, 0.59f, 0.01f},
    {0.50f, 0.08f, 0.29f}, {0.00f, 0.23f, 0.38f}, {0.88f, 0.88f, 0.86f}, {0.58f, 0.59f, 0.59f},
    {0.36f, 0.36f, 0.36f}, {0.19f, 0.19f, 0.19f}, {0.09f, 0.09f, 0.09f}, {0.03f, 0.03f, 0.03f},
};

// Linear sRGB (D65) to linear ProPhoto RGB (D50), Bradford-adapted.
constexpr float kSRGBToProPhoto[3][3] = {
    {0.5293f, 0.3300f, 0.1407f}, {0.0983f, 0.8734f, 0.0283f}, {0.0169f, 0.1177f, 0.8654f}};

// Fills out with the ProPhoto RGB value at pixel (x, y) of a w × h picture; the bands are chosen
// by the relative height v: the chart above 0.62, the ramp up to 0.78, the detail below.
void scene(int x, int y, int w, int h, float out[3]) {
    float rgb[3] = {0.18f, 0.18f, 0.18f};
    // u and v lie in [0, 1) because x < w and y < h.
    const float u = float(x) / w, v = float(y) / h;
    if (v < 0.62f) {
        // The chart: 6 × 4 patches with dark gaps.
        const float pu = u * 6, pv = v / 0.62f * 4;
        // For u = 0.5, pu is 3.0, so the column is 3 and pu − col is 0, which falls in a gap.
        const int col = std::min(5, static_cast<int>(pu)), row = std::min(3, static_cast<int>(pv));
        // The outer 8 % of a patch on each side is drawn as gap, leaving the centre 84 % in the
        // patch's colour.
        const bool gap = pu - col < 0.08f || pu - col > 0.92f || pv - row < 0.08f || pv - row > 0.92f;
        for (int c = 0; c < 3; ++c)
            rgb[c] = gap ? 0.02f : kPatches[row * 6 + col][c];
    } else if (v < 0.78f) {
        // A grey ramp in eleven steps of half a stop.
        const int step = std::min(10, static_cast<int>(u * 11));
        // Step 10, at the right end, gives 0.9; step 0 gives 0.9 × 2^−5 ≈ 0.028.
        const float g = 0.9f * std::exp2(-0.5f * static_cast<float>(10 - step));
        rgb[0] = rgb[1] = rgb[2] = g;
    } else {
        // Fine detail: a zone plate and a row of thin lines.
        if (u < 0.5f) {
            // Distances are in pixels from the plate's centre, a quarter of the way across and at
            // v = 0.89, so the rings keep their spacing whatever the picture's size.
            const float dx = (u - 0.25f) * w, dy = (v - 0.89f) * h;
            // s runs from 0 to 1, so the grey runs from 0.05 to 0.55.
            const float s = 0.5f + 0.5f * std::cos(0.0025f * (dx * dx + dy * dy));
            rgb[0] = rgb[1] = rgb[2] = 0.05f + 0.5f * s;
        } else {
            // Stripes two pixels wide: x = 0 and 1 are lines, x = 2 and 3 are not.
            const bool line = (x / 2) % 2 == 0;
            rgb[0] = line ? 0.6f : 0.05f, rgb[1] = line ? 0.5f : 0.05f, rgb[2] = line ? 0.2f : 0.05f;
        }
    }
    // The same matrix converts every band, so the camera matrix written to the file describes
    // every pixel.
    for (int r = 0; r < 3; ++r)
        out[r] =
            kSRGBToProPhoto[r][0] * rgb[0] + kSRGBToProPhoto[r][1] * rgb[1] + kSRGBToProPhoto[r][2] * rgb[2];
}

} // namespace

bool writeSampleDng(const std::string &path, int width, int height, std::string *message) {
    // Written whole beside the destination and moved into place, through
    // the descriptor: never through a symbolic link at the name.
    Error error;
    // The descriptor is dup'ed so that TIFFClose, which closes the descriptor it was given, leaves
    // the replacement file's own one open for commit.
    ReplacementFile file(path, &error);
    const int fd = file.ok() ? ::dup(file.fd()) : -1;
    TIFF *tif = fd >= 0 ? TIFFFdOpen(fd, path.c_str(), "w") : nullptr;
    if (!tif) {
        // TIFFFdOpen did not take the copy, so it is closed here.
        if (fd >= 0) ::close(fd);
        if (message) *message = "cannot create " + path + (error.reason.empty() ? "" : ": " + error.reason);
        return false;
    }
    const std::uint8_t version[4] = {1, 4, 0, 0};
    const std::uint16_t dims[2] = {2, 2};
    // Used both as the CFA pattern tag and, below, as the index into rgb for each site of the 2 ×
    // 2 block.
    const std::uint8_t pattern[4] = {0, 1, 1, 2};
    // XYZ (D50) to camera: the inverse of ProPhoto RGB to XYZ.
    const float matrix[9] = {1.3459f, -0.2556f, -0.0511f, -0.5446f, 1.5082f, 0.0205f, 0.0f, 0.0f, 1.2123f};
    const float neutral[3] = {1, 1, 1};
    // The same full scale as the 65535 that samples are multiplied by below.
    const std::uint32_t white = 65535;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803); // colour filter array
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, 1);
    TIFFSetField(tif, TIFFTAG_MAKE, "Orvanta");
    TIFFSetField(tif, TIFFTAG_MODEL, "Sample Scene");
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "orvanta-cli make-sample");
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Orvanta Sample Scene");
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 23);
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
    // One row buffer is reused for every scanline.
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
    bool ok = true;
    for (int y = 0; y < height && ok; ++y) {
        for (int x = 0; x < width; ++x) {
            float rgb[3];
            scene(x, y, width, height, rgb);
            // At x = 1, y = 0 the index is 1, so the site keeps rgb[pattern[1]] = rgb[1]; at x =
            // 1, y = 1 it keeps rgb[2].
            const int c = pattern[(y % 2) * 2 + (x % 2)];
            row[static_cast<std::size_t>(x)] =
                static_cast<std::uint16_t>(std::lround(std::clamp(rgb[c], 0.0f, 1.0f) * 65535.0f));
        }
        // TIFFWriteScanline returns −1 on failure, which ends the loop after that row.
        ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) >= 0;
    }
    // Closed on every path, after failure too, before the file is committed.
    TIFFClose(tif);
    if (ok && !file.commit(&error)) ok = false;
    // After a failed scanline, error may carry no reason, and the message then names only the
    // path.
    if (!ok && message) *message = "cannot write " + path + (error.reason.empty() ? "" : ": " + error.reason);
    return ok;
}

} // namespace orvanta
