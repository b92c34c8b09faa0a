/*
 * Exercises the colour-profile layer against Little CMS. It covers the built-in scanner and
 * working-space profiles, and the shared ProfileManager's list with and without installed ICC
 * files. It also covers finding profiles by name, saving and restoring profiles through
 * dictionaries, and ColorTransform on float and 16-bit pixels. Every profile folder, preference
 * and XDG path points into one scratch folder, set during static initialisation. The managers are
 * shared, so a test can see the files and preference an earlier test left, and
 * ProfileSerialisation sets the preference itself first.
 */
#include "TestSupport.h"
#include "color/BuiltinProfiles.h"
#include "color/ColorTransform.h"
#include "color/IccProfile.h"
#include "color/ProfileManager.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>

using namespace orvanta;

namespace {

// Every folder the profile code looks at lives in a scratch folder, set up
// before the first test touches the shared managers.
test::ScratchDir &sandbox() {
    // Function-local static, created on first call and shared by every test here.
    static test::ScratchDir dir;
    return dir;
}
// Namespace-scope initialiser, so it runs during static initialisation, before main and any test.
// setenv's last argument, 1, overwrites values already set, and every later lookup of these
// variables sees the sandbox.
const bool kSandboxed = [] {
    const std::string root = sandbox().path();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root + "/system").c_str(), 1);
    return true;
}();

// Creates data and data/icc under the sandbox and returns the latter; mkdir failing on an existing
// folder is ignored. data is the XDG_DATA_HOME set above, and profiles saved here show up in the
// list tests.
std::string iccFolder() {
    const std::string f = sandbox().path() + "/data/icc";
    mkdir((sandbox().path() + "/data").c_str(), 0700);
    mkdir(f.c_str(), 0700);
    return f;
}

// Takes ownership of h: the handle is closed after saving.
void saveProfile(cmsHPROFILE h, const std::string &path) {
    ASSERT_TRUE(cmsSaveProfileToFile(h, path.c_str()));
    cmsCloseProfile(h);
}

// A built-in sRGB profile whose description tag is replaced by description. For null the tag is
// removed, since Little CMS deletes a tag written with null data, giving a profile without
// description.
cmsHPROFILE srgbNamed(const char *description) {
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    if (description) {
        cmsMLU *mlu = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(mlu, "en", "US", description);
        cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
        cmsMLUfree(mlu);
    } else {
        cmsWriteTag(h, cmsSigProfileDescriptionTag, nullptr);
    }
    return h;
}

// Descriptions in list order, so whole lists compare with one EXPECT_EQ.
std::vector<std::string> descriptions(const ProfileManager::ProfileList &list) {
    std::vector<std::string> out;
    for (const auto &p : list)
        out.push_back(p->description());
    return out;
}

// Descriptions of the six built-in scanner profiles, in the order the manager lists them.
const std::vector<std::string> kPhotoCD = {"E-6, Pre-4 series scanner",        "E-6, 4 Series scanner",
                                           "Kodachrome, Pre-4 series scanner", "Kodachrome, 4 Series scanner",
                                           "Negative, all scanners",           "Generic PCD"};

} // namespace

