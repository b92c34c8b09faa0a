/*
 * Tests PhotoDocument on a generated 600 × 400 DNG whose patch is grey under the as-shot light,
 * with the per-user folders kept in the test's sandbox. TestWindow records what the document
 * pushes to its window; Posts subscribes to three document events, checks that each comes on the
 * main thread and counts it; Shown opens the DNG, attaches a window, marks the document for
 * display and waits for the first processed render. The tests cover the defaults and what the
 * first render writes, merges, clamps, crop, orientation and read-out text, which keys render or
 * decode again, the eyedropper, the catalog entry written at close, and the daylight used when a
 * camera records no as-shot white.
 */
#include "DocumentSandbox.h"
#include "color/ColorHelper.h"
#include "color/DngCameraProfile.h"
#include "document/MultiDataStore.h"
#include "document/PhotoDocument.h"
#include "document/PresetManager.h"
#include "input/DngFixture.h"
#include "input/ImageSource.h"
#include "platform/Dispatch.h"
#include "platform/Event.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

using namespace orvanta;
using namespace std::chrono_literals;

namespace {

// Evaluated during static initialisation, so the folder variables are set before any test body
// runs; each test asserts it so that a failed setup shows up as a failure.
const bool kSandboxed = test::sandboxDocumentFolders();

// A window controller that records what the document tells it.
struct TestWindow : DocumentWindowController {
    Rect area = Rect::null();
    float temperature = 0, tint = 0;
    int closes = 0;
    // Optional so that a test can tell "never told" apart from "told false".
    std::optional<bool> sceneReferred;
    Rect activeTiledRect() override { return area; }
    void setTempAndTint(float t, float ti) override { temperature = t, tint = ti; }
    void setSceneReferred(bool s) override { sceneReferred = s; }
    void performClose() override { ++closes; }
};

// A DNG with a patch that is grey under the as-shot light.
std::string greyDng() {
    // Static, so the file is written once per test binary and shared by every test; the eyedropper
    // test's point (280, 200) is chosen to lie inside the patch given here.
    static const std::string path = test::sandboxDng("grey.dng", 600, 400, {200, 360, 120, 280});
    return path;
}

// Counts the document's events, each of which must come on the main thread.
struct Posts {
    int started = 0, processed = 0, metadata = 0;
    Subscription s1, s2, s3;
    // Each subscription routes its event to its own counter through count, so started, processed
    // and metadata can be checked independently.
    explicit Posts(PhotoDocument *doc)
        : s1(doc->events().renderStarted.subscribe([this] { count(started); })),
          s2(doc->events().imageProcessed.subscribe([this] { count(processed); })),
          s3(doc->events().metadataArrived.subscribe([this] { count(metadata); })) {}
    static void count(int &n) {
        // EXPECT rather than ASSERT, so the event is still counted and the waits that depend on
        // the counter still end.
        EXPECT_TRUE(dispatch::isMainThread()) << "windows hear of a document on the main thread";
        ++n;
    }
    // Runs the main queue until n renders have been announced, then a little
    // longer so that a stray one would be counted too.
    bool waitProcessed(int n) {
        // Returns false if n renders were not announced within the 60-second limit.
        const bool ok = dispatch::runMainQueueUntil([&] { return processed >= n; }, 60s);
        // The extra time matters to callers that compare counts for equality: a render announced
        // just after the nth would otherwise be missed.
        settle();
        return ok;
    }
    void settle() {
        // The predicate is never true, so this simply runs the main queue for the full 200 ms.
        dispatch::runMainQueueUntil([] { return false; }, 200ms);
    }
};

// The grey DNG opened, shown with a test window and rendered once.
struct Shown {
    std::shared_ptr<TestWindow> window = std::make_shared<TestWindow>();
    std::shared_ptr<PhotoDocument> doc = PhotoDocument::create();
    // Declared after doc, so doc is already built when Posts subscribes, and subscribed before the
    // constructor's open, so the first render's events are counted.
    Posts posts{doc.get()};
    explicit Shown(Rect area = Rect::null()) {
        window->area = area;
        Error error;
        EXPECT_TRUE(doc->open(greyDng(), &error)) << error.reason;
        doc->addWindowController(window);
        doc->documentIsForDisplay(true);
        EXPECT_TRUE(posts.waitProcessed(1));
    }
};

} // namespace

