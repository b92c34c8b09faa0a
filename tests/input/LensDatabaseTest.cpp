#include "input/LensDatabase.h"

#include "TestSupport.h"
#include "input/RawImageSource.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace orvanta;

namespace {

bool listed(const std::vector<Lens> &lenses, const std::string &name) {
    return std::any_of(lenses.begin(), lenses.end(), [&](const Lens &l) { return l.displayName() == name; });
}

} // namespace

// The camera and lens of a picture, as its file names them: an interchangeable
// lens by its model, a compact's fixed lens by the camera alone, and a lens
// the database lacks said as such.
TEST(LensDatabase, FindsCamerasAndLensesFromWhatFilesSay) {
    const auto &db = LensDatabase::shared();
    ASSERT_EQ(db.loadError(), "");
    EXPECT_GT(db.lensCount(), 100u);

    const auto slr = db.match("Canon", "Canon EOS 5D Mark II", "Canon EF 24-105mm f/4L IS USM");
    ASSERT_TRUE(slr.camera && slr.lens);
    EXPECT_EQ(slr.camera->model, "Canon EOS 5D Mark II");
    EXPECT_NEAR(slr.camera->cropFactor, 1.0f, 0.01f);
    EXPECT_EQ(slr.lens->displayName(), "Canon EF 24-105mm f/4L IS USM");
    EXPECT_EQ(slr.lens->minFocal, 24.0f);
    EXPECT_EQ(slr.lens->maxFocal, 105.0f);
    EXPECT_TRUE(slr.lens->hasDistortion);
    EXPECT_EQ(slr.notFound(), "");

    // The decoder's model without the maker finds the camera too.
    const auto compact = db.match("Canon", "PowerShot G2", "");
    ASSERT_TRUE(compact.camera && compact.lens);
    EXPECT_NEAR(compact.camera->cropFactor, 4.843f, 0.001f);
    EXPECT_EQ(compact.lens->model, "Canon PowerShot G2 & compatibles (Standard)");

    const auto unknown = db.match("Canon", "Canon EOS 5D Mark II", "Qzxv Dreamlens 1234mm f/0.3");
    EXPECT_TRUE(unknown.camera);
    EXPECT_FALSE(unknown.lens);
    EXPECT_EQ(unknown.notFound(), "Lens not found: Qzxv Dreamlens 1234mm f/0.3");
    EXPECT_FALSE(db.match("Canon", "Canon EOS 5D Mark II", "").lens)
        << "a mount has many lenses: none is guessed";
}

TEST(LensDatabase, ListsLensesByTheWordsOfTheirName) {
    const auto &db = LensDatabase::shared();
    const auto some = db.lenses("24-105 CANON");
    EXPECT_TRUE(listed(some, "Canon EF 24-105mm f/4L IS USM"));
    for (const auto &l : some) {
        EXPECT_NE(l.displayName().find("24-105"), std::string::npos) << l.displayName();
    }
    EXPECT_TRUE(std::is_sorted(some.begin(), some.end(), [](const Lens &a, const Lens &b) {
        return a.displayName() < b.displayName();
    })) << "by name";
    EXPECT_TRUE(db.lenses("qzxv dreamlens").empty());
    EXPECT_EQ(db.lenses().size(), db.lensCount());
}

// Real raws: the decoder's maker and model lead to the camera; a compact's
// fixed lens is found, an SLR's file that names no lens gets the message.
TEST(LensDatabase, MatchesRawFilesCameras) {
    const auto data = test::testDataDir();
    if (!data) GTEST_SKIP() << "test data absent (ORVANTA_TESTDATA)";
    const struct {
        const char *file, *camera, *lens;
    } cases[] = {
        {"Canon_PowerShot_G2.CRW", "Canon PowerShot G2", "Canon PowerShot G2 & compatibles (Standard)"},
        {"Canon_EOS_D30.CRW", "Canon EOS D30", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = *data + "/raw/" + c.file;
        RawImageSource raw(path, path);
        ASSERT_TRUE(raw.identify());
        const auto parameters = raw.getParameters().value_or(Dictionary{});
        const auto m =
            LensDatabase::shared().match(parameters.stringFor("make"), parameters.stringFor("model"), "");
        ASSERT_TRUE(m.camera);
        EXPECT_EQ(m.camera->displayName(), c.camera);
        if (c.lens) {
            ASSERT_TRUE(m.lens);
            EXPECT_EQ(m.lens->model, c.lens);
            EXPECT_TRUE(m.lens->hasDistortion);
        } else {
            EXPECT_FALSE(m.lens);
            EXPECT_EQ(m.notFound(), "Lens not found: (no lens model in the file)");
        }
    }
}
