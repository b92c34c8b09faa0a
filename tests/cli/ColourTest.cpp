// Colour of whole developments: a chart shot by a camera no table knows (a
// DNG with only its own colour matrix) must come out as the chart, as
// LibRaw's own development does, and again from our exported DNG.

#include "TestSupport.h"
#include "input/DngFixture.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <array>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/wait.h>
#include <tiffio.h>

namespace {

using Rgb = std::array<double, 3>;

// One scratch directory, made on first use and shared by every test here; all inputs and outputs
// are named files inside it, so a test that writes the same name twice overwrites the first.
orvanta::test::ScratchDir &sandbox() {
    static orvanta::test::ScratchDir d;
    return d;
}

// Runs the command through the shell from inside the sandbox, with the XDG data and config
// directories pointed at its own subdirectories and stderr merged into stdout. Output is appended
// to *out when given. Returns the exit code, or -1 when popen fails or the child did not exit
// normally (for example, killed by a signal).
int run(const std::string &command, std::string *out = nullptr) {
    const std::string full =
        "cd '" + sandbox().path() + "' && XDG_DATA_HOME=data XDG_CONFIG_HOME=config " + command + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    // The pipe is drained until fread returns 0 even when out is null, so the child never stalls
    // on a full pipe before pclose waits for it.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        if (out) out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The classic 24-patch chart, 8-bit sRGB (D65).
const int kChart[24][3] = {{115, 82, 68},   {194, 150, 130}, {98, 122, 157}, {87, 108, 67},   {133, 128, 177},
                           {103, 189, 170}, {214, 126, 44},  {80, 91, 166},  {193, 90, 99},   {94, 60, 108},
                           {157, 188, 64},  {224, 163, 46},  {56, 61, 150},  {70, 148, 73},   {175, 54, 60},
                           {231, 199, 31},  {187, 86, 149},  {8, 133, 161},  {243, 243, 242}, {200, 200, 200},
                           {160, 160, 160}, {122, 122, 121}, {85, 85, 85},   {52, 52, 52}};
// Index 21 is the {122, 122, 121} patch in the bottom row.
constexpr int kGrey = 21; // the patch whose level the comparisons match
// Each patch is 40 pixels square on a 48-pixel pitch, leaving 8 pixels of ground between patches,
// inside a 16-pixel margin: the image is 2·16 + 6·48 = 320 wide and 2·16 + 4·48 = 224 tall.
constexpr int kPitch = 48, kSide = 40, kMargin = 16;

// Linear sRGB / Rec. 709 to XYZ (D65).
Rgb xyzFromLinear(const Rgb &c) {
    return {0.4124 * c[0] + 0.3576 * c[1] + 0.1805 * c[2], 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2],
            0.0193 * c[0] + 0.1192 * c[1] + 0.9505 * c[2]};
}
// Undoes the sRGB transfer curve per channel. For the grey patch, 122/255 = 0.478 is above
// 0.04045, so ((0.478 + 0.055)/1.055)^2.4 ≈ 0.194.
Rgb truthLinear(int i) {
    Rgb c;
    for (int k = 0; k < 3; ++k) {
        const double v = kChart[i][k] / 255.0;
        c[k] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return c;
}

// The chart DNG: each patch's XYZ under D65 taken to camera space by the
// file's matrix, the as-shot neutral that of D65, white Y = 1 at 70 %.
orvanta::test::DngLayout chartLayout() {
    orvanta::test::DngLayout layout;
    layout.width = 2 * kMargin + 6 * kPitch;
    layout.height = 2 * kMargin + 4 * kPitch;
    layout.make = "Orvanta";
    layout.model = "Chart Camera";
    layout.baselineExposure = 0;
    // The matrix is whatever the layout holds by default; camera applies it row-major to an XYZ
    // triple.
    const float *m = layout.colorMatrix;
    auto camera = [m](const Rgb &xyz) {
        return Rgb{m[0] * xyz[0] + m[1] * xyz[1] + m[2] * xyz[2],
                   m[3] * xyz[0] + m[4] * xyz[1] + m[5] * xyz[2],
                   m[6] * xyz[0] + m[7] * xyz[1] + m[8] * xyz[2]};
    };
    // D65 white taken through the matrix is the camera's response to neutral; dividing by its
    // largest channel makes the as-shot neutral peak at 1.
    const Rgb neutral = camera({0.9505, 1.0, 1.089});
    const double top = std::max({neutral[0], neutral[1], neutral[2]});
    for (int c = 0; c < 3; ++c)
        layout.asShotNeutral[c] = static_cast<float>(neutral[c] / top);
    // A pixel takes its patch's colour only inside that patch's 40 × 40 square, otherwise the
    // ground at 2 % of D65 white. For x = 70, col = 54/48 = 1 and 54 % 48 = 6 < 40, so it is
    // inside; for x = 60, 44 ≥ 40, so it is ground. The x, y ≥ kMargin test is needed because x =
    // 10 gives (−6)/48 = 0 and −6 % 48 = −6, which would wrongly pass as patch 0.
    layout.scene = [camera, top](int x, int y, double out[3]) {
        const int col = (x - kMargin) / kPitch, row = (y - kMargin) / kPitch;
        Rgb xyz = {0.02 * 0.9505, 0.02, 0.02 * 1.089}; // the ground between patches
        if (x >= kMargin && y >= kMargin && col < 6 && row < 4 && (x - kMargin) % kPitch < kSide &&
            (y - kMargin) % kPitch < kSide)
            xyz = xyzFromLinear(truthLinear(row * 6 + col));
        const Rgb cam = camera(xyz);
        for (int c = 0; c < 3; ++c)
            out[c] = 0.7 * cam[c] / top;
        return true;
    };
    return layout;
}

// Mean colour of each patch's inner 24 × 24 pixels (of the chart as
// written; sx and sy scale it to the picture); rows of width × 3 samples.
std::vector<Rgb> patches(const std::vector<float> &pixels, int width, double sx = 1, double sy = 1) {
    std::vector<Rgb> means(24, Rgb{0, 0, 0});
    const int w = static_cast<int>(24 * sx), h = static_cast<int>(24 * sy);
    for (int i = 0; i < 24; ++i) {
        const int x0 = static_cast<int>((kMargin + (i % 6) * kPitch + 8) * sx),
                  y0 = static_cast<int>((kMargin + (i / 6) * kPitch + 8) * sy);
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                for (int c = 0; c < 3; ++c)
                    means[i][c] += pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] / (w * h);
    }
    return means;
}

std::vector<Rgb> exrPatches(const std::string &path, int *width, int *height = nullptr, double sx = 1,
                            double sy = 1) {
    // The RGB channels are read as 32-bit floats into one interleaved buffer. The x stride is 12
    // bytes (three floats), the y stride is w·12, and the base pointer offset by c selects the
    // channel.
    Imf::InputFile in(path.c_str());
    const auto dw = in.header().dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    std::vector<float> pixels(static_cast<std::size_t>(w) * h * 3);
    Imf::FrameBuffer fb;
    const char *names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(pixels.data() + c), 12,
                                       static_cast<std::size_t>(w) * 12));
    in.setFrameBuffer(fb);
    // Every row of the data window is read before the patches are measured.
    in.readPixels(dw.min.y, dw.max.y);
    *width = w;
    if (height) *height = h;
    return patches(pixels, w, sx, sy);
}

