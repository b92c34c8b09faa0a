/*
 * Exercises the shared PresetManager on a sandboxed preset folder: the built-ins a first run
 * writes, updating folders laid out as an earlier look left them, saving and removing by name with
 * change notices, applying presets to a document and making them from its settings, deleting
 * everything, identities that are not paths, damaged files, and the listing order. All tests share
 * one manager and one folder, so they depend on running in the order written: the first must be
 * the first look at the folder, and those that rewrite a built-in write it back before ending.
 */
#include "DocumentSandbox.h"
#include "document/MultiDataStore.h"
#include "document/PhotoDocument.h"
#include "document/PresetManager.h"
#include "platform/Dispatch.h"
#include "platform/PropertyList.h"
#include "platform/UserNotices.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

// Evaluated once when the binary loads, before any test runs.
const bool kSandboxed = test::sandboxDocumentFolders();

// The visible files (the manager keeps a hidden mark of its own there).
int filesIn(const std::string &folder) {
    // Counts names not starting with '.'; the error_code overloads make a missing folder count 0
    // instead of throwing.
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        n += it->path().filename().string()[0] != '.';
    return n;
}

} // namespace

// The first test of this binary: the process's first look at the folder
// creates it with the built-in presets.
TEST(Presets, FirstRunWritesTheFiveBuiltIns) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    const auto folder = pm->presetDirectory();
    ASSERT_TRUE(folder);
    // Five files, one per built-in; the menu puts the placeholder entry in front of them.
    EXPECT_EQ(filesIn(*folder), 5);
    const auto menu = pm->presetListForMenu();
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[0], (Dictionary{{"displayName", kSelectPresetPlaceholder}}));
    // The built-ins in their own order, whatever the folder's.
    std::vector<std::string> names;
    for (std::size_t i = 1; i < menu.size(); ++i)
        names.push_back(menu[i].stringFor("displayName"));
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "Default TIFF export",
                                               "Former Default (bright, crisp)", "Monochrome", "Zero'd"}));

    // The upper-case version-4 UUID form: the third group starts with 4 and the fourth with 8, 9,
    // A or B.
    const std::regex identity("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> ids;
    for (std::size_t i = 1; i < menu.size(); ++i) {
        const std::string id = PresetManager::profileUUID(menu[i]);
        EXPECT_TRUE(std::regex_match(id, identity)) << id;
        EXPECT_TRUE(fs::exists(*folder + "/" + id + ".plist"));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 5u);

    auto mono = pm->presetNamed("Monochrome");
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->size(), 3u) << "name, identity and saturation";
    // The fallback of 1 makes a missing saturation key fail, so only a stored 0 passes.
    EXPECT_EQ(mono->floatFor("Orvanta_Filter_inputSaturation", 1), 0.0f);
    auto zero = pm->presetNamed("Zero'd");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->floatFor("Orvanta_Filter_inputIntensity", 1), 0.0f);
    EXPECT_FALSE(zero->boolFor("Orvanta_MaintainWhites", true));
    EXPECT_FALSE(zero->contains("Orvanta_ExportFileType"));
    auto standard = pm->presetNamed("Default");
    ASSERT_TRUE(standard);
    EXPECT_FALSE(standard->boolFor("Orvanta_KodakProcessing"));
    // The -1 fallback tells a missing key apart from a stored 0 or 1.
    EXPECT_EQ(standard->intFor("Orvanta_ToneMethod", -1), 1);
    // The first look, kept under a name of its own.
    auto former = pm->presetNamed(kFormerDefaultPresetName);
    ASSERT_TRUE(former);
    EXPECT_TRUE(former->boolFor("Orvanta_KodakProcessing"));
    EXPECT_EQ(former->floatFor("Orvanta_ArtifactSuppression"), 1.0f);
    EXPECT_EQ(former->intFor("Orvanta_ToneMethod", -1), 0);
    EXPECT_EQ(former->intFor("Orvanta_SharpeningMethod", -1), 0);
    EXPECT_EQ(former->intFor("Orvanta_ExportFileType", -1), 0);
    // Checks the stored type as well as the value, so a float written in its place fails.
    EXPECT_EQ(standard->get("Orvanta_ExportFileType")->type(), Value::Type::Int64)
        << "an integer in the file";
    EXPECT_EQ(standard->intFor("Orvanta_ExportFileType", -1), 0);
    EXPECT_EQ(standard->floatFor("Orvanta_JPEGQuality"), 10.0f);
    EXPECT_FALSE(standard->contains("Orvanta_Filter_inputTemperature"));
    auto tiff = pm->presetNamed("Default TIFF export");
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->intFor("Orvanta_ExportFileType"), 1);
    EXPECT_EQ(tiff->size(), standard->size()) << "the Default entries and its own";
}

