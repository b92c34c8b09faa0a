#include "PresetManager.h"

#include "MultiDataStore.h"
#include "engine/SettingsKeys.h"
#include "platform/Dispatch.h"
#include "platform/FileUtil.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/UserNotices.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <strings.h>
#include <system_error>

namespace orvanta {

namespace fs = std::filesystem;

namespace {
// The marks that the built-in presets were written into a presets folder,
// and that the folder has the second look's rendering defaults (its
// "Default" and "Default TIFF export" updated unless the user changed
// them, and the former look kept as a preset of its own).
constexpr const char *kBuiltInsMark = ".builtins-written";
constexpr const char *kLookMark = ".builtins-look-2";
// The mark that the built-in defaults of the folder correct the lens.
constexpr const char *kLensMark = ".builtins-lens";
// Written once vibrance and the curves are in the defaults.
constexpr const char *kToneMark = ".builtins-tone";

// The lens correction switches, which presets written before the step
// existed lack.
constexpr const char *kLensSwitches[] = {
    Key::LensCorrectionDistortion, Key::LensCorrectionChromaticAberration, Key::LensCorrectionVignetting};

bool isLensSwitch(std::string_view key) {
    return std::find(std::begin(kLensSwitches), std::end(kLensSwitches), key) != std::end(kLensSwitches);
}

// The values of the keys whose "Default" changed with the second look, as the former
// "Default" had them: AHD and LMMSE blended all the way to LMMSE, the mean
// passes of Kodak processing, an unsharp mask over every frequency, and the
// display rendering clipped at white. docs/look.md gives the reasons.
const std::vector<std::pair<const char *, Value>> &formerDefaultValues() {
    static const std::vector<std::pair<const char *, Value>> values = {
        {Key::ArtifactSuppression, Value(1.0f)},   {Key::ChromaArtifactSuppression, Value(1.0f)},
        {Key::KodakProcessing, Value(true)},       {Key::SharpeningMethod, Value(std::int32_t{0})},
        {Key::ToneMethod, Value(std::int32_t{0})},
    };
    return values;
}

// Whether a stored preset is the first look's built-in "Default" (or its
// TIFF variant) as written: every rendering value as it was. One the user
// changed is theirs and keeps rendering as they made it.
bool isFormerBuiltIn(const Dictionary &preset, bool tiff) {
    for (const auto &row : settingsKeyTable()) {
        if (!row.defaultPreset || row.name == std::string_view(Key::displayName)) continue;
        std::optional<Value> expected = *row.defaultPreset;
        bool newKey = false;
        for (const auto &[key, former] : formerDefaultValues())
            if (row.name == std::string_view(key)) {
                expected = former;
                newKey = key == std::string_view(Key::SharpeningMethod) ||
                         key == std::string_view(Key::ToneMethod);
            }
        if (isLensSwitch(row.name)) newKey = true;
        if (tiff && row.name == std::string_view(Key::ExportFileType)) expected = Value(std::int32_t{1});
        const Value *v = preset.get(row.name);
        if (!v) {
            if (!newKey) return false;
            continue;
        }
        if (v->toDouble() && expected->toDouble() ? *v->toDouble() != *expected->toDouble()
                                                  : !(*v == *expected))
            return false;
    }
    return true;
}

} // namespace

PresetManager *PresetManager::sharedPresetManager() {
    static PresetManager *instance = new PresetManager; // lives for the process
    return instance;
}

std::string PresetManager::uuidString() {
    static std::mutex m;
    static std::random_device device;
    std::uint8_t b[16];
    {
        std::lock_guard lock(m);
        for (int i = 0; i < 16; i += 4) {
            const std::uint32_t r = device();
            for (int k = 0; k < 4; ++k)
                b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
        }
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

bool PresetManager::isValidUUID(const std::string &id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::optional<std::string> PresetManager::presetDirectory() {
    std::lock_guard lock(lock_);
    if (folder_) return folder_;
    Error error;
    const auto support = folders::applicationSupportDirectory(&error);
    if (!support) {
        logMessage("Could not access Library directory\n%s", error.description().c_str());
        return std::nullopt;
    }
    const std::string path = *support + "/presets";
    // The built-in presets are written once per presets folder, whole:
    // under a lock between processes (several may start together on a new
    // profile), each one that is missing by name, then a mark that they
    // are there. A kill before the mark leaves the rest to the next start;
    // a preset the user deletes later does not come back.
    FileLock processes(*support + "/presets.lock");
    if (!createDirectories(path, &error)) {
        logMessage("Could not create directory %s\n%s", path.c_str(), error.description().c_str());
        return std::nullopt;
    }
    folder_ = path;
    sweepStaleTemporaries(path);
    std::error_code ec;
    if (!fs::exists(path + "/" + kBuiltInsMark, ec)) {
        writeBuiltInPresets();
        writeFileAtomically(path + "/" + kBuiltInsMark, "");
        writeFileAtomically(path + "/" + kLookMark, "");
        writeFileAtomically(path + "/" + kLensMark, "");
        writeFileAtomically(path + "/" + kToneMark, "");
        return folder_;
    }
    if (!fs::exists(path + "/" + kLookMark, ec)) {
        updateBuiltInLook();
        writeFileAtomically(path + "/" + kLookMark, "");
    }
    if (!fs::exists(path + "/" + kLensMark, ec)) {
        addToBuiltInDefaults({std::begin(kLensSwitches), std::end(kLensSwitches)});
        writeFileAtomically(path + "/" + kLensMark, "");
    }
    if (!fs::exists(path + "/" + kToneMark, ec)) {
        addToBuiltInDefaults(
            {Key::Vibrance, Key::CurveLuminance, Key::CurveRed, Key::CurveGreen, Key::CurveBlue});
        writeFileAtomically(path + "/" + kToneMark, "");
    }
    return folder_;
}

void PresetManager::writeBuiltInPresets() {
    // The names there already (a start killed half-way wrote some).
    std::vector<std::string> present;
    iteratePresets();
    for (const auto &preset : presetList_)
        present.push_back(preset.stringFor(Key::displayName));
    // One dictionary, reused: each preset keeps what the ones before it set
    // unless it overwrites it.
    Dictionary p{{Key::displayName, "Monochrome"}, {Key::inputSaturation, 0.0f}};
    Error error;
    auto save = [&] {
        const std::string name = p.stringFor(Key::displayName);
        if (std::find(present.begin(), present.end(), name) != present.end()) return;
        p.set(Key::PresetUUID, uuidString());
        if (!writePreset(p, &error)) logMessage(">> %s", error.description().c_str());
        p.remove(Key::PresetUUID);
    };
    save();
    p.set(Key::displayName, "Zero'd");
    for (const auto &row : settingsKeyTable())
        if (row.zeroedValue) p.set(row.name, *row.zeroedValue);
    save();
    p.set(Key::displayName, "Default");
    for (const auto &row : settingsKeyTable())
        if (row.defaultPreset) p.set(row.name, *row.defaultPreset);
    save();
    p.set(Key::displayName, "Default TIFF export");
    p.set(Key::ExportFileType, std::int32_t{1});
    save();
    p.set(Key::displayName, kFormerDefaultPresetName);
    p.set(Key::ExportFileType, std::int32_t{0});
    for (const auto &[key, value] : formerDefaultValues())
        p.set(key, value);
    save();
}

const std::vector<std::string> &PresetManager::builtInPresetNames() {
    static const std::vector<std::string> names = {"Default", "Default TIFF export", kFormerDefaultPresetName,
                                                   "Monochrome", "Zero'd"};
    return names;
}

void PresetManager::updateBuiltInLook() {
    const std::vector<Dictionary> presets = presetList(false);
    Error error;
    bool haveFormer = false;
    std::optional<Dictionary> standard;
    for (Dictionary preset : presets) {
        const std::string name = preset.stringFor(Key::displayName);
        haveFormer |= name == kFormerDefaultPresetName;
        const bool tiff = name == "Default TIFF export";
        if (name == "Default") standard = preset;
        // The built-in defaults take the new values, unless the user made
        // them render otherwise: a changed preset is theirs.
        if ((name == "Default" || tiff) && isFormerBuiltIn(preset, tiff)) {
            for (const auto &[key, former] : formerDefaultValues())
                if (const auto *row = settingsKeyInfo(key); row && row->defaultPreset)
                    preset.set(key, *row->defaultPreset);
            if (!writePreset(preset, &error)) logMessage(">> %s", error.description().c_str());
        }
    }
    if (haveFormer) return;
    // The former look, from the folder's own "Default" where it still holds it.
    Dictionary former = standard && isFormerBuiltIn(*standard, false) ? *standard : Dictionary{};
    if (former.empty())
        for (const auto &row : settingsKeyTable())
            if (row.defaultPreset) former.set(row.name, *row.defaultPreset);
    for (const auto &[key, value] : formerDefaultValues())
        former.set(key, value);
    former.set(Key::displayName, kFormerDefaultPresetName);
    former.set(Key::PresetUUID, uuidString());
    if (!writePreset(former, &error)) logMessage(">> %s", error.description().c_str());
}

void PresetManager::addToBuiltInDefaults(const std::vector<const char *> &keys) {
    const std::vector<Dictionary> presets = presetList(false);
    Error error;
    for (Dictionary preset : presets) {
        const std::string name = preset.stringFor(Key::displayName);
        if (name != "Default" && name != "Default TIFF export") continue;
        // A key the preset has was set by its user (or by a start that
        // already did this): only the missing ones are added.
        bool added = false;
        for (const char *key : keys)
            if (!preset.contains(key)) {
                preset.set(key, *settingsKeyInfo(key)->defaultPreset);
                added = true;
            }
        if (added && !writePreset(preset, &error)) logMessage(">> %s", error.description().c_str());
    }
}

bool PresetManager::writePreset(const Dictionary &preset, Error *error) {
    std::optional<std::string> folder;
    {
        std::lock_guard lock(lock_);
        folder = folder_;
    }
    if (!folder) folder = presetDirectory();
    if (!folder) {
        if (error)
            *error = Error(kOrvantaErrorDomain, kOrvantaNoPath, "The presets folder cannot be created.");
        return false;
    }
    // The folder may have been deleted since (all presets deleted): make it
    // again rather than lose the preset.
    if (!createDirectories(*folder, error)) return false;
    const std::string id = profileUUID(preset);
    if (!isValidUUID(id)) {
        if (error) *error = Error::posix(EINVAL, "preset identity \"" + id + "\"");
        return false;
    }
    const std::string path = *folder + "/" + id + ".plist";
    return plist::writeFile(path, Value(MultiDataStore::sharedMultiDataStore()->serializeToPList(preset)),
                            error);
}

bool PresetManager::isDamagedPresetFile(const std::string &id) {
    std::optional<std::string> folder;
    {
        std::lock_guard lock(lock_);
        folder = folder_;
    }
    if (!folder) return false;
    Error error;
    const auto root = plist::readFile(*folder + "/" + id + ".plist", &error);
    if (root) return !root->isDictionary();
    return !(error.domain == kPOSIXErrorDomain && error.code == ENOENT);
}

void PresetManager::iteratePresets() {
    const auto folder = presetDirectory();
    std::lock_guard lock(lock_);
    presetList_.clear();
    if (!folder) return;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path &path = it->path();
        const std::string ext = path.extension().string();
        if (strcasecmp(ext.c_str(), ".plist") != 0) continue;
        Error error;
        auto root = plist::readFile(path.string(), &error);
        if (!root || !root->isDictionary()) {
            // Left out and left alone (never written over); said once.
            if (root) error.reason = "it does not hold a preset";
            if (reportedDamage_.insert(path.string()).second)
                notices::post("The preset file " + path.string() + " could not be read (" + error.reason +
                              ") and is left out; the other presets are unaffected.");
            continue;
        }
        presetList_.push_back(
            MultiDataStore::sharedMultiDataStore()->deserializeFromPList(*root->dictionary()));
    }
    // The built-ins first, in their own order, then the user's by name
    // (case aside): the folder's order is the file system's, which is none.
    static const std::vector<std::string> &builtIns = builtInPresetNames();
    auto rank = [](const Dictionary &p) {
        const std::string name = p.stringFor(Key::displayName);
        const auto at = std::find(builtIns.begin(), builtIns.end(), name);
        std::string folded = name;
        for (char &c : folded)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return std::pair{at - builtIns.begin(), folded};
    };
    std::stable_sort(presetList_.begin(), presetList_.end(),
                     [&](const Dictionary &a, const Dictionary &b) { return rank(a) < rank(b); });
}

std::vector<Dictionary> PresetManager::presetList(bool withPlaceholder) {
    iteratePresets();
    std::lock_guard lock(lock_);
    std::vector<Dictionary> list;
    if (withPlaceholder) list.push_back(Dictionary{{Key::displayName, kSelectPresetPlaceholder}});
    list.insert(list.end(), presetList_.begin(), presetList_.end());
    return list;
}

std::optional<Dictionary> PresetManager::presetNamed(const std::string &name) {
    iteratePresets();
    std::lock_guard lock(lock_);
    for (const auto &p : presetList_)
        if (const Value *n = p.get(Key::displayName); n && n->string() && *n->string() == name) return p;
    return std::nullopt;
}

bool PresetManager::addPreset(Dictionary &preset, Error *error) {
    const std::string name = preset.stringFor(Key::displayName);
    if (auto existing = presetNamed(name)) {
        const std::string id = profileUUID(*existing);
        if (!id.empty()) preset.set(Key::PresetUUID, id);
    }
    // An identity not of our form (received, hand-edited) gets a new one,
    // and so does one whose file is there but damaged: it stays for the
    // user to mend rather than be written over.
    if (!isValidUUID(profileUUID(preset)) || isDamagedPresetFile(profileUUID(preset)))
        preset.set(Key::PresetUUID, uuidString());
    const bool ok = writePreset(preset, error);
    notifyPresetsChanged();
    return ok;
}

bool PresetManager::removePreset(const Dictionary &preset, Error *error) {
    bool ok = false;
    const std::string id = profileUUID(preset);
    if (const auto folder = presetDirectory(); folder && isValidUUID(id)) {
        const std::string path = *folder + "/" + id + ".plist";
        ok = std::remove(path.c_str()) == 0;
        if (!ok && error) *error = Error::posix(errno, "cannot delete " + path);
    } else if (error) {
        *error = Error::posix(ENOENT, "no preset file");
    }
    notifyPresetsChanged();
    return ok;
}

bool PresetManager::deleteAllPresets(Error *error) {
    bool ok = false;
    if (const auto folder = presetDirectory()) {
        std::error_code ec;
        ok = fs::remove_all(*folder, ec) != static_cast<std::uintmax_t>(-1) && !ec;
        if (!ok && error) *error = Error::posix(ec.value(), "cannot delete " + *folder);
    }
    notifyPresetsChanged();
    return ok;
}

void PresetManager::notifyPresetsChanged() {
    // Observers are windows: they hear of it on the main thread, whichever
    // thread changed the presets (the manager lives as long as the process).
    if (dispatch::isMainThread())
        presetsChanged_.notify();
    else
        dispatch::mainQueue()->async([this] { presetsChanged_.notify(); });
}

const std::vector<PresetGroup> &PresetManager::settingGroups() {
    static const std::vector<PresetGroup> groups = [] {
        std::vector<PresetGroup> g;
        for (const auto &[name, keys] : presetGroupTable()) {
            PresetGroup group{name.c_str(), {}};
            for (const auto &k : keys)
                group.keys.push_back(k.c_str()); // the table lives as long as the process
            g.push_back(group);
        }
        return g;
    }();
    return groups;
}

std::optional<Dictionary> PresetManager::presetFromSettings(const std::string &name,
                                                            const Dictionary &settings,
                                                            const std::vector<int> &groups, Error *error) {
    if (name.empty()) {
        if (error) *error = Error(kOrvantaErrorDomain, kOrvantaPresetNeedsName, "Must have a valid name");
        return std::nullopt;
    }
    Dictionary preset{{Key::displayName, name}};
    const auto &table = settingGroups();
    for (int g : groups) {
        if (g < 0 || g >= static_cast<int>(table.size())) continue;
        for (const char *key : table[static_cast<std::size_t>(g)].keys)
            if (const Value *v = settings.get(key)) preset.set(key, *v);
    }
    return preset;
}

} // namespace orvanta
