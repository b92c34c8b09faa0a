/*
 * Tests UserDefaults, which keeps registered values in memory only and stores user values in a
 * property-list file at its path. A user value covers the registered one until it is removed, and
 * it survives into a new instance opened on the same path. Other tests check the typed getters,
 * that observers hear only changes to the effective value, that values with no property-list form
 * are refused, how a damaged file is handled, and how ProcessingPreferences maps keys to fields.
 */
#include "platform/UserDefaults.h"

#include "TestSupport.h"
#include "platform/FileUtil.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"
#include "platform/PropertyList.h"
#include "platform/UserNotices.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

using namespace orvanta;

namespace {
// Called again in each new instance, as every process registers its defaults on startup.
Dictionary registration() {
    return Dictionary{{"ResolutionSelect", std::int64_t(4)},
                      {"BrowserFileSelect", std::int64_t(1)},
                      {"ShowExternalProfiles", true},
                      {"DisableImageCache", false}};
}
} // namespace

TEST(UserDefaults, UserValuesWinOverRegisteredOnesAndSurviveARestart) {
    test::ScratchDir dir;
    const std::string path = dir.file("Orvanta.plist");
    {
        UserDefaults defaults(path);
        defaults.registerDefaults(registration());
        EXPECT_EQ(defaults.integerForKey("ResolutionSelect"), 4);
        EXPECT_EQ(defaults.integerForKey("BrowserFileSelect"), 1);
        EXPECT_TRUE(defaults.boolForKey("ShowExternalProfiles"));
        EXPECT_FALSE(defaults.object("Unknown"));
        // Registering writes nothing; the file is created only by a set.
        EXPECT_FALSE(test::fileExists(path)) << "registered values are never stored";

        defaults.set("ResolutionSelect", std::int64_t(2));
        defaults.set("ShowExternalProfiles", false);
        defaults.set("rawSearchDirectoryBookmark", Data{1, 2, 3});
        EXPECT_EQ(defaults.integerForKey("ResolutionSelect"), 2);
    }
    // A new process: registration runs again, the user's values stay in force.
    UserDefaults again(path);
    again.registerDefaults(registration());
    EXPECT_EQ(again.integerForKey("ResolutionSelect"), 2);
    EXPECT_FALSE(again.boolForKey("ShowExternalProfiles"));
    EXPECT_EQ(again.integerForKey("BrowserFileSelect"), 1);
    EXPECT_EQ(*again.dataForKey("rawSearchDirectoryBookmark"), (Data{1, 2, 3}));

    // Removing the user's value uncovers the registered one, also after a restart.
    again.remove("ResolutionSelect");
    EXPECT_EQ(again.integerForKey("ResolutionSelect"), 4);
    // No registration here, so nothing is found. This shows the removal reached the file and that
    // registered values live only in memory.
    UserDefaults third(path);
    EXPECT_FALSE(third.object("ResolutionSelect"));
}

TEST(UserDefaults, TypedGettersConvertLikeThePlatform) {
    // Braces are needed: with parentheses this line would declare a function, not a variable. The
    // tests use an empty path where they need no file.
    UserDefaults d{std::string()};
    d.set("s-yes", "YES");
    d.set("s-num", "42");
    d.set("real", 2.75);
    d.set("int", std::int64_t(3));
    EXPECT_TRUE(d.boolForKey("s-yes"));
    // "YES" reads as true and "42" as 42. The real 2.75 is cut to 2 rather than rounded.
    EXPECT_EQ(d.integerForKey("s-num"), 42);
    EXPECT_EQ(d.integerForKey("real"), 2);
    EXPECT_DOUBLE_EQ(d.doubleForKey("int"), 3.0);
    EXPECT_TRUE(d.boolForKey("int"));
    // A number is not turned into a string, so the getter gives an empty string rather than "3".
    EXPECT_EQ(d.stringForKey("int"), "");
    EXPECT_FALSE(d.boolForKey("missing"));
    // A missing key and a value of the wrong kind give false or nothing.
    EXPECT_FALSE(d.dataForKey("s-yes"));
}

TEST(UserDefaults, ObserversHearOnlyRealChanges) {
    UserDefaults d{std::string()};
    d.registerDefaults(registration());
    std::vector<std::string> heard;
    auto token = d.addObserver("ResolutionSelect", [&](const std::string &key) { heard.push_back(key); });
    // 4 is already the registered value, so the effective value does not change and observers hear
    // nothing.
    d.set("ResolutionSelect", std::int64_t(4)); // same effective value
    EXPECT_TRUE(heard.empty());
    d.set("ResolutionSelect", std::int64_t(5));
    d.set("BrowserFileSelect", std::int64_t(0)); // another key
    // The removal uncovers 4 in place of 5, a real change, so it is heard. The BrowserFileSelect
    // change before it is not, because the observer watches only ResolutionSelect.
    d.remove("ResolutionSelect");
    EXPECT_EQ(heard, (std::vector<std::string>{"ResolutionSelect", "ResolutionSelect"}));
    d.removeObserver(token);
    d.set("ResolutionSelect", std::int64_t(1));
    EXPECT_EQ(heard.size(), 2u);
}

