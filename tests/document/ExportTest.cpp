/*
 * Tests PhotoDocument's exports on a plain generated 600 × 400 DNG: the mapping from type index to
 * export type and EXR format, export-only documents matching normally opened ones, crops and every
 * file type, the display pipeline surviving an export, error codes, exports run on a worker from a
 * snapshot, settings changes reaching the file, and the first render of a never-displayed
 * document. Results are compared through readTiff, which loads a TIFF's 16-bit RGB samples so that
 * two exports can be compared exactly, sample for sample.
 */
#include "DocumentSandbox.h"
#include "color/ProfileManager.h"
#include "document/MultiDataStore.h"
#include "document/PhotoDocument.h"
#include "engine/SettingsKeys.h"
#include "input/DngFixture.h"
#include "input/ImageSource.h"
#include "platform/Dispatch.h"
#include "platform/ImagePropertyKeys.h"

#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <tiffio.h>

using namespace orvanta;
namespace ip = imageprops;

namespace {

// Sets the sandbox folders before any test runs, as in the other document tests.
const bool kSandboxed = test::sandboxDocumentFolders();

std::string sceneDng() {
    // Written once per test binary through a static initialiser, using the default layout with no
    // grey patch.
    static const std::string path = [] {
        test::DngLayout layout;
        layout.width = 600;
        layout.height = 400;
        const std::string p = test::documentSandbox().file("scene.dng");
        EXPECT_TRUE(test::writeCfaDng(p, layout));
        return p;
    }();
    return path;
}

std::shared_ptr<PhotoDocument> openScene() {
    auto doc = PhotoDocument::create();
    Error error;
    // Returns the document even if open failed; the failure is recorded, and the exports that
    // follow fail with it.
    EXPECT_TRUE(doc->open(sceneDng(), &error)) << error.reason;
    return doc;
}

struct Tiff {
    std::uint32_t width = 0, height = 0;
    // Interleaved R, G, B samples, row after row, three per pixel.
    std::vector<std::uint16_t> rgb;
};

Tiff readTiff(const std::string &path) {
    Tiff t;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    // On failure the result has width 0 and no samples, so the width assertions in the callers
    // fail instead of the reads.
    if (!tif) return t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    // Sized for three 16-bit samples per pixel and filled one scanline at a time in place; the
    // file's sample format tags are not read.
    t.rgb.resize(static_cast<std::size_t>(t.width) * t.height * 3);
    for (std::uint32_t y = 0; y < t.height; ++y)
        TIFFReadScanline(tif, t.rgb.data() + static_cast<std::size_t>(y) * t.width * 3, y, 0);
    TIFFClose(tif);
    return t;
}

} // namespace