TEST(Document, NewSettingsAndWhatTheFirstRenderSets) {
    ASSERT_TRUE(kSandboxed);
    // No presets: the image keeps the document defaults.
    PresetManager::sharedPresetManager()->deleteAllPresets(nullptr);
    auto fresh = PhotoDocument::create();
    const Dictionary &s = fresh->getSettingsDictionary();
    EXPECT_TRUE(s.boolFor("Orvanta_UseAsShotWB"));
    EXPECT_FALSE(s.contains("Orvanta_Filter_inputTemperature"));
    EXPECT_FALSE(s.contains("Orvanta_SceneReferred"));
    EXPECT_EQ(s.floatFor("Orvanta_Filter_inputKneeHigh"), 3.5f);
    EXPECT_EQ(s.get("Orvanta_ExportFileType")->type(), Value::Type::Int32);
    EXPECT_TRUE(s.get("Orvanta_CameraProfile")->objectAs<DngCameraProfile>());
    // The flag is in the settings but not in the image defaults, which the first render fills from
    // the file.
    EXPECT_FALSE(fresh->imageDefaultsCopy().contains("Orvanta_UseAsShotWB"));

    Shown shown;
    auto &doc = shown.doc;
    auto &window = shown.window;
    // At least one render started, not exactly one, because the first render can trigger follow-up
    // renders.
    EXPECT_GE(shown.posts.started, 1);
    EXPECT_EQ(shown.posts.metadata, 1) << "the metadata of the one decode";
    // A reference into the document, so the later reads after setToDefault see the changed
    // settings.
    const Dictionary &after = doc->getSettingsDictionary();
    auto asShot = doc->wbFromMetaData();
    ASSERT_TRUE(asShot);
    EXPECT_FLOAT_EQ(after.floatFor("Orvanta_Filter_inputTemperature"), asShot->fTemperature());
    EXPECT_FLOAT_EQ(after.floatFor("Orvanta_Filter_inputTint"), asShot->fTint());
    EXPECT_EQ(window->temperature, asShot->fTemperature()) << "the sliders follow";
    EXPECT_TRUE(after.boolFor("Orvanta_SceneReferred")) << "a raw file is not output-referred";
    EXPECT_EQ(window->sceneReferred, true);
    // The flag is replaced by an explicit temperature and tint taken from the metadata.
    EXPECT_FALSE(after.contains("Orvanta_UseAsShotWB"));
    // The as-shot white became the default that a reset returns to.
    EXPECT_FLOAT_EQ(doc->imageDefaultsCopy().floatFor("Orvanta_Filter_inputTemperature"),
                    asShot->fTemperature());
    // Moves away from the as-shot value first, so the reset below has to restore it.
    doc->setValue(Value(3000.0f), "Orvanta_Filter_inputTemperature");
    doc->setToDefault("Orvanta_Filter_inputTemperature");
    EXPECT_FLOAT_EQ(after.floatFor("Orvanta_Filter_inputTemperature"), asShot->fTemperature());
    // The metadata pseudo-key, with anything after it.
    auto meta = doc->valueForKey("Orvanta_metaDataForInspector");
    ASSERT_TRUE(meta && meta->isDictionary());
    EXPECT_FALSE(meta->dictionary()->empty());
    doc->close();
}

