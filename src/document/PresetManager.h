#pragma once
// Presets: named, partial settings dictionaries, one XML property list per
// preset in the "presets" folder, named by the preset's identity. The four
// built-in presets are written when the folder is first created.

#include "OrvantaError.h"
#include "engine/SettingsKeys.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/Value.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {

inline constexpr const char *kSelectPresetPlaceholder = "Select preset…";
// The built-in preset that keeps the rendering the first "Default" gave.
inline constexpr const char *kFormerDefaultPresetName = "Former Default (bright, crisp)";

// A group of settings offered when a preset is made from an image.
struct PresetGroup {
    const char *title;
    std::vector<const char *> keys;
};

class PresetManager {
public:
    static PresetManager *sharedPresetManager();

    // Presets were added, replaced or removed; announced on the main thread,
    // whichever thread changed them.
    Event<> &presetsChanged() { return presetsChanged_; }

    // The presets folder; the first call creates it, with the built-in
    // presets, when it does not exist.
    std::optional<std::string> presetDirectory();
    // Gives a folder written with the first look the second look's defaults
    // (once, at the first look at the folder): its built-in "Default" and
    // "Default TIFF export", where still as written, take the new values,
    // and the former rendering is kept as kFormerDefaultPresetName.
    void updateBuiltInLook();
    // Adds keys at their "Default" values to the built-in "Default" and
    // "Default TIFF export" of a folder written before the keys existed
    // (the lens corrections, on; vibrance and the curves, neutral); keys the
    // presets have are kept.
    void addToBuiltInDefaults(const std::vector<const char *> &keys);
    static std::string uuidString();
    static std::string profileUUID(const Dictionary &preset) { return preset.stringFor(Key::PresetUUID); }
    // Whether an identity is of the form uuidString() makes (36 characters,
    // upper-case hexadecimal digits and four dashes): only such a one names
    // a file (a received "../…" must not reach outside the folder).
    static bool isValidUUID(const std::string &id);

    void iteratePresets();
    // Every call rereads the folder.
    std::vector<Dictionary> presetList(bool withPlaceholder);
    std::vector<Dictionary> presetListForMenu() { return presetList(true); }
    std::optional<Dictionary> presetNamed(const std::string &name);

    // Saves the preset (giving it the identity of a preset of the same name,
    // or a new one); preset is changed in place. False with the error filled
    // when the file cannot be written.
    bool addPreset(Dictionary &preset, Error *error);
    bool removePreset(const Dictionary &preset, Error *error);
    bool deleteAllPresets(Error *error);
    void notifyPresetsChanged();

    static const std::vector<PresetGroup> &settingGroups();
    // The built-in presets' names, in the order menus list them first.
    static const std::vector<std::string> &builtInPresetNames();
    // A preset named name holding, of the ticked groups (indices of
    // settingGroups), the keys that settings hold; error −14 for no name.
    static std::optional<Dictionary> presetFromSettings(const std::string &name, const Dictionary &settings,
                                                        const std::vector<int> &groups, Error *error);

    PresetManager(const PresetManager &) = delete;
    PresetManager &operator=(const PresetManager &) = delete;

private:
    PresetManager() = default;
    bool writePreset(const Dictionary &preset, Error *error);
    // Whether the file of that identity is there but cannot be read as a preset.
    bool isDamagedPresetFile(const std::string &id);
    void writeBuiltInPresets();

    // The folder cache and the list (main and batch threads). Recursive: the
    // first look at the folder writes the built-ins and re-reads the list
    // under it, through the same methods other callers use.
    std::recursive_mutex lock_;
    std::set<std::string> reportedDamage_; // preset files the user was told of (under lock_)
    std::optional<std::string> folder_;
    std::vector<Dictionary> presetList_;
    Event<> presetsChanged_;
};

} // namespace orvanta
