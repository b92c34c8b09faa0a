// The browser's model: listing rules, hidden files, the Pictures folder
// not recursed, the history, size texts, path containment, the thumbnail
// cache.

#include "TestSupport.h"
#include "browser/FileEntry.h"
#include "browser/ThumbnailSource.h"
#include "input/DngFixture.h"
#include "input/RawDecoder.h"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

// Collects the last path component of each child that subNodes returns under the given rules, in
// the order it returns them, so a whole listing can be compared at once.
std::vector<std::string> names(FileEntry &node, const ListingRules &rules) {
    std::vector<std::string> out;
    for (const auto &c : node.subNodes(rules))
        out.push_back(c->lastPathComponent());
    return out;
}

} // namespace

TEST(BrowserModel, ListingRulesHiddenFilesAndTheRawSet) {
    test::ScratchDir dir;
    // Snapshot of the raw extension set, compared at the end to show that listing with every
    // fileSelect value leaves the shared set unchanged.
    const auto before = FileEntry::rawExts();
    // The files cover a raw with an upper-case extension, a JPEG, a text file, a dot-prefixed raw
    // and a .pcd; the dot-prefixed one is absent from every listing below.
    for (const char *f : {"a.CR3", "b.jpg", "c.txt", ".hidden.cr2", "d.pcd"})
        test::writeText(dir.file(f), "x");
    fs::create_directory(dir.file("sub"));
    struct Case {
        std::int64_t select;
        std::vector<std::string> listed;
    };
    // fileSelect widens the listing step by step: 0 keeps the raws (the .pcd among them) and the
    // folder, 1 adds the JPEG, and 2 adds the text file as well.
    for (const auto &c : {Case{0, {"a.CR3", "d.pcd", "sub"}}, Case{1, {"a.CR3", "b.jpg", "d.pcd", "sub"}},
                          Case{2, {"a.CR3", "b.jpg", "c.txt", "d.pcd", "sub"}}}) {
        FileEntry root(dir.path(), {});
        ListingRules rules;
        rules.fileSelect = c.select;
        EXPECT_EQ(names(root, rules), c.listed) << c.select;
    }
    EXPECT_EQ(FileEntry::rawExts(), before);
    // A listing stays until it is dropped.
    FileEntry root(dir.path(), {});
    ListingRules rules;
    // Default ListingRules give four entries here, the same count as fileSelect 1.
    EXPECT_EQ(root.subNodes(rules).size(), 4u);
    test::writeText(dir.file("e.dng"), "x");
    // The children are cached: e.dng, written after the first call, is only seen once
    // invalidateChildren drops them.
    EXPECT_EQ(root.subNodes(rules).size(), 4u);
    root.invalidateChildren();
    EXPECT_EQ(root.subNodes(rules).size(), 5u);
    // After the reload the first child is a.CR3; its title is the name without its extension, and
    // its subtitle is the extension with its case kept.
    const auto &first = root.subNodes(rules)[0];
    EXPECT_EQ(first->imageTitle(), "a");
    EXPECT_EQ(first->imageSubtitle(), "CR3");
    EXPECT_STREQ(first->fsType(), "Non-Directory");
}

// Each FileEntry is given the list of Pictures folders; a folder inside one of them is left out of
// its listing, so Pictures/2024 is not shown while Other/2024 is.
TEST(BrowserModel, ThePicturesFolderIsNotRecursed) {
    test::ScratchDir dir;
    fs::create_directories(dir.file("Pictures/2024"));
    test::writeText(dir.file("Pictures/one.nef"), "x");
    fs::create_directories(dir.file("Other/2024"));
    const std::vector<std::string> pictures = {dir.file("Pictures")};
    FileEntry inPictures(dir.file("Pictures"), pictures), elsewhere(dir.file("Other"), pictures);
    ListingRules rules;
    EXPECT_EQ(names(inPictures, rules), std::vector<std::string>{"one.nef"});
    EXPECT_EQ(names(elsewhere, rules), std::vector<std::string>{"2024"});
    // Through a symbolic link to it as well.
    fs::create_directory_symlink(dir.file("Pictures"), dir.file("link"));
    FileEntry viaLink(dir.file("link"), pictures);
    EXPECT_EQ(names(viaLink, rules), std::vector<std::string>{"one.nef"});
    EXPECT_TRUE(viaLink.isLink());
}

TEST(BrowserModel, HistoryBackForwardAndANewFolder) {
    using S = BrowserHistory::Source;
    BrowserHistory h;
    h.changeDirectory("/A", S::newLocation);
    h.changeDirectory("/B", S::newLocation);
    EXPECT_TRUE(h.canGoBack());
    // Going back from /B returns /A and leaves /B as the only folder forward.
    EXPECT_EQ(h.changeDirectory(std::nullopt, S::back), "/A");
    EXPECT_EQ(h.forward(), std::vector<std::string>{"/B"});
    EXPECT_EQ(h.changeDirectory("/C", S::newLocation), "/C");
    // back() starts with the current folder, then the earlier ones, newest first; /B is gone
    // because it was only on the forward list.
    EXPECT_EQ(h.back(), (std::vector<std::string>{"/C", "/A"}));
    EXPECT_TRUE(h.forward().empty()); // a new folder ends the way forward
    EXPECT_EQ(h.changeDirectory(std::nullopt, S::back), "/A");
    EXPECT_EQ(h.changeDirectory(std::nullopt, S::forward), "/C");
    EXPECT_FALSE(h.canGoForward());
    // Changing to the folder already shown returns it but records nothing, so back() keeps its two
    // entries.
    EXPECT_EQ(h.changeDirectory("/C", S::newLocation), "/C"); // the same folder: nothing added
    EXPECT_EQ(h.back().size(), 2u);
}

