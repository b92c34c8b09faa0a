/*
 * Tests batch export: destination names that avoid existing files, the mapping from export type
 * index to extension, the progress figure, a worker run over a list of raws that stops at the
 * first failure, per-file catalog settings when exporting as edited, and writing back into a file
 * handed over by an external editor. Each test works in folders that folder() empties first, and
 * tests that look at the catalog clear it before they start.
 */
#include "document/BatchExport.h"

#include "DocumentSandbox.h"
#include "TestSupport.h"
#include "document/MultiDataStore.h"
#include "document/PhotoDocument.h"
#include "input/DngFixture.h"
#include "platform/FileUtil.h"
#include "platform/UserDefaults.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <tiffio.h>

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

// Set while statics are built, so document folders point into the sandbox before any test runs;
// each test asserts it.
const bool kSandboxed = test::sandboxDocumentFolders();

// Removing and recreating the folder keeps files from an earlier run from shifting the numbered
// names the tests expect.
std::string folder(const std::string &name) {
    const std::string f = test::documentSandbox().file(name);
    fs::remove_all(f);
    fs::create_directories(f);
    return f;
}

// A fresh folder of two 200 × 120 raws, A.dng and B.dng.
std::string twoRaws(const std::string &name) {
    const std::string raws = folder(name);
    test::DngLayout layout;
    layout.width = 200, layout.height = 120;
    EXPECT_TRUE(test::writeCfaDng(raws + "/A.dng", layout));
    EXPECT_TRUE(test::writeCfaDng(raws + "/B.dng", layout));
    return raws;
}

// The first four bytes, fewer if the file is shorter, and an empty string if the file cannot be
// read.
std::string magic(const std::string &path) {
    const auto bytes = readWholeFile(path);
    return bytes ? bytes->substr(0, 4) : std::string();
}

} // namespace

TEST(BatchExport, NamesThatDoNotOverwrite) {
    ASSERT_TRUE(kSandboxed);
    const std::string out = folder("names");
    test::writeText(out + "/IMG_1.jpg", "");
    test::writeText(out + "/IMG_1_1.jpg", "");
    // IMG_1.jpg and IMG_1_1.jpg already exist, so the next free name is IMG_1_2.jpg; with
    // overwriting allowed the plain name comes back.
    EXPECT_EQ(BatchExport::destinationFor("/raw/IMG_1.CR2", out, "jpg", false), out + "/IMG_1_2.jpg");
    EXPECT_EQ(BatchExport::destinationFor("/raw/IMG_1.CR2", out, "jpg", true), out + "/IMG_1.jpg");
    // With no export folder the output goes into the source's own folder.
    EXPECT_EQ(BatchExport::destinationFor(out + "/IMG_1.CR2", std::nullopt, "tif", false), out + "/IMG_1.tif")
        << "beside the source";
    // Each pair is an index and the extension expected for it: no index, 0 and 7 give jpg, and 3,
    // 5 and 6 all give exr.
    const std::pair<std::optional<std::int64_t>, const char *> extensions[] = {{std::nullopt, "jpg"},
                                                                               {0, "jpg"},
                                                                               {1, "tif"},
                                                                               {2, "dng"},
                                                                               {3, "exr"},
                                                                               {5, "exr"},
                                                                               {6, "exr"},
                                                                               {7, "jpg"}};
    for (const auto &[index, ext] : extensions)
        EXPECT_EQ(BatchExport::extensionForIndex(index), ext);
    // One of three gives 25, and an empty batch gives 99.
    EXPECT_DOUBLE_EQ(BatchExport::progressPercent(1, 3), 25.0);
    EXPECT_DOUBLE_EQ(BatchExport::progressPercent(0, 0), 99.0);
}

TEST(BatchExport, ExportsEachFileUntilTheFirstError) {
    ASSERT_TRUE(kSandboxed);
    const std::string raws = twoRaws("batch-raws"), out = folder("batch-out");
    auto store = MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName);
    // Cleared so the check that the batch leaves the catalog alone starts from an empty catalog.
    store->deleteCurrentCatalog(nullptr);

    BatchExport batch;
    std::vector<std::string> seen;
    // Records each source's file name in the order the worker reports it.
    batch.progressUpdate = [&](std::size_t, std::size_t, const std::string &source, const std::string &) {
        seen.push_back(fs::path(source).filename().string());
    };
    BatchExport::Options options;
    options.exportFolder = out;
    // Type 5 maps to exr in the table above, hence the .exr outputs.
    options.preset = Dictionary{{"displayName", "EXR"}, {"Orvanta_ExportFileType", std::int32_t{5}}};
    auto error = batch.runWorker({raws + "/A.dng", raws + "/B.dng"}, options);
    ASSERT_FALSE(error) << error->reason;
    EXPECT_EQ(seen, (std::vector<std::string>{"A.dng", "B.dng"}));
    EXPECT_EQ(batch.written, (std::vector<std::string>{out + "/A.exr", out + "/B.exr"}));
    // The output's first four bytes must match a fixed signature.
    EXPECT_EQ(magic(out + "/A.exr"), std::string("\x76\x2f\x31\x01", 4));
    EXPECT_FALSE(store->getItemForUUID(raws + "/A.dng")) << "batch documents leave the catalog alone";

    // A missing file stops the batch after the files before it.
    BatchExport second;
    // Default options have no export folder, so A is written beside its raw, as a JPEG.
    error =
        second.runWorker({raws + "/A.dng", raws + "/missing.dng", raws + "/B.dng"}, BatchExport::Options{});
    ASSERT_TRUE(error);
    // The error comes from opening the missing raw, and B is never reached.
    EXPECT_EQ(error->domain, kRawOpenErrorDomain) << "the decoder's own reason";
    EXPECT_EQ(second.written, (std::vector<std::string>{raws + "/A.jpg"}));
    EXPECT_FALSE(fs::exists(raws + "/B.jpg"));

    BatchExport cancelled;
    // With cancel already set, the run returns no error and writes nothing.
    cancelled.cancel = true;
    EXPECT_FALSE(cancelled.runWorker({raws + "/A.dng"}, BatchExport::Options{}));
    EXPECT_TRUE(cancelled.written.empty());
}