TEST(Document, SettingValuesWhiteBalanceCropOrientation) {
    ASSERT_TRUE(kSandboxed);
    auto doc = PhotoDocument::create();
    const Dictionary lowerCase{{"orvanta_filter_inputtemperature", 5000.0f}};
    doc->addSettingValues(&lowerCase);
    // The lower-case spelling of the temperature key still counts as an explicit white balance, so
    // the as-shot flag is removed.
    EXPECT_FALSE(doc->getSettingsDictionary().contains("Orvanta_UseAsShotWB"));
    // A dictionary value merges into the one stored.
    const Dictionary first{{"Orvanta_Nested", Dictionary{{"a", 1}, {"b", 2}}}};
    const Dictionary second{{"Orvanta_Nested", Dictionary{{"b", 3}}}};
    doc->addSettingValues(&first);
    doc->addSettingValues(&second);
    EXPECT_EQ(*doc->getSettingsDictionary().get("Orvanta_Nested")->dictionary(),
              (Dictionary{{"a", 1}, {"b", 3}}));

    const struct {
        float temperature, tint, wantTemperature, wantTint;
    } clamps[] = {{500, 0, 1000, 0}, {20000, 0, 14000, 0}, {5000, -300, 5000, -150}, {6500, 200, 6500, 150}};
    for (const auto &c : clamps) {
        ColorHelper color;
        color.setFTemperature(c.temperature);
        color.setFTint(c.tint);
        doc->setWBFromColor(color);
        EXPECT_EQ(doc->getSettingsDictionary().floatFor("Orvanta_Filter_inputTemperature"),
                  c.wantTemperature);
        EXPECT_EQ(doc->getSettingsDictionary().floatFor("Orvanta_Filter_inputTint"), c.wantTint);
        EXPECT_EQ(color.fTemperature(), c.wantTemperature) << "written back to the colour";
    }

    // A rect of all -1 means no crop.
    const Rect none(-1, -1, -1, -1);
    EXPECT_EQ(doc->getCropRect(), none);
    doc->cropRectChanged(Rect(10, 20, 15.9, 100));
    // A width of 15.9 is below the 16-pixel minimum, so the crop is refused and stays at none.
    EXPECT_EQ(doc->getCropRect(), none) << "narrower than 16";
    doc->cropRectChanged(Rect(10, 20, 300, 200));
    EXPECT_EQ(doc->getCropRect(), Rect(10, 20, 300, 200));
    // Removing a single component is enough to make the whole crop read as none.
    doc->setValue(std::nullopt, "Orvanta_CropRect_height");
    EXPECT_EQ(doc->getCropRect(), none) << "no height";
    EXPECT_EQ(doc->getOrientation(), 1);
    doc->orientationChanged(6);
    // Stored as a float even though an integer is passed in.
    EXPECT_EQ(doc->getSettingsDictionary().get("Orvanta_ImageOrientation")->type(), Value::Type::Float);
    EXPECT_EQ(doc->getOrientation(), 6);

    const struct {
        double v[3];
        const char *text;
    } readOuts[] = {{{0.0031308, 1.0, -0.2}, "R:  4.0, G:100.0, B:  0.0"},
                    {{0.18, 0.5, 0.0}, "R: 46.1, G: 73.5, B:  0.0"}};
    for (const auto &r : readOuts)
        EXPECT_EQ(PhotoDocument::formatPixelValues(r.v), r.text);
    // The document was never opened, so there is no pipeline and the read-out falls back to "-".
    EXPECT_EQ(doc->pixelValueString(10, 10), "-") << "no pipeline";
}

// Which settings changes reach the pipeline.
TEST(Document, ChangesThatRenderAndChangesThatDoNot) {
    ASSERT_TRUE(kSandboxed);
    Shown shown;
    auto &doc = shown.doc;
    auto &posts = shown.posts;
    // The first render's own follow-ups (scene-referred) settle first.
    posts.settle();
    auto engine = doc->displayEngine();
    const int decodes = engine->decodeCount();
    int processed = posts.processed;

    doc->setValue(Value(true), "Orvanta_IRUVSensor");
    posts.settle();
    EXPECT_EQ(posts.processed, processed) << "kept, but not rendered";

    doc->setValue(Value(0.5f), "Orvanta_Filter_monochromeRed");
    EXPECT_TRUE(posts.waitProcessed(processed + 1)) << "every filter key renders";
    EXPECT_EQ(engine->decodeCount(), decodes);
    processed = posts.processed;

    doc->setValue(Value(true), "Orvanta_MonochromeSensor");
    EXPECT_TRUE(posts.waitProcessed(processed + 1));
    // An observed key makes the pipeline decode the raw again before rendering, unlike the filter
    // key above.
    EXPECT_EQ(engine->decodeCount(), decodes + 1) << "an observed key: decoded again";
    doc->close();
}

