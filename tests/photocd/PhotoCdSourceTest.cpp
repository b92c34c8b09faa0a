// The Photo CD wrapper: resolution choice, thumbnails, full-size images in
// the working space, the scanner-profile choice, metadata and parameters.

#include "photocd/PhotoCdSource.h"

#include "PcdFixture.h"
#include "TestSupport.h"
#include "color/ProfileManager.h"
#include "orvanta/Version.h"
#include "platform/ImagePropertyKeys.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvanta::test {
namespace {

// The user defaults of this binary live in a scratch folder.
ScratchDir &sandbox() {
    // A function-local static creates the scratch folder on first call and keeps it until exit;
    // the lambda below runs only once, however often sandbox() is called, and points
    // XDG_CONFIG_HOME at its config subfolder, so preferences resolved through that variable land
    // in the scratch folder.
    static ScratchDir d;
    // The third argument 1 makes setenv overwrite any value inherited from the environment the
    // tests were started in.
    static const bool set = [] {
        setenv("XDG_CONFIG_HOME", (d.path() + "/config").c_str(), 1);
        return true;
    }();
    (void)set;
    return d;
}
// Before any test reads a user default.
const bool kSandboxed = (sandbox(), true);

// Sets user defaults for a scope and removes them afterwards.
class Defaults {
public:
    // Calls sandbox() first, so the environment points at the scratch folder before the first
    // preference is written.
    Defaults(std::initializer_list<std::pair<const char *, Value>> values) {
        sandbox();
        for (const auto &[k, v] : values) {
            test::setPreference(k, v);
            // Each key is recorded in order so the destructor clears exactly these keys; a key
            // given twice is stored twice and cleared twice.
            keys_.push_back(k);
        }
    }
    ~Defaults() {
        // Setting each key to std::nullopt keeps this scope's values from reaching the next test,
        // which would otherwise see them as its defaults.
        for (const auto &k : keys_)
            test::setPreference(k, std::nullopt);
    }

private:
    std::vector<std::string> keys_;
};

// Writes the generated image to IMAGES/IMG0001.PCD inside its own scratch folder, the path shape
// that ipeInfoPath is checked against below; the file lasts only as long as the Pack.
struct Pack {
    ScratchDir dir;
    std::string path;
    explicit Pack(const PcdLayout &layout) {
        // The folder must exist before writeBytes is given a path inside it.
        mkdir(dir.file("IMAGES").c_str(), 0755);
        path = dir.file("IMAGES/IMG0001.PCD");
        EXPECT_TRUE(writeBytes(path, makePcd(layout)));
    }
};

// A default PcdLayout with only the attributes and the film changed, used by the first two tests.
PcdLayout rotatedReversal() {
    PcdLayout s;
    s.attributes = 0x01; // turned, Base
    s.film = 447;        // KODAK UNIVERSAL K14 auto-balance
    return s;
}

TEST(PhotoCdSource, ThumbnailIsAlwaysBaseSixteen) {
    // Even with ResolutionSelect 5 in the defaults, the thumbnail source (third argument true)
    // must report resolution 0 and a 128×192 image.
    Defaults d{{"ResolutionSelect", Value(std::int64_t(5))}};
    Pack pack(rotatedReversal());
    PhotoCdSource w(pack.path, pack.path, true);
    const auto picture = w.thumbnailPicture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(w.ipeStatus(), 0u);
    EXPECT_EQ(w.resolution(), 0);
    ASSERT_EQ(picture->bitmap->width, 128);
    ASSERT_EQ(picture->bitmap->height, 192);
    EXPECT_EQ(picture->bitmap->bitsPerComponent, 16);
    EXPECT_EQ(picture->colorSpace, ProfileManager::sharedManager().getSRGBProfile());
    // The thumbnail has four 16-bit components per pixel. The loop samples the first pixel, an
    // interior one and the last (128*192-1 = 24575), checks the first two components against grey
    // and expects the fourth to be 65535.
    const auto *px = reinterpret_cast<const std::uint16_t *>(picture->bitmap->data);
    // Grey 128 with neutral chroma, opaque.
    const std::uint16_t grey = std::uint16_t((5573 * 128 >> 10) * 65535 / 1388);
    for (int i : {0, 1000, 128 * 192 - 1}) {
        EXPECT_EQ(px[4 * i], grey);
        EXPECT_EQ(px[4 * i + 1], grey);
        EXPECT_EQ(px[4 * i + 3], 65535);
    }
    EXPECT_EQ(w.masterImageBytes(), nullptr); // thumbnails have no hand-over block
}

TEST(PhotoCdSource, FullSizeImageInTheWorkingSpace) {
    // With false as the third argument the source decodes the full image. renderPicture returns
    // false while masterImageBytes is non-null, so the full-size path hands over 16-bit samples
    // with ResolutionSelect 2 giving 512×768.
    Defaults d{{"ResolutionSelect", Value(std::int64_t(2))}};
    Pack pack(rotatedReversal());
    PhotoCdSource w(pack.path, "uuid-1", false);
    EXPECT_FALSE(w.renderPicture());
    const std::uint16_t *px = w.masterImageBytes();
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w.imageWidth(), 512);
    EXPECT_EQ(w.imageHeight(), 768);
    EXPECT_TRUE(w.isOutputReferred());
    EXPECT_EQ(w.bufferProfile(), ProfileManager::sharedManager().getProPhotoGamma1_D65Profile());
    // A neutral grey stays neutral and lands in the linear working space.
    const std::size_t mid = (std::size_t(300) * 512 + 200) * 3;
    // Only the middle component is checked, and only for lying well inside the 16-bit range, not
    // for an exact value.
    EXPECT_GT(px[mid + 1], 1000);
    EXPECT_LT(px[mid + 1], 60000);
    // Another scanner profile converts again.
    const std::vector<std::uint16_t> before(px, px + 30);
    w.setScannerProfile(ProfileManager::sharedManager().getPcdXnProfile());
    const std::uint16_t *again = w.masterImageBytes();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(std::vector<std::uint16_t>(again, again + 30), before);

