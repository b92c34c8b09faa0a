#include "DocumentSandbox.h"
#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
#include "document/MultiDataStore.h"
#include "platform/FileUtil.h"
#include "platform/PropertyList.h"
#include "platform/UserNotices.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace orvanta;

namespace {

const bool kSandboxed = test::sandboxDocumentFolders();

std::shared_ptr<DataStoreItem> freshCatalog() {
    auto store = MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName);
    store->deleteCurrentCatalog(nullptr);
    return store;
}

Dictionary entry(const std::string &uuid, float ev) {
    return Dictionary{
        {"Orvanta_UUID", uuid}, {"Orvanta_Filter_inputEV", ev}, {"Orvanta_SceneReferred", true}};
}

std::vector<std::string> uuids(DataStoreItem &store) {
    std::vector<std::string> out;
    for (const Value &v : store.imageData().value_or(Array{}))
        out.push_back(v.dictionary() ? v.dictionary()->stringFor("Orvanta_UUID") : "?");
    return out;
}

} // namespace

TEST(Catalog, OneEntryPerImageInTheOrderOfLastClose) {
    ASSERT_TRUE(kSandboxed);
    auto store = freshCatalog();
    const auto path = store->storeFilePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::path(*path).filename(), "OrvantaCatalog.plist");
    EXPECT_EQ(std::filesystem::path(*path).parent_path().filename(), "Catalog");

    const Dictionary a = entry("/raw/a.CR2", 0.5f), b = entry("/raw/b.CR2", 0);
    // The photographer's lens choice goes with the picture.
    Dictionary a2 = entry("/raw/a.CR2", 1.5f);
    a2.set("Orvanta_LensCorrectionLens", "Canon EF 24-105mm f/4L IS USM");
    a2.set("Orvanta_LensCorrectionFocalLength", 35.0f);
    a2.set("Orvanta_LensCorrectionVignetting", false);
    ASSERT_TRUE(store->addItem(&a));
    ASSERT_TRUE(store->addItem(&b));
    ASSERT_TRUE(store->addItem(&a2));
    EXPECT_EQ(uuids(*store), (std::vector<std::string>{"/raw/b.CR2", "/raw/a.CR2"}));
    auto found = store->getItemForUUID("/raw/a.CR2");
    ASSERT_TRUE(found);
    // Types survive the file: a real stays a real, a bool a bool.
    EXPECT_EQ(found->get("Orvanta_Filter_inputEV")->type(), Value::Type::Double);
    EXPECT_EQ(found->floatFor("Orvanta_Filter_inputEV"), 1.5f);
    EXPECT_TRUE(found->get("Orvanta_SceneReferred")->isBool());
    EXPECT_EQ(found->stringFor("Orvanta_LensCorrectionLens"), "Canon EF 24-105mm f/4L IS USM");
    EXPECT_EQ(found->floatFor("Orvanta_LensCorrectionFocalLength"), 35.0f);
    EXPECT_FALSE(found->boolFor("Orvanta_LensCorrectionVignetting", true));

    const Dictionary change{{"Orvanta_UUID", "/raw/b.CR2"}, {"Orvanta_Filter_inputEV", 2.0f}};
    ASSERT_TRUE(store->updateItem(&change));
    EXPECT_EQ(uuids(*store), (std::vector<std::string>{"/raw/a.CR2", "/raw/b.CR2"}));
    EXPECT_TRUE(store->getItemForUUID("/raw/b.CR2")->boolFor("Orvanta_SceneReferred"))
        << "merged, not replaced";
    ASSERT_TRUE(store->removeItem(&a));
    EXPECT_EQ(uuids(*store), (std::vector<std::string>{"/raw/b.CR2"}));
    EXPECT_FALSE(store->addItem(nullptr));

    Error error;
    EXPECT_TRUE(store->deleteCurrentCatalog(&error));
    EXPECT_FALSE(store->deleteCurrentCatalog(&error)) << "no file to delete";
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);

    // A crop made and undone leaves the null marker in a document's
    // settings: its entry is stored without it, and the rest with it.
    Dictionary undone = entry("/raw/c.CR2", 0.25f);
    undone.set("Orvanta_CropRect_x", Value::null());
    const Dictionary serialized = MultiDataStore::sharedMultiDataStore()->serializeToPList(undone);
    ASSERT_TRUE(store->addItem(&serialized));
    auto c = store->getItemForUUID("/raw/c.CR2");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->contains("Orvanta_CropRect_x"));
    EXPECT_EQ(c->floatFor("Orvanta_Filter_inputEV"), 0.25f);
}

