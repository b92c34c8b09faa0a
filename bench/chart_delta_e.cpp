// Measures the 24-patch chart of a developed picture against the chart's
// truth: each patch's mean colour (inner 100 × 100 pixels) taken to XYZ
// through the file's embedded ICC profile (or an assumed space; an OpenEXR
// file is linear with its chromaticities, Rec. 709 when it has none), all patches
// scaled so that the fourth grey has the truth's luminance (developers differ
// in exposure), then CIEDE2000 against the truth in Lab (D50).
//   chart_delta_e FILE.tif|FILE.exr [--assume srgb|linear-srgb|linear-prophoto]
//                 [--chart X0,Y0,PITCH,SIDE,WIDTH]   (in pixels of a WIDTH-wide image)
// Prints "mean M max X" and, with --patches, every patch's difference. With
// --look it also prints the look's figures: the share of pixels at full
// scale in some channel once converted to sRGB (TIFF only), the fourth
// grey's exposure against the truth (EV), the levels between the white and
// the first light grey (8-bit sRGB), and the colour patches' mean chroma
// against the truth's once the fourth grey is made neutral.

#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <lcms2.h>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

namespace {

// The classic chart, 8-bit sRGB (D65), row by row.
const int kTruth[24][3] = {{115, 82, 68},   {194, 150, 130}, {98, 122, 157}, {87, 108, 67},   {133, 128, 177},
                           {103, 189, 170}, {214, 126, 44},  {80, 91, 166},  {193, 90, 99},   {94, 60, 108},
                           {157, 188, 64},  {224, 163, 46},  {56, 61, 150},  {70, 148, 73},   {175, 54, 60},
                           {231, 199, 31},  {187, 86, 149},  {8, 133, 161},  {243, 243, 242}, {200, 200, 200},
                           {160, 160, 160}, {122, 122, 121}, {85, 85, 85},   {52, 52, 52}};
// Index of the fourth patch of the bottom row ({122, 122, 121}), counting the white as the first;
// every patch is scaled so that this one's Y matches the truth, and --look measures exposure and
// neutrality on it.
constexpr int kReferenceGrey = 21;

// Builds an RGB profile with one tone curve shared by all three channels: a pure power when gamma
// is non-zero, otherwise the sRGB curve.
cmsHPROFILE rgbProfile(const cmsCIExyY &white, const cmsCIExyYTRIPLE &primaries, double gamma) {
    cmsToneCurve *curve = gamma == 0 ? nullptr : cmsBuildGamma(nullptr, gamma);
    if (gamma == 0) { // the sRGB curve
        // Parametric type 4 takes {g, a, b, c, d}: (aX + b)^g from d upward, cX below; at X =
        // 0.04045 the linear part gives 0.04045 / 12.92 ≈ 0.00313.
        const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        curve = cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    // The three entries point to the same curve, so it is freed once.
    cmsFreeToneCurve(curve);
    return h;
}

// Maps an --assume name to a profile; any other name gives nullptr, which main reports with exit
// code 2.
cmsHPROFILE assumed(const std::string &name) {
    const cmsCIExyY d65 = {0.3127, 0.3290, 1}, d50 = {0.3457, 0.3585, 1};
    const cmsCIExyYTRIPLE srgb = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    const cmsCIExyYTRIPLE prophoto = {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}};
    if (name == "srgb") return cmsCreate_sRGBProfile();
    if (name == "linear-srgb") return rgbProfile(d65, srgb, 1.0);
    if (name == "linear-prophoto") return rgbProfile(d50, prophoto, 1.0);
    return nullptr;
}

// Lab is taken against the D50 white because relative colorimetric transforms into the XYZ profile
// give D50-relative values.
void toLab(const cmsCIEXYZ &xyz, cmsCIELab *lab) {
    cmsXYZ2Lab(cmsD50_XYZ(), lab, &xyz);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: chart_delta_e FILE.tif [--assume SPACE] [--chart X0,Y0,PITCH,SIDE,WIDTH] "
                     "[--patches]\n");
        // Exit code 2 means bad usage or space; 1 means the picture could not be read or measured.
        return 2;
    }
    std::string assume = "srgb";
    // Chart geometry in a 6000-wide reference picture: the first patch's top-left, the step
    // between patches and a patch's edge, all scaled by the real width over refWidth (a 3000-wide
    // picture halves them). A --chart whose fields sscanf does not match keeps these defaults.
    double x0 = 4980, y0 = 3300, pitch = 160, side = 140, refWidth = 6000;
    bool patches = false, look = false;
    std::uint64_t clipped = 0, pixels = 0;
    // Unknown arguments are ignored.
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--assume") && i + 1 < argc)
            assume = argv[++i];
        else if (!std::strcmp(argv[i], "--chart") && i + 1 < argc)
            std::sscanf(argv[++i], "%lf,%lf,%lf,%lf,%lf", &x0, &y0, &pitch, &side, &refWidth);
        else if (!std::strcmp(argv[i], "--patches"))
            patches = true;
        else if (!std::strcmp(argv[i], "--look"))
            look = true;
    }
    // One sum and pixel count per patch, indexed r * 6 + c (four rows of six).
    std::vector<cmsCIEXYZ> sums(24, cmsCIEXYZ{0, 0, 0});
    std::vector<long> counts(24, 0);
    cmsHPROFILE xyzProfile = cmsCreateXYZProfile();
    // Adds row y (already in XYZ) of a w-wide picture to the patches it crosses.
    auto patchRow = [&](uint32_t w, uint32_t y) {
        // The inset centres the 100-pixel window in a patch: side 140 gives 20, so with the
        // defaults the first patch row covers y 3320 to 3419. Returns the patch row containing y,
        // or -1 between and outside patches.
        const double kk = w / refWidth, inset = (side - 100) / 2;
        for (int pr = 0; pr < 4; ++pr) {
            const double top = (y0 + pr * pitch + inset) * kk;
            if (y >= top && y < top + 100 * kk) return pr;
        }
        return -1;
    };
    auto addRow = [&](uint32_t w, int r, const std::vector<cmsCIEXYZ> &xyzRow) {
        const double kk = w / refWidth, inset = (side - 100) / 2;
        for (int c = 0; c < 6; ++c) {
            const double left = (x0 + c * pitch + inset) * kk;
            // Starts at the first whole pixel at or right of the window's edge and stops at the
            // picture's width; with c = 0 and the defaults this is x 5000 to 5099.
            for (uint32_t x = static_cast<uint32_t>(std::ceil(left)); x < left + 100 * kk && x < w; ++x) {
                auto &sm = sums[r * 6 + c];
                sm.X += xyzRow[x].X, sm.Y += xyzRow[x].Y, sm.Z += xyzRow[x].Z;
                ++counts[r * 6 + c];
            }
        }
    };
    const std::string path = argv[1];
    // Only a lower-case ".exr" ending selects OpenEXR; every other path is read as TIFF.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".exr") == 0) {
        try {
            Imf::RgbaInputFile in(path.c_str());
            const Imath::Box2i dw = in.dataWindow();
            const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
            // A default-constructed Chromaticities is Rec. 709, which stays in use when the header
            // has none.
            Imf::Chromaticities chroma;
            if (Imf::hasChromaticities(in.header())) chroma = Imf::chromaticities(in.header());
            const cmsCIExyY white = {chroma.white.x, chroma.white.y, 1};
            const cmsCIExyYTRIPLE primaries = {{chroma.red.x, chroma.red.y, 1},
                                               {chroma.green.x, chroma.green.y, 1},
                                               {chroma.blue.x, chroma.blue.y, 1}};
            // OpenEXR values are linear, hence gamma 1.
            cmsHPROFILE source = rgbProfile(white, primaries, 1.0);
            cmsHTRANSFORM toXYZ = cmsCreateTransform(source, TYPE_RGB_FLT, xyzProfile, TYPE_XYZ_DBL,
                                                     INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
            Imf::Array2D<Imf::Rgba> pixels(1, w);
            std::vector<float> rgb(static_cast<std::size_t>(w) * 3);
            std::vector<cmsCIEXYZ> xyzRow(w);
            for (int y = 0; y < h; ++y) {
                const int r = patchRow(w, y);
                if (r < 0) continue;
                // The frame buffer holds one row, so its base is shifted back by the data window's
                // x origin and by (min y + y) rows of w, putting pixel (min x, min y + y) at
                // pixels[0][0].
                in.setFrameBuffer(&pixels[0][0] - dw.min.x - static_cast<std::ptrdiff_t>(dw.min.y + y) * w, 1,
                                  w);
                in.readPixels(dw.min.y + y);
                for (int x = 0; x < w; ++x) {
                    // Half values widened to float; alpha dropped.
                    rgb[3 * x] = pixels[0][x].r, rgb[3 * x + 1] = pixels[0][x].g,
                            rgb[3 * x + 2] = pixels[0][x].b;
                }
                cmsDoTransform(toXYZ, rgb.data(), xyzRow.data(), w);
                addRow(w, r, xyzRow);
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
            return 1;
        }
    } else {
        // Silences libtiff's warnings.
        TIFFSetWarningHandler(nullptr);
        TIFF *tif = TIFFOpen(argv[1], "r");
        if (!tif) {
            std::fprintf(stderr, "%s: cannot read\n", argv[1]);
            return 1;
        }
        uint32_t w = 0, h = 0;
        uint16_t bps = 0, spp = 0, config = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &config);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
        // Only contiguous unsigned 8- or 16-bit samples with at least three channels are accepted.
        if (spp < 3 || config != PLANARCONFIG_CONTIG || (bps != 8 && bps != 16) ||
            format != SAMPLEFORMAT_UINT) {
            std::fprintf(stderr, "%s: not 8- or 16-bit RGB\n", argv[1]);
            return 1;
        }
        cmsHPROFILE source = nullptr;
        uint32_t iccLength = 0;
        void *icc = nullptr;
        // An embedded profile wins; --assume is used only when there is none or lcms cannot parse
        // it.
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccLength, &icc) && iccLength)
            source = cmsOpenProfileFromMem(icc, iccLength);
        if (!source) source = assumed(assume);
        if (!source) {
            std::fprintf(stderr, "unknown space %s\n", assume.c_str());
            return 2;
        }
        // The channel and extra-sample counts are cleared from the stock format and set again, so
        // a 16-bit RGBA row (spp 4) is read as RGB with one sample skipped per pixel.
        const cmsUInt32Number inFormat =
            (bps == 16 ? TYPE_RGB_16 : TYPE_RGB_8) & ~CHANNELS_SH(7) & ~EXTRA_SH(7);
        cmsHTRANSFORM toXYZ = cmsCreateTransform(source, inFormat | CHANNELS_SH(3) | EXTRA_SH(spp - 3),
                                                 xyzProfile, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        if (!toXYZ) {
            std::fprintf(stderr, "%s: its colour profile cannot be used\n", argv[1]);
            return 1;
        }
        cmsHPROFILE srgbOut = cmsCreate_sRGBProfile();
        // Built only for --look, writing sRGB at the file's own bit depth.
        cmsHTRANSFORM toSrgb =
            look ? cmsCreateTransform(source, inFormat | CHANNELS_SH(3) | EXTRA_SH(spp - 3), srgbOut,
                                      bps == 16 ? TYPE_RGB_16 : TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0)
                 : nullptr;
        std::vector<unsigned char> row(TIFFScanlineSize(tif));
        std::vector<cmsCIEXYZ> xyzRow(w);
        std::vector<std::uint16_t> srgbRow(static_cast<std::size_t>(w) * 3);
        for (uint32_t y = 0; y < h; ++y) {
            const int r = patchRow(w, y);
            // Without --look rows outside the patches are not read at all; with it every row is
            // read to count clipped pixels.
            if (r < 0 && !toSrgb) continue;
            if (TIFFReadScanline(tif, row.data(), y, 0) < 0) {
                std::fprintf(stderr, "%s: row %u cannot be read\n", argv[1], y);
                return 1;
            }
            if (toSrgb) {
                cmsDoTransform(toSrgb, row.data(), srgbRow.data(), w);
                const unsigned full = bps == 16 ? 65535 : 255;
                for (uint32_t x = 0; x < w; ++x) {
                    bool atFull = false;
                    for (int c = 0; c < 3; ++c)
                        atFull |= (bps == 16 ? srgbRow[3 * x + c]
                                             : reinterpret_cast<const unsigned char *>(
                                                   srgbRow.data())[3 * x + c]) >= full;
                    // A pixel counts as clipped when any of its three sRGB channels reaches full
                    // scale.
                    clipped += atFull;
                }
                pixels += w;
            }
            if (r < 0) continue;
            cmsDoTransform(toXYZ, row.data(), xyzRow.data(), w);
            addRow(w, r, xyzRow);
        }
        TIFFClose(tif);
    }
    // The truth's 8-bit sRGB goes to XYZ through the same XYZ profile, so both sides share one
    // white.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM truthToXYZ =
        cmsCreateTransform(srgb, TYPE_RGB_8, xyzProfile, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsCIEXYZ measured[24];
    for (int i = 0; i < 24; ++i) {
        // An empty patch means its window fell outside the picture.
        if (!counts[i]) {
            std::fprintf(stderr, "%s: the chart is not inside the picture\n", argv[1]);
            return 1;
        }
        measured[i] = {sums[i].X / counts[i], sums[i].Y / counts[i], sums[i].Z / counts[i]};
    }
    cmsCIEXYZ truth[24];
    for (int i = 0; i < 24; ++i) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(kTruth[i][0]),
                                      static_cast<unsigned char>(kTruth[i][1]),
                                      static_cast<unsigned char>(kTruth[i][2])};
        cmsDoTransform(truthToXYZ, rgb, &truth[i], 1);
    }
    // Measured grey at half the truth's luminance gives a scale of 2, applied to X, Y and Z alike.
    const double scale = truth[kReferenceGrey].Y / measured[kReferenceGrey].Y;
    double sum = 0, worst = 0;
    for (int i = 0; i < 24; ++i) {
        const cmsCIEXYZ m = {measured[i].X * scale, measured[i].Y * scale, measured[i].Z * scale};
        cmsCIELab a, b;
        toLab(m, &a);
        toLab(truth[i], &b);
        // CIEDE2000 with unit weights for lightness, chroma and hue.
        const double d = cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
        if (patches)
            std::printf("patch %2d  Lab %6.1f %6.1f %6.1f  truth %6.1f %6.1f %6.1f  dE %.2f\n", i, a.L, a.a,
                        a.b, b.L, b.a, b.b, d);
        sum += d;
        worst = std::max(worst, d);
    }
    std::printf("mean %.2f max %.2f\n", sum / 24, worst);
    if (look) {
        // 8-bit sRGB level of a luminance relative to white.
        auto level = [](double Y) {
            Y = std::clamp(Y, 0.0, 1.0);
            // Standard sRGB encoding: Y = 0.18 gives about 118.
            return 255 * (Y <= 0.0031308 ? 12.92 * Y : 1.055 * std::pow(Y, 1 / 2.4) - 0.055);
        };
        // The fourth grey made neutral (von Kries in XYZ toward D50) and at
        // the truth's level; chroma of the 18 colour patches.
        const cmsCIEXYZ *d50 = cmsD50_XYZ();
        const cmsCIEXYZ &g = measured[kReferenceGrey];
        const double kY = truth[kReferenceGrey].Y / g.Y;
        // X and Z get their own factors so the grey's X/Y and Z/Y equal D50's, making it neutral
        // at the truth's luminance.
        const double kX = kY * (d50->X / d50->Y) / (g.X / g.Y), kZ = kY * (d50->Z / d50->Y) / (g.Z / g.Y);
        double chromaMeasured = 0, chromaTruth = 0;
        // The first 18 patches (the top three rows) are the colour patches.
        for (int i = 0; i < 18; ++i) {
            const cmsCIEXYZ m = {measured[i].X * kX, measured[i].Y * kY, measured[i].Z * kZ};
            cmsCIELab a, b;
            toLab(m, &a);
            toLab(truth[i], &b);
            // Chroma is the length of (a, b).
            chromaMeasured += std::hypot(a.a, a.b);
            chromaTruth += std::hypot(b.a, b.b);
        }
        // The pixel count stays zero for OpenEXR input, so the line is skipped there.
        if (pixels) std::printf("clipped %.2f %%\n", 100.0 * clipped / pixels);
        // A measured grey twice as bright as the truth prints +1.00.
        std::printf("grey EV %+.2f\n", std::log2(measured[kReferenceGrey].Y / truth[kReferenceGrey].Y));
        // Uses the unscaled measurements of the white (18) and first light grey (19), so the
        // picture's own exposure affects it.
        std::printf("white-grey levels %.1f\n", level(measured[18].Y) - level(measured[19].Y));
        // Above 1 means more saturated colour patches than the truth.
        std::printf("chroma %.2f\n", chromaMeasured / chromaTruth);
    }
    return 0;
}