TEST(BuiltinProfiles, OpenReportTheirHeaderAndWhite) {
    ASSERT_TRUE(kSandboxed);
    auto &pm = ProfileManager::sharedManager();
    // Expected values per built-in profile: description, device class as four characters,
    // connection space, media white point, and whether a chromatic-adaptation tag is present.
    struct Case {
        std::shared_ptr<IccProfile> p;
        const char *description, *cls;
        cmsColorSpaceSignature pcs;
        double white[3];
        bool chad;
    } cases[] = {
        {pm.getProPhotoGamma1Profile(),
         "SoftProof ProPhoto Gamma 1",
         "mntr",
         cmsSigXYZData,
         {0.96417, 1.0, 0.82521},
         true},
        {pm.getProPhotoGamma1_D65Profile(),
         "SoftProof ProPhoto Gamma 1",
         "mntr",
         cmsSigXYZData,
         {0.95044, 1.0, 1.08884},
         true},
        {pm.getRec709Gamma1Profile(), "Rec 709 Gamma 1", "mntr", cmsSigXYZData, {0.95042, 1.0, 1.0889}, true},
        {pm.getPcdXgProfile(), "Generic PCD", "scnr", cmsSigXYZData, {0.96422, 1.0, 0.8252}, false},
        {pm.getPcd2eProfile(),
         "E-6, Pre-4 series scanner",
         "scnr",
         cmsSigLabData,
         {0.96422, 1.0, 0.8252},
         false},
        {pm.getPcdXnProfile(),
         "Negative, all scanners",
         "scnr",
         cmsSigLabData,
         {0.96422, 1.0, 0.8252},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_TRUE(c.p);
        EXPECT_EQ(c.p->description(), c.description);
        // cls is a literal of four characters plus its terminator, so the cast hands it over as
        // the char[5] array that fourCC is called with.
        EXPECT_EQ(c.p->classType(), fourCC(*reinterpret_cast<const char(*)[5]>(c.cls)));
        EXPECT_EQ(c.p->spaceType(), fourCC("RGB "));
        // Any ICC reader opens the bytes.
        const auto bytes = c.p->iccData();
        // Reopens the serialised bytes with Little CMS itself, so the header and tags are checked
        // as they were written.
        cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
        ASSERT_TRUE(h);
        EXPECT_EQ(cmsGetPCS(h), c.pcs);
        auto *wtpt = static_cast<cmsCIEXYZ *>(cmsReadTag(h, cmsSigMediaWhitePointTag));
        ASSERT_TRUE(wtpt);
        EXPECT_NEAR(wtpt->X, c.white[0], 1e-4);
        EXPECT_NEAR(wtpt->Y, c.white[1], 1e-4);
        EXPECT_NEAR(wtpt->Z, c.white[2], 1e-4);
        EXPECT_EQ(cmsIsTag(h, cmsSigChromaticAdaptationTag), c.chad);
        // Header rendering intent 0, perceptual in the ICC numbering.
        EXPECT_EQ(cmsGetHeaderRenderingIntent(h), 0u);
        if (cmsIsTag(h, cmsSigDeviceMfgDescTag)) { // embedded in exports: names the product that made it
            char maker[32] = "";
            cmsGetProfileInfoASCII(h, cmsInfoManufacturer, "en", "US", maker, sizeof maker);
            EXPECT_STREQ(maker, "Orvanta");
        }
        cmsCloseProfile(h);
    }
    // Two calls return the same shared pointer.
    EXPECT_EQ(pm.getProPhotoGamma1Profile(), pm.getProPhotoGamma1Profile()) << "made once";
}

TEST(BuiltinProfiles, FilmScannerGridsPassThroughTheirTellingPoints) {
    using builtin::Profile;
    auto &pm = ProfileManager::sharedManager();
    const std::pair<Profile, std::shared_ptr<IccProfile>> films[] = {{Profile::Pcd2e, pm.getPcd2eProfile()},
                                                                     {Profile::Pcd4e, pm.getPcd4eProfile()},
                                                                     {Profile::Pcd2k, pm.getPcd2kProfile()},
                                                                     {Profile::Pcd4k, pm.getPcd4kProfile()},
                                                                     {Profile::PcdXn, pm.getPcdXnProfile()}};
    // Little CMS takes a null white point here as D50.
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    for (const auto &[which, p] : films) {
        SCOPED_TRACE(p->description());
        // NOOPTIMIZE and NOCACHE make each call run the full pipeline rather than a precomputed or
        // cached result.
        cmsHTRANSFORM t =
            cmsCreateTransform(static_cast<cmsHPROFILE>(p->csRef()), TYPE_RGB_DBL, lab, TYPE_Lab_DBL,
                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        ASSERT_TRUE(t);
        const auto tp = builtin::tellingPoints(which);
        const double linear[3] = {0.0, 0.5, 1.0};
        for (int k = 0; k < 3; ++k) {
            // The signal whose linearised value is the grid node.
            const double s = linear[k] < 0.018 ? 4.5 * linear[k] : 1.099 * std::pow(linear[k], 0.45) - 0.099;
            const double rgb[3] = {s, s, s};
            cmsCIELab out;
            cmsDoTransform(t, rgb, &out, 1);
            // Each of L, a and b must be within 0.01 of the telling point; the message labels the
            // three as grid nodes 0, 15 and 30.
            EXPECT_NEAR(out.L, tp.lab[k][0], 0.01) << "grid node " << 15 * k;
            EXPECT_NEAR(out.a, tp.lab[k][1], 0.01) << "grid node " << 15 * k;
            EXPECT_NEAR(out.b, tp.lab[k][2], 0.01) << "grid node " << 15 * k;
        }
        cmsDeleteTransform(t);
        std::printf("%s: %zu bytes\n", p->description().c_str(), p->iccData().size());
    }
    cmsCloseProfile(lab);
}

TEST(ProfileList, PhotoCDFirstThenInstalledProfilesWhenAsked) {
    const std::string folder = iccFolder();
    // Two described RGB profiles, one without description, an abstract-class profile and a text
    // file, plus one profile in a sub-folder.
    saveProfile(srgbNamed("Test Monitor RGB"), folder + "/b-monitor.icc");
    saveProfile(srgbNamed(nullptr), folder + "/c-nodescription.icc");
    cmsHPROFILE abstract = cmsCreateBCHSWabstractProfile(17, 0, 1, 0, 0, 5000, 5000);
    saveProfile(abstract, folder + "/d-abstract.ICM");
    test::writeText(folder + "/e-notaprofile.icc", "not an ICC profile at all");
    mkdir((folder + "/sub").c_str(), 0700);
    saveProfile(srgbNamed("Nested Gray? no, RGB"), folder + "/sub/a.icm");

    // The application rebuilds the list when the preference changes.
    auto &pm = ProfileManager::sharedManager();
    // Sets the preference and rebuilds the list, which is only rebuilt on request.
    auto listInstalled = [&](bool on) {
        test::setPreference("ShowExternalProfiles", Value(on));
        pm.buildProfilesArray();
    };
    listInstalled(false);
    // true puts Automatic first and false leaves it out, hence 7 and 6 entries.
    auto list = descriptions(pm.arrayOfAllProfiles(true));
    std::vector<std::string> expected = {"Automatic"};
    expected.insert(expected.end(), kPhotoCD.begin(), kPhotoCD.end());
    EXPECT_EQ(list, expected);
    EXPECT_EQ(pm.arrayOfAllProfiles(false).size(), 6u);

    listInstalled(true);
    list = descriptions(pm.arrayOfAllProfiles(false));
    // The six scanner profiles come first, then exactly the two described installed ones, the
    // top-level file before the sub-folder one.
    ASSERT_GE(list.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 6), kPhotoCD);
    EXPECT_EQ(std::vector<std::string>(list.begin() + 6, list.end()),
              (std::vector<std::string>{"Test Monitor RGB", "Nested Gray? no, RGB"}))
        << "profiles without a description, of another class, or not profiles are skipped";

    // Installed profiles are opened only when needed.
    auto installed = pm.findMatchingProfile("test monitor rgb");
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->path(), folder + "/b-monitor.icc");
    EXPECT_TRUE(installed->csRef());
    listInstalled(false);
    // Automatic plus the six scanner profiles once installed files are hidden again.
    EXPECT_EQ(pm.arrayOfAllProfiles(true).size(), 7u);
}

