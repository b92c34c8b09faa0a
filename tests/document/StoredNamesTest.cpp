// Every name that reaches users' files: settings keys, user-defaults keys,
// the markers and fields of stored profiles, the built-in presets' names,
// the folders and files in the user's data and config folders. Golden
// lists: a rename in code must never change what is stored. And a catalog
// and a preset as this code writes them (checked-in fixtures) read back.

#include "DocumentSandbox.h"
#include "TestSupport.h"
#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
#include "document/MultiDataStore.h"
#include "document/PresetManager.h"
#include "engine/SettingsKeys.h"
#include "platform/ApplicationDefaults.h"
#include "platform/FileUtil.h"
#include "platform/Folders.h"
#include "platform/PropertyList.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

// Evaluated during static initialization, so test::sandboxDocumentFolders runs before any test
// body does; each test that reaches the data or config folders asserts this result first and stops
// if it is false.
const bool kSandboxed = test::sandboxDocumentFolders();

// Fixture paths point into the source tree, so files written under ORVANTA_WRITE_FIXTURES replace
// the checked-in copies rather than copies in the build folder.
std::string fixture(const std::string &name) {
    return test::sourceDir() + "/tests/document/fixtures/" + name;
}

} // namespace

TEST(StoredNames, SettingsKeys) {
    // These are the exact strings found in stored catalogs and presets; "displayName" is the one
    // without the Orvanta_ prefix.
    const std::vector<std::string_view> golden = {"Orvanta_Filter_inputEV",
                                                  "Orvanta_Filter_inputContrast",
                                                  "Orvanta_Filter_inputBrightness",
                                                  "Orvanta_Filter_inputFillLight",
                                                  "Orvanta_Filter_inputHighLight",
                                                  "Orvanta_Filter_inputKneeLow",
                                                  "Orvanta_Filter_inputKneeHigh",
                                                  "Orvanta_Filter_inputSaturation",
                                                  "Orvanta_Filter_inputAngle",
                                                  "Orvanta_Filter_inputIntensity",
                                                  "Orvanta_Filter_inputRadius",
                                                  "Orvanta_Filter_inputTemperature",
                                                  "Orvanta_Filter_inputTint",
                                                  "Orvanta_Filter_monochromeRed",
                                                  "Orvanta_Filter_monochromeYellow",
                                                  "Orvanta_Filter_monochromeGreen",
                                                  "Orvanta_Filter_monochromeCyan",
                                                  "Orvanta_Filter_monochromeBlue",
                                                  "Orvanta_CameraProfile",
                                                  "Orvanta_iccProfile",
                                                  "Orvanta_SceneReferred",
                                                  "Orvanta_MaintainWhites",
                                                  "Orvanta_MonochromeSensor",
                                                  "Orvanta_IRUVSensor",
                                                  "Orvanta_ArtifactSuppression",
                                                  "Orvanta_ChromaArtifactSuppression",
                                                  "Orvanta_ArtifactFilter",
                                                  "Orvanta_KodakProcessing",
                                                  "Orvanta_ettrAdjust",
                                                  "Orvanta_toneCurveAdjust",
                                                  "Orvanta_UseAsShotWB",
                                                  "Orvanta_ExportFileType",
                                                  "Orvanta_JPEGQuality",
                                                  "Orvanta_PresetUUID",
                                                  "Orvanta_UUID",
                                                  "Orvanta_ImageOrientation",
                                                  "Orvanta_CropRect_x",
                                                  "Orvanta_CropRect_y",
                                                  "Orvanta_CropRect_width",
                                                  "Orvanta_CropRect_height",
                                                  "Orvanta_SharpeningMethod",
                                                  "Orvanta_ToneMethod",
                                                  "Orvanta_LensCorrectionDistortion",
                                                  "Orvanta_LensCorrectionChromaticAberration",
                                                  "Orvanta_LensCorrectionVignetting",
                                                  "Orvanta_LensCorrectionLens",
                                                  "Orvanta_LensCorrectionFocalLength",
                                                  "Orvanta_StraightenAngle",
                                                  "Orvanta_PerspectiveVertical",
                                                  "Orvanta_PerspectiveHorizontal",
                                                  "Orvanta_NoiseReductionLuminance",
                                                  "Orvanta_NoiseReductionChroma",
                                                  "Orvanta_NoiseReductionDetail",
                                                  "Orvanta_HighlightReconstruction",
                                                  "Orvanta_Vibrance",
                                                  "Orvanta_CurveLuminance",
                                                  "Orvanta_CurveRed",
                                                  "Orvanta_CurveGreen",
                                                  "Orvanta_CurveBlue",
                                                  "displayName",
                                                  "Orvanta_ActiveRectDirty",
                                                  "Orvanta_metaData"};
    // Vector equality checks count, order and spelling together, so a key added, removed, renamed
    // or moved in allKeyNames fails here, and a new key must be appended to this list as well.
    EXPECT_EQ(allKeyNames(), golden);
    // The key table names the same keys (the pseudo-key and metadata prefix aside).
    for (const auto &row : settingsKeyTable())
        EXPECT_NE(std::find(golden.begin(), golden.end(), std::string_view(row.name)), golden.end())
            << row.name;
}