TEST(Catalog, ReadsAHandWrittenCatalogAndSurvivesBadOnes) {
    ASSERT_TRUE(kSandboxed);
    auto store = freshCatalog();
    const std::string path = *store->storeFilePath();
    // The platform's own XML form, as an existing catalog holds it.
    test::writeText(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array>
	<dict>
		<key>Orvanta_UUID</key>
		<string>/Users/someone/Pictures/IMG_0042.CR2</string>
		<key>Orvanta_Filter_inputEV</key>
		<real>0.75</real>
		<key>Orvanta_ExportFileType</key>
		<integer>1</integer>
		<key>Orvanta_MaintainWhites</key>
		<true/>
		<key>Orvanta_CameraProfile</key>
		<dict>
			<key>Class_of_serialized_Object</key>
			<string>DNGCameraProfileAbstract</string>
		</dict>
	</dict>
</array>
</plist>
)");
    auto found = store->getItemForUUID("/Users/someone/Pictures/IMG_0042.CR2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get("Orvanta_ExportFileType")->type(), Value::Type::Int64);
    const Dictionary settings = MultiDataStore::sharedMultiDataStore()->deserializeFromPList(*found);
    auto profile = settings.get("Orvanta_CameraProfile")->objectAs<DngCameraProfile>();
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->isAutoProfile());

    // Not a property list: no entry (it is set aside, see below); the next
    // close starts a new catalog.
    test::writeText(path, "this is not a catalog");
    EXPECT_FALSE(store->getItemForUUID("/Users/someone/Pictures/IMG_0042.CR2"));
    const Dictionary e = entry("/raw/new.CR2", 0);
    ASSERT_TRUE(store->addItem(&e));
    EXPECT_EQ(uuids(*store), (std::vector<std::string>{"/raw/new.CR2"}));

    // A settings dictionary that cannot be written leaves the file as it was.
    Dictionary bad = entry("/raw/bad.CR2", 0);
    bad.set("Orvanta_Filter_inputTint", Value::null());
    EXPECT_FALSE(store->addItem(&bad));
    EXPECT_EQ(uuids(*store), (std::vector<std::string>{"/raw/new.CR2"}));
}

// A catalog that no longer parses is never written over: it is moved aside
// under a dated name, the user is told once where it went, and the entries
// it still holds whole stay in the catalog.
TEST(Catalog, ADamagedCatalogIsSetAsideAndWhatItHoldsKept) {
    ASSERT_TRUE(kSandboxed);
    auto store = freshCatalog();
    const std::string path = *store->storeFilePath();
    for (const char *id : {"/raw/one.CR2", "/raw/two.CR2", "/raw/three.CR2"}) {
        Dictionary e = entry(id, 0.25f);
        e.set("Orvanta_CameraProfile",
              Dictionary{{"Class_of_serialized_Object", "DNGCameraProfileAbstract"}});
        ASSERT_TRUE(store->addItem(&e));
    }
    const std::string whole = *readWholeFile(path);
    // Keys are written in order, so an entry's marker comes before its identity.
    const std::size_t third = whole.find("/raw/three.CR2"), afterFirst = whole.find("/raw/one.CR2");
    const std::size_t thirdMarker = whole.rfind("Class_of_serialized_Object");
    std::string withNul = whole;
    withNul[third + 3] = '\0';
    std::string badReal = whole;
    badReal.replace(badReal.find("<real>", afterFirst), 10, "<real>zz25"); // the second entry's
    const struct {
        const char *what;
        std::string bytes;
        std::vector<std::string> kept;
    } cases[] = {
        {"end cut inside the third entry", whole.substr(0, third + 5), {"/raw/one.CR2", "/raw/two.CR2"}},
        {"end cut inside the third entry's marker",
         whole.substr(0, thirdMarker + 40),
         {"/raw/one.CR2", "/raw/two.CR2"}},
        {"end cut after the last entry",
         whole.substr(0, whole.rfind("</array>") + 4),
         {"/raw/one.CR2", "/raw/two.CR2", "/raw/three.CR2"}},
        {"a NUL byte inside", withNul, {"/raw/one.CR2", "/raw/two.CR2"}},
        {"a value that does not parse", badReal, {"/raw/one.CR2", "/raw/three.CR2"}},
        {"the root not an array", "<plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>", {}},
        {"an empty file", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = std::filesystem::path(path).parent_path().string();
        for (const auto &f : std::filesystem::directory_iterator(folder))
            if (f.path().filename().string().find(".damaged-") != std::string::npos)
                std::filesystem::remove(f.path());
        std::vector<std::string> told;
        notices::setHandler([&told](const std::string &m) { told.push_back(m); });
        told.clear(); // what earlier tests left waiting
        test::writeText(path, c.bytes);
        // Reading for an open already takes it in hand.
        EXPECT_EQ(store->getItemForUUID("/raw/one.CR2").has_value(),
                  std::find(c.kept.begin(), c.kept.end(), "/raw/one.CR2") != c.kept.end());
        const Dictionary added = entry("/raw/new.CR2", 1);
        ASSERT_TRUE(store->addItem(&added));
        notices::setHandler(nullptr);
        std::vector<std::string> expected = c.kept;
        expected.push_back("/raw/new.CR2");
        EXPECT_EQ(uuids(*store), expected);

        std::vector<std::string> aside;
        for (const auto &f : std::filesystem::directory_iterator(folder))
            if (f.path().filename().string().rfind("OrvantaCatalog.damaged-", 0) == 0)
                aside.push_back(f.path().string());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].size(), path.size() + std::string(".damaged-2026-12-13-154500").size());
        EXPECT_EQ(*readWholeFile(aside[0]), c.bytes) << "the damaged file is kept as it was";
        ASSERT_EQ(told.size(), 1u) << "told once";
        EXPECT_NE(told[0].find(aside[0]), std::string::npos) << told[0];
        EXPECT_NE(told[0].find("The settings of " + std::to_string(c.kept.size()) + " image"),
                  std::string::npos)
            << told[0];
        store->deleteCurrentCatalog(nullptr);
    }

    // A catalog that exists but cannot be read at all is not replaced: the
    // change fails with the reason.
    std::filesystem::create_directory(path);
    const Dictionary e = entry("/raw/new.CR2", 1);
    Error error;
    EXPECT_FALSE(store->addItem(&e, &error));
    EXPECT_NE(error.reason.find("Is a directory"), std::string::npos) << error.reason;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove(path);
}