TEST(ProfileList, FindingAndTheSRGBRenderingSpace) {
    auto &pm = ProfileManager::sharedManager();
    // Matching ignores case and returns the cached built-in object itself.
    auto generic = pm.findMatchingProfile("generic pcd");
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic, pm.getPcdXgProfile());
    auto automatic = pm.findMatchingProfile("AUTOMATIC");
    ASSERT_TRUE(automatic);
    EXPECT_TRUE(automatic->isAutoProfile());
    EXPECT_FALSE(pm.findMatchingProfile("no such profile"));

    // No installed profile carries the exact name here: the built-in one serves.
    auto srgb = pm.getSRGBProfile();
    ASSERT_TRUE(srgb);
    EXPECT_EQ(srgb->description(), "sRGB IEC61966-2.1");
    EXPECT_EQ(srgb->classType(), fourCC("mntr"));
}

TEST(ProfileSerialisation, RoundTrips) {
    auto &pm = ProfileManager::sharedManager();
    // Pins the preference so the list holds only built-in profiles, whatever earlier tests left.
    test::setPreference("ShowExternalProfiles", Value(false));

    // Built-in scanner profiles are stored by description alone.
    const Dictionary pcd = pm.getPcd4kProfile()->objectSerializeForPList();
    EXPECT_EQ(pcd, (Dictionary{{"Class_of_serialized_Object", "ColorSyncProfileWrap"},
                               {"ScannerProfileDescription", "Kodachrome, 4 Series scanner"}}));
    EXPECT_EQ(IccProfile::initFromPList(pcd), pm.getPcd4kProfile()) << "the same cached object";

    // The D50 Gamma 1 profile serialises, but restoring it gives null because it is not in the
    // list.
    EXPECT_FALSE(IccProfile::initFromPList(pm.getProPhotoGamma1Profile()->objectSerializeForPList()))
        << "a rendering space is not in the list";

    const Dictionary automatic = IccProfile::initAsAutoProfile()->objectSerializeForPList();
    EXPECT_EQ(automatic.size(), 1u);
    EXPECT_TRUE(IccProfile::initFromPList(automatic)->isAutoProfile());

    test::ScratchDir dir;
    const std::string path = dir.file("Film Scan.icc");
    // A file profile stores both path and description, and restoring it must give an equal object
    // with the same hash.
    saveProfile(srgbNamed("Film Scan"), path);
    auto file = IccProfile::initWithCFPath(path);
    ASSERT_TRUE(file);
    const Dictionary stored = file->objectSerializeForPList();
    EXPECT_EQ(stored.stringFor("ScannerProfilePath"), path);
    EXPECT_EQ(stored.stringFor("ScannerProfileDescription"), "Film Scan");
    auto back = IccProfile::initFromPList(stored);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(*file));
    EXPECT_EQ(back->hash(), file->hash());

    Dictionary old{{"Class_of_serialized_Object", "ColorSyncProfileWrap"},
                   {"ScannerProfileURL", "file://" + path}};
    EXPECT_TRUE(IccProfile::initFromPList(old)->isEqual(*file)) << "the older URL form is read";

    // Once the file is gone, the same dictionary restores as Automatic instead of failing.
    std::remove(path.c_str());
    EXPECT_TRUE(IccProfile::initFromPList(stored)->isAutoProfile()) << "a deleted file is Automatic";

    // A null buffer with a non-zero length, 200 zero bytes and an empty path each give no profile.
    EXPECT_FALSE(IccProfile::initWithBuffer(nullptr, 10));
    const char junk[200] = {};
    EXPECT_FALSE(IccProfile::initWithBuffer(junk, sizeof junk));
    EXPECT_FALSE(IccProfile::initWithCFPath(""));
}

