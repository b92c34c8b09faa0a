/*
 * writeJxlDng builds a tiled TIFF with DNG tags through libtiff, fills each tile from
 * jxlChartValue and stores it with TIFFWriteRawTile, either as 16-bit samples or as the codestream
 * encodeJxl returns, so libtiff's own codecs are never used. Because libtiff is told the file is
 * uncompressed, and CFA where it should be linear, patchShortField sets the real Photometric and
 * Compression values once the file is closed. A spec with compress set to false gives the same
 * tiles uncompressed, which serves as the reference the decoded data is compared with.
 */
#pragma once
// Writes DNG files whose raw image is JPEG XL compressed (Compression
// 52546, DNG 1.7) with libjxl's encoder, and the same data uncompressed:
// a CFA chart (one sample a pixel) or a linear, demosaiced one (three), in
// tiles, lossless or lossy.

#include "input/DngFixture.h"

#include <cstdint>
#include <jxl/encode.h>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

namespace orvanta::test {

struct JxlDngSpec {
    bool linear = false;  // three samples a pixel (LinearRaw) instead of a CFA
    float distance = 0;   // 0: lossless; else the encoder's distance
    bool compress = true; // false: the same tiles uncompressed
    // tile is the side of the square tiles; 300 by 200 with 128 gives 3 by 2 tiles, cut by the
    // picture's right and bottom edges.
    int width = 300, height = 200, tile = 128;
};

// The value of sample c at (x, y): colour patches and ramps in 12 bits.
inline std::uint16_t jxlChartValue(int x, int y, int c, int w, int h) {
    // A 6 by 4 grid of patches: x = 150 and y = 100 in a 300 by 200 chart give 3 + 6 * 2 = patch
    // 15.
    const int patch = (x * 6 / w) + 6 * (y * 4 / h);
    // Per-sample base levels in 200 to 3399; the ramps below add up to 36 * 3 + 22 * 2 = 152 more.
    const int base = 200 + (patch * 977 + c * 1531) % 3200;
    return static_cast<std::uint16_t>(std::min(4095, base + (x % 37) * 3 + (y % 23) * 2));
}

// A JPEG XL codestream of 12-bit samples (as a DNG writer stores a 12-bit
// camera's data: the codestream's nominal range is the samples' own).
inline std::vector<std::uint8_t> encodeJxl(const std::vector<std::uint16_t> &samples12, int w, int h,
                                           int channels, float distance) {
    // The encoder takes 16-bit input over the type's whole range.
    std::vector<std::uint16_t> samples(samples12.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint16_t>((samples12[i] * 65535u + 2047u) / 4095u);
    // The deleter destroys the encoder on every early return as well as at the end.
    struct Closer {
        void operator()(JxlEncoder *e) const { JxlEncoderDestroy(e); }
    };
    std::unique_ptr<JxlEncoder, Closer> enc(JxlEncoderCreate(nullptr));
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<std::uint32_t>(w);
    info.ysize = static_cast<std::uint32_t>(h);
    info.bits_per_sample = 12;
    info.num_color_channels = static_cast<std::uint32_t>(channels);
    // A lossless frame needs the original colour profile kept, so this follows the distance.
    info.uses_original_profile = distance == 0 ? JXL_TRUE : JXL_FALSE;
    if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return {};
    JxlColorEncoding colour;
    // Linear sRGB, and grey when there is a single channel.
    JxlColorEncodingSetToLinearSRGB(&colour, channels == 1);
    if (JxlEncoderSetColorEncoding(enc.get(), &colour) != JXL_ENC_SUCCESS) return {};
    JxlEncoderFrameSettings *frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    JxlEncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT, 3);
    if (distance == 0 ? JxlEncoderSetFrameLossless(frame, JXL_TRUE) != JXL_ENC_SUCCESS
                      : JxlEncoderSetFrameDistance(frame, distance) != JXL_ENC_SUCCESS)
        return {};
    // Interleaved uint16 samples in native byte order with no row alignment, so the buffer's size
    // in bytes is samples.size() * 2.
    const JxlPixelFormat format{static_cast<std::uint32_t>(channels), JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(frame, &format, samples.data(), samples.size() * 2) != JXL_ENC_SUCCESS)
        return {};
    // Input is closed before output is drained so the encoder can finish the whole codestream.
    JxlEncoderCloseInput(enc.get());
    // Starts at 64 KiB; on NEED_MORE_OUTPUT the buffer doubles and writing resumes after the bytes
    // already used, recomputed from the offset because resize may move the data (65536 used gives
    // 131072 bytes with next at offset 65536).
    std::vector<std::uint8_t> out(1 << 16);
    std::uint8_t *next = out.data();
    std::size_t left = out.size();
    for (;;) {
        const JxlEncoderStatus s = JxlEncoderProcessOutput(enc.get(), &next, &left);
        if (s == JXL_ENC_SUCCESS) break;
        if (s != JXL_ENC_NEED_MORE_OUTPUT) return {};
        const std::size_t used = static_cast<std::size_t>(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used, left = out.size() - used;
    }
    // Trims the buffer to the bytes actually written.
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

inline bool writeJxlDng(const std::string &path, const JxlDngSpec &s) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    const std::uint8_t version[4] = {1, 7, 0, 0}, backward[4] = {1, 7, 0, 0};
    const std::uint16_t dims[2] = {2, 2};
    // The CFA colour of each cell in a 2 by 2 block, row by row; the tile loop uses it to pick the
    // channel a CFA sample takes.
    const std::uint8_t bayer[4] = {0, 1, 1, 2};
    const float matrix[9] = {0.7f, -0.2f, -0.05f, -0.4f, 1.2f, 0.2f, -0.1f, 0.2f, 0.6f};
    const float neutral[3] = {0.5f, 1.0f, 0.6666667f};
    const std::uint32_t white = 4095;
    const int channels = s.linear ? 3 : 1;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.linear ? PHOTOMETRIC_RGB : 32803); // linear raw patched below
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
    TIFFSetField(tif, TIFFTAG_MAKE, "Orvanta");
    TIFFSetField(tif, TIFFTAG_MODEL, s.linear ? "JXL Linear" : "JXL CFA");
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, backward);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, s.linear ? "Orvanta JXL Linear" : "Orvanta JXL CFA");
    if (!s.linear) {
        TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
        TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, bayer);
    }
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
    // A failed tile stops both loops, and the patches after closing are skipped.
    bool ok = true;
    // One buffer reused for every tile, tile * tile * channels samples.
    std::vector<std::uint16_t> tile(static_cast<std::size_t>(s.tile) * s.tile * channels);
    for (int ty = 0; ok && ty < s.height; ty += s.tile)
        for (int tx = 0; ok && tx < s.width; tx += s.tile) {
            // A tile past the picture's edge is zero there.
            std::fill(tile.begin(), tile.end(), 0);
            for (int y = 0; y < s.tile && ty + y < s.height; ++y)
                for (int x = 0; x < s.tile && tx + x < s.width; ++x)
                    for (int c = 0; c < channels; ++c)
                        tile[(static_cast<std::size_t>(y) * s.tile + x) * channels + c] = jxlChartValue(
                            tx + x, ty + y, s.linear ? c : bayer[((ty + y) % 2) * 2 + (tx + x) % 2], s.width,
                            s.height);
            // TIFFComputeTile turns the tile's pixel origin into the tile index that
            // TIFFWriteRawTile needs.
            const auto index =
                TIFFComputeTile(tif, static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0);
            if (s.compress) {
                auto jxl = encodeJxl(tile, s.tile, s.tile, channels, s.distance);
                ok = !jxl.empty() &&
                     TIFFWriteRawTile(tif, index, jxl.data(), static_cast<tmsize_t>(jxl.size())) >= 0;
            } else {
                // The whole tile is written in native byte order, zeroed past the edge,
                // tile.size() * 2 bytes.
                ok = TIFFWriteRawTile(tif, index, tile.data(), static_cast<tmsize_t>(tile.size() * 2)) >= 0;
            }
        }
    // Closed before patching, since the patches rewrite tags in the finished file.
    TIFFClose(tif);
    if (ok && s.linear) ok = patchShortField(path, TIFFTAG_PHOTOMETRIC, 34892);
    if (ok && s.compress) ok = patchShortField(path, TIFFTAG_COMPRESSION, 52546);
    return ok;
}

} // namespace orvanta::test