TEST(Export, TypesIndicesAndMenu) {
    const struct {
        std::int64_t index;
        ExportType type;
        int exr;
    } cases[] = {{0, ExportType::jpeg, 0}, {1, ExportType::tiff, 0}, {2, ExportType::dng, 0},
                 {3, ExportType::exr, 0},  {4, ExportType::exr, 2},  {5, ExportType::exr, 1},
                 {6, ExportType::exr, 3},  {9, ExportType::jpeg, 0}, {-1, ExportType::jpeg, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(PhotoDocument::exportTypeForIndex(c.index), c.type) << c.index;
        EXPECT_EQ(PhotoDocument::exrCodeForIndex(c.index), c.exr) << c.index;
    }
    // Seven titles, one for each index from 0 to 6.
    EXPECT_EQ(PhotoDocument::exportTypeTitles().size(), 7u);
    EXPECT_EQ(PhotoDocument::exportTypeTitles()[6], "EXR 32-bit RGB");
}

// A document that is only exported lets its images and the decoded raw go
// after each export: its exports must be those of a shown document, the
// second too (built again), and a change between them must take effect.
TEST(Export, AnExportOnlyDocumentExportsAsAShownOneAgainAndAgain) {
    ASSERT_TRUE(kSandboxed);
    // All -1 means the whole image, with no crop.
    const Rect whole(-1, -1, -1, -1);
    Error error;
    auto shown = openScene();
    const std::string reference = test::documentSandbox().file("shown.tif");
    // The reference comes from a normally opened document, without the export-only flag.
    ASSERT_TRUE(shown->exportToURL(reference, ExportType::tiff, whole, false, &error)) << error.reason;
    Dictionary brighter;
    brighter.set(Key::inputEV, Value(0.5f));
    shown->addSettingValues(&brighter);
    const std::string referenceBrighter = test::documentSandbox().file("shown-brighter.tif");
    ASSERT_TRUE(shown->exportToURL(referenceBrighter, ExportType::tiff, whole, false, &error))
        << error.reason;

    auto only = PhotoDocument::create();
    // Set before open, so the document is export-only from its first render.
    only->setExportOnly(true);
    ASSERT_TRUE(only->open(sceneDng(), &error)) << error.reason;
    const std::string first = test::documentSandbox().file("only-1.tif"),
                      again = test::documentSandbox().file("only-2.tif"),
                      brighterToo = test::documentSandbox().file("only-3.tif");
    ASSERT_TRUE(only->exportToURL(first, ExportType::tiff, whole, false, &error)) << error.reason;
    ASSERT_TRUE(only->exportToURL(again, ExportType::tiff, whole, false, &error)) << error.reason;
    only->addSettingValues(&brighter, false);
    ASSERT_TRUE(only->exportToURL(brighterToo, ExportType::tiff, whole, false, &error)) << error.reason;
    const Tiff expected = readTiff(reference);
    ASSERT_EQ(expected.width, 600u);
    EXPECT_TRUE(readTiff(first).rgb == expected.rgb);
    // The second export runs after the first one has let its images go, so the product has to be
    // built again.
    EXPECT_TRUE(readTiff(again).rgb == expected.rgb);
    // The EV change must reach the rebuilt pipeline and not be lost when its images were released.
    EXPECT_FALSE(readTiff(brighterToo).rgb == expected.rgb);
    EXPECT_TRUE(readTiff(brighterToo).rgb == readTiff(referenceBrighter).rgb);
    only->close();
    shown->close();
}

TEST(Export, EveryTypeAndTheCropFlip) {
    ASSERT_TRUE(kSandboxed);
    auto doc = openScene();
    const Rect whole(-1, -1, -1, -1);
    Error error;
    const std::string tif = test::documentSandbox().file("whole.tif");
    ASSERT_TRUE(doc->exportToURL(tif, ExportType::tiff, whole, false, &error)) << error.reason;
    const Tiff full = readTiff(tif);
    ASSERT_EQ(full.width, 600u);
    ASSERT_EQ(full.height, 400u);
    // A crop is given with a top-left origin: its first pixel is the whole
    // image's (10, 20).
    const std::string cropped = test::documentSandbox().file("crop.tif");
    ASSERT_TRUE(doc->exportToURL(cropped, ExportType::tiff, Rect(10, 20, 300, 200), false, &error))
        << error.reason;
    const Tiff part = readTiff(cropped);
    ASSERT_EQ(part.width, 300u);
    ASSERT_EQ(part.height, 200u);
    // Checks three sample points, at the corners and the centre: crop pixel (x, y) must equal full
    // pixel (x + 10, y + 20), so (299, 199) maps to (309, 219).
    for (const auto &[x, y] : {std::pair{0, 0}, {150, 100}, {299, 199}})
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(part.rgb[(static_cast<std::size_t>(y) * 300 + x) * 3 + c],
                      full.rgb[(static_cast<std::size_t>(y + 20) * 600 + x + 10) * 3 + c])
                << x << "," << y;

    // JPEG at the settings' quality, with the software entry.
    doc->setValue(Value(7.0f), "Orvanta_JPEGQuality");
    ASSERT_TRUE(
        doc->exportToURL(test::documentSandbox().file("out.jpg"), ExportType::jpeg, whole, false, &error))
        << error.reason;
    // The export's properties are read back from the display engine's image source.
    const Dictionary &meta = doc->displayEngine()->imageSource()->metaData();
    EXPECT_FLOAT_EQ(meta.floatFor(ip::kLossyCompressionQuality), 0.7f);
    EXPECT_EQ(meta.intFor(ip::kOrientation), 1);
    EXPECT_EQ(meta.get(ip::kTIFFDictionary)->dictionary()->stringFor(ip::kTIFFSoftware), "Orvanta V0.1.0");

    // DNG, and OpenEXR with the format of the export type index.
    ASSERT_TRUE(
        doc->exportToURL(test::documentSandbox().file("out.dng"), ExportType::dng, whole, false, &error))
        << error.reason;
    // Type index 4, which exrCodeForIndex maps to code 2, picks the EXR format checked below:
    // half-float RGB with no alpha.
    doc->setValue(Value(std::int32_t{4}), "Orvanta_ExportFileType");
    const std::string exr = test::documentSandbox().file("out.exr");
    ASSERT_TRUE(doc->exportToURL(exr, ExportType::exr, whole, false, &error)) << error.reason;
    Imf::InputFile in(exr.c_str());
    EXPECT_FALSE(in.header().channels().findChannel("A")) << "type 4: half RGB";
    EXPECT_EQ(in.header().channels().findChannel("R")->type, Imf::HALF);
}

TEST(Export, TheDisplayKeepsItsPipeline) {
    ASSERT_TRUE(kSandboxed);
    auto doc = openScene();
    doc->documentIsForDisplay(true);
    auto engine = doc->displayEngine();
    auto &pm = ProfileManager::sharedManager();
    Error error;
    // Runs without and then with the release flag; after both exports the display engine must keep
    // its delegate and its rendering space.
    for (bool release : {false, true}) {
        ASSERT_TRUE(doc->exportToURL(test::documentSandbox().file(release ? "b.jpg" : "a.jpg"),
                                     ExportType::jpeg, Rect(), release, &error));
        EXPECT_EQ(engine->delegate().get(), doc.get()) << "the display goes on hearing of renders";
        EXPECT_EQ(engine->renderingSpace(), pm.getProPhotoGamma1_D65Profile());
    }
}

TEST(Export, FailuresCarryTheirCodes) {
    ASSERT_TRUE(kSandboxed);
    Error error;
    // A document that was never opened has no image to export, so it fails with code -7.
    EXPECT_FALSE(PhotoDocument::create()->exportToURL("/tmp/x.jpg", ExportType::jpeg, Rect(), false, &error));
    EXPECT_EQ(error.code, -7);
    EXPECT_EQ(error.reason, "Internal Error - finalCGImage does not exist");
    auto doc = openScene();
    // Each writer reports its own code for a folder that does not exist: -13 for DNG and -11 for
    // JPEG.
    EXPECT_FALSE(doc->exportToURL("/no/such/folder/x.dng", ExportType::dng, Rect(), false, &error));
    EXPECT_EQ(error.code, -13);
    EXPECT_EQ(error.reason, "Could not open file.");
    EXPECT_FALSE(doc->exportToURL("/no/such/folder/x.jpg", ExportType::jpeg, Rect(), false, &error));
    EXPECT_EQ(error.code, -11);
    EXPECT_EQ(error.reason, "Could not create output destination");
}

// An export runs on a worker while the user goes on editing: the file has
// the settings of the moment the export was started, and the display then
// shows the newest ones, the filter's among them.
TEST(Export, FromAWorkerWritesTheSettingsOfItsStart) {
    ASSERT_TRUE(kSandboxed);
    using namespace std::chrono_literals;
    auto doc = openScene();
    doc->documentIsForDisplay(true);
    auto idle = [&] {
        return dispatch::runMainQueueUntil([&] { return !doc->displayEngine()->isRunning(); }, 60s);
    };
    ASSERT_TRUE(idle());
    const Rect whole(-1, -1, -1, -1);
    Error error;
    const std::string reference = test::documentSandbox().file("at-start.tif");
    // The reference holds the settings from before any edit.
    ASSERT_TRUE(doc->exportToURL(reference, ExportType::tiff, whole, false, &error)) << error.reason;

    // The snapshot captures the settings at this moment; every edit after it must stay out of the
    // file.
    const auto snapshot =
        doc->exportSnapshot(test::documentSandbox().file("worker.tif"), ExportType::tiff, whole);
    float ev = 0;
    auto edit = [&] {
        // EV steps by 0.25 up to 3.75 and then wraps to 0.25, so every call changes the value.
        ev = ev >= 3.75f ? 0.25f : ev + 0.25f; // round and round within the key's range
        doc->setValue(Value(ev), "Orvanta_Filter_inputEV");
        // The artifact filter switches between 0.5 and 1.0 as EV crosses 1, so it changes along
        // with EV.
        doc->setValue(Value(ev > 1 ? 0.5f : 1.0f), "Orvanta_ArtifactFilter");
    };
    edit(); // after the export started, before it runs
    std::atomic<bool> done{false};
    bool ok = false;
    Error workerError;
    // The export runs on a worker while the main thread keeps editing and pumping its queue every
    // 2 ms until the export finishes.
    std::thread worker([&] {
        ok = doc->runExport(snapshot, &workerError);
        done = true;
    });
    while (!done) {
        edit();
        dispatch::runMainQueueUntil([] { return false; }, 2ms);
    }
    worker.join();
    ASSERT_TRUE(ok) << workerError.reason;
    const Tiff atStart = readTiff(reference), fromWorker = readTiff(snapshot.path);
    ASSERT_EQ(fromWorker.width, 600u);
    // Any edit that leaked into the worker's render would make this comparison fail.
    EXPECT_TRUE(fromWorker.rgb == atStart.rgb) << "the settings of the moment the export started";

    // Nothing the user did meanwhile is lost: the newest settings render as
    // in a document opened with them.
    ASSERT_TRUE(idle());
    const std::string now = test::documentSandbox().file("now.tif");
    ASSERT_TRUE(doc->exportToURL(now, ExportType::tiff, whole, false, &error)) << error.reason;
    // A second document given the newest settings is the expected result, so nothing edited
    // meanwhile may be missing from the first one.
    auto other = openScene();
    const Dictionary newest = doc->getSettingsDictionary();
    EXPECT_FLOAT_EQ(newest.floatFor("Orvanta_Filter_inputEV"), ev);
    other->addSettingValues(&newest);
    const std::string expected = test::documentSandbox().file("expected.tif");
    ASSERT_TRUE(other->exportToURL(expected, ExportType::tiff, whole, false, &error)) << error.reason;
    {
        const Tiff a = readTiff(now), b = readTiff(expected);
        std::size_t differ = 0, first = 0;
        int worst = 0;
        // Counts the differing samples, remembering the first and the largest difference, for the
        // failure message.
        for (std::size_t i = 0; i < std::min(a.rgb.size(), b.rgb.size()); ++i)
            if (a.rgb[i] != b.rgb[i]) {
                if (!differ++) first = i;
                worst = std::max(worst, std::abs(int(a.rgb[i]) - int(b.rgb[i])));
            }
        // Sample index to pixel: with a width of 600, sample 3605 is pixel 1201, which is row 2,
        // column 1.
        EXPECT_EQ(differ, 0u) << "first at sample " << first << " (row " << first / 3 / a.width << ", column "
                              << first / 3 % a.width << "), worst " << worst << ", EV " << ev;
    }
    // The newest settings must actually differ from those at the start.
    EXPECT_FALSE(readTiff(now).rgb == atStart.rgb);
}

// A displayed document passes on the filter keys it is told of; a setting
// changed beside them (here the artifact filter, which only a window's
// observation names) still reaches the pipeline with the next change, so
// the file never holds a product made with a value the document no longer has.
TEST(Export, ASettingNobodyNamedStillReachesTheFile) {
    ASSERT_TRUE(kSandboxed);
    using namespace std::chrono_literals;
    const Rect whole(-1, -1, -1, -1);
    Error error;
    auto doc = openScene();
    doc->documentIsForDisplay(true);
    // Idle also requires an adjusted image, so the first render must have produced one.
    auto idle = [&] {
        return dispatch::runMainQueueUntil(
            [&] { return doc->adjustedImage() && !doc->displayEngine()->isRunning(); }, 60s);
    };
    ASSERT_TRUE(idle());
    const float before = doc->getSettingsDictionary().floatFor("Orvanta_ArtifactFilter");
    // Flips the artifact filter to the opposite end of its range, so the change is visible in the
    // file.
    doc->setValue(Value(before > 0.5f ? 0.0f : 1.0f), "Orvanta_ArtifactFilter");
    // The EV change is the one the pipeline is told about; the artifact filter has to travel with
    // it.
    doc->setValue(Value(1.0f), "Orvanta_Filter_inputEV");
    ASSERT_TRUE(idle());
    const std::string shown = test::documentSandbox().file("unnamed-shown.tif");
    ASSERT_TRUE(doc->exportToURL(shown, ExportType::tiff, whole, false, &error)) << error.reason;

    auto fresh = openScene();
    const Dictionary settings = doc->getSettingsDictionary();
    fresh->addSettingValues(&settings);
    const std::string expected = test::documentSandbox().file("unnamed-fresh.tif");
    ASSERT_TRUE(fresh->exportToURL(expected, ExportType::tiff, whole, false, &error)) << error.reason;
    // The displayed document must match a fresh document given the same settings, sample for
    // sample.
    EXPECT_TRUE(readTiff(shown).rgb == readTiff(expected).rgb);
}

// The first render of a document that was never displayed (the command
// line's, a batch's) uses the document's settings: the catalog entry's or
// the "Default" preset's, not empty ones. And the outermost pixels are
// developed like the rest, not left black.
TEST(Export, TheFirstRenderUsesTheSettingsAndHasNoBlackFrame) {
    ASSERT_TRUE(kSandboxed);
    const Rect whole(-1, -1, -1, -1);
    Error error;
    auto exported = [&](const std::shared_ptr<PhotoDocument> &doc, const char *name) {
        const std::string path = test::documentSandbox().file(name);
        EXPECT_TRUE(doc->exportToURL(path, ExportType::tiff, whole, false, &error)) << error.reason;
        return readTiff(path);
    };
    const Tiff plain = exported(openScene(), "plain.tif");
    ASSERT_EQ(plain.width, 600u);
    // Green samples of the two outermost rows on each side must be non-zero; the columns are
    // checked below.
    for (std::uint32_t i = 0; i < 600; ++i)
        for (std::uint32_t y : {0u, 1u, 398u, 399u})
            ASSERT_GT(plain.rgb[(y * 600 + i) * 3 + 1], 0) << "row " << y << " column " << i;
    for (std::uint32_t i = 0; i < 400; ++i)
        for (std::uint32_t x : {0u, 1u, 598u, 599u})
            ASSERT_GT(plain.rgb[(i * 600 + x) * 3 + 1], 0) << "column " << x << " row " << i;

    // One stop more, set by hand and through the catalog.
    auto byHand = openScene();
    byHand->setValue(Value(1.0f), Key::inputEV);
    const Tiff brighter = exported(byHand, "by-hand.tif");
    EXPECT_FALSE(brighter.rgb == plain.rgb);
    auto catalog = MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName);
    // Serialises the settings of the brighter document into a catalog entry, so the next open of
    // the same file loads them.
    const Dictionary entry =
        MultiDataStore::sharedMultiDataStore()->serializeToPList(byHand->getSettingsDictionary());
    ASSERT_TRUE(catalog->addItem(&entry));
    auto fromCatalog = openScene();
    EXPECT_FLOAT_EQ(fromCatalog->getSettingsDictionary().floatFor(Key::inputEV), 1.0f);
    // The catalog settings must be applied on the first render, giving the same pixels as the
    // hand-set export.
    EXPECT_TRUE(exported(fromCatalog, "from-catalog.tif").rgb == brighter.rgb);
    // Removes the entry so that later opens of the scene file start from the plain settings again.
    catalog->removeItem(&entry);
}