TEST(Document, EyedropperOnAGreyPatchGivesTheAsShotWhite) {
    ASSERT_TRUE(kSandboxed);
    // The window covers the whole image, so the picked point is in the tiled area.
    Shown shown(Rect(0, 0, 600, 400));
    auto &doc = shown.doc;
    auto &posts = shown.posts;
    auto asShot = doc->wbFromMetaData();
    ASSERT_TRUE(asShot);
    // Start from a wrong white, then pick the patch.
    ColorHelper warm;
    warm.setFTemperature(3000);
    warm.setFTint(20);
    // A deliberately wrong white, so that matching the as-shot value can only come from the pick.
    doc->setWBFromColor(warm);
    doc->setWBFromPoint(280, 200);
    const Dictionary &s = doc->getSettingsDictionary();
    // Within 1% of the as-shot temperature.
    EXPECT_NEAR(s.floatFor("Orvanta_Filter_inputTemperature"), asShot->fTemperature(),
                0.01 * asShot->fTemperature());
    EXPECT_NEAR(s.floatFor("Orvanta_Filter_inputTint"), asShot->fTint(), 1.0);
    // Off the image: a warning, the white balance stays.
    const float before = s.floatFor("Orvanta_Filter_inputTemperature");
    // A point outside the 600 × 400 image leaves the white balance unchanged.
    doc->setWBFromPoint(5000, 5000);
    EXPECT_EQ(s.floatFor("Orvanta_Filter_inputTemperature"), before);
    // And the patch reads grey once rendered with that white.
    ASSERT_TRUE(posts.waitProcessed(posts.processed + 1));
    const std::string readOut = doc->pixelValueString(280, 200);
    float r = 0, g = 0, b = 0;
    // Parses the read-out text back into three numbers; a grey patch rendered with its own white
    // should give near-equal channels.
    ASSERT_EQ(std::sscanf(readOut.c_str(), "R:%f, G:%f, B:%f", &r, &g, &b), 3) << readOut;
    EXPECT_NEAR(r, g, 1.0);
    EXPECT_NEAR(b, g, 1.0);
    doc->close();
}

TEST(Document, OnlyDisplayedDocumentsAreStoredAtClose) {
    ASSERT_TRUE(kSandboxed);
    auto store = MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName);
    // Clears the catalog so that the absence checked below means something.
    store->deleteCurrentCatalog(nullptr);
    auto batch = PhotoDocument::create();
    // Opened without documentIsForDisplay, which is the batch case.
    ASSERT_TRUE(batch->open(greyDng(), nullptr));
    batch->close();
    // Catalog entries are looked up by the file's path.
    EXPECT_FALSE(store->getItemForUUID(greyDng())) << "a batch document leaves the catalog alone";

    Shown shown;
    auto &doc = shown.doc;
    doc->setValue(Value(0.75f), "Orvanta_Filter_inputEV");
    doc->close();
    auto entry = store->getItemForUUID(greyDng());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->floatFor("Orvanta_Filter_inputEV"), 0.75f);
    // The profile is stored as a serialised dictionary carrying its class name.
    EXPECT_EQ(entry->get("Orvanta_CameraProfile")->dictionary()->stringFor(kSerializedClassKey),
              "DNGCameraProfileAbstract");
    // Reopening restores it.
    auto again = PhotoDocument::create();
    ASSERT_TRUE(again->open(greyDng(), nullptr));
    EXPECT_EQ(again->getSettingsDictionary().floatFor("Orvanta_Filter_inputEV"), 0.75f);
}

// A camera that records no as-shot white is developed with the decoder's
// daylight multipliers: that white is the one reported and set, so the
// window shows the temperature the picture is rendered with (not the
// slider's minimum) and white-balance changes start from it.
TEST(Document, NoAsShotWhiteGivesTheDaylightItIsRenderedWith) {
    ASSERT_TRUE(kSandboxed);
    const auto dir = test::testDataDir();
    // Skips when the raw test file is not available.
    if (!dir) GTEST_SKIP() << "test data not found (set ORVANTA_TESTDATA)";
    auto doc = PhotoDocument::create();
    Posts posts(doc.get());
    ASSERT_TRUE(doc->open(*dir + "/raw/Canon_EOS_D30.CRW", nullptr));
    doc->documentIsForDisplay(true);
    ASSERT_TRUE(posts.waitProcessed(1));
    // The reported as-shot chromaticity must be within 0.002 of D65.
    EXPECT_NEAR(doc->getCameraParameters()->floatFor("asShotWhitex", -1), 0.3127f, 0.002f) << "D65";
    EXPECT_NEAR(doc->getCameraParameters()->floatFor("asShotWhitey", -1), 0.3290f, 0.002f);
    const Dictionary settings = doc->getSettingsDictionary();
    // The temperature must be within 150 of 6500 and the tint within 3 of 10.
    EXPECT_NEAR(settings.floatFor("Orvanta_Filter_inputTemperature"), 6500, 150);
    EXPECT_NEAR(settings.floatFor("Orvanta_Filter_inputTint"), 10, 3)
        << "daylight sits a little green of the locus";
    doc->close();
}