std::vector<Rgb> tiffPatches(const std::string &path, int *width, int *height = nullptr, double sx = 1,
                             double sy = 1) {
    // An unopenable file gives an empty result, and no width is written.
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return {};
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    std::vector<float> pixels(static_cast<std::size_t>(w) * h * 3);
    std::vector<uint16_t> row(static_cast<std::size_t>(w) * spp);
    // Only 16-bit files are read, scaled to 0–1 by 65535. Each pixel's first three samples are
    // taken, stepping by spp so any extra sample is skipped. Any other depth leaves the pixels at
    // zero.
    for (uint32_t y = 0; bps == 16 && y < h; ++y) {
        TIFFReadScanline(tif, row.data(), y, 0);
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] = row[x * spp + c] / 65535.0f;
    }
    TIFFClose(tif);
    *width = static_cast<int>(w);
    if (height) *height = static_cast<int>(h);
    return patches(pixels, static_cast<int>(w), sx, sy);
}

// Scaled so that the reference grey's green is 1.
std::vector<Rgb> normalised(std::vector<Rgb> p) {
    const double k = 1.0 / p[kGrey][1];
    for (auto &c : p)
        for (double &v : c)
            v *= k;
    return p;
}

// CIEDE2000 of each patch against the chart (D65 Lab), levels matched on the grey.
std::vector<double> deltaE(const std::vector<Rgb> &linearRec709) {
    const Rgb truthGrey = xyzFromLinear(truthLinear(kGrey)), grey = xyzFromLinear(linearRec709[kGrey]);
    const double k = truthGrey[1] / grey[1];
    cmsCIEXYZ white = {0.9505, 1.0, 1.089};
    std::vector<double> d;
    for (int i = 0; i < 24; ++i) {
        const Rgb a = xyzFromLinear(linearRec709[i]), b = xyzFromLinear(truthLinear(i));
        const cmsCIEXYZ ax = {a[0] * k, a[1] * k, a[2] * k}, bx = {b[0], b[1], b[2]};
        cmsCIELab al, bl;
        cmsXYZ2Lab(&white, &al, &ax);
        cmsXYZ2Lab(&white, &bl, &bx);
        d.push_back(cmsCIE2000DeltaE(&al, &bl, 1, 1, 1));
    }
    return d;
}

