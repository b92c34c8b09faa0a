/*
 * Checks the camera-profile reader and the objects built on it. DcpBuilder writes a small
 * TIFF-style profile in either byte order. The tests give that profile, truncated or altered
 * copies of it, and real files from the test-data folder to dcp::parse and DngCameraProfile.
 * Further tests pin the tone tables a profile generates, and check the default curve and the
 * spline solver against fixed numbers. The last test covers the profile manager's import, listing,
 * serialisation and removal inside a scratch folder reached through XDG_DATA_HOME.
 */
#include "TestSupport.h"
#include "color/DcpReader.h"
#include "color/DngCameraProfile.h"
#include "color/DngToneCurve.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvanta;

namespace {

// A camera-profile file built in the test, either byte order.
struct DcpBuilder {
    // Byte order of every value the builder writes: true gives the "II" mark with the least
    // significant byte first, false gives "MM" with the most significant byte first.
    bool little = true;
    // One directory entry: tag, TIFF type and count as written, with the value bytes already in
    // the builder's byte order; build puts up to four bytes inline and the rest in the value area.
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::vector<std::uint8_t> data;
    };
    std::vector<Entry> entries;
    // Written after the byte-order mark; dcp::parse accepts this value, and the "plain TIFF magic"
    // case replaces it with 42 so the parser refuses the file.
    std::uint16_t magic = 0x4352;

    // Appends v in the builder's byte order, e.g. 0x4352 gives bytes 52 43 little-endian and 43 52
    // big-endian.
    void put16(std::vector<std::uint8_t> &d, std::uint16_t v) const {
        if (little)
            d.push_back(v & 0xff), d.push_back(v >> 8);
        else
            d.push_back(v >> 8), d.push_back(v & 0xff);
    }
    // The shift runs 0, 8, 16, 24 for little-endian and 24 down to 0 for big-endian, so 8 becomes
    // 08 00 00 00 or 00 00 00 08.
    void put32(std::vector<std::uint8_t> &d, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i)
            d.push_back((v >> (little ? 8 * i : 24 - 8 * i)) & 0xff);
    }
    // Stores s as TIFF type 2 (ASCII) with its terminating zero counted, so a 16-character name
    // gets count 17 and goes to the value area.
    void text(std::uint16_t tag, const std::string &s) {
        std::vector<std::uint8_t> d(s.begin(), s.end());
        d.push_back(0);
        entries.push_back({tag, 2, static_cast<std::uint32_t>(d.size()), d});
    }
    // Each value becomes a signed rational (type 10) over 10000: 0.7 gives 7000/10000, and -0.2
    // gives -2000 stored as its 32-bit two's-complement pattern. The count is the number of
    // rationals, eight bytes each, so nine values take 72 bytes.
    void matrix(std::uint16_t tag, const std::vector<double> &m) {
        std::vector<std::uint8_t> d;
        for (double v : m)
            put32(d, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 10000)))),
                put32(d, 10000);
        entries.push_back({tag, 10, static_cast<std::uint32_t>(m.size()), d});
    }
    // Writes the tone curve under tag 50940 as TIFF floats (type 11), input then output for each
    // point. The float bits are copied into an integer so that put32 orders them like every other
    // value. Five points give count 10 and 40 bytes.
    void curve(const std::vector<std::pair<float, float>> &pts) {
        std::vector<std::uint8_t> d;
        for (auto [h, v] : pts) {
            std::uint32_t a, b;
            std::memcpy(&a, &h, 4);
            std::memcpy(&b, &v, 4);
            put32(d, a), put32(d, b);
        }
        entries.push_back({50940, 11, static_cast<std::uint32_t>(2 * pts.size()), d});
    }
    // Lays out an 8-byte header, then the directory at offset 8, then the value area right after
    // the directory; entries keep their push order in both.
    std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(little ? 'I' : 'M'),
                                         static_cast<std::uint8_t>(little ? 'I' : 'M')};
        put16(out, magic);
        put32(out, 8);
        put16(out, static_cast<std::uint16_t>(entries.size()));
        // First byte past the directory: 8 for the header, 2 for the entry count, 12 per entry and
        // 4 for the next-directory offset. With the fixture's five entries that is 8 + 2 + 60 + 4
        // = 74.
        std::uint32_t valuesAt = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
        std::vector<std::uint8_t> values;
        for (const auto &e : entries) {
            put16(out, e.tag);
            put16(out, e.type);
            put32(out, e.count);
            // Values of four bytes or fewer sit zero-padded in the entry's offset field; larger
            // ones get an offset into the value area, which fills in push order.
            if (e.data.size() <= 4) {
                auto inl = e.data;
                inl.resize(4, 0);
                out.insert(out.end(), inl.begin(), inl.end());
            } else {
                put32(out, valuesAt + static_cast<std::uint32_t>(values.size()));
                values.insert(values.end(), e.data.begin(), e.data.end());
            }
        }
        // A zero next-directory offset: no further directory follows.
        put32(out, 0);
        out.insert(out.end(), values.begin(), values.end());
        return out;
    }
};