TEST(ColorTransform, WhitesRoundTripsAndCropViews) {
    auto &pm = ProfileManager::sharedManager();
    auto d65 = pm.getProPhotoGamma1_D65Profile(), d50 = pm.getProPhotoGamma1Profile(),
         srgb = pm.getSRGBProfile();
    // Transforms are cached per profile pair, so a second call returns the same object.
    auto toSRGB = ColorTransform::create(d65, srgb);
    ASSERT_TRUE(toSRGB);
    EXPECT_EQ(ColorTransform::create(d65, srgb), toSRGB) << "one transform per profile pair";

    float white[4] = {1, 1, 1, 0.25f};
    // Arguments are source, its row stride in bytes, destination, its stride, width and height.
    // One pixel of four floats is 16 bytes, and source and destination may be the same buffer.
    toSRGB->convert(white, sizeof white, white, sizeof white, 1, 1);
    // The D65 white of the ProPhoto profile and the one of the sRGB profile
    // differ in their last digits, hence a few thousandths.
    EXPECT_NEAR(white[0], 1.0f, 3e-3f);
    EXPECT_NEAR(white[1], 1.0f, 3e-3f);
    EXPECT_NEAR(white[2], 1.0f, 3e-3f);
    EXPECT_EQ(white[3], 0.25f) << "alpha passes through";

    auto there = ColorTransform::create(d65, d50), back = ColorTransform::create(d50, d65);
    ASSERT_TRUE(there && back);
    const int W = 64, H = 48;
    // A 64 × 48 test image: red by column, green by row, blue a sine wave around 0.5, alpha 1.
    std::vector<float> px(W * H * 4), orig;
    for (int i = 0; i < W * H; ++i) {
        px[4 * i + 0] = (i % W) / float(W);
        px[4 * i + 1] = (i / W) / float(H);
        px[4 * i + 2] = 0.5f + 0.4f * std::sin(i * 0.1f);
        px[4 * i + 3] = 1.0f;
    }
    orig = px;
    // D65 → D50 → D65 in place; every channel, alpha included, must come back within 1e-4.
    there->convert(px.data(), W * 16, px.data(), W * 16, W, H);
    back->convert(px.data(), W * 16, px.data(), W * 16, W, H);
    float worst = 0;
    for (std::size_t i = 0; i < px.size(); ++i)
        worst = std::max(worst, std::fabs(px[i] - orig[i]));
    EXPECT_LT(worst, 1e-4f);

    // A crop view: 10 × 7 pixels at (20, 11) of the same buffer.
    std::vector<float> view = orig;
    // start points at pixel (20, 11). With the full row stride of 64 × 16 bytes and a size of 10 ×
    // 7, only that rectangle is converted.
    float *start = view.data() + (11 * W + 20) * 4;
    toSRGB->convert(start, W * 16, start, W * 16, 10, 7);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool inside = x >= 20 && x < 30 && y >= 11 && y < 18;
            const std::size_t i = (static_cast<std::size_t>(y) * W + x) * 4;
            if (!inside) {
                ASSERT_EQ(view[i], orig[i]) << x << "," << y;
            } else if (orig[i] > 0.05f) {
                ASSERT_NE(view[i], orig[i]) << x << "," << y;
            }
        }

    // Sixteen-bit pixels take the same path.
    std::uint16_t w16[4] = {65535, 65535, 65535, 1234};
    // Stride of 8 bytes: one pixel of four 16-bit channels.
    toSRGB->convert(w16, 8, w16, 8, 1, 1);
    EXPECT_GE(w16[0], 65400);
    EXPECT_EQ(w16[3], 1234);

    // A null profile or the Automatic placeholder gives no transform.
    EXPECT_FALSE(ColorTransform::create(nullptr, srgb));
    EXPECT_FALSE(ColorTransform::create(IccProfile::initAsAutoProfile(), srgb));
}