    const auto params = w.getParameters();
    ASSERT_TRUE(params);
    // UUID echoes the second constructor argument, which is why this test passes "uuid-1" rather
    // than the path.
    EXPECT_EQ(params->stringFor("UUID"), "uuid-1");
    EXPECT_EQ(params->intFor("width"), 512);
    EXPECT_EQ(params->stringFor("model"), "PCD 4045");
    EXPECT_NEAR(params->doubleFor("asShotWhitex"), 0.3127, 1e-6);
    EXPECT_NEAR(params->doubleFor("cameraFromXYZ11"), 0.715152, 1e-6);
    EXPECT_EQ(params->intFor("ipeStatus"), 0);
    EXPECT_EQ(params->stringFor("status"), "Ok");
    EXPECT_TRUE(params->contains("cameraMetadata"));
}

TEST(PhotoCdSource, ScannerProfileChoice) {
    auto &pm = ProfileManager::sharedManager();
    // Medium, film, scanner name and the AutomaticColorProfile setting vary per case. In the
    // table, medium 1 picks among the 4k, 4e, 2k and 2e profiles by scanner and film (film -1
    // gives the e form), media 0 and 4 give Xn and Xg, and automatic off gives Xg for a case that
    // would otherwise give 4k.
    const struct {
        int medium, film;
        const char *scanner;
        bool automatic;
        std::shared_ptr<IccProfile> expected;
    } cases[] = {
        {1, 447, "PCD 4045", true, pm.getPcd4kProfile()},
        {1, 447, "PCD 2000", true, pm.getPcd2kProfile()},
        {1, 523, "PCD 4045", true, pm.getPcd4eProfile()}, // KODAK 4050 E6: not K14
        {1, 523, "PCD 2000", true, pm.getPcd2eProfile()},
        {1, -1, "PCD 2000", true, pm.getPcd2eProfile()}, // no film given
        {0, 469, "PCD 4045", true, pm.getPcdXnProfile()},
        {4, 469, "PCD 4045", true, pm.getPcdXgProfile()},
        {1, 447, "PCD 4045", false, pm.getPcdXgProfile()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.medium << " " << c.film << " " << c.scanner << " " << c.automatic);
        // Declared inside the loop, so each case's setting is cleared before the next case sets
        // its own.
        Defaults d{{"AutomaticColorProfile", Value(c.automatic)}};
        PcdLayout layout;
        layout.medium = c.medium, layout.film = c.film, layout.scanner = c.scanner;
        Pack pack(layout);
        PhotoCdSource w(pack.path, pack.path, true);
        // Asserting preProcess stops a case on a parse failure before its profile is compared.
        ASSERT_TRUE(w.preProcess());
        EXPECT_EQ(w.detectScannerProfile(), c.expected);
    }
}