// Each pair holds the constant used in code and the string it must equal when stored; several
// strings differ from the constant's name (MatchGreenChannels is stored as "enableNewPV",
// LastBrowsedFolder as "imageDirectory"), so a constant can be renamed but its string must stay.
TEST(StoredNames, UserDefaultsKeys) {
    const std::pair<const char *, const char *> golden[] = {
        {DefaultsKey::ShowSplashScreen, "ShowSplashScreen"},
        {DefaultsKey::ShowPopoverHelp, "ShowPopoverHelp"},
        {DefaultsKey::ShowOnlyPCDFiles, "ShowOnlyPCDFiles"},
        {DefaultsKey::ResolutionSelect, "ResolutionSelect"},
        {DefaultsKey::AutomaticColorProfile, "AutomaticColorProfile"},
        {DefaultsKey::UseAdvancedInterpolation, "UseAdvancedInterpolation"},
        {DefaultsKey::ShowExternalProfiles, "ShowExternalProfiles"},
        {DefaultsKey::DisableFrameBuffer, "DisableFrameBuffer"},
        {DefaultsKey::DisableImageCache, "DisableImageCache"},
        {DefaultsKey::DisableFastScreenUpdates, "DisableFastScreenUpdates"},
        {DefaultsKey::BrowserFileSelect, "BrowserFileSelect"},
        {DefaultsKey::MatchGreenChannels, "enableNewPV"},
        {DefaultsKey::EnableHighQualityDisplay, "EnableHighQualityDisplay"},
        {DefaultsKey::SilentlyOverwrite, "SilentlyOverwrite"},
        {DefaultsKey::HighlightKneeControls, "enableCinematic"},
        {DefaultsKey::LightAppearance, "LightAppearance"},
        {DefaultsKey::RawSearchFolder, "rawSearchDirectoryBookmark"},
        {DefaultsKey::LastBrowsedFolder, "imageDirectory"},
        {DefaultsKey::BrowseRootFolder, "imageDirectoryBookmark"},
        {DefaultsKey::BatchExportFolder, "exportDirectoryBookmark"},
        {DefaultsKey::LastExportFolder, "lastExportFolder"},
        {DefaultsKey::CropAspect, "cropAspect"},
        {DefaultsKey::DisplayProfilePath, "displayProfilePath"},
        {DefaultsKey::OrvantaIsRunning, "OrvantaIsRunning"},
        {DefaultsKey::OrvantaDocumentWindow, "OrvantaDocumentWindow"},
    };
    // EXPECT_STREQ compares characters, not pointers, so it does not matter where the constants
    // are defined.
    for (const auto &[key, stored] : golden)
        EXPECT_STREQ(key, stored);
    // Every registered default is among them.
    for (const auto &[key, value] : applicationDefaults()) {
        (void)value;
        // Each registered key is compared with the stored string, the second of each pair, and a
        // default missing from the list fails with its key in the message.
        EXPECT_TRUE(std::any_of(std::begin(golden), std::end(golden), [&](const auto &g) {
            return key == g.second;
        })) << key;
    }
}