// A folder the first look wrote: its untouched "Default" takes the new
// values, a "Default TIFF export" the user changed keeps rendering as they
// made it, and the first look stays as a preset of its own.
TEST(Presets, TheSecondLookUpdatesOnlyUntouchedDefaults) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    const std::string folder = *pm->presetDirectory();
    auto standard = pm->presetNamed("Default");
    auto tiff = pm->presetNamed("Default TIFF export");
    auto former = pm->presetNamed(kFormerDefaultPresetName);
    ASSERT_TRUE(standard && tiff && former);
    // As the first look wrote them: the former values, no method keys.
    auto firstLook = [](Dictionary d) {
        d.set("Orvanta_ArtifactSuppression", 1.0f);
        d.set("Orvanta_ChromaArtifactSuppression", 1.0f);
        d.set("Orvanta_KodakProcessing", true);
        d.remove("Orvanta_SharpeningMethod");
        d.remove("Orvanta_ToneMethod");
        return d;
    };
    // Writes straight to the file named by the preset's identity, bypassing the manager, so the
    // folder looks as the first look would have left it.
    auto store = [&](const Dictionary &d) {
        return plist::writeFile(folder + "/" + PresetManager::profileUUID(d) + ".plist",
                                Value(MultiDataStore::sharedMultiDataStore()->serializeToPList(d)), nullptr);
    };
    // The TIFF preset in the old look plus an EV of 0.5, so it counts as changed by the user.
    Dictionary changed = firstLook(*tiff);
    changed.set("Orvanta_Filter_inputEV", 0.5f);
    ASSERT_TRUE(store(firstLook(*standard)));
    ASSERT_TRUE(store(changed));
    // With Former Default's file gone, the update has to write it again.
    ASSERT_TRUE(fs::remove(folder + "/" + PresetManager::profileUUID(*former) + ".plist"));

    // Afterwards Default equals the current built-in, identity included, the changed TIFF equals
    // exactly what was stored, and Former Default is back with the old values.
    pm->updateBuiltInLook();
    const auto updated = pm->presetNamed("Default");
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, *standard) << "the new values, the same identity";
    const auto kept = pm->presetNamed("Default TIFF export");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, changed);
    const auto again = pm->presetNamed(kFormerDefaultPresetName);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->boolFor("Orvanta_KodakProcessing"));
    EXPECT_EQ(again->intFor("Orvanta_ToneMethod", -1), 0);
    EXPECT_EQ(again->floatFor("Orvanta_JPEGQuality"), 10.0f);
    // Put back as they were for the tests after this one.
    ASSERT_TRUE(store(*tiff));
}

// A folder written before the lens corrections: its built-in defaults turn
// them on, but a switch the user already set is kept.
TEST(Presets, TheBuiltInDefaultsTakeTheLensCorrections) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    const std::string folder = *pm->presetDirectory();
    auto standard = pm->presetNamed("Default");
    auto tiff = pm->presetNamed("Default TIFF export");
    ASSERT_TRUE(standard && tiff);
    EXPECT_TRUE(standard->boolFor("Orvanta_LensCorrectionDistortion")) << "a new folder's";
    const char *switches[] = {"Orvanta_LensCorrectionDistortion", "Orvanta_LensCorrectionChromaticAberration",
                              "Orvanta_LensCorrectionVignetting"};
    auto store = [&](const Dictionary &d) {
        return plist::writeFile(folder + "/" + PresetManager::profileUUID(d) + ".plist",
                                Value(MultiDataStore::sharedMultiDataStore()->serializeToPList(d)), nullptr);
    };
    // Both lose the three lens switches as an older folder would lack them; in the TIFF copy the
    // user has already turned vignetting off.
    Dictionary before = *standard, chosen = *tiff;
    for (const char *k : switches)
        before.remove(k), chosen.remove(k);
    chosen.set("Orvanta_LensCorrectionVignetting", false);
    ASSERT_TRUE(store(before) && store(chosen));

    // Default becomes the current built-in again, while TIFF gains distortion but keeps its false
    // vignetting; the fallback of true makes a missing key fail.
    pm->addToBuiltInDefaults({switches[0], switches[1], switches[2]});
    const auto updated = pm->presetNamed("Default");
    const auto kept = pm->presetNamed("Default TIFF export");
    ASSERT_TRUE(updated && kept);
    EXPECT_EQ(*updated, *standard);
    EXPECT_TRUE(kept->boolFor("Orvanta_LensCorrectionDistortion"));
    EXPECT_FALSE(kept->boolFor("Orvanta_LensCorrectionVignetting", true));
    ASSERT_TRUE(store(*tiff));
}