TEST(PhotoCdSource, MetadataDictionary) {
    // TZ is forced to UTC and tzset is called, so the scan time formats to the same date string on
    // every machine.
    ScopedEnv tz("TZ", "UTC");
    tzset();
    PcdLayout layout;
    layout.film = 447;
    Pack pack(layout);
    PhotoCdSource w(pack.path, pack.path, true);
    ASSERT_TRUE(w.preProcess());
    namespace ip = imageprops;
    // Binding the returned Dictionary to a const reference extends its lifetime to the end of the
    // test; the exif and tiff references point into it.
    const Dictionary &meta = w.metaData();
    const Dictionary &exif = *meta.get(ip::kExifDictionary)->dictionary();
    const Dictionary &tiff = *meta.get(ip::kTIFFDictionary)->dictionary();
    EXPECT_EQ(exif.stringFor(ip::kExifDateTimeOriginal), "1995:03:14 10:26:40");
    EXPECT_EQ(exif.stringFor(ip::kExifUserComment),
              "color reversal: KODAK UNIVERSAL K14 auto-balance. SBA settings neutral SBA on, color SBA on");
    EXPECT_EQ(exif.intFor(ip::kExifFileSource), 1);
    EXPECT_EQ(tiff.stringFor("DocumentName"), "IMG0001.PCD");
    EXPECT_EQ(tiff.stringFor(ip::kTIFFSoftware),
              std::string("Converted from Photo CD format by Orvanta V") + kVersionString);
    EXPECT_EQ(tiff.stringFor(ip::kTIFFModel), "PCD 4045");
    EXPECT_EQ(tiff.stringFor(ip::kTIFFDateTime), "1995:03:14 10:26:40");
    EXPECT_EQ(w.metaDataName(16), "Scene balance algorithm film identification");
    EXPECT_EQ(w.metaDataValue(20), "Error");

    // Without a scanning time every date is empty.
    layout.scanTime = 0;
    // A second Pack from the same layout with scanTime zeroed; its own scratch folder keeps it
    // apart from the first file.
    Pack undated(layout);
    PhotoCdSource u(undated.path, undated.path, true);
    ASSERT_TRUE(u.preProcess());
    EXPECT_EQ(u.getEXIFDateTime(), "");
    const Dictionary umeta = u.metaData(); // a copy: the wrapper hands out its metadata by value
    const Dictionary &uexif = *umeta.get(ip::kExifDictionary)->dictionary();
    EXPECT_EQ(uexif.stringFor(ip::kExifDateTimeOriginal), "");
    EXPECT_EQ(uexif.stringFor(ip::kExifDateTimeDigitized), "");
    // The temporary returned by metaData() lives until the end of the full expression, so the
    // chained dictionary lookups read from a live object.
    EXPECT_EQ(u.metaData().get(ip::kTIFFDictionary)->dictionary()->stringFor(ip::kTIFFDateTime), "");
}