// Checked through the shell with test -x; a zero status means the tool exists and is executable.
bool hasDcrawEmu() {
    return std::system(("test -x " + orvanta::test::libRawTool("dcraw_emu")).c_str()) == 0;
}

} // namespace

// The chart is developed to a float EXR, and its mean CIEDE2000 over the 24 patches must stay
// under 3. The width check guarantees the patch coordinates fit the picture.
TEST(Colour, AChartFromACameraNoTableKnows) {
    ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file("chart.dng"), chartLayout()));
    std::string out;
    ASSERT_EQ(run("'" ORVANTA_CLI "' develop chart.dng --type exr32-rgb -o chart.exr", &out), 0) << out;
    int width = 0;
    const auto ours = exrPatches(sandbox().file("chart.exr"), &width);
    ASSERT_EQ(width, chartLayout().width);

    const auto d = deltaE(ours);
    double mean = 0, worst = 0;
    for (double v : d)
        mean += v / 24, worst = std::max(worst, v);
    EXPECT_LT(mean, 3.0) << "worst " << worst;

    // LibRaw's linear sRGB development of the same file: greys and the
    // saturated patches agree within 2 % per channel (of the patch's
    // strongest channel, so that a near-zero channel does not decide).
    if (!hasDcrawEmu()) {
        GTEST_SKIP() << "LibRaw's dcraw_emu is not built: the comparison with LibRaw is skipped";
    }
    // The dcraw options ask for 16-bit linear output (-4), a TIFF (-T), the sRGB colour space (-o
    // 1) and the camera's white balance (-w). The result is written beside the input as
    // chart.dng.tiff.
    ASSERT_EQ(run(orvanta::test::libRawTool("dcraw_emu") + " -4 -T -o 1 -w chart.dng", &out), 0) << out;
    const auto libraw = normalised(tiffPatches(sandbox().file("chart.dng.tiff"), &width));
    const auto mine = normalised(ours);
    // Patches 12–23 are the bottom two rows: the saturated colours and the six greys.
    for (int i : {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}) {
        // Tolerances are relative to LibRaw's strongest channel. With top = 0.8, a 0.02 tolerance
        // allows 0.016 of absolute difference in every channel.
        const double top = std::max({libraw[i][0], libraw[i][1], libraw[i][2]});
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(mine[i][c] / top, libraw[i][c] / top, 0.02) << "patch " << i << " channel " << c;
    }
}

