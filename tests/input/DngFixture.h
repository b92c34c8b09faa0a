#pragma once
// Writes small CFA DNG files with libtiff: a known scene sampled through an
// RGGB pattern, with a colour matrix, as-shot neutral, baseline exposure and
// orientation of the test's choosing.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace orvanta::test {

struct DngLayout {
    int width = 96, height = 64;
    float asShotNeutral[3] = {0.5f, 1.0f, 0.6666667f}; // camera multipliers 2, 1, 1.5
    float baselineExposure = 0.25f;
    int orientation = 1; // TIFF orientation
    std::string make = "Orvanta", model = "Fixture DNG";
    // XYZ to camera (a plausible camera's).
    float colorMatrix[9] = {0.7f, -0.2f, -0.05f, -0.4f, 1.2f, 0.2f, -0.1f, 0.2f, 0.6f};
    bool xtrans = false;          // a 6 × 6 X-Trans pattern instead of RGGB
    float secondGreenGain = 1.0f; // the odd-row green reads this much brighter
    // A neutral patch [x0, x1) × [y0, y1): the camera's response to a grey of
    // greyLevel under the as-shot light, so it must develop grey.
    int greyPatch[4] = {0, 0, 0, 0};
    float greyLevel = 0.25f;
    // A scene of the test's own: the camera's response (0…1 of the white
    // level, camera channels) at (x, y); false leaves the built-in scene there.
    std::function<bool(int x, int y, double camera[3])> scene;
    // A second colour matrix and the illuminants (EXIF light source codes).
    int illuminant1 = 21, illuminant2 = 0;
    float colorMatrix2[9] = {};
    // DefaultScale: a horizontal scale other than the vertical one makes
    // pixels that are not square.
    float defaultScale[2] = {1, 1};
    // The directory ahead of the pixels (as cameras write it), so that a
    // file cut short keeps its metadata; cutAt > 0 then cuts the file there
    // (cutAt = 1: right after the directory, a metadata-only copy).
    bool directoryFirst = false;
    long cutAt = 0;
    // Written into the Compression field afterwards (the pixels stay
    // uncompressed): 7 claims lossless JPEG, as most cameras' DNGs are.
    int claimedCompression = 0;
    // Reduced-resolution JPEG previews (width, height of each), written as
    // further directories after the raw one; preview k is a uniform grey of
    // 50 + 80 k, so that a test sees which one a reader took.
    std::vector<std::pair<int, int>> previews;
};

// Sets the value of a SHORT field of the first directory of a TIFF (either
// byte order) in place.
inline bool patchShortField(const std::string &path, std::uint16_t tag, std::uint16_t value) {
    FILE *f = std::fopen(path.c_str(), "r+b");
    if (!f) return false;
    unsigned char header[8], count[2], entry[12];
    bool ok = std::fread(header, 1, 8, f) == 8 && (header[0] == 'I' || header[0] == 'M');
    const bool little = header[0] == 'I';
    auto u16 = [little](const unsigned char *p) {
        return static_cast<std::uint16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
    };
    auto u32 = [little](const unsigned char *p) {
        return little ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                            std::uint32_t(p[3]) << 24
                      : std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 |
                            std::uint32_t(p[0]) << 24;
    };
    const long ifd = ok ? static_cast<long>(u32(header + 4)) : 0;
    ok = ok && std::fseek(f, ifd, SEEK_SET) == 0 && std::fread(count, 1, 2, f) == 2;
    bool found = false;
    for (int i = 0; ok && !found && i < u16(count); ++i) {
        ok = std::fread(entry, 1, 12, f) == 12;
        if (ok && u16(entry) == tag) {
            const unsigned char v[2] = {static_cast<unsigned char>(little ? value & 0xff : value >> 8),
                                        static_cast<unsigned char>(little ? value >> 8 : value & 0xff)};
            ok = std::fseek(f, ifd + 2 + 12 * i + 8, SEEK_SET) == 0 && std::fwrite(v, 1, 2, f) == 2;
            found = true;
        }
    }
    return std::fclose(f) == 0 && ok && found;
}

inline constexpr std::uint8_t kXTransPattern[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                                    1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};

// Scene value of colour c (0 red, 1 green, 2 blue) at (x, y), 12-bit range.
inline int dngSceneValue(int x, int y, int c, int w, int h) {
    const double u = double(x) / w, v = double(y) / h;
    double val = c == 0 ? 0.2 + 0.6 * u : c == 1 ? 0.3 + 0.5 * v : 0.25 + 0.2 * std::sin(6 * u + 4 * v);
    if ((x / 16 + y / 16) % 2) val *= 0.6; // checks with edges
    return static_cast<int>(val * 4000);
}