// A window's close hands its entry to the catalog's thread; an open right
// after sees it. What the store keeps in memory gives way to the file as
// soon as something else has written it.
TEST(Catalog, BackgroundClosesAndChangesFromElsewhere) {
    ASSERT_TRUE(kSandboxed);
    auto store = freshCatalog();
    std::atomic<int> stored{0};
    for (int i = 0; i < 20; ++i)
        store->addItemInBackground(entry("/raw/" + std::to_string(i % 5) + ".CR2", float(i)),
                                   [&stored](bool ok, const Error &) { stored += ok; });
    const auto last = store->getItemForUUID("/raw/4.CR2");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->floatFor("Orvanta_Filter_inputEV"), 19.0f);
    EXPECT_EQ(stored.load(), 20);
    EXPECT_EQ(uuids(*store), (std::vector<std::string>{"/raw/0.CR2", "/raw/1.CR2", "/raw/2.CR2", "/raw/3.CR2",
                                                       "/raw/4.CR2"}));

    // Another program (or process) rewrites the file, with the same length.
    const std::string path = *store->storeFilePath();
    std::string text = *readWholeFile(path);
    text.replace(text.find("/raw/4.CR2"), 10, "/raw/X.CR2");
    test::writeText(path, text);
    EXPECT_FALSE(store->getItemForUUID("/raw/4.CR2"));
    EXPECT_TRUE(store->getItemForUUID("/raw/X.CR2"));

    // A failure reaches the one who handed the entry over; nothing is replaced.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    Error failure;
    store->addItemInBackground(entry("/raw/new.CR2", 1), [&failure](bool, const Error &e) { failure = e; });
    store->waitForBackgroundWrites();
    EXPECT_NE(failure.reason.find("Is a directory"), std::string::npos) << failure.reason;
    std::filesystem::remove(path);
}

