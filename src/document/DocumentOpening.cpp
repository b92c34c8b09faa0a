// Opening a file: the document's identity, settings (catalog entry or the
// "Default" preset) and pipeline, and the search for the raw file behind a
// JPEG or TIFF that an external editor hands back.

#include "MultiDataStore.h"
#include "PhotoDocument.h"
#include "PresetManager.h"
#include "engine/SettingsKeys.h"
#include "input/RawDecoder.h"
#include "input/RawImageSource.h"
#include "orvanta/Version.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"

#include <filesystem>
#include <strings.h>
#include <system_error>

namespace orvanta {

namespace fs = std::filesystem;

namespace {

constexpr const char *kReadName = "PhotoDocument::open";

// Compares the last five characters without regard to case, so "IMG_7-Edit" and "a.EDIT" match;
// names shorter than five characters never do.
bool endsWithEdit(const std::string &s) {
    if (s.size() < 5) return false;
    const char *tail = s.c_str() + s.size() - 5;
    return strcasecmp(tail, "-edit") == 0 || strcasecmp(tail, ".edit") == 0;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives the extension without its dot, or an empty string when the path has none; "shot.TIF" gives
// "TIF".
std::string extensionOf(const std::string &path) {
    const std::string e = fs::path(path).extension().string();
    return e.empty() ? e : e.substr(1);
}

bool extensionIs(const std::string &path, std::initializer_list<const char *> list) {
    const std::string e = extensionOf(path);
    for (const char *x : list)
        if (strcasecmp(e.c_str(), x) == 0) return true;
    return false;
}

// A file:// URL or a plain path, as a path; none for any other kind of URL.
std::optional<std::string> filePathOf(const std::string &url) {
    if (url.rfind("file://", 0) == 0) {
        std::string rest = url.substr(7);
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        std::string out;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '%' && i + 2 < rest.size() &&
                std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
                out.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(rest[i]);
            }
        }
        return out;
    }
    // Any other scheme cannot be opened as a local file.
    if (url.find("://") != std::string::npos) return std::nullopt;
    if (url.empty() || url[0] == '/') return url;
    std::error_code ec;
    // A relative path is joined to the current directory. If that cannot be read, current_path
    // returns an empty path and the relative path comes back unchanged.
    return (fs::current_path(ec) / url).string();
}

} // namespace

// Callers may pass a null error; the failure is then only seen in the false return.
void PhotoDocument::fail(Error *error, int code, const std::string &reason) {
    if (error) *error = Error(kOrvantaErrorDomain, code, reason);
}

// A lower number wins in searchDirectory. Raw extensions get 0, and "dng" is then set to 1 even if
// it is in that list, so other raw formats come first. TIFF gets 98, and the sidecar and image
// types get 99. searchDirectory starts its best at 99, so a 99 match is never picked.
std::map<std::string, int> PhotoDocument::extensionPriorityTable() {
    std::map<std::string, int> table;
    for (const auto &e : rawExtensions())
        table[lower(e)] = 0;
    table["dng"] = 1;
    table["tiff"] = table["tif"] = 98;
    for (const char *e :
         {"jpeg", "jpg", "png", "bmp", "xml", "xmp", "bak", "cof", "cop", "cos", "txt", "db", "vg"})
        table[e] = 99;
    return table;
}

// Returns the name with an edit suffix removed, or none when the suffix does not fit the grammar.
// "IMG_5-Edit" gives "IMG_5", "IMG_5-2" gives "IMG_5", "IMG_5_v2" gives "IMG_5" and "IMG_5-copy"
// gives "IMG_5". "IMG_5-v2" gives none because "-" may not precede "v" plus digits. "IMG_5 copy"
// gives none because a space may not precede letters.
std::optional<std::string> PhotoDocument::parseToBaseName(const std::string &name) {
    std::optional<std::string> candidate;
    if (endsWithEdit(name)) {
        candidate = name;
    } else {
        // The suffix grammar, read from the last character backwards:
        // 0 start, 1 digits, 2 letters, 3 "v" before digits.
        int state = 0;
        for (int i = static_cast<int>(name.size()) - 1; i >= 0 && !candidate; --i) {
            const char c = name[static_cast<std::size_t>(i)];
            bool cut = false;
            if (c >= '0' && c <= '9') {
                // Digits to the left of letters or a "v" end the parse, so "x-1a" gives none.
                if (state >= 2) return std::nullopt;
                state = 1;
            } else if (c == 'v' || c == 'V') {
                state = state == 1 ? 3 : 2;
            } else if (c == ' ' || c == '_') {
                if (state == 0 || state == 2) return std::nullopt;
                cut = true;
            } else if (c == '-') {
                if (state == 0 || state == 3) return std::nullopt;
                cut = true;
            } else {
                state = 2;
            }
            if (cut) {
                // A cut that would leave a base shorter than two characters is refused.
                if (i < 2) return std::nullopt;
                candidate = name.substr(0, static_cast<std::size_t>(i));
            }
        }
        if (!candidate) return std::nullopt;
    }
    // A cut can leave an edit suffix of its own: "DSC-edit_2" is cut to "DSC-edit" and then
    // trimmed to "DSC".
    if (endsWithEdit(*candidate)) candidate->resize(candidate->size() - 5);
    return candidate;
}