TEST(StoredNames, ProfileMarkersAndFields) {
    ASSERT_TRUE(kSandboxed);
    // The marker field's name is checked here; its value for each profile class is checked below.
    EXPECT_STREQ(kSerializedClassKey, "Class_of_serialized_Object");
    // The marker is taken from what objectSerializeForPList actually writes rather than from a
    // constant, so a change in the serializer is caught too.
    const Dictionary camera = DngCameraProfile::initAsAutoProfile()->objectSerializeForPList();
    // The stored marker is not the C++ class name; it must stay this exact string for profiles in
    // existing files to be recognised.
    EXPECT_EQ(camera.stringFor("Class_of_serialized_Object"), "DNGCameraProfileAbstract");
    EXPECT_STREQ(DngCameraProfile::kFileNameField, "FileName");
    const Dictionary icc = IccProfile::initAsAutoProfile()->objectSerializeForPList();
    // The ICC profile's marker and field names also differ from its C++ names and are checked
    // string by string.
    EXPECT_EQ(icc.stringFor("Class_of_serialized_Object"), "ColorSyncProfileWrap");
    EXPECT_STREQ(IccProfile::kDescriptionField, "ScannerProfileDescription");
    EXPECT_STREQ(IccProfile::kPathField, "ScannerProfilePath");
}

TEST(StoredNames, BuiltInPresetsAndFiles) {
    ASSERT_TRUE(kSandboxed);
    // Compared as an ordered vector, so the names' order and exact spelling, including the
    // apostrophe in "Zero'd", are both fixed.
    EXPECT_EQ(PresetManager::builtInPresetNames(),
              (std::vector<std::string>{"Default", "Default TIFF export", "Former Default (bright, crisp)",
                                        "Monochrome", "Zero'd"}));

    // Both folders must end in a folder named Orvanta, whatever the sandbox places above them.
    const std::string data = *folders::applicationSupportDirectory();
    const std::string config = *folders::configDirectory();
    EXPECT_EQ(fs::path(data).filename(), "Orvanta");
    EXPECT_EQ(fs::path(config).filename(), "Orvanta");
    // The catalog is looked up by its store name through the shared data store, so this checks the
    // path the store really uses.
    const auto catalog =
        MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName)->storeFilePath();
    ASSERT_TRUE(catalog);
    // Taken relative to the data folder so the sandbox location cancels out; a file outside that
    // folder would give a path starting with ".." and fail.
    EXPECT_EQ(fs::path(*catalog).lexically_relative(data), "Catalog/OrvantaCatalog.plist");
    // The presets folder is also an optional and is asserted before it is dereferenced.
    const auto presets = PresetManager::sharedPresetManager()->presetDirectory();
    ASSERT_TRUE(presets);
    EXPECT_EQ(fs::path(*presets).lexically_relative(data), "presets");
    // profileDirectory returns a path directly rather than an optional, so it is used without a
    // check.
    EXPECT_EQ(fs::path(CameraProfileManager::profileDirectory()).lexically_relative(data), "Profiles");
}