// Row-major 3 × 3 matrices. Each value has at most four decimals, so the rationals over 10000 hold
// it exactly enough to compare the read-back to 1e-12.
const std::vector<double> kM1 = {0.7, -0.2, -0.05, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
const std::vector<double> kM2 = {0.9, -0.3, -0.1, -0.45, 1.3, 0.15, -0.08, 0.15, 0.7};

// Five entries in this order: camera model, both matrices, profile name, tone curve. The curve
// comes last, and the malformed cases rely on that when they pop_back and add another curve.
DcpBuilder fixture(bool little) {
    DcpBuilder b;
    b.little = little;
    b.text(50708, "Orvanta Fixture Cam");
    b.matrix(50721, kM1);
    b.matrix(50722, kM2);
    b.text(50936, "Fixture Standard");
    b.curve({{0, 0}, {0.25f, 0.18f}, {0.5f, 0.52f}, {0.75f, 0.82f}, {1, 1}});
    return b;
}

// Passes raw bytes through the text helper; std::string keeps embedded zero bytes.
void writeBytes(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    test::writeText(path, std::string(bytes.begin(), bytes.end()));
}

// Profile folder and friends live in a scratch sandbox.
test::ScratchDir &sandbox() {
    // Function-local static: created on first use and shared by every test in this file that calls
    // sandbox().
    static test::ScratchDir d;
    return d;
}

} // namespace

TEST(DcpReader, ReadsTheFixtureInBothByteOrders) {
    for (bool little : {true, false}) {
        const auto bytes = fixture(little).build();
        std::string why;
        // On failure why receives a reason, which the assertion message then shows.
        auto p = dcp::parse(bytes.data(), bytes.size(), &why);
        ASSERT_TRUE(p) << why;
        EXPECT_EQ(p->name, "Fixture Standard");
        EXPECT_EQ(p->uniqueCameraModel, "Orvanta Fixture Cam");
        ASSERT_EQ(p->colorMatrix1.rows, 3);
        for (int i = 0; i < 9; ++i) {
            EXPECT_NEAR(p->colorMatrix1.values[i], kM1[i], 1e-12);
            EXPECT_NEAR(p->colorMatrix2.values[i], kM2[i], 1e-12);
        }
        ASSERT_EQ(p->toneCurve.size(), 5u);
        // The second point's output, compared as a float because the file stores 32-bit floats.
        EXPECT_FLOAT_EQ(static_cast<float>(p->toneCurve[1].second), 0.18f);
    }
}