TEST(UserDefaults, RefusesValuesAPropertyListCannotHold) {
    struct Thing : Object {
        std::string className() const override { return "Thing"; }
    };
    test::ScratchDir dir;
    UserDefaults d(dir.file("Orvanta.plist"));
    d.set("good", true);
    LogCapture log;
    // set returns false, logs the key and stores nothing.
    EXPECT_FALSE(d.set("bad", Value(std::make_shared<Thing>())));
    EXPECT_TRUE(log.contains("user default bad not set"));
    EXPECT_FALSE(d.object("bad"));
    // A new instance reads the file, which shows the refused set left it whole.
    EXPECT_TRUE(UserDefaults(dir.file("Orvanta.plist")).boolForKey("good")) << "the file is still whole";
    // Value::null() works as a removal, not as a stored value.
    d.set("good", Value::null());
    EXPECT_FALSE(d.object("good")) << "the null marker removes a value";
}

// A damaged preferences file is set aside, never written over: what it
// still holds whole is kept and the user is told where the file went. One
// that cannot be read at all is left alone, changes kept in memory.
TEST(UserDefaults, ADamagedFileIsSetAsideAndWhatItHoldsKept) {
    test::ScratchDir dir;
    const std::string path = dir.file("Orvanta.plist");
    // One complete entry, ResolutionSelect = 3, followed by a cut-off key.
    const std::string damaged = "<plist><dict><key>ResolutionSelect</key><integer>3</integer><key>broken";
    test::writeText(path, damaged);
    std::vector<std::string> told;
    notices::setHandler([&told](const std::string &m) { told.push_back(m); });
    // The handler may receive notices still queued from earlier tests, so the list is cleared
    // after it is installed.
    told.clear(); // what earlier tests left waiting
    // The constructor moves the file to a name starting with "Orvanta.damaged-", keeps the
    // complete entries and sends one notice that contains the new path.
    UserDefaults d(path);
    // The handler is reset so that later notices do not reach told, which is destroyed when the
    // test ends.
    notices::setHandler(nullptr);
    EXPECT_EQ(d.integerForKey("ResolutionSelect"), 3);
    EXPECT_FALSE(d.object("broken"));
    std::string aside;
    for (const auto &f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().filename().string().rfind("Orvanta.damaged-", 0) == 0) aside = f.path().string();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(*readWholeFile(aside), damaged);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(aside), std::string::npos) << told[0];
    // This set writes a new file at the original path that holds both the recovered entry and the
    // new one.
    d.set("OrvantaIsRunning", true);
    auto back = plist::readFile(path);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->dictionary()->boolFor("OrvantaIsRunning"));
    EXPECT_EQ(back->dictionary()->get("ResolutionSelect")->toInt64(), 3);

    const std::string folder = dir.file("folder.plist");
    std::filesystem::create_directory(folder);
    // A directory cannot be read as a preferences file, so it is left alone and changes stay in
    // memory.
    UserDefaults unreadable(folder);
    unreadable.set("OrvantaIsRunning", true);
    EXPECT_TRUE(unreadable.boolForKey("OrvantaIsRunning"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The layers below the application get the preferences as values: each key
// reaches its field, a key the defaults lack keeps the built-in value, and
// the raw folder is read as text or as its bytes.
TEST(UserDefaults, ProcessingPreferencesAreReadFromTheirKeys) {
    UserDefaults d{std::string()};
    const ProcessingPreferences none = ProcessingPreferences::fromUserDefaults(d);
    EXPECT_EQ(none, ProcessingPreferences{}) << "nothing stored: the built-in values";
    // The key names differ from the field names: enableNewPV sets matchGreenChannels,
    // enableCinematic sets highlightKneeControls, and so on, as the checks below pair them.
    d.set("enableNewPV", false);
    d.set("enableCinematic", false);
    d.set("UseAdvancedInterpolation", false);
    d.set("AutomaticColorProfile", false);
    d.set("ShowExternalProfiles", true);
    d.set("DisableImageCache", true);
    d.set("ResolutionSelect", std::int64_t(2));
    d.set("rawSearchDirectoryBookmark", "/photos/raw");
    const ProcessingPreferences p = ProcessingPreferences::fromUserDefaults(d);
    EXPECT_FALSE(p.matchGreenChannels);
    EXPECT_FALSE(p.highlightKneeControls);
    EXPECT_FALSE(p.photoCdBetterInterpolation);
    EXPECT_FALSE(p.photoCdAutomaticProfile);
    EXPECT_TRUE(p.listInstalledProfiles);
    EXPECT_TRUE(p.imageCacheDisabled);
    EXPECT_EQ(p.photoCdResolution, 2);
    EXPECT_EQ(p.rawSearchFolder, "/photos/raw");
    // A data value is read as the bytes of the folder path.
    d.set("rawSearchDirectoryBookmark", Data{'/', 'r', 'a', 'w'});
    EXPECT_EQ(ProcessingPreferences::fromUserDefaults(d).rawSearchFolder, "/raw");
    // Every key read is one the application follows.
    for (const char *key :
         {"enableNewPV", "enableCinematic", "UseAdvancedInterpolation", "AutomaticColorProfile",
          "ShowExternalProfiles", "DisableImageCache", "ResolutionSelect", "rawSearchDirectoryBookmark"}) {
        // Each key read above must be in userDefaultsKeys(), so a new key needs adding to that
        // list as well.
        const auto &keys = ProcessingPreferences::userDefaultsKeys();
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }
}