inline bool writeCfaDng(const std::string &path, const DngLayout &s) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    const std::uint8_t version[4] = {1, 4, 0, 0};
    const std::uint16_t dims[2] = {static_cast<std::uint16_t>(s.xtrans ? 6 : 2),
                                   static_cast<std::uint16_t>(s.xtrans ? 6 : 2)};
    const std::uint8_t bayer[4] = {0, 1, 1, 2};
    const std::uint8_t *pattern = s.xtrans ? kXTransPattern : bayer;
    const int period = s.xtrans ? 6 : 2;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803); // CFA
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.height);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
    TIFFSetField(tif, TIFFTAG_MAKE, s.make.c_str());
    TIFFSetField(tif, TIFFTAG_MODEL, s.model.c_str());
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, (s.make + " " + s.model).c_str());
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, period * period, pattern);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, s.colorMatrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, s.illuminant1);
    if (s.defaultScale[0] != 1 || s.defaultScale[1] != 1)
        TIFFSetField(tif, TIFFTAG_DEFAULTSCALE, s.defaultScale);
    if (s.illuminant2) {
        TIFFSetField(tif, TIFFTAG_COLORMATRIX2, 9, s.colorMatrix2);
        TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT2, s.illuminant2);
    }
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, s.asShotNeutral);
    TIFFSetField(tif, TIFFTAG_BASELINEEXPOSURE, static_cast<double>(s.baselineExposure));
    const std::uint32_t white = 4095;
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(s.width) * s.height);
    bool ok = true;
    std::uint64_t dataStart = 0;
    if (s.directoryFirst) {
        ok = TIFFDeferStrileArrayWriting(tif) && TIFFWriteCheck(tif, 0, "dng") && TIFFWriteDirectory(tif) &&
             TIFFSetDirectory(tif, 0);
        dataStart = static_cast<std::uint64_t>(lseek(TIFFFileno(tif), 0, SEEK_END));
    }
    for (int y = 0; y < s.height; ++y) {
        std::uint16_t *row = &pixels[static_cast<std::size_t>(y) * s.width];
        for (int x = 0; x < s.width; ++x) {
            const int c = pattern[(y % period) * period + (x % period)];
            double v = dngSceneValue(x, y, c, s.width, s.height);
            if (x >= s.greyPatch[0] && x < s.greyPatch[1] && y >= s.greyPatch[2] && y < s.greyPatch[3])
                v = s.greyLevel * s.asShotNeutral[c] * 4095.0;
            double camera[3];
            if (s.scene && s.scene(x, y, camera)) v = std::max(camera[c], 0.0) * 4095.0;
            if (c == 1 && !s.xtrans && (y & 1)) v *= s.secondGreenGain;
            row[x] = static_cast<std::uint16_t>(std::min(v, 4095.0));
        }
    }
    // One strip: written whole, so that a directory written first stays as it is.
    ok = ok && TIFFWriteEncodedStrip(tif, 0, pixels.data(), static_cast<tmsize_t>(pixels.size() * 2)) >= 0;
    if (s.directoryFirst) ok = ok && TIFFForceStrileArrayWriting(tif);
    for (std::size_t k = 0; k < s.previews.size(); ++k) {
        const auto [pw, ph] = s.previews[k];
        ok = ok && TIFFWriteDirectory(tif);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pw);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, ph);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0); // each preview a whole JPEG, as cameras write them
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, ph);
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(pw) * ph * 3,
                                      static_cast<std::uint8_t>(std::min<std::size_t>(50 + 80 * k, 255)));
        ok = ok && TIFFWriteEncodedStrip(tif, 0, rgb.data(), static_cast<tmsize_t>(rgb.size())) >= 0;
    }
    TIFFClose(tif);
    if (ok && s.claimedCompression) ok = patchShortField(path, TIFFTAG_COMPRESSION, s.claimedCompression);
    if (ok && s.cutAt > 0)
        ok = truncate(path.c_str(), s.cutAt == 1 ? static_cast<off_t>(dataStart) : s.cutAt) == 0;
    return ok;
}

// A lossy DNG as converters write one: linear raw (three samples a pixel,
// 8 bits), in 64 × 64 tiles each of them a whole baseline JPEG (Compression
// 34892). The scene is a smooth ramp, which compresses to far less than
// half a bit a pixel.
inline bool writeLossyDng(const std::string &path, int width, int height) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    const std::uint8_t version[4] = {1, 4, 0, 0};
    const float matrix[9] = {0.7f, -0.2f, -0.05f, -0.4f, 1.2f, 0.2f, -0.1f, 0.2f, 0.6f};
    const float neutral[3] = {0.5f, 1.0f, 0.6666667f};
    const std::uint32_t white = 255;
    constexpr int kTile = 64;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB); // linear raw, set below
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0); // each tile a JPEG of its own
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    TIFFSetField(tif, TIFFTAG_MAKE, "Orvanta");
    TIFFSetField(tif, TIFFTAG_MODEL, "Lossy DNG");
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Orvanta Lossy DNG");
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(kTile) * kTile * 3);
    bool ok = true;
    for (int ty = 0; ok && ty < height; ty += kTile)
        for (int tx = 0; ok && tx < width; tx += kTile) {
            for (int y = 0; y < kTile; ++y)
                for (int x = 0; x < kTile; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const double u = double(tx + x) / width, v = double(ty + y) / height;
                        tile[(static_cast<std::size_t>(y) * kTile + x) * 3 + c] =
                            static_cast<std::uint8_t>(40 + 120 * (c == 0   ? u
                                                                  : c == 1 ? v
                                                                           : 0.5 * (u + v)));
                    }
            ok = TIFFWriteTile(tif, tile.data(), static_cast<std::uint32_t>(tx),
                               static_cast<std::uint32_t>(ty), 0, 0) >= 0;
        }
    TIFFClose(tif);
    return ok && patchShortField(path, TIFFTAG_PHOTOMETRIC, 34892) &&
           patchShortField(path, TIFFTAG_COMPRESSION, 34892);
}

} // namespace orvanta::test
