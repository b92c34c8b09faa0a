/*
 * Exercises how PhotoDocument turns a path into an open image: parsing an edited file's name to a
 * base name, searching a raw folder for the matching raw file, opening an external editor's file
 * through that raw file, the error code and text of each failure, and where the first settings
 * come from. The tests that touch the disk assert the sandbox first and build their files with
 * RawFolder under it. The raw search folder is a preference, set and cleared inside the one test
 * that needs it, so no later test sees it.
 */
#include "DocumentSandbox.h"
#include "TestSupport.h"
#include "document/MultiDataStore.h"
#include "document/PhotoDocument.h"
#include "document/PresetManager.h"
#include "input/DngFixture.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

// Evaluated once when the binary loads, before any test runs; each test that touches the disk
// stops on ASSERT_TRUE if it is false.
const bool kSandboxed = test::sandboxDocumentFolders();

// A raw folder of the test's own, holding the named (empty) files.
struct RawFolder {
    std::string root;
    // Removes any earlier folder of the same name first, so a case never sees files left from a
    // previous run, and creates each file's parent folders, so "a/IMG_0042.CR2" gets the folder
    // "a".
    explicit RawFolder(const std::string &name, std::initializer_list<const char *> files)
        : root(test::documentSandbox().file(name)) {
        fs::remove_all(root);
        fs::create_directories(root);
        for (const char *f : files) {
            fs::create_directories(fs::path(root + "/" + f).parent_path());
            test::writeText(root + "/" + f, "");
        }
    }
    // Builds the exact string the search returns, e.g. raw / "a/IMG_0042.CR2" is root +
    // "/a/IMG_0042.CR2", so results compare with EXPECT_EQ.
    std::string operator/(const char *f) const { return root + "/" + f; }
};

std::map<std::string, int> table() {
    return PhotoDocument::extensionPriorityTable();
}

} // namespace

TEST(Opening, BaseNames) {
    // Each pair is a file stem and its expected base name, nullptr meaning none: edit, version and
    // counter suffixes are stripped ("IMG_0042-3" gives "IMG_0042"), a bare "IMG_0042" loses its
    // number too, while "IMG_0042-V2", "A_1" and the empty name give nothing.
    const std::pair<const char *, const char *> cases[] = {
        {"IMG_0042-edit", "IMG_0042"},
        {"IMG_0042.EDIT", "IMG_0042"},
        {"IMG_0042_v2", "IMG_0042"},
        {"IMG_0042-3", "IMG_0042"},
        {"Scan-edit-2", "Scan"},
        {"IMG_0042", "IMG"},
        {"DSC01234", nullptr},
        {"IMG_0042-V2", nullptr},
        {"IMG 0042 2", "IMG 0042"},
        {"Photo-abc2", "Photo"},
        {"IMG_v42", "IMG"},
        {"IMG_a42", nullptr},
        {"IMG-42b", nullptr},
        {"A_1", nullptr},
        {"", nullptr},
    };
    for (const auto &[name, base] : cases) {
        const auto got = PhotoDocument::parseToBaseName(name);
        // value_or turns a missing result into a readable mismatch; in the other branch *got is
        // streamed only when the expectation fails, that is only when got holds a value.
        if (base)
            EXPECT_EQ(got.value_or("(none)"), base) << name;
        else
            EXPECT_FALSE(got) << name << " gave " << *got;
    }
}