TEST(BrowserModel, SizeTextsAndContainment) {
    // 1022 stays in bytes while 1023 already reads 1.0 KB, so the switch happens below 1024; units
    // stop at TB, so 3 PB shows as 3072.0 TB.
    EXPECT_EQ(sizeText(1022), "1022 B");
    EXPECT_EQ(sizeText(1023), "1.0 KB");
    EXPECT_EQ(sizeText(1.5 * 1024 * 1024), "1.5 MB");
    EXPECT_EQ(sizeText(3.0 * 1024 * 1024 * 1024 * 1024 * 1024), "3072.0 TB");
    // Containment ignores case, a path does not contain itself, a trailing slash still counts as
    // the same path, a prefix that ends inside a component does not count, and an empty or root
    // parent contains the paths shown.
    EXPECT_TRUE(containsURL("/home/me/Pictures", "/home/me/pictures/2024"));
    EXPECT_FALSE(containsURL("/home/me/Pictures", "/home/me/Pictures"));
    EXPECT_TRUE(containsOrIsURL("/home/me/Pictures", "/home/me/Pictures/"));
    EXPECT_FALSE(containsURL("/home/me/Pic", "/home/me/Pictures"));
    EXPECT_TRUE(containsURL("", "/anything"));
    EXPECT_TRUE(containsURL("/", "/tmp"));
}

TEST(BrowserModel, ThumbnailCacheIsBoundedAndKeyedByModificationTime) {
    // Capacity 3: the fourth put evicts /f0, the first one stored.
    ThumbnailCache<int> cache(3);
    for (int i = 0; i < 4; ++i)
        cache.put("/f" + std::to_string(i), 1, i);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.get("/f0", 1)); // the oldest went
    EXPECT_EQ(cache.get("/f1", 1), 1);
    // A lookup with another modification time misses but does not remove the entry, as the later
    // hit on /f1 with time 1 shows.
    EXPECT_FALSE(cache.get("/f1", 2)); // the file changed since
    // The hit on /f1 made it the most recently used, so this put evicts /f2 instead.
    cache.put("/f4", 1, 4);            // /f2 is now the least recently used
    EXPECT_FALSE(cache.get("/f2", 1));
    EXPECT_EQ(cache.get("/f1", 1), 1);
}

TEST(BrowserModel, ARawsEmbeddedPreviewDoesNotWaitForADecode) {
    const auto data = test::testDataDir();
    if (!data) GTEST_SKIP() << "ORVANTA_TESTDATA is not there";
    const std::string raw = *data + "/raw/Canon_EOS_D30.CRW";
    // A document decoding: the decode lock held elsewhere.
    std::promise<void> held, release;
    // The held promise makes sure the lock is taken before the thumbnail starts; release is set
    // after the timed wait whatever its outcome, so join cannot hang.
    std::thread decoding([&] {
        std::lock_guard lock(RawDecoder::lock());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // makeThumbnail runs on its own thread; if it returns within 20 seconds while the lock is
    // held, the preview came without the lock, its longer side scaled to 160.
    auto thumb = std::async(std::launch::async, [&] { return makeThumbnail(raw, 160); });
    const bool quick = thumb.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    decoding.join();
    EXPECT_TRUE(quick) << "the preview waited for the decode lock";
    auto t = thumb.get();
    ASSERT_TRUE(t);
    EXPECT_EQ(std::max(t->width, t->height), 160);
}

// What a document window shows at once: the raw's largest embedded preview
// up to the size asked for, never a decode of the raw (a file without a
// preview gives none, even while the decode lock is held elsewhere).
TEST(BrowserModel, TheOpeningPreviewIsTheEmbeddedOneOnly) {
    test::ScratchDir dir;
    test::DngLayout withPreviews;
    withPreviews.width = 640, withPreviews.height = 480;
    // Two embedded previews, 160x120 and 600x450, in a 640x480 raw; none.dng is written with none.
    withPreviews.previews = {{160, 120}, {600, 450}};
    ASSERT_TRUE(test::writeCfaDng(dir.file("previews.dng"), withPreviews));
    ASSERT_TRUE(test::writeCfaDng(dir.file("none.dng"), test::DngLayout{}));
    // The decode lock stays held by this thread for every call below.
    std::lock_guard decoding(RawDecoder::lock());
    // Asked for 2048, neither preview is that large, so the 600-wide one is returned.
    const auto big = embeddedPreview(dir.file("previews.dng"), 2048);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 600) << "the largest when none covers the size";
    // Asked for 100, the result's longer side stays within 100.
    const auto small = embeddedPreview(dir.file("previews.dng"), 100);
    ASSERT_TRUE(small);
    EXPECT_LE(std::max(small->width, small->height), 100);
    EXPECT_FALSE(embeddedPreview(dir.file("none.dng"), 2048)) << "no preview: nothing, not a decode";
}