// As edited: each file with its own catalog settings, crop and export type;
// a file never edited with the defaults, as a JPEG of the whole picture.
TEST(BatchExport, EachAsEditedTakesItsOwnCropAndType) {
    ASSERT_TRUE(kSandboxed);
    const std::string raws = twoRaws("edited-raws"), out = folder("edited-out");
    auto *stores = MultiDataStore::sharedMultiDataStore();
    auto store = stores->dataStoreForStore(kCatalogStoreName);
    store->deleteCurrentCatalog(nullptr);
    // The entry goes through serializeToPList as a document's settings would; type 1 means tif,
    // and the crop is 100 × 60.
    const Dictionary entry = stores->serializeToPList(Dictionary{{"Orvanta_UUID", raws + "/A.dng"},
                                                                 {"Orvanta_ExportFileType", std::int32_t{1}},
                                                                 {"Orvanta_CropRect_x", 10.0f},
                                                                 {"Orvanta_CropRect_y", 20.0f},
                                                                 {"Orvanta_CropRect_width", 100.0f},
                                                                 {"Orvanta_CropRect_height", 60.0f}});
    ASSERT_TRUE(store->addItem(&entry));

    BatchExport batch;
    BatchExport::Options options;
    options.exportFolder = out;
    options.eachAsEdited = true;
    options.preset =
        Dictionary{{"displayName", "EXR"}, {"Orvanta_ExportFileType", std::int32_t{5}}}; // not used
    auto error = batch.runWorker({raws + "/A.dng", raws + "/B.dng"}, options);
    ASSERT_FALSE(error) << error->reason;
    // A takes its catalog type and B, with no entry, takes the JPEG default; the preset's EXR type
    // is ignored.
    EXPECT_EQ(batch.written, (std::vector<std::string>{out + "/A.tif", out + "/B.jpg"}));
    TIFF *tif = TIFFOpen((out + "/A.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFClose(tif);
    // The TIFF's size equals the crop's width and height, so the crop was applied.
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(h, 60u);
    // A JPEG file starts with the bytes FF D8.
    EXPECT_EQ(magic(out + "/B.jpg").substr(0, 2), "\xff\xd8");
    store->deleteCurrentCatalog(nullptr);
}

TEST(BatchExport, ExternalEditorUpdateByExtension) {
    ASSERT_TRUE(kSandboxed);
    const std::string raws = folder("editor-raws"), edits = folder("editor-edits");
    test::DngLayout layout;
    layout.width = 160, layout.height = 100;
    ASSERT_TRUE(test::writeCfaDng(raws + "/PIC_7.dng", layout));
    // Points the raw search at the folder holding PIC_7.dng; both handed names share that stem. It
    // is cleared again at the end so later tests are unaffected.
    test::setPreference("rawSearchDirectoryBookmark", Value(raws));
    // Each handed file's extension decides the format written: the upper-case .JPEG must give JPEG
    // bytes and .tiff a little-endian TIFF header.
    for (const auto &[name, want] : {std::pair{"PIC_7-edit.JPEG", "\xff\xd8\xff"}, {"PIC_7.tiff", "II*"}}) {
        const std::string handed = edits + "/" + name;
        // The old content is plain text, so the new leading bytes can only come from the update.
        test::writeText(handed, "the editor's old pixels");
        auto doc = PhotoDocument::create();
        Error error;
        ASSERT_TRUE(doc->open(handed, &error)) << error.reason;
        doc->cropRectChanged(Rect(10, 10, 50, 50));
        ASSERT_TRUE(doc->extEditorUpdate(&error)) << error.reason;
        EXPECT_EQ(magic(handed).substr(0, std::strlen(want)), want) << name;
    }
    test::setPreference("rawSearchDirectoryBookmark", std::nullopt);
    Error error;
    // A document never opened has no editor file to write back to.
    EXPECT_FALSE(PhotoDocument::create()->extEditorUpdate(&error)) << "not opened from an editor";
}