TEST(Presets, SavingByNameFilesAndNotifications) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    const std::string folder = *pm->presetDirectory();
    int notified = 0;
    // Counts presetsChanged notices over the whole test.
    auto subscription = pm->presetsChanged().subscribe([&] { ++notified; });
    const std::string defaultId = PresetManager::profileUUID(*pm->presetNamed("Default"));
    const int files = filesIn(folder);

    // A preset with a built-in's exact name replaces it in place: after saving it carries
    // Default's identity and no file is added.
    Dictionary replacement{{"displayName", "Default"}, {"Orvanta_Filter_inputEV", 0.5f}};
    Error error;
    EXPECT_TRUE(pm->addPreset(replacement, &error));
    EXPECT_EQ(PresetManager::profileUUID(replacement), defaultId) << "same name, same file";
    EXPECT_EQ(filesIn(folder), files);
    EXPECT_EQ(pm->presetNamed("Default")->floatFor("Orvanta_Filter_inputEV"), 0.5f);
    // Names compare case-sensitively, so "default" is a new preset with a file of its own.
    Dictionary other{{"displayName", "default"}};
    EXPECT_TRUE(pm->addPreset(other, &error));
    EXPECT_NE(PresetManager::profileUUID(other), defaultId) << "names compare exactly";
    EXPECT_EQ(filesIn(folder), files + 1);

    // Only files ending in plist, in any case, are presets.
    test::writeText(folder + "/notes.txt", "not a preset");
    ASSERT_TRUE(plist::writeFile(folder + "/UPPER.PLIST", Value(Dictionary{{"displayName", "Upper"}})));
    // broken.plist does not parse; the listing counts files+2, the earlier presets plus "default"
    // and Upper, so neither notes.txt nor broken.plist is listed.
    test::writeText(folder + "/broken.plist", "<plist><dict><key>");
    EXPECT_TRUE(pm->presetNamed("Upper"));
    EXPECT_EQ(pm->presetList(false).size(), static_cast<std::size_t>(files + 2));

    EXPECT_TRUE(pm->removePreset(other, &error));
    EXPECT_FALSE(pm->presetNamed("default"));
    // A second remove of the same preset returns false.
    EXPECT_FALSE(pm->removePreset(other, &error)) << "already gone";
    EXPECT_EQ(notified, 4);
    // A change made on another thread reaches the observer on the main one.
    bool onMain = false;
    auto onMainSubscription = pm->presetsChanged().subscribe([&] { onMain = dispatch::isMainThread(); });
    // The worker is joined, yet the counter moves only once drainMainQueue runs the main queue,
    // where the observer finds itself on the main thread.
    std::thread([&] { pm->removePreset(other, nullptr); }).join();
    EXPECT_EQ(notified, 4) << "not on the worker";
    dispatch::drainMainQueue();
    EXPECT_EQ(notified, 5);
    EXPECT_TRUE(onMain);
}