TEST(ProfileList, IccManagerPresentsTheSameList) {
    auto &icc = IccProfileMenu::shared();
    EXPECT_EQ(icc.profileListForMenu().front()->description(), "Automatic");
    EXPECT_EQ(icc.profileList(false).size(),
              ProfileManager::sharedManager().arrayOfAllProfiles(false).size());
    // The ICC menu has no profile folder, and the two calls below together log the error twice.
    EXPECT_TRUE(IccProfileMenu::profileDirectory().empty());
    LogCapture log;
    EXPECT_FALSE(icc.addProfile("/tmp/x.icc"));
    icc.iterateProfiles();
    EXPECT_EQ(log.count("ERROR : invalid function call"), 2u);
}

// Sixteen-bit pixels between matrix/curve profiles go through tables; they
// must agree with the exact (float) evaluation to within two codes.
// Float pixels between two linear profiles take the matrix alone: over-range
// values (an EXR's highlights) stay over range, there and back is the
// identity, and white stays white.
TEST(ColorTransform, LinearFloatPixelsKeepTheirRange) {
    auto &pm = ProfileManager::sharedManager();
    const auto d65 = pm.getProPhotoGamma1_D65Profile(), rec709 = pm.getRec709Gamma1Profile();
    auto there = ColorTransform::create(d65, rec709), back = ColorTransform::create(rec709, d65);
    ASSERT_TRUE(there && back);
    // Four pixels: white at 4.0, mid grey 0.18 with alpha 0.5, an over-range colour, and one with
    // a negative channel, which must survive the trip there and back.
    std::vector<float> px = {4.0f, 4.0f, 4.0f,  1.0f, 0.18f, 0.18f, 0.18f, 0.5f,
                             2.5f, 0.3f, 0.05f, 1.0f, -0.1f, 0.7f,  1.6f,  1.0f};
    std::vector<float> out = px;
    // out.size() * 4 bytes is the stride of one row of four 16-byte pixels.
    there->convert(out.data(), out.size() * 4, out.data(), out.size() * 4, 4, 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(out[c], 4.0f, 0.04f) << "white over range (the colorant tags round to 1 %)";
        EXPECT_NEAR(out[4 + c], 0.18f, 0.002f);
    }
    EXPECT_EQ(out[7], 0.5f) << "alpha passes through";
    back->convert(out.data(), out.size() * 4, out.data(), out.size() * 4, 4, 1);
    for (std::size_t i = 0; i < px.size(); ++i)
        EXPECT_NEAR(out[i], px[i], 2e-4f) << i;
}