// A catalog and a preset as this code writes them, kept as files: they read
// back with their values and their profiles (placeholders here: the files
// they name are not installed).
TEST(StoredNames, StoredCatalogAndPresetReadBack) {
    ASSERT_TRUE(kSandboxed);
    // With ORVANTA_WRITE_FIXTURES set, the test first rewrites both fixture files from current
    // code and then reads them back as usual; without it only the checked-in files are read, and
    // only that run shows that older stored files still load.
    if (std::getenv("ORVANTA_WRITE_FIXTURES")) {
        auto *stores = MultiDataStore::sharedMultiDataStore();
        // The UUID setting holds the image's path; 0.75 and 300 are exact in binary floating
        // point, so the EXPECT_EQ checks below need no tolerance.
        Dictionary settings{{"Orvanta_UUID", std::string("/photos/IMG_0001.CR2")},
                            {"Orvanta_Filter_inputEV", 0.75f},
                            {"Orvanta_CropRect_x", 10.0f},
                            {"Orvanta_CropRect_y", 20.0f},
                            {"Orvanta_CropRect_width", 300.0f},
                            {"Orvanta_CropRect_height", 200.0f}};
        // Profiles are set as object values, and reading back must give objects of the same
        // classes, as checked below.
        settings.set("Orvanta_CameraProfile", Value(DngCameraProfile::initAsAutoProfile()));
        settings.set("Orvanta_iccProfile", Value(IccProfile::initAsAutoProfile()));
        const Dictionary stored = stores->serializeToPList(settings);
        // The catalog file is an array of per-image dictionaries; this one holds a single entry.
        ASSERT_TRUE(plist::writeFile(fixture("catalog.plist"), Value(Array{Value(stored)}), nullptr));
        // The preset is the same serialized dictionary without the image's UUID and with a display
        // name added, so both files share one stored form.
        Dictionary preset = stored;
        preset.remove("Orvanta_UUID");
        preset.set("displayName", std::string("Warm and bright"));
        ASSERT_TRUE(plist::writeFile(fixture("preset.plist"), Value(preset), nullptr));
    }
    auto *stores = MultiDataStore::sharedMultiDataStore();
    Error error;
    const auto catalog = plist::readFile(fixture("catalog.plist"), &error);
    // The root must be a non-empty array before entry 0 is indexed; if the read fails,
    // error.reason is printed.
    ASSERT_TRUE(catalog && catalog->array() && !catalog->array()->empty()) << error.reason;
    // deserializeFromPList turns the stored entry back into settings; objectAs gives a non-null
    // result only when the value holds an object of that class.
    const Dictionary entry = stores->deserializeFromPList(*(*catalog->array())[0].dictionary());
    EXPECT_EQ(entry.stringFor("Orvanta_UUID"), "/photos/IMG_0001.CR2");
    EXPECT_EQ(entry.floatFor("Orvanta_Filter_inputEV"), 0.75f);
    EXPECT_EQ(entry.floatFor("Orvanta_CropRect_width"), 300.0f);
    // Asserted before the -> on the next line, so a missing profile ends the test rather than
    // being dereferenced.
    ASSERT_TRUE(entry.get("Orvanta_CameraProfile"));
    EXPECT_TRUE(entry.get("Orvanta_CameraProfile")->objectAs<DngCameraProfile>());
    ASSERT_TRUE(entry.get("Orvanta_iccProfile"));
    EXPECT_TRUE(entry.get("Orvanta_iccProfile")->objectAs<IccProfile>());

    // The same Error is reused, so its reason describes this second read if that read fails.
    const auto preset = plist::readFile(fixture("preset.plist"), &error);
    ASSERT_TRUE(preset && preset->dictionary()) << error.reason;
    const Dictionary p = stores->deserializeFromPList(*preset->dictionary());
    EXPECT_EQ(p.stringFor("displayName"), "Warm and bright");
    EXPECT_EQ(p.floatFor("Orvanta_Filter_inputEV"), 0.75f);
    EXPECT_TRUE(p.get("Orvanta_CameraProfile")->objectAs<DngCameraProfile>());
}

// Stored settings carry the version of their layout; files without one (the
// fixtures above were written before it existed) are version 1, and a newer
// layout is read as far as it is understood. The version never becomes a
// setting of the image.
TEST(StoredNames, SchemaVersionWrittenAndReadBack) {
    ASSERT_TRUE(kSandboxed);
    // The key's string is fixed like the others because it is written into every stored
    // dictionary.
    EXPECT_STREQ(kSchemaVersionKey, "Orvanta_SchemaVersion");
    auto *stores = MultiDataStore::sharedMultiDataStore();
    // serializeToPList adds the version key even though the input has none.
    const Dictionary stored = stores->serializeToPList(Dictionary{{"Orvanta_Filter_inputEV", 0.5f}});
    ASSERT_TRUE(stored.get(kSchemaVersionKey));
    EXPECT_EQ(stored.get(kSchemaVersionKey)->toInt64(), kSettingsSchemaVersion);
    // 1 stands for files written before the key existed and 99 for a layout newer than this code;
    // both must keep the EV value and must not pass the version key on as a setting.
    for (const std::int32_t version : {1, 99}) {
        Dictionary file = stored;
        file.set(kSchemaVersionKey, Value(version));
        const Dictionary read = stores->deserializeFromPList(file);
        EXPECT_FALSE(read.get(kSchemaVersionKey)) << version;
        EXPECT_EQ(read.floatFor("Orvanta_Filter_inputEV"), 0.5f) << version;
    }
}
