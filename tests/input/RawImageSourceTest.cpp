/*
 * Tests RawImageSource, which opens a raw file and decodes it into a 16-bit RGB master image and,
 * unless told otherwise, an alternate image, and also exposes camera parameters, metadata and
 * failures. Most cases decode synthetic DNGs that test::writeCfaDng writes into a scratch
 * directory. Real camera files come from the test-data directory, and those cases are skipped when
 * it is not found. One test checks the master against LibRaw's own dcraw_process, run with
 * matching settings and the decoder's camera matrix. Before any test runs, user defaults and data
 * folders are pointed into the sandbox through XDG variables.
 */
#include "input/RawImageSource.h"

#include "DngFixture.h"
#include "TestSupport.h"
#include "color/DngCameraProfile.h"
#include "input/RawDataCheck.h"
#include "input/RawDecoder.h"
#include "platform/ImagePropertyKeys.h"
#include "platform/UserDefaults.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <libraw/libraw.h>

using namespace orvanta;

namespace {

// A function-local static, so the scratch directory is made on first use, is shared by every test
// in this file and lasts until the program exits.
test::ScratchDir &sandbox() {
    static test::ScratchDir d;
    return d;
}
// User defaults and folders of these tests live in the sandbox.
const bool kSandboxed = [] {
    // The third argument 1 overwrites any value already set. The lambda runs during static
    // initialisation of this file, so the whole process sees these paths.
    setenv("XDG_CONFIG_HOME", (sandbox().path() + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (sandbox().path() + "/data").c_str(), 1);
    return true;
}();

// A failed write is only a non-fatal expectation, and the path is returned anyway. A broken
// fixture then shows up as a decode failure in the calling test.
std::string fixtureDng(const std::string &name, const test::DngLayout &layout = {}) {
    const std::string path = sandbox().file(name);
    EXPECT_TRUE(test::writeCfaDng(path, layout));
    return path;
}

// Returns an empty path when no test-data directory is known. RealRawFiles skips itself before it
// would ever ask for one.
std::string rawPath(const char *name) {
    auto dir = test::testDataDir();
    return dir ? *dir + "/raw/" + name : std::string();
}

} // namespace

TEST(RawImageSource, DecodesTheFixtureDngWithItsCameraParameters) {
    ASSERT_TRUE(kSandboxed);
    RawImageSource w(fixtureDng("plain.dng"), "plain.dng");
    ASSERT_TRUE(w.parseOK());
    // The conditional keeps the streamed message from dereferencing a null error when decoding
    // fails without one.
    ASSERT_TRUE(w.masterImageBytes()) << (w.error() ? w.error()->reason : "");
    EXPECT_TRUE(w.alternateImageBytes());
    EXPECT_FALSE(w.error());
    EXPECT_EQ(w.imageWidth(), 96);
    EXPECT_EQ(w.imageHeight(), 64);
    EXPECT_EQ(w.dcMake(), "Orvanta");
    EXPECT_EQ(w.dcStatus(), "ok");
    EXPECT_NEAR(w.cameraBaselineExposure(), 0.25f, 1e-4f);
    // Element (1, 1) of the camera-from-XYZ matrix must read 1.2 to within 1e-4.
    EXPECT_NEAR(w.cameraFromXYZ(1, 1), 1.2f, 1e-4f) << "the file's colour matrix";
    EXPECT_EQ(w.highlightExposureAdjust(), 0.0f) << "highlights clipped normally";
    // The as-shot white is the XYZ that the matrix maps to the neutral.
    EXPECT_GT(w.dcWhitex(), 0.2f);
    // Bounds the x chromaticity of the as-shot white to 0.2…0.5, a loose range rather than an
    // exact value.
    EXPECT_LT(w.dcWhitex(), 0.5f);
    auto params = w.getParameters();
    ASSERT_TRUE(params);
    // The second constructor argument becomes the UUID entry, and the decoded width appears as an
    // integer parameter.
    EXPECT_EQ(params->stringFor("UUID"), "plain.dng");
    EXPECT_EQ(params->intFor("width"), 96);
    EXPECT_TRUE(params->contains("cameraFromXYZ22"));
    EXPECT_TRUE(params->contains("cameraMetadata"));
    // The nested cameraMetadata dictionary carries the pixel width under the shared image-property
    // key.
    const Dictionary &meta = *params->find("cameraMetadata")->dictionary();
    EXPECT_EQ(meta.intFor(imageprops::kPixelWidth), 96);
    EXPECT_TRUE(w.bufferProfile());

    // An empty identity string still decodes, but getParameters then yields an empty dictionary.
    RawImageSource anonymous(fixtureDng("anon.dng"), "");
    anonymous.masterImageBytes();
    EXPECT_TRUE(anonymous.getParameters()->empty()) << "no identity: no parameters";
}

// Settings that take nothing from the alternate decode it only when first
// asked for, and then it is the alternate decoded at open.
TEST(RawImageSource, AnAlternateNotWantedIsDecodedOnDemand) {
    const std::string path = fixtureDng("lazy.dng");
    // The same file is opened twice, and only the second source is told it needs no alternate.
    RawImageSource eager(path, "e"), lazy(path, "l");
    lazy.setAlternateWanted(false);
    ASSERT_TRUE(eager.masterImageBytes() && lazy.masterImageBytes());
    // n counts samples, three per pixel. memcmp is given n * 2 bytes because every sample is a
    // uint16.
    const std::size_t n = static_cast<std::size_t>(eager.imageWidth()) * eager.imageHeight() * 3;
    EXPECT_EQ(0, std::memcmp(eager.masterImageBytes(), lazy.masterImageBytes(), n * 2));
    // The lazy source decodes its alternate on this call, and it must match the one the eager
    // source decoded at open, byte for byte.
    const std::uint16_t *a = eager.alternateImageBytes(), *b = lazy.alternateImageBytes();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(0, std::memcmp(a, b, n * 2));
}

TEST(RawImageSource, HighlightRuleAndOrientation) {
    RawImageSource keep(fixtureDng("hl.dng"), "hl");
    // The highlight rule is set before the first decode, so the decode that follows uses it.
    keep.setMaintainHighlights(true);
    ASSERT_TRUE(keep.masterImageBytes());
    EXPECT_NEAR(keep.highlightExposureAdjust(), 1.0f, 1e-4f) << "multipliers 2, 1, 1.5";

    test::DngLayout turned;
    turned.orientation = 6; // a quarter turn: width and height swap
    // The fixture is 96 × 64 by default, so orientation 6 must report 64 × 96.
    RawImageSource r(fixtureDng("turned.dng", turned), "turned");
    ASSERT_TRUE(r.masterImageBytes());
    EXPECT_EQ(r.imageWidth(), 64);
    EXPECT_EQ(r.imageHeight(), 96);
}

TEST(RawImageSource, SettersDiscardOnlyOnChange) {
    RawImageSource w(fixtureDng("setters.dng"), "setters");
    // Buffer identity is checked by pointer: if a setter discards the decode, a later call returns
    // a new buffer.
    const std::uint16_t *first = w.masterImageBytes();
    ASSERT_TRUE(first);
    // Each of these three calls passes the value already in force, so none of them may drop the
    // decoded image.
    w.setMaintainHighlights(false); // the value it has
    w.setProcessAsMonochromeSensor(false);
    w.setCameraProfile(nullptr);
    EXPECT_EQ(w.masterImageBytes(), first) << "equal values change nothing";
    // Turning monochrome on discards the decode, and the re-decode has no alternate. Turning it
    // off again brings the alternate back.
    w.setProcessAsMonochromeSensor(true);
    ASSERT_TRUE(w.masterImageBytes());
    EXPECT_FALSE(w.alternateImageBytes()) << "monochrome: no alternate";
    w.setProcessAsMonochromeSensor(false);
    EXPECT_TRUE(w.alternateImageBytes());
}

TEST(RawImageSource, MasterEqualsTheLibrarysOwnProcessing) {
    // Same settings and the same camera conversion on both sides (the
    // library would use none for a camera it does not know); green matching
    // off, so that the library's pre-interpolation runs in both.
    const std::string path = fixtureDng("compare.dng");
    RawDecoder dc;
    // Both sides use the same output colour space value (4) and 16-bit linear output. handOverRGB
    // makes the decoder fill block with three samples per pixel.
    dc.outputColorSpace = 4;
    dc.handOverRGB = true;
    PixelBlock block;
    int w = 0, h = 0;
    ASSERT_TRUE(dc.loadFile(path, nullptr)) << dc.dcStatus;
    // w and h receive the size of the decoded buffer, which is compared with LibRaw's iwidth and
    // iheight below.
    ASSERT_TRUE(dc.processFileAndCreateBuffer(path, &block, 0, &w, &h)) << dc.dcStatus;
    const std::uint16_t *ours = block.data();

    LibRaw lib;
    auto &P = lib.imgdata.params;
    // Mirrors the decoder's settings: camera white balance, no automatic brightening, highlight
    // mode 0, quality 3 and linear gamma.
    P.output_color = 4;
    P.output_bps = 16;
    P.gamm[0] = P.gamm[1] = 1.0;
    P.use_camera_wb = 1;
    P.no_auto_bright = 1;
    P.highlight = 0;
    P.user_qual = 3;
    P.use_camera_matrix = 0;
    ASSERT_EQ(lib.open_file(path.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(lib.unpack(), LIBRAW_SUCCESS);
    // Copies the decoder's camera-to-RGB matrix over LibRaw's own. Clearing raw_color makes LibRaw
    // apply that matrix, so both sides convert colour the same way. The copy length is the size of
    // the decoder's array.
    std::memcpy(lib.imgdata.rawdata.color.rgb_cam, dc.rgbFromCamera, sizeof dc.rgbFromCamera);
    lib.imgdata.rawdata.ioparams.raw_color = 0;
    ASSERT_EQ(lib.dcraw_process(), LIBRAW_SUCCESS);
    const int W = lib.imgdata.sizes.iwidth, H = lib.imgdata.sizes.iheight;
    ASSERT_EQ(W, w);
    ASSERT_EQ(H, h);
    long differing = 0;
    // A five-pixel border is excluded. Only the first three mismatches are reported, but every
    // mismatch is counted.
    for (int y = 5; y < H - 5; ++y)
        for (int x = 5; x < W - 5; ++x)
            for (int c = 0; c < 3; ++c) {
                const int theirs = lib.imgdata.image[y * W + x][c];
                const int mine = ours[(static_cast<std::size_t>(y) * W + x) * 3 + c];
                if (theirs != mine && differing++ < 3)
                    ADD_FAILURE() << "(" << y << ", " << x << ") channel " << c << ": " << mine << " vs "
                                  << theirs;
            }
    EXPECT_EQ(differing, 0);
}

TEST(RawImageSource, FailuresCarryTheirTexts) {
    const std::string text = sandbox().file("notes.dng");
    test::writeText(text, "this is not a raw file at all, just some words in a file with a raw extension");
    // Text bytes with a .dng name must fail with the open-error domain, code -5 and this exact
    // reason. Width stays 0, and no alternate is offered.
    RawImageSource notRaw(text, "n");
    EXPECT_FALSE(notRaw.masterImageBytes());
    ASSERT_TRUE(notRaw.error());
    EXPECT_EQ(notRaw.error()->domain, kRawOpenErrorDomain);
    EXPECT_EQ(notRaw.error()->code, -5);
    EXPECT_EQ(notRaw.error()->reason, "Image does not appear to be in raw format.");
    EXPECT_FALSE(notRaw.alternateImageBytes());
    EXPECT_EQ(notRaw.imageWidth(), 0);

    // A path that does not exist fails while parsing, and the reason is the system's text for a
    // missing file.
    RawImageSource missing(sandbox().file("gone.nef"), "g");
    EXPECT_FALSE(missing.parseOK());
    EXPECT_FALSE(missing.masterImageBytes());
    ASSERT_TRUE(missing.error());
    EXPECT_EQ(missing.error()->reason, "No such file or directory");

    // A raw file cut short: the library's own message, no crash.
    const std::string whole = fixtureDng("whole.dng");
    const std::string bytes = test::readText(whole);
    const std::string cut = sandbox().file("cut.dng");
    // The first half of a valid fixture is written. Only a non-empty reason is required, because
    // the wording comes from the library.
    test::writeText(cut, bytes.substr(0, bytes.size() / 2));
    RawImageSource truncated(cut, "t");
    truncated.masterImageBytes();
    ASSERT_TRUE(truncated.error());
    EXPECT_FALSE(truncated.error()->reason.empty());

    // A large DNG whose directories are intact but whose pixel data is cut
    // short opens, then fails while loading, saying so.
    auto dir = test::testDataDir();
    // This case returns quietly when the test data or the bench file is absent, or when the file
    // is no longer than 30,000,000 bytes. That keeps the cut inside the pixel data.
    if (!dir) return;
    const std::string big = test::readText(*dir + "/bench/synth_24mp.dng");
    if (big.size() < 30000000) return;
    const std::string cutBig = sandbox().file("cut24.dng");
    test::writeText(cutBig, big.substr(0, 30000000));
    RawImageSource partial(cutBig, "p");
    EXPECT_FALSE(partial.masterImageBytes());
    ASSERT_TRUE(partial.error());
    EXPECT_EQ(partial.error()->reason, kCutShortReason);
    // Make, which was read before the failure, stays available after loading fails.
    EXPECT_EQ(partial.dcMake(), "Synthetic") << "what was read before the failure is kept";
}

TEST(RawImageSource, RealRawFiles) {
    if (!test::testDataDir()) GTEST_SKIP() << "test data not found (set ORVANTA_TESTDATA)";
    // Each case gives the expected size, whether an alternate exists and whether decoding succeeds
    // at all.
    struct Case {
        const char *file;
        int width, height;
        bool alternate, decodes;
    } cases[] = {
        {"RAW_KODAK_DC50.KDC", 768, 512, false, true},                  // Kodak RADC: output-referred
        {"Canon_EOS_D30.CRW", 2176, 1448, true, true},                  // Bayer, never green-matched
        {"RAW_KODAK_C330_FORMAT_NONE_YRGB.raw", 1216, 912, true, true}, // no colour filter array
        {"GoPro_HERO8.GPR", 0, 0, false, false},                        // VC-5: the library cannot decode it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        RawImageSource w(rawPath(c.file), c.file);
        const std::uint16_t *master = w.masterImageBytes();
        // Prints status, make, model, size and white for each file, as a record in the log. It
        // asserts nothing.
        std::printf("%s: %s %s %s, %d x %d, white (%.4f, %.4f), output-referred %d\n", c.file,
                    w.dcStatus().c_str(), w.dcMake().c_str(), w.dcModel().c_str(), w.imageWidth(),
                    w.imageHeight(), w.dcWhitex(), w.dcWhitey(), w.isOutputReferred());
        // A file that cannot be decoded must give no master and an error, and the size checks are
        // skipped.
        if (!c.decodes) {
            EXPECT_FALSE(master);
            ASSERT_TRUE(w.error());
            continue;
        }
        ASSERT_TRUE(master) << (w.error() ? w.error()->reason : "");
        EXPECT_EQ(w.imageWidth(), c.width);
        EXPECT_EQ(w.imageHeight(), c.height);
        EXPECT_EQ(w.alternateImageBytes() != nullptr, c.alternate);
        EXPECT_FALSE(w.dcMake().empty());
        EXPECT_TRUE(w.metaData().contains(imageprops::kPixelWidth));
        // Kodak without an as-shot white falls back to D65 and the sRGB matrix.
        if (w.dcMake() == "Kodak" && std::fabs(w.dcWhitex() - 0.3127f) < 1e-6f) {
            EXPECT_NEAR(w.cameraFromXYZ(0, 0), 0.412456f, 1e-6f);
        }
        // Something was decoded: the image is not black.
        double sum = 0;
        // Reads every 997th sample, a cheap sparse check that the master is not all zero.
        for (std::size_t i = 0; i < std::size_t(w.imageWidth()) * w.imageHeight() * 3; i += 997)
            sum += master[i];
        EXPECT_GT(sum, 0);
    }
}

TEST(RawImageSource, XTransDecodesThroughTheNeighbourLists) {
    test::DngLayout layout;
    layout.xtrans = true;
    layout.width = 120;
    layout.height = 90;
    // greyPatch takes four integers, passed as written. The pixel checked below is expected to
    // fall inside the patch.
    layout.greyPatch[0] = 30, layout.greyPatch[1] = 90, layout.greyPatch[2] = 25, layout.greyPatch[3] = 65;
    const std::string path = fixtureDng("xtrans.dng", layout);
    LibRaw probe;
    ASSERT_EQ(probe.open_file(path.c_str()), LIBRAW_SUCCESS);
    // filters equal to 9 is how the library marks a 6 × 6 pattern, so this confirms the fixture
    // really is X-Trans before RawImageSource decodes it.
    ASSERT_EQ(probe.imgdata.idata.filters, 9u) << "the library reads a 6 × 6 pattern as X-Trans";
    RawImageSource w(path, "x");
    ASSERT_TRUE(w.masterImageBytes()) << (w.error() ? w.error()->reason : "");
    ASSERT_TRUE(w.alternateImageBytes());
    // Interior pixels carry all three colours: the grey patch is grey.
    const std::uint16_t *m = w.masterImageBytes();
    // Sample offset of pixel (45, 60) in a buffer with three samples per pixel.
    const std::size_t mid = (static_cast<std::size_t>(45) * w.imageWidth() + 60) * 3;
    EXPECT_GT(m[mid + 1], 1000);
    // Red and blue must be within 3 % of green there, and green must be above 1000, so a black
    // result cannot pass.
    EXPECT_NEAR(m[mid], m[mid + 1], 0.03 * m[mid + 1]);
    EXPECT_NEAR(m[mid + 2], m[mid + 1], 0.03 * m[mid + 1]);
}

TEST(RawImageSource, GreenMatchingSkippedForSomeMakers) {
    // Greens 1.5 % apart: matching changes the image unless the maker is one
    // of those whose greens are left to the library.
    auto decode = [](const std::string &name, const std::string &make, bool match) {
        test::DngLayout layout;
        layout.make = make;
        // The second green reads 1.5 % above the first, so green matching has something to change.
        layout.secondGreenGain = 1.015f;
        layout.width = 128;
        layout.height = 96;
        // The enableNewPV preference is set to the lambda's match argument before each source is
        // opened, so each decode sees the setting it was given.
        test::setPreference("enableNewPV", Value(match));
        RawImageSource w(fixtureDng(name, layout), name);
        // The master is copied out because it belongs to w, which is destroyed when the lambda
        // returns.
        std::vector<std::uint16_t> out(
            w.masterImageBytes(), w.masterImageBytes() + std::size_t(w.imageWidth()) * w.imageHeight() * 3);
        return out;
    };
    EXPECT_NE(decode("own-on.dng", "Orvanta", true), decode("own-off.dng", "Orvanta", false));
    for (const char *make : {"Canon", "NIKON", "Sony", "Nokia"})
        EXPECT_EQ(decode(std::string(make) + "-on.dng", make, true),
                  decode(std::string(make) + "-off.dng", make, false))
            << make;
    // Resetting to nullopt clears the override, so later tests see the default.
    test::setPreference("enableNewPV", std::nullopt);
}

TEST(RawImageSource, RawExtensions) {
    // The extension check ignores case (CR2, dng) and looks only at the last path component, so a
    // directory named a.dng does not count.
    EXPECT_TRUE(isRawExtension("/a/b/IMG_0001.CR2"));
    EXPECT_TRUE(isRawExtension("x.dng"));
    EXPECT_TRUE(isRawExtension("x.pcd"));
    EXPECT_FALSE(isRawExtension("x.jpg"));
    EXPECT_FALSE(isRawExtension("/a.dng/file"));
    // The list of known raw extensions must hold exactly 39 entries.
    EXPECT_EQ(rawExtensions().size(), 39u);
}