TEST(ColorTransform, SixteenBitTablesAgreeWithTheExactTransform) {
    auto &pm = ProfileManager::sharedManager();
    const auto d65 = pm.getProPhotoGamma1_D65Profile(), d50 = pm.getProPhotoGamma1Profile(),
               srgb = pm.getSRGBProfile(), rec709 = pm.getRec709Gamma1Profile();
    const std::pair<std::shared_ptr<IccProfile>, std::shared_ptr<IccProfile>> pairs[] = {
        {d65, srgb}, {d65, d50}, {d65, rec709}, {srgb, d65}, {d50, srgb}};
    const int N = 4096;
    std::vector<std::uint16_t> px(N * 4);
    // Fixed seed, so every run draws the same pixels; the upper 16 bits of each linear
    // congruential step become one channel.
    std::uint32_t seed = 12345;
    for (int i = 0; i < N * 4; ++i) {
        seed = seed * 1664525u + 1013904223u;
        px[i] = static_cast<std::uint16_t>(seed >> 16);
    }
    // Black, white, the darkest codes (where curves are steepest).
    for (int c = 0; c < 3; ++c)
        px[c] = 0, px[4 + c] = 65535, px[8 + c] = 1, px[12 + c] = 40;
    for (const auto &[from, to] : pairs) {
        SCOPED_TRACE(from->description() + " -> " + to->description());
        auto t = ColorTransform::create(from, to);
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->hasShaper());
        std::vector<std::uint16_t> fast = px;
        t->convert(fast.data(), N * 8, fast.data(), N * 8, N, 1);
        // (Converted together or alone, the same: tests/engine/LaneKernelsTest.cpp.)
        std::vector<float> exact(N * 4);
        // The same pixels as floats in 0..1 go through the float path and serve as the reference.
        for (int i = 0; i < N * 4; ++i)
            exact[i] = px[i] / 65535.0f;
        t->convert(exact.data(), N * 16, exact.data(), N * 16, N, 1);
        int worst = 0;
        for (int i = 0; i < N; ++i) {
            for (int c = 0; c < 3; ++c) {
                // The reference is clamped to 0..1 and rounded to a code, e.g. 0.5 → 32767.5 →
                // 32768, since lround rounds halves away from zero.
                const int want =
                    static_cast<int>(std::lround(std::clamp(exact[4 * i + c], 0.0f, 1.0f) * 65535));
                worst = std::max(worst, std::abs(want - int(fast[4 * i + c])));
            }
            // Each pixel's alpha code must come through unchanged.
            ASSERT_EQ(fast[4 * i + 3], px[4 * i + 3]) << "alpha passes through";
        }
        EXPECT_LE(worst, 2) << "codes of 65535";
    }
}