TEST(Opening, SearchPrefersRawFilesAndSkipsHiddenFolders) {
    ASSERT_TRUE(kSandboxed);
    // The cases rank CR2 above dng above tif, skip ".hidden", never pick jpg or xmp, put an
    // unknown ".xyz" above tif but below DNG, match regardless of case, and reject the longer stem
    // "IMG_00421".
    const struct {
        std::initializer_list<const char *> files;
        const char *want; // relative to the raw folder, or none
    } cases[] = {
        {{"a/IMG_0042.CR2", "IMG_0042.dng", "b/IMG_0042.tif"}, "a/IMG_0042.CR2"},
        {{"IMG_0042.dng", "b/IMG_0042.tif", ".hidden/IMG_0042.CR2"}, "IMG_0042.dng"},
        {{"b/IMG_0042.tif", ".hidden/IMG_0042.CR2"}, "b/IMG_0042.tif"},
        {{"IMG_0042.jpg", "IMG_0042.xmp"}, nullptr},
        {{"IMG_0042.xyz", "IMG_0042.tif"}, "IMG_0042.xyz"},
        {{"IMG_0042.xyz", "IMG_0042.DNG"}, "IMG_0042.DNG"},
        {{"deep/er/img_0042.cr2"}, "deep/er/img_0042.cr2"},
        {{"IMG_00421.CR2"}, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        RawFolder raw("search" + std::to_string(n++), c.files);
        const auto found = PhotoDocument::searchDirectory(raw.root, "IMG_0042", table());
        if (c.want)
            EXPECT_EQ(found.value_or("(none)"), raw / c.want);
        else
            EXPECT_FALSE(found) << *found;
    }
    // A folder that does not exist yields no result rather than an error.
    EXPECT_FALSE(PhotoDocument::searchDirectory("/no/such/folder", "IMG_0042", table()));
}

TEST(Opening, ExternalEditorFilesOpenTheirRawFile) {
    ASSERT_TRUE(kSandboxed);
    RawFolder raw("raws", {"2024/IMG_0042.CR2", "IMG_0042.tif", "DSC01234.dng"});
    RawFolder edits("edits", {"IMG_0042-edit.jpg", "IMG_0042.tif", "DSC01234.tif", "IMG_0042-V2.jpg"});

    // Without a raw folder: −15; a raw file opens all the same.
    test::setPreference("rawSearchDirectoryBookmark", std::nullopt);
    auto doc = PhotoDocument::create();
    Error error;
    EXPECT_FALSE(doc->open(edits / "IMG_0042-edit.jpg", &error));
    EXPECT_EQ(error.code, -15);
    EXPECT_EQ(error.reason,
              "No valid raw search location available - Set the search location in Preferences to "
              "the folder containing your raw image files.");
    EXPECT_TRUE(PhotoDocument::create()->open(raw / "DSC01234.dng", &error));

    // The raw file always comes from raw.root, even where the edits folder holds a file of the
    // same stem.
    test::setPreference("rawSearchDirectoryBookmark", Value(raw.root));
    const struct {
        const char *opened, *rawFile;
    } cases[] = {
        {"IMG_0042-edit.jpg", "2024/IMG_0042.CR2"},
        {"IMG_0042.tif", "2024/IMG_0042.CR2"}, // base "IMG" finds nothing, the whole name does
        {"DSC01234.tif", "DSC01234.dng"},
    };
    for (const auto &c : cases) {
        auto d = PhotoDocument::create();
        ASSERT_TRUE(d->open("file://" + (edits / c.opened), &error)) << c.opened << ": " << error.reason;
        // The document's identity becomes the raw file's path, while the opened file is kept as
        // extEditorURL.
        EXPECT_EQ(d->getSettingsDictionary().stringFor("Orvanta_UUID"), raw / c.rawFile);
        EXPECT_EQ(d->extEditorURL().value_or(""), edits / c.opened);
        EXPECT_TRUE(d->openedFromExternal());
        EXPECT_EQ(d->displayName(), fs::path(c.rawFile).filename().string());
    }
    auto missing = PhotoDocument::create();
    // "IMG_0042-V2" has no base name and the whole stem has no raw file, so the open fails with
    // -17 naming the stem and the search folder.
    EXPECT_FALSE(missing->open(edits / "IMG_0042-V2.jpg", &error));
    EXPECT_EQ(error.code, -17);
    EXPECT_EQ(error.reason,
              "Could not find the raw file corresponding to IMG_0042-V2 in search location " + raw.root +
                  ". Set the search location in Preferences to the folder containing your raw image "
                  "files.");
    // The same document opening the same file again reports -16 rather than -17.
    EXPECT_FALSE(missing->open(edits / "IMG_0042-V2.jpg", &error)) << "a second search";
    EXPECT_EQ(error.code, -16);
    test::setPreference("rawSearchDirectoryBookmark", std::nullopt);
}

TEST(Opening, FailuresCarryTheirCodesAndTexts) {
    ASSERT_TRUE(kSandboxed);
    RawFolder folder("failures", {"scan.pcd", "sub/x.CR2"});
    // One case each: a non-file URL gives -5, a directory -4, and a .pcd file fails at decoder
    // creation with -2.
    const struct {
        std::string url;
        int code;
        const char *reason;
    } cases[] = {
        {"http://example.com/IMG_0042.CR2", -5, "Orvanta could not resolve the file location."},
        {folder / "sub", -4, "directory read operation."},
        {folder / "scan.pcd", -2, "Orvanta could not create a decoder object - may be too little memory."},
    };
    for (const auto &c : cases) {
        Error error;
        EXPECT_FALSE(PhotoDocument::create()->open(c.url, &error)) << c.url;
        EXPECT_EQ(error.domain, kOrvantaErrorDomain);
        EXPECT_EQ(error.code, c.code) << c.url;
        EXPECT_EQ(error.reason, c.reason);
    }
}

TEST(Opening, SettingsFromTheCatalogOrTheDefaultPreset) {
    ASSERT_TRUE(kSandboxed);
    // A real DNG plus a symlink to it, and a catalog entry keyed by the DNG's path with an EV of
    // 1.5.
    const std::string path = test::documentSandbox().file("catalogued.dng");
    ASSERT_TRUE(test::writeCfaDng(path, {}));
    const std::string link = test::documentSandbox().file("other-way.dng");
    fs::remove(link);
    fs::create_symlink(path, link);
    auto *store = MultiDataStore::sharedMultiDataStore();
    const Dictionary entry =
        store->serializeToPList(Dictionary{{"Orvanta_UUID", path}, {"Orvanta_Filter_inputEV", 1.5f}});
    ASSERT_TRUE(store->dataStoreForStore(kCatalogStoreName)->addItem(&entry));

    auto doc = PhotoDocument::create();
    // Opening by the catalogued path takes the entry's EV and adds no preset name.
    ASSERT_TRUE(doc->open(path, nullptr));
    EXPECT_EQ(doc->getSettingsDictionary().floatFor("Orvanta_Filter_inputEV"), 1.5f);
    EXPECT_FALSE(doc->getSettingsDictionary().contains("displayName"));
    ASSERT_TRUE(doc->displayEngine());

    // The identity is the path: another path to the same file is another image.
    auto other = PhotoDocument::create();
    // No catalog entry matches the link's path, so the Default preset fills the settings: its
    // name, an EV of 0, and the link path, not resolved, as Orvanta_UUID.
    ASSERT_TRUE(other->open(link, nullptr));
    EXPECT_EQ(other->getSettingsDictionary().stringFor("displayName"), "Default");
    EXPECT_EQ(other->getSettingsDictionary().floatFor("Orvanta_Filter_inputEV"), 0.0f);
    EXPECT_EQ(other->getSettingsDictionary().stringFor("Orvanta_UUID"), link);
}