TEST(Colour, OurDngDevelopsAsTheOriginal) {
    // A camera the library's table holds: our DNG keeps its name, and its
    // pixels are in our working space, not the camera's.
    auto layout = chartLayout();
    // A make and model the library knows, so the exported DNG's handling of a known camera is what
    // is checked.
    layout.make = "Canon";
    layout.model = "EOS 550D";
    ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file("round.dng"), layout));
    std::string out;
    // The original is developed, exported as DNG, and the export developed again; both EXRs must
    // agree to 1 % of each patch's strongest channel.
    ASSERT_EQ(run("'" ORVANTA_CLI "' develop round.dng --type exr32-rgb -o first.exr", &out), 0) << out;
    ASSERT_EQ(run("'" ORVANTA_CLI "' develop round.dng --type dng -o exported.dng", &out), 0) << out;
    ASSERT_EQ(run("'" ORVANTA_CLI "' develop exported.dng --type exr32-rgb -o second.exr", &out), 0) << out;
    int w1 = 0, w2 = 0;
    const auto first = normalised(exrPatches(sandbox().file("first.exr"), &w1));
    const auto second = normalised(exrPatches(sandbox().file("second.exr"), &w2));
    // Equal widths mean both pictures are sampled at the same coordinates.
    ASSERT_EQ(w1, w2);
    for (int i = 0; i < 24; ++i) {
        const double top = std::max({first[i][0], first[i][1], first[i][2]});
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(second[i][c] / top, first[i][c] / top, 0.01) << "patch " << i << " channel " << c;
    }
}

TEST(Colour, PixelsThatAreNotSquareAreStretchedAsLibRawDoes) {
    if (!hasDcrawEmu()) GTEST_SKIP() << "LibRaw's dcraw_emu is not built";
    // DefaultScale 1.5 widens the picture; 0.5 (pixels half as wide as
    // tall) makes it twice as tall.
    const struct {
        float scale;
        double sx, sy;
    } cases[] = {{1.5f, 1.5, 1}, {0.5f, 1, 2}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.scale);
        auto layout = chartLayout();
        // Only the horizontal DefaultScale entry changes; the vertical one keeps the layout's
        // value.
        layout.defaultScale[0] = k.scale;
        ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file("aspect.dng"), layout));
        std::string out;
        // Both cases write aspect.exr, so the second run must be allowed to replace the first
        // case's file.
        ASSERT_EQ(
            run("'" ORVANTA_CLI "' develop aspect.dng --type exr32-rgb --overwrite -o aspect.exr", &out), 0)
            << out;
        ASSERT_EQ(run(orvanta::test::libRawTool("dcraw_emu") + " -4 -T -o 1 -w aspect.dng", &out), 0) << out;
        int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        const auto ours = normalised(exrPatches(sandbox().file("aspect.exr"), &w1, &h1, k.sx, k.sy));
        const auto libraw = normalised(tiffPatches(sandbox().file("aspect.dng.tiff"), &w2, &h2, k.sx, k.sy));
        EXPECT_EQ(w1, w2);
        EXPECT_EQ(h1, h2);
        // Adding 0.5 before truncating rounds the expected size: 320 · 1.5 = 480 and 224 · 2 =
        // 448.
        EXPECT_EQ(w1, static_cast<int>(layout.width * k.sx + 0.5));
        EXPECT_EQ(h1, static_cast<int>(layout.height * k.sy + 0.5));
        for (int i = 0; i < 24; ++i) {
            const double top = std::max({libraw[i][0], libraw[i][1], libraw[i][2]});
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(ours[i][c] / top, libraw[i][c] / top, 0.02) << "patch " << i << " channel " << c;
        }
    }
}