TEST(DcpReader, MalformedProfilesGiveNoObject) {
    const auto good = fixture(true).build();
    struct Case {
        const char *name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    // Six bytes end inside the 8-byte header.
    cases.push_back({"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 6)});
    // Drops the last 20 bytes, which lie inside the tone curve's 40 bytes, the last block of the
    // value area.
    cases.push_back({"truncated values", std::vector<std::uint8_t>(good.begin(), good.end() - 20)});
    // 30 bytes hold the header, the entry count and only 20 of the 60 directory bytes.
    cases.push_back({"truncated directory", std::vector<std::uint8_t>(good.begin(), good.begin() + 30)});
    auto wrongMagic = fixture(true);
    wrongMagic.magic = 42;
    cases.push_back({"plain TIFF magic", wrongMagic.build()});
    auto offset = good;
    // Bytes 4 to 7 hold the directory offset. With bytes 6 and 7 left at zero, the offset reads
    // 0xFFF0 = 65520 little-endian, far past the 295-byte fixture (74 + 221 value bytes).
    offset[4] = 0xF0, offset[5] = 0xFF;
    cases.push_back({"directory offset past the end", offset});
    auto decreasing = fixture(true);
    // Removing the fixture's curve first leaves the replacement as the only curve.
    decreasing.entries.pop_back();
    decreasing.curve({{0, 0}, {0.6f, 0.5f}, {0.4f, 0.7f}, {1, 1}});
    cases.push_back({"decreasing tone-curve inputs", decreasing.build()});
    auto outOfRange = fixture(true);
    outOfRange.entries.pop_back();
    outOfRange.curve({{0, 0}, {0.5f, 1.5f}, {1, 1}});
    cases.push_back({"tone curve above 1", outOfRange.build()});
    // A fresh builder with only a profile-name entry, so no colour matrix is present.
    DcpBuilder noMatrix;
    noMatrix.text(50936, "No matrix");
    cases.push_back({"no colour matrix", noMatrix.build()});
    auto hugeCount = good;
    // The first entry's count (UniqueCameraModel) set to 2^31.
    hugeCount[10 + 4] = 0, hugeCount[10 + 5] = 0, hugeCount[10 + 6] = 0, hugeCount[10 + 7] = 0x80;
    cases.push_back({"count of 2^31", hugeCount});
    for (const auto &c : cases) {
        std::string why;
        // Every case must give no object and still leave a reason in why.
        EXPECT_FALSE(dcp::parse(c.bytes.data(), c.bytes.size(), &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(DngCameraProfile, RealProfiles) {
    auto dir = test::testDataDir();
    // Skips rather than fails when the real profile files cannot be found.
    if (!dir) GTEST_SKIP() << "test data not found (set ORVANTA_TESTDATA)";
    auto nikon = DngCameraProfile::initFromFile(*dir + "/dcp/NIKON D7100.dcp");
    auto canon = DngCameraProfile::initFromFile(*dir + "/dcp/Canon EOS 5D.dcp");
    ASSERT_TRUE(nikon);
    ASSERT_TRUE(canon);
    std::printf("%s | %s\n", nikon->displayName().c_str(), canon->displayName().c_str());
    EXPECT_EQ(nikon->uniqueCameraModelRestriction, "NIKON D7100");
    EXPECT_EQ(canon->uniqueCameraModelRestriction, "Canon EOS 5D");
    EXPECT_FALSE(nikon->name.empty());
    EXPECT_EQ(nikon->displayName(), "NIKON D7100 : " + nikon->name);
    // Dual illuminant: two different matrices; single: the one matrix twice.
    bool differ = false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // differ becomes true if any one of the nine entries of the first profile differs
            // between its two matrices.
            differ |= nikon->getcolorMatrix1(r, c) != nikon->getcolorMatrix2(r, c);
            EXPECT_EQ(canon->getcolorMatrix2(r, c), canon->getcolorMatrix1(r, c));
            // A loose bound on each entry of the second profile's matrix.
            EXPECT_LT(std::fabs(canon->getcolorMatrix1(r, c)), 3.0f);
        }
    EXPECT_TRUE(differ);
    // The Nikon file carries a two-point identity curve, the Canon file none.
    EXPECT_EQ(nikon->toneCurvePoints.size(), 2u);
    EXPECT_TRUE(canon->toneCurvePoints.empty());
    // The first profile carries a 128 × 128 icon with four bytes per pixel.
    ASSERT_TRUE(nikon->icon);
    EXPECT_EQ(nikon->icon->width, 128);
    EXPECT_EQ(nikon->icon->pixels.size(), 128u * 128 * 4);
}

TEST(DngCameraProfile, ToneTables) {
    auto placeholder = DngCameraProfile::initAsAutoProfile();
    EXPECT_EQ(placeholder->name, "<Orvanta built-in profile>");
    EXPECT_TRUE(placeholder->isAutoProfile());
    // One entry per 16-bit code; t starts filled with 7, so entries the call leaves alone stay
    // visible.
    std::vector<float> f(65536);
    std::vector<std::uint16_t> t(65536, 7);

    // No profile curve, k = 1, scene-referred, e = 0: the default curve's gains.
    placeholder->generateLUT16(t.data(), f.data(), 0, false, false, 1.0f);
    // acr3Default(0.5) is about 0.80486, so the gain at the mid code is about 0.80486 / 0.5 ≈
    // 1.61.
    EXPECT_NEAR(f[32768], 1.61, 0.005);
    // Index 32768 of 65535 steps, slightly above 0.5.
    const double x = 32768.0 / 65535.0;
    EXPECT_NEAR(f[32768], dng::acr3Default(x) / x, 1e-5);
    EXPECT_EQ(t[0], 7) << "entry 0 of the 16-bit table is the caller's";
    // The table holds the curve output scaled to 65535 and truncated by the cast.
    EXPECT_EQ(t[32768], static_cast<std::uint16_t>(static_cast<float>(dng::acr3Default(x)) * 65535.0));

    // Output-referred with e ≥ 0, or clipped whites: ones from index 1.
    for (auto [e, clip] : {std::pair{0.0f, false}, std::pair{0.5f, false}, std::pair{-1.0f, true}}) {
        placeholder->generateLUT16(nullptr, f.data(), e, true, clip, 1.0f);
        for (std::size_t i = 1; i < f.size(); i += 997)
            ASSERT_NEAR(f[i], 1.0f, 1e-6f) << e << " " << i;
    }

    // e = −1, whites kept, output-referred: 0.5 up to 0.25, rising to 1.
    placeholder->generateLUT16(nullptr, f.data(), -1.0f, true, false, 1.0f);
    EXPECT_NEAR(f[1], 0.5f, 1e-6f);
    EXPECT_NEAR(f[16383], 0.5f, 1e-6f);
    EXPECT_GT(f[40000], 0.5f);
    EXPECT_NEAR(f[65535], 1.0f, 1e-6f);
    // Spot-checks every 101st index from 16384 for a table that never falls. The ternary compares
    // the last sample with itself instead of reading past the end.
    for (std::size_t i = 16384; i + 1 < f.size(); i += 101)
        ASSERT_LE(f[i], f[i + 101 < f.size() ? i + 101 : i] + 1e-6f);

    // No table at all: nothing happens; a 16-bit table alone is filled.
    placeholder->generateLUT(nullptr, nullptr, 16, 0, false, false, 1);
    std::vector<std::uint16_t> small(16, 9);
    // Sixteen entries, output-referred, e = 0, no clipping: the top entry equals its index, 15,
    // and entry 0 keeps the caller's 9.
    placeholder->generateLUT(small.data(), nullptr, 16, 0, true, false, 1);
    EXPECT_EQ(small[0], 9);
    EXPECT_EQ(small[15], 15);

    // The exposure-adjust curve joins with the same value and slope at 0.25.
    placeholder->computecurveAdjust(-1.0f);
    EXPECT_NEAR(placeholder->curveAdjust(0.25f), 0.125f, 1e-6f);
    EXPECT_NEAR(placeholder->curveAdjust(0.2501f) - placeholder->curveAdjust(0.25f), 0.0001f * 0.5f, 1e-6f);
    EXPECT_NEAR(placeholder->curveAdjust(1.0f), 1.0f, 1e-6f);
}

TEST(DngToneCurve, DefaultCurveAndSpline) {
    EXPECT_NEAR(dng::acr3Default(256.0 / 1024), 0.52069, 1e-6);
    EXPECT_NEAR(dng::acr3Default(512.0 / 1024), 0.80486, 1e-6);
    EXPECT_NEAR(dng::acr3Default(768.0 / 1024), 0.93986, 1e-6);
    EXPECT_EQ(dng::acr3Default(0.0005), 0.0005) << "passes through below 1/1024";
    EXPECT_EQ(dng::acr3Default(1.0), 1.0);
    EXPECT_EQ(dng::acr3Default(1.7), 1.7) << "passes through from 1.0 up";
    // The test expects 0.25 here to give acr3Default's value at 0.5, and 0.7 to come back
    // unchanged.
    EXPECT_EQ(DngCameraProfile::dng_tone_curve_acr3_default(0.7, 0.0, 0.5), 0.7);
    EXPECT_NEAR(DngCameraProfile::dng_tone_curve_acr3_default(0.25, 0.0, 0.5), 0.80486, 1e-6);

    // The reference implementation's own numbers.
    struct Vec {
        std::vector<std::pair<double, double>> pts;
        std::vector<double> slopes;
        std::vector<std::pair<double, double>> values;
    } vecs[] = {
        {{{0, 0}, {0.25, 0.18}, {0.5, 0.52}, {0.75, 0.82}, {1, 1}},
         {0.545714285714286, 1.06857142857143, 1.42, 0.931428571428571, 0.614285714285715},
         {{0.05, 0.0276342857142857},
          {0.1, 0.05736},
          {0.3, 0.238194285714286},
          {0.333, 0.280982034422857},
          {0.6, 0.654365714285714},
          {0.9, 0.93688},
          {-0.1, 0},
          {1.2, 1}}},
        {{{0, 0.05}, {0.5, 0.3}, {1, 0.9}},
         {0.325, 0.85, 1.375},
         {{0.05, 0.0663375}, {0.2, 0.1206}, {0.333, 0.1840732259}, {0.6, 0.3948}, {0.95, 0.8313375}}},
        {{{0.1, 0}, {0.4, 0.5}, {0.9, 1}},
         {1.79166666666667, 1.41666666666667, 0.791666666666667},
         {{0.05, 0}, {0.2, 0.177777777777778}, {0.3, 0.347222222222222}, {0.6, 0.74}, {0.95, 1}}},
    };
    for (const auto &v : vecs) {
        dng::SplineSolver s;
        for (auto [x, y] : v.pts)
            s.add(x, y);
        // solve runs after the last add and before evaluate; it fills S with one slope per control
        // point.
        s.solve();
        for (std::size_t i = 0; i < v.slopes.size(); ++i)
            EXPECT_NEAR(s.S[i], v.slopes[i], 1e-13);
        for (auto [x, y] : v.values)
            EXPECT_NEAR(s.evaluate(x), y, 1e-9) << x;
        for (auto [x, y] : v.pts)
            EXPECT_EQ(s.evaluate(x), y) << "control points exactly";
    }
    // A valid curve needs at least two points, strictly rising inputs, outputs not above 1 and no
    // NaN; each false line breaks one of these.
    EXPECT_TRUE(dng::isValidToneCurve({{0, 0}, {1, 1}}));
    EXPECT_FALSE(dng::isValidToneCurve({{0, 0}}));
    EXPECT_FALSE(dng::isValidToneCurve({{0, 0}, {0, 1}}));
    EXPECT_FALSE(dng::isValidToneCurve({{0, 0}, {1, 1.01}}));
    EXPECT_FALSE(dng::isValidToneCurve({{0, 0}, {std::nan(""), 1}}));
}

TEST(CameraProfileManager, FolderListingImportAndRemoval) {
    // Points XDG_DATA_HOME at the sandbox for this test only; the manager derives its folder from
    // it, as the next assertion shows.
    test::ScopedEnv data("XDG_DATA_HOME", sandbox().file("data"));
    auto &manager = CameraProfileManager::sharedCameraProfileManager();
    const std::string folder = CameraProfileManager::profileDirectory();
    ASSERT_EQ(folder, sandbox().file("data") + "/Orvanta/Profiles");

    // true adds the placeholder to the files found; false lists files alone.
    auto list = manager.profileList(true);
    ASSERT_EQ(list.size(), 1u) << "an empty folder lists only the placeholder";
    EXPECT_TRUE(list[0]->isAutoProfile());

    test::ScratchDir incoming;
    writeBytes(incoming.file("Fixture.DCP"), fixture(true).build());
    writeBytes(incoming.file("Other.dcp"), fixture(false).build());
    test::writeText(incoming.file("display.icc"), "an ICC profile is not a camera profile");
    test::writeText(incoming.file("broken.dcp"), "not a profile");
    // addProfile is expected to succeed for all four files, the ICC and the broken one included;
    // only the listing filters them out.
    for (const char *f : {"Fixture.DCP", "Other.dcp", "display.icc", "broken.dcp"}) {
        Error error;
        EXPECT_TRUE(manager.addProfile(incoming.file(f), &error)) << error.description();
    }
    list = manager.profileList(false);
    ASSERT_EQ(list.size(), 2u) << "upper-case extension listed, ICC and unreadable files skipped";
    EXPECT_EQ(list[0]->profileURL, folder + "/Fixture.DCP");

    // Importing an existing name keeps the old file and reports the error.
    const std::string before = test::readText(folder + "/Fixture.DCP");
    // The incoming copy becomes 100 junk bytes, so an overwrite would change the stored file and
    // fail the comparison below.
    writeBytes(incoming.file("Fixture.DCP"), std::vector<std::uint8_t>(100, 1));
    Error error;
    EXPECT_FALSE(manager.addProfile(incoming.file("Fixture.DCP"), &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(test::readText(folder + "/Fixture.DCP"), before);

    // Serialised by file name; a missing file comes back as the placeholder.
    const Dictionary stored = list[0]->objectSerializeForPList();
    // Only the class and the bare file name are stored, not the folder.
    EXPECT_EQ(stored, (Dictionary{{"Class_of_serialized_Object", "DNGCameraProfileAbstract"},
                                  {"FileName", "Fixture.DCP"}}));
    auto back = DngCameraProfile::initFromPList(stored);
    EXPECT_TRUE(back->isEqual(*list[0]));
    EXPECT_EQ(back->hash(), list[0]->hash());
    // The placeholder serialises to the class entry alone.
    EXPECT_EQ(DngCameraProfile::initAsAutoProfile()->objectSerializeForPList().size(), 1u);
    // A file name that climbs out of the profile folder comes back as the placeholder.
    EXPECT_TRUE(
        DngCameraProfile::initFromPList(Dictionary{{"Class_of_serialized_Object", "DNGCameraProfileAbstract"},
                                                   {"FileName", "../../etc/passwd"}})
            ->isAutoProfile());

    EXPECT_TRUE(manager.removeProfile(*list[0], &error));
    EXPECT_TRUE(DngCameraProfile::initFromPList(stored)->isAutoProfile());
    // The placeholder plus the remaining Other.dcp.
    EXPECT_EQ(manager.profileList(true).size(), 2u);
    // The placeholder has no file, so removing it reports failure.
    EXPECT_FALSE(manager.removeProfile(*DngCameraProfile::initAsAutoProfile(), &error));
}