TEST(Presets, ApplyingAndMakingPresets) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    auto doc = PhotoDocument::create();
    const Dictionary before = doc->getSettingsDictionary();
    auto mono = pm->presetNamed("Monochrome");
    ASSERT_TRUE(mono);
    // Merges the preset over the settings: apart from saturation, the name and the preset
    // identity, every key keeps its earlier value and none is added.
    doc->addSettingValues(&*mono);
    const Dictionary &after = doc->getSettingsDictionary();
    for (const auto &[key, value] : after) {
        if (key == "Orvanta_Filter_inputSaturation" || key == "displayName" || key == "Orvanta_PresetUUID")
            continue;
        ASSERT_TRUE(before.contains(key)) << key;
        EXPECT_EQ(*before.get(key), value) << key;
    }
    EXPECT_EQ(after.floatFor("Orvanta_Filter_inputSaturation", 1), 0.0f);
    EXPECT_EQ(after.stringFor("displayName"), "Monochrome");

    // From the image, with only "White Balance" ticked.
    const Dictionary settings{{"Orvanta_Filter_inputTemperature", 5200.0f},
                              {"Orvanta_Filter_inputTint", 4.0f},
                              {"Orvanta_Filter_inputEV", 1.0f}};
    const auto &groups = PresetManager::settingGroups();
    // Group indexes follow presetGroupTable, so index 8 is White Balance.
    ASSERT_EQ(groups.size(), presetGroupTable().size()) << "the key table's groups, in its order";
    EXPECT_STREQ(groups[8].title, "White Balance");
    Error error;
    // Only keys of the ticked groups are kept: temperature and tint go in, EV does not, giving
    // four keys with the name and identity.
    auto wb = PresetManager::presetFromSettings("Daylight", settings, {8}, &error);
    ASSERT_TRUE(wb);
    ASSERT_TRUE(pm->addPreset(*wb, &error));
    auto saved = pm->presetNamed("Daylight");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 4u) << "name, identity, temperature and tint";
    EXPECT_EQ(saved->floatFor("Orvanta_Filter_inputTemperature"), 5200.0f);
    // An empty name is refused with -14 and no preset.
    EXPECT_FALSE(PresetManager::presetFromSettings("", settings, {8}, &error));
    EXPECT_EQ(error.code, -14);
    EXPECT_EQ(error.reason, "Must have a valid name");
}

TEST(Presets, AfterDeletingAllASaveStillLands) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    const std::string folder = *pm->presetDirectory();
    Error error;
    // Removes the folder itself, not just its files.
    ASSERT_TRUE(pm->deleteAllPresets(&error));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(pm->presetNamed("Default")) << "not recreated in the same run";
    Dictionary p{{"displayName", "Kept"}, {"Orvanta_Filter_inputEV", 1.0f}};
    // The save creates the folder again, and it holds only this preset's file.
    EXPECT_TRUE(pm->addPreset(p, &error)) << error.reason;
    EXPECT_TRUE(pm->presetNamed("Kept")) << "the folder is made again for it";
    EXPECT_EQ(filesIn(folder), 1);
}

// A received preset whose identity climbs out of the folder, saved over by
// name: it gets an identity of ours, and nothing outside the folder changes.
TEST(Presets, AnIdentityIsNeverAPath) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    const auto folder = pm->presetDirectory();
    ASSERT_TRUE(folder);
    // A file beside the preset folder, the one the identity "../Victim" would name.
    const std::string outside = fs::path(*folder).parent_path().string() + "/Victim.plist";
    test::writeText(outside, "keep me");
    ASSERT_TRUE(
        plist::writeFile(*folder + "/received.plist", Value(Dictionary{{"displayName", "Received"},
                                                                       {"Orvanta_PresetUUID", "../Victim"},
                                                                       {"Orvanta_Filter_inputEV", 1.0f}})));
    // Same name as the received preset, so the save replaces it, but under a newly made valid
    // identity rather than "../Victim".
    Dictionary again{{"displayName", "Received"}, {"Orvanta_Filter_inputEV", 0.25f}};
    Error error;
    EXPECT_TRUE(pm->addPreset(again, &error)) << error.reason;
    EXPECT_EQ(test::readText(outside), "keep me");
    const std::string id = PresetManager::profileUUID(again);
    EXPECT_TRUE(PresetManager::isValidUUID(id)) << id;
    EXPECT_TRUE(fs::exists(*folder + "/" + id + ".plist"));
    // Removing by that identity is refused and the outside file stays as written.
    EXPECT_FALSE(pm->removePreset(Dictionary{{"Orvanta_PresetUUID", "../Victim"}}, &error));
    EXPECT_EQ(test::readText(outside), "keep me");
    // Cleans up both files so the later listings do not see them.
    fs::remove(*folder + "/received.plist");
    pm->removePreset(again, &error);
}