TEST(PhotoCdSource, FailuresAndTheExtensionStatus) {
    // A layout cut short via truncateAt: the thumbnail call fails with code -15 in
    // RawOpenErrorDomain, and error() and getErrorString carry the same reason.
    PcdLayout broken;
    broken.truncateAt = 5000;
    Pack bad(broken);
    PhotoCdSource w(bad.path, bad.path, true);
    EXPECT_FALSE(w.thumbnailPicture());
    ASSERT_TRUE(w.error());
    EXPECT_EQ(w.error()->domain, "RawOpenErrorDomain");
    EXPECT_EQ(w.error()->code, -15);
    EXPECT_EQ(w.error()->reason, "PCD file is too small to be valid");
    EXPECT_EQ(*w.getErrorString(), "PCD file is too small to be valid");

    // 64Base asked of a pack without extension files: 16Base, no error.
    Defaults d{{"ResolutionSelect", Value(std::int64_t(7))}};
    PcdLayout layout;
    layout.attributes = 0x0C;
    layout.fourBase =
        levelBlock(1, rowStream({{0, 0, 0, std::vector<std::int8_t>(1536, 0)}, {0, 1024, 0, {}}}, false));
    layout.sixteenBase = levelBlock(3, rowStream({{0, 0, 0, std::vector<std::int8_t>(3072, 0)},
                                                  {2, 0, 0, std::vector<std::int8_t>(1536, 0)},
                                                  {3, 0, 0, std::vector<std::int8_t>(1536, 0)},
                                                  {0, 2048, 0, {}}},
                                                 false));
    Pack pack(layout);
    PhotoCdSource full(pack.path, pack.path, false);
    ASSERT_TRUE(full.preProcess());
    EXPECT_EQ(full.ipeStatus(), 1u);
    EXPECT_EQ(full.resolution(), 4);
    EXPECT_FALSE(full.error());
    EXPECT_EQ(*full.getErrorString(), "Could not open 64Base IPE file");
    EXPECT_EQ(full.getParameters()->intFor("ipeStatus"), 1);
    // ipeInfoPath works on the path alone: from /cd/IMAGES/IMG0001.PCD it goes up past IMAGES,
    // then into IPE, a folder named after the file's stem, 64BASE and INFO.IC.
    EXPECT_EQ(PhotoCdSource::ipeInfoPath("/cd/IMAGES/IMG0001.PCD"), "/cd/IPE/IMG0001/64BASE/INFO.IC");
}

TEST(PhotoCdSource, TestPackFullSizeAndExtension) {
    // Runs only when testDataDir finds the external packs. The inner block destroys the thumbnail
    // source before the full-size source is made with ResolutionSelect 5, which must reach
    // resolution 5, ipeStatus 3 and width 6144 with no error string.
    const auto data = testDataDir();
    if (!data || !fileExists(*data + "/pcd/PHOTO_CD/IMAGES/IMG0001.PCD"))
        GTEST_SKIP() << "Photo CD test packs not found (set ORVANTA_TESTDATA)";
    const std::string image = *data + "/pcd/PHOTO_CD/IMAGES/IMG0001.PCD";
    {
        PhotoCdSource thumb(image, image, true);
        ASSERT_TRUE(thumb.preProcess());
        ASSERT_NE(thumb.detectScannerProfile(), nullptr);
        EXPECT_EQ(thumb.detectScannerProfile()->description(), "Negative, all scanners");
    }
    Defaults d{{"ResolutionSelect", Value(std::int64_t(5))}};
    PhotoCdSource w(image, image, false);
    ASSERT_TRUE(w.preProcess());
    EXPECT_EQ(w.ipeStatus(), 3u);
    EXPECT_EQ(w.resolution(), 5);
    EXPECT_EQ(w.imageWidth(), 6144);
    EXPECT_FALSE(w.getErrorString());
}

} // namespace
} // namespace orvanta::test