TEST(Catalog, AFailedWriteLeavesTheCatalogWhole) {
    ASSERT_TRUE(kSandboxed);
    auto store = freshCatalog();
    for (int i = 0; i < 3; ++i) {
        const Dictionary e = entry("/raw/" + std::to_string(i) + ".CR2", float(i));
        ASSERT_TRUE(store->addItem(&e));
    }
    const std::string before = *readWholeFile(*store->storeFilePath());
    // The disk fills up half-way through the next write.
    Dictionary big = entry("/raw/big.CR2", 0);
    big.set("notes", std::string(100000, 'x'));
    bool written = false;
    {
        test::FileSizeLimit full(256);
        written = store->addItem(&big);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(*readWholeFile(*store->storeFilePath()), before);
    EXPECT_EQ(uuids(*store).size(), 3u);
}

TEST(Catalog, ConcurrentClosesLoseNoEntry) {
    ASSERT_TRUE(kSandboxed);
    auto store = freshCatalog();
    auto closer = [&](const std::string &prefix) {
        for (int i = 0; i < 25; ++i) {
            const Dictionary e = entry(prefix + std::to_string(i), 0);
            store->addItem(&e);
        }
    };
    std::thread a(closer, "/a/"), b(closer, "/b/");
    a.join();
    b.join();
    EXPECT_EQ(uuids(*store).size(), 50u);
}

// Another process has a store object of its own: three of them adding at
// once (each with its own in-process lock, as separate processes have) keep
// every entry.
TEST(Catalog, StoresOfSeveralProcessesLoseNoEntry) {
    ASSERT_TRUE(kSandboxed);
    freshCatalog();
    std::vector<std::thread> processes;
    for (int p = 0; p < 3; ++p)
        processes.emplace_back([p] {
            DataStoreItem own(kCatalogStoreName);
            for (int i = 0; i < 40; ++i) {
                const Dictionary e = entry("/p" + std::to_string(p) + "/" + std::to_string(i), 0);
                own.addItem(&e);
            }
        });
    for (auto &t : processes)
        t.join();
    DataStoreItem reader(kCatalogStoreName);
    EXPECT_EQ(uuids(reader).size(), 120u);
}

TEST(Catalog, ProfileMarkersAndDepth) {
    ASSERT_TRUE(kSandboxed);
    auto *m = MultiDataStore::sharedMultiDataStore();
    EXPECT_EQ(m->depthToConvert(), 2);
    const Dictionary settings{{"Orvanta_CameraProfile", Value(DngCameraProfile::initAsAutoProfile())},
                              {"Orvanta_iccProfile", Value(IccProfile::initAsAutoProfile())},
                              {"Orvanta_Filter_inputEV", 1.0f}};
    const Dictionary plist = m->serializeToPList(settings);
    const Dictionary *camera = plist.get("Orvanta_CameraProfile")->dictionary();
    ASSERT_TRUE(camera);
    EXPECT_EQ(*camera, (Dictionary{{kSerializedClassKey, "DNGCameraProfileAbstract"}}))
        << "the automatic profile";
    ASSERT_TRUE(plist.get("Orvanta_iccProfile")->dictionary());
    EXPECT_EQ(plist.get("Orvanta_iccProfile")->dictionary()->stringFor(kSerializedClassKey),
              "ColorSyncProfileWrap");
    EXPECT_TRUE(plist::toXML(Value(plist))) << "the whole entry is a property list";

    // A profile from a file is stored by its file name.
    if (auto dir = test::testDataDir()) {
        auto fromFile = DngCameraProfile::initFromFile(*dir + "/dcp/Canon EOS 5D.dcp");
        ASSERT_TRUE(fromFile);
        const Dictionary p = m->serializeToPList(Dictionary{{"Orvanta_CameraProfile", Value(fromFile)}});
        EXPECT_EQ(*p.get("Orvanta_CameraProfile")->dictionary(),
                  (Dictionary{{kSerializedClassKey, "DNGCameraProfileAbstract"},
                              {"FileName", "Canon EOS 5D.dcp"}}));
    }

    // Reading: class names without regard to case, unknown classes dropped,
    // markers below the second level left as they are.
    const Dictionary marker{{kSerializedClassKey, "dngcameraprofileabstract"}};
    const Dictionary stored{
        {"Orvanta_CameraProfile", marker},
        {"Orvanta_Other", Dictionary{{kSerializedClassKey, "NSColor"}}},
        {"one", Dictionary{{"two", Dictionary{{"three", Dictionary{{"four", marker}}}}}}},
        {"near", Dictionary{{"p", marker}}},
    };
    const Dictionary back = m->deserializeFromPList(stored);
    EXPECT_TRUE(back.get("Orvanta_CameraProfile")->objectAs<DngCameraProfile>());
    EXPECT_FALSE(back.contains("Orvanta_Other"));
    EXPECT_TRUE(back.get("near")->dictionary()->get("p")->isObject()) << "second level converted";
    const Value *deep =
        back.get("one")->dictionary()->get("two")->dictionary()->get("three")->dictionary()->get("four");
    ASSERT_TRUE(deep);
    EXPECT_TRUE(deep->isDictionary()) << "third level copied unconverted";
}