// A preset file that does not parse is named to the user once, left out and
// never written over; the others still list and apply. Saving a preset
// whose identity is that file's gives it a new identity instead.
TEST(Presets, ADamagedPresetIsNamedLeftOutAndNeverOverwritten) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    const auto folder = pm->presetDirectory();
    ASSERT_TRUE(folder);
    Dictionary film{{"displayName", std::string("Film")}, {"Orvanta_Filter_inputEV", 0.5f}};
    ASSERT_TRUE(pm->addPreset(film, nullptr));
    Dictionary keep{{"displayName", std::string("Keep")}, {"Orvanta_Filter_inputEV", 0.25f}};
    ASSERT_TRUE(pm->addPreset(keep, nullptr));
    const std::string id = PresetManager::profileUUID(film);
    const std::string file = *folder + "/" + id + ".plist";
    const std::string whole = test::readText(file);
    // Cutting the last 30 characters leaves XML that does not parse.
    const std::string cut = whole.substr(0, whole.size() - 30); // its end cut
    test::writeText(file, cut);

    std::vector<std::string> told;
    // Notices collect in the vector while this handler is set; nullptr removes it before the
    // checks.
    notices::setHandler([&told](const std::string &m) { told.push_back(m); });
    told.clear(); // what earlier tests left waiting
    // Three reads of the folder while the file is damaged: Film is left out, Keep is listed, and
    // the file's path appears in a single notice.
    const std::size_t before = pm->presetList(false).size();
    EXPECT_FALSE(pm->presetNamed("Film"));
    EXPECT_TRUE(pm->presetNamed("Keep")) << "the others still list";
    notices::setHandler(nullptr);
    ASSERT_EQ(told.size(), 1u) << "said once, not at every reread";
    EXPECT_NE(told[0].find(file), std::string::npos) << told[0];

    // The window's current preset still carries the old identity.
    Dictionary again{
        {"displayName", std::string("Film")}, {"Orvanta_PresetUUID", id}, {"Orvanta_Filter_inputEV", 1.0f}};
    // Saving under the damaged file's identity takes a fresh identity and a new file, so the list
    // grows by one and the damaged bytes stay.
    ASSERT_TRUE(pm->addPreset(again, nullptr));
    EXPECT_NE(PresetManager::profileUUID(again), id);
    EXPECT_EQ(test::readText(file), cut) << "the damaged file is left for the user";
    EXPECT_EQ(pm->presetList(false).size(), before + 1);
    ASSERT_TRUE(pm->presetNamed("Film"));
    EXPECT_EQ(pm->presetNamed("Film")->floatFor("Orvanta_Filter_inputEV"), 1.0f);
}

// The user's presets follow the built-ins by name, case aside.
TEST(Presets, UserPresetsFollowTheBuiltInsByName) {
    ASSERT_TRUE(kSandboxed);
    auto *pm = PresetManager::sharedPresetManager();
    Error error;
    std::vector<Dictionary> added;
    // Mixed case, so the order shown is by name with case ignored.
    for (const char *name : {"beta", "Alpha", "gamma"}) {
        Dictionary p{{"displayName", std::string(name)}, {"Orvanta_Filter_inputSaturation", 0.5f}};
        ASSERT_TRUE(pm->addPreset(p, &error)) << error.reason;
        added.push_back(*pm->presetNamed(name));
    }
    std::vector<std::string> names;
    for (const auto &p : pm->presetList(false))
        names.push_back(p.stringFor("displayName"));
    const auto alpha = std::find(names.begin(), names.end(), "Alpha");
    ASSERT_NE(alpha, names.end());
    EXPECT_EQ(names.front(), "Default");
    // Guards the range below so it never reads past the end.
    ASSERT_LE(alpha + 3, names.end());
    EXPECT_EQ(std::vector<std::string>(alpha, alpha + 3),
              (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // Zero'd, a built-in, comes before the first user preset.
    EXPECT_LT(std::find(names.begin(), names.end(), "Zero'd"), alpha);
    // Removed again, as the other tests remove what they add.
    for (auto &p : added)
        pm->removePreset(p, &error);
}