// Walks the folder recursively and does not descend into hidden folders. It keeps the file whose
// stem equals name, ignoring case, with the lowest priority; unknown extensions count as 50. On a
// tie the first file found stays. The walk stops early at a priority-0 match, and it stops
// silently on an iteration error, keeping the best so far.
std::optional<std::string> PhotoDocument::searchDirectory(const std::string &folder, const std::string &name,
                                                          const std::map<std::string, int> &priorities) {
    constexpr const char *kName = "NSFileManager::searchDirectory";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    int best = 99;
    std::optional<std::string> result;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && best != 0; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        std::error_code sec;
        if (!entry.exists(sec)) continue;
        const std::string leaf = entry.path().filename().string();
        if (entry.is_directory(sec)) {
            if (!leaf.empty() && leaf[0] == '.') it.disable_recursion_pending();
            continue;
        }
        if (strcasecmp(entry.path().stem().string().c_str(), name.c_str()) != 0) continue;
        const std::string ext = lower(extensionOf(leaf));
        const auto found = priorities.find(ext);
        const int priority = found == priorities.end() ? 50 : found->second;
        const std::string relative = fs::relative(entry.path(), folder, sec).string();
        logMessage("%s 1 : %s %s %s", kName, name.c_str(), relative.c_str(),
                   found == priorities.end() ? "(null)" : std::to_string(found->second).c_str());
        if (priority < best) {
            result = (fs::path(folder) / relative).string();
            best = priority;
            logMessage("%s 2 : %s %i", kName, result->c_str(), best);
        }
    }
    return result;
}

// On success, replaces path with the raw file's path and keeps the original in extEditorURL_.
bool PhotoDocument::rawSearch(std::string &path, Error *error) {
    const std::string name = fs::path(path).stem().string();
    // The raw folder the user chose in the preferences.
    if (const std::string folder = processingPreferences().rawSearchFolder; !folder.empty()) {
        searchFolder.reset();
        std::error_code ec;
        if (fs::is_directory(folder, ec)) searchFolder = folder;
    }
    if (!searchFolder) {
        fail(error, kOrvantaNoRawSearchLocation,
             "No valid raw search location available - Set the search location in Preferences to the folder "
             "containing your raw image files.");
        logMessage("%s Error: %s", kReadName, error ? error->description().c_str() : "");
        return false;
    }
    // extArray is set just below, so a second call on the same document always ends here.
    if (extArray) {
        fail(error, kOrvantaInvalidNameSuffix,
             "Could not find a raw file name from " + name + ". Name suffix is not valid.");
        return false;
    }
    extArray = extensionPriorityTable();
    const auto base = parseToBaseName(name);
    std::optional<std::string> found;
    // The parsed base name is tried first and the full stem second, so "IMG_5-2.jpg" looks for
    // "IMG_5" and then "IMG_5-2".
    if (base) found = searchDirectory(*searchFolder, *base, *extArray);
    if (!found) found = searchDirectory(*searchFolder, name, *extArray);
    if (!found) {
        fail(error, kOrvantaRawFileNotFound,
             "Could not find the raw file corresponding to " + base.value_or(name) + " in search location " +
                 *searchFolder +
                 ". Set the search location in Preferences to the folder containing your raw image files.");
        logMessage("%s Error: %s", kReadName, error ? error->description().c_str() : "");
        return false;
    }
    extEditorURL_ = path;
    logMessage("%s raw file found: %s", kReadName, found->c_str());
    path = *found;
    return true;
}

// The catalog is keyed by the file path, the same value open stores as the UUID. An entry that is
// missing or empty after deserializing falls back to the "Default" preset.
std::optional<Dictionary> PhotoDocument::storedSettings(const std::string &path) {
    auto *store = MultiDataStore::sharedMultiDataStore();
    std::optional<Dictionary> settings;
    if (auto entry = store->dataStoreForStore(kCatalogStoreName)->getItemForUUID(path))
        settings = store->deserializeFromPList(*entry);
    if (!settings || settings->empty())
        settings = PresetManager::sharedPresetManager()->presetNamed("Default");
    return settings;
}

// The order of the steps matters. The URL is resolved and a JPEG or TIFF is swapped for its raw
// file before any check on the path. The old engine is detached and dropped before settings are
// applied, and the new engine is created last.
bool PhotoDocument::open(const std::string &url, Error *error) {
    logMessage("%s - %s file open: %s", (std::string("Orvanta V") + kVersionString).c_str(), kReadName,
               url.c_str());
    auto resolved = filePathOf(url);
    if (!resolved) {
        fail(error, kOrvantaCannotResolve, "Orvanta could not resolve the file location.");
        return false;
    }
    std::string path = *resolved;
    // A failed raw search has already filled *error, so it returns without calling fail again.
    if (extensionIs(path, {"jpg", "jpeg", "tif", "tiff"}) && !rawSearch(path, error)) return false;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        fail(error, kOrvantaDirectoryRead, "directory read operation.");
        return false;
    }
    // An embedded NUL would truncate the path at the C file API.
    if (path.empty() || path.find('\0') != std::string::npos) {
        fail(error, kOrvantaNoPath, "Orvanta could not obtain path information.");
        return false;
    }
    setValue(Value(path), Key::UUID);
    std::shared_ptr<ImageSource> sourceImage;
    // A "pcd" file gets no source. open then fails below, but only after the old engine is gone
    // and the settings, name and path are set.
    if (!extensionIs(path, {"pcd"})) sourceImage = std::make_shared<RawImageSource>(path, path, false);
    // The delegate is cleared before the release, so the old engine cannot call back into this
    // document.
    if (displayEngine_) displayEngine_->setDelegate(nullptr);
    displayEngine_.reset();

    if (auto settings = storedSettings(path)) addSettingValues(&*settings);
    displayName_ = fs::path(path).filename().string();
    filePath_ = path;

    if (!sourceImage) {
        fail(error, kOrvantaNoDecoder,
             "Orvanta could not create a decoder object - may be too little memory.");
        return false;
    }
    displayEngine_ = ThreadedImageEngine::create(sourceImage, exportOnly_);
    return true;
}

} // namespace orvanta
