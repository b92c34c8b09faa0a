#include "MultiDataStore.h"

#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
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
#include <strings.h>
#include <sys/stat.h>

namespace orvanta {

namespace {

std::mutex &folderLock() {
    static std::mutex m;
    return m;
}
std::optional<std::string> &sharedFolder() {
    static std::optional<std::string> folder;
    return folder;
}

std::string uuidOf(const Value &entry) {
    const Dictionary *d = entry.dictionary();
    const Value *v = d ? d->get(Key::UUID) : nullptr;
    return v && v->string() ? *v->string() : std::string();
}

// The last entry with the identity, and every entry equal to it in full.
void removeLastWithUUID(Array &entries, const std::string &uuid) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (uuidOf(*it) != uuid) continue;
        const Value found = *it;
        std::erase_if(entries, [&](const Value &v) { return v == found; });
        return;
    }
}

// An image's entry replaces its last one, at the end.
void addTo(Array &entries, const std::string &id, const Dictionary &entry) {
    removeLastWithUUID(entries, id);
    entries.push_back(Value(entry));
}

} // namespace

std::optional<DataStoreItem::FileIdentity> DataStoreItem::FileIdentity::of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

DataStoreItem::DataStoreItem(std::string storeName) : dataStoreName_(std::move(storeName)) {}

std::optional<std::string> DataStoreItem::pathToCurrentCatalogDirectory() {
    std::lock_guard lock(folderLock());
    auto &folder = sharedFolder();
    if (folder) return folder;
    Error error;
    const auto support = folders::applicationSupportDirectory(&error);
    if (!support) {
        logMessage("Could not access Library directory\n%s", error.description().c_str());
        return std::nullopt;
    }
    const std::string path = *support + "/" + dataStoreName_;
    if (!createDirectories(path, &error)) {
        logMessage("Could not create directory %s\n%s", path.c_str(), error.description().c_str());
        return std::nullopt;
    }
    sweepStaleTemporaries(path); // what killed writers left
    folder = path;
    return folder;
}

std::unique_ptr<FileLock> DataStoreItem::lockStore() {
    const auto folder = pathToCurrentCatalogDirectory();
    if (!folder) return nullptr;
    return std::make_unique<FileLock>(*folder + "/." + dataStoreName_ + ".lock");
}

std::optional<std::string> DataStoreItem::storeFilePath() {
    const auto folder = pathToCurrentCatalogDirectory();
    if (!folder) return std::nullopt;
    return *folder + "/Orvanta" + dataStoreName_ + ".plist";
}

std::optional<std::string> DataStoreItem::imageDataFile() {
    const auto path = storeFilePath();
    if (!path) return std::nullopt;
    return readWholeFile(*path);
}

std::optional<Array> DataStoreItem::imageData() {
    const auto bytes = imageDataFile();
    if (!bytes) return std::nullopt;
    auto root = plist::parseXML(*bytes);
    if (!root || !root->isArray()) return std::nullopt;
    return std::move(*root->array());
}

Array *DataStoreItem::loadEntries(Error *error) {
    const auto path = storeFilePath();
    if (!path) {
        setError(error, Error::posix(ENOENT, "no folder for the " + dataStoreName_ + " store"));
        return nullptr;
    }
    // The entries as last read or written stand while the file is that one.
    const auto identity = FileIdentity::of(*path);
    if (identity && cachedFrom_ && *identity == *cachedFrom_) return &cached_;
    cachedFrom_.reset();
    cached_.clear();
    Error readError;
    const auto bytes = readWholeFile(*path, &readError);
    if (!bytes) {
        if (readError.domain == kPOSIXErrorDomain && readError.code == ENOENT) return &cached_;
        setError(error, readError);
        return nullptr;
    }
    Error parseError;
    auto root = plist::parseXML(*bytes, &parseError);
    if (root && root->isArray()) {
        cached_ = std::move(*root->array());
        // Taken before the read: a change in between makes them differ, and
        // the file is read again next time.
        cachedFrom_ = identity;
        return &cached_;
    }
    if (root)
        parseError =
            Error(kPropertyListErrorDomain, kPropertyListReadCorruptError, "its root is not an array");
    if (bytes->empty())
        parseError = Error(kPropertyListErrorDomain, kPropertyListReadCorruptError, "it is empty");

    // Damaged: kept aside as it is, and what it still holds whole (entries
    // with an identity) becomes the store.
    Array kept;
    if (auto salvaged = plist::salvage(*bytes); salvaged && salvaged->array())
        for (Value &v : *salvaged->array())
            if (v.dictionary() && !uuidOf(v).empty()) kept.push_back(std::move(v));
    Error moveError;
    const auto aside = plist::moveAsideDamaged(*path, &moveError);
    if (!aside) {
        logMessage(">> %s", moveError.description().c_str());
        setError(error, Error(parseError.domain, parseError.code,
                              *path + " is damaged (" + parseError.reason +
                                  ") and could not be moved aside: " + moveError.reason));
        return nullptr;
    }
    Error saveError;
    const bool saved = saveImageData(&kept, &saveError);
    if (saved) cachedFrom_ = FileIdentity::of(*path);
    const std::string count = std::to_string(kept.size()) + (kept.size() == 1 ? " image" : " images");
    std::string what = dataStoreName_; // "catalog"
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    notices::post(
        "The " + what + " file " + *path + " could not be read (" + parseError.reason +
        "); it was moved to " + *aside + ". " +
        (saved ? "The settings of " + count + " were recovered from it."
               : "The settings of " + count + " could be recovered, but not stored: " + saveError.reason));
    cached_ = std::move(kept);
    return &cached_;
}

bool DataStoreItem::saveImageData(const Array *entries, Error *error) {
    if (!entries) return false;
    const auto path = storeFilePath();
    if (!path) {
        setError(error, Error::posix(ENOENT, "no folder for the " + dataStoreName_ + " store"));
        return false;
    }
    Error e;
    if (!plist::writeFile(*path, Value(*entries), &e)) {
        logMessage(">> %s", e.description().c_str());
        setError(error, e);
        return false;
    }
    return true;
}

template <class Change> bool DataStoreItem::change(const Dictionary *entry, Error *error, Change &&apply) {
    if (!entry) return false;
    waitForBackgroundWrites();
    std::lock_guard lock(lock_);
    const auto processes = lockStore(); // another process may change it too: read again under the lock
    Array *entries = loadEntries(error);
    if (!entries) return false; // never write over what could not be read
    const Value *uuid = entry->get(Key::UUID);
    // Kept in memory as the file gives it back: reals as doubles, integers
    // as 64-bit.
    const Value stored = plist::asRead(Value(*entry));
    apply(*entries, uuid && uuid->string() ? *uuid->string() : std::string(), *stored.dictionary());
    if (!saveImageData(entries, error)) {
        cachedFrom_.reset(); // the file is as it was: read it again
        return false;
    }
    cachedFrom_ = FileIdentity::of(*storeFilePath());
    return true;
}

void DataStoreItem::addItemInBackground(Dictionary entry, std::function<void(bool, const Error &)> done) {
    std::lock_guard lock(backgroundLock_);
    if (!writer_) writer_ = dispatch::createSerialQueue("org.orvanta.catalog." + dataStoreName_);
    ++pendingWrites_;
    writer_->async([this, entry = std::move(entry), done = std::move(done)] {
        Error error;
        const bool stored = change(&entry, &error, addTo);
        if (done) done(stored, error);
        {
            std::lock_guard lock(backgroundLock_);
            --pendingWrites_;
        }
        backgroundDone_.notify_all();
    });
}

void DataStoreItem::waitForBackgroundWrites() {
    std::unique_lock lock(backgroundLock_);
    // The writer's own change does not wait for itself.
    if (writer_ && writer_->isCurrent()) return;
    backgroundDone_.wait(lock, [this] { return pendingWrites_ == 0; });
}

bool DataStoreItem::addItem(const Dictionary *entry, Error *error) {
    return change(entry, error, addTo);
}

bool DataStoreItem::updateItem(const Dictionary *entry, Error *error) {
    return change(entry, error, [](Array &entries, const std::string &id, const Dictionary &update) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (uuidOf(*it) != id || !it->dictionary()) continue;
            Dictionary merged = *it->dictionary();
            merged.merge(update);
            entries.erase(it);
            entries.push_back(Value(std::move(merged)));
            break;
        }
    });
}

bool DataStoreItem::removeItem(const Dictionary *entry, Error *error) {
    return change(entry, error, [](Array &entries, const std::string &id, const Dictionary &) {
        removeLastWithUUID(entries, id);
    });
}

std::optional<Dictionary> DataStoreItem::getItemForUUID(const std::string &uuid) {
    waitForBackgroundWrites(); // an image closed a moment ago opens with what it was closed with
    std::lock_guard lock(lock_);
    // Under the lock between processes: a damaged file is taken in hand
    // here as a change would.
    const auto processes = lockStore();
    const Array *entries = loadEntries(nullptr);
    if (!entries) return std::nullopt;
    for (const Value &v : *entries)
        if (v.dictionary() && uuidOf(v) == uuid) return *v.dictionary();
    return std::nullopt;
}

bool DataStoreItem::deleteCurrentCatalog(Error *error) {
    waitForBackgroundWrites();
    std::lock_guard lock(lock_);
    const auto processes = lockStore();
    const auto path = storeFilePath();
    if (!path) {
        if (error) *error = Error::posix(ENOENT, "no catalog folder");
        return false;
    }
    if (std::remove(path->c_str()) != 0) {
        if (error) *error = Error::posix(errno, "cannot delete " + *path);
        return false;
    }
    return true;
}

MultiDataStore *MultiDataStore::sharedMultiDataStore() {
    static MultiDataStore *instance = new MultiDataStore; // lives for the process
    return instance;
}

std::shared_ptr<DataStoreItem> MultiDataStore::dataStoreForStore(const std::string &name) {
    std::lock_guard lock(storesLock_);
    auto &item = dataStoreSet[name];
    if (!item) item = std::make_shared<DataStoreItem>(name);
    return item;
}

void migrateStoredSettings(Dictionary &, int fromVersion) {
    // Version 1 is the first layout: nothing to bring up yet. A later layout
    // adds its step here, from the version before it.
    if (fromVersion > kSettingsSchemaVersion)
        logMessage(">> stored settings of layout version %d (this build knows %d): read as far as understood",
                   fromVersion, kSettingsSchemaVersion);
}

Dictionary MultiDataStore::serializeToPList(const Dictionary &settings) const {
    Dictionary out = serializeToPList(settings, depthToConvert_);
    out.set(kSchemaVersionKey, Value(std::int32_t{kSettingsSchemaVersion}));
    return out;
}

Dictionary MultiDataStore::serializeToPList(const Dictionary &settings, int depth) const {
    Dictionary out;
    for (const auto &[key, value] : settings) {
        // The null marker is a setting taken back to none (an undone first
        // crop): stored as absent, since a property list cannot hold it and
        // one null would fail the whole catalog's write.
        if (value.isNull()) continue;
        if (value.isObject()) {
            // By type, not by class name: a renamed class stores the same.
            const auto object = value.object();
            if (auto camera = std::dynamic_pointer_cast<DngCameraProfile>(object)) {
                out.set(key, Value(camera->objectSerializeForPList()));
                continue;
            }
            if (auto icc = std::dynamic_pointer_cast<IccProfile>(object)) {
                out.set(key, Value(icc->objectSerializeForPList()));
                continue;
            }
        }
        if (depth >= 1 && value.isDictionary()) {
            out.set(key, Value(serializeToPList(*value.dictionary(), depth - 1)));
            continue;
        }
        out.set(key, value);
    }
    return out;
}

Dictionary MultiDataStore::deserializeFromPList(const Dictionary &plist) const {
    // Stored settings may have been edited by hand or received from anyone:
    // every value within its key's range, non-finite numbers dropped.
    Dictionary settings = deserializeFromPList(plist, depthToConvert_);
    int version = 1;
    if (const Value *v = settings.get(kSchemaVersionKey)) {
        version = static_cast<int>(v->toInt64().value_or(1));
        settings.remove(kSchemaVersionKey);
    }
    migrateStoredSettings(settings, version);
    std::vector<std::string> refused;
    boundSettings(settings, &refused);
    for (const auto &key : refused)
        logMessage(">> stored setting %s is not a finite number: dropped", key.c_str());
    return settings;
}

Dictionary MultiDataStore::deserializeFromPList(const Dictionary &plist, int depth) const {
    Dictionary out;
    for (const auto &[key, value] : plist) {
        const Dictionary *d = value.dictionary();
        if (d && d->contains(kSerializedClassKey)) {
            const std::string cls = d->stringFor(kSerializedClassKey);
            if (strcasecmp(cls.c_str(), DngCameraProfile::kPersistentTypeName) == 0) {
                if (auto p = DngCameraProfile::initFromPList(*d)) out.set(key, Value(p));
            } else if (strcasecmp(cls.c_str(), IccProfile::kPersistentTypeName) == 0) {
                if (auto p = IccProfile::initFromPList(*d)) out.set(key, Value(p));
            }
            continue; // a marker of any other class is dropped
        }
        if (depth > 0 && d) {
            out.set(key, Value(deserializeFromPList(*d, depth - 1)));
            continue;
        }
        out.set(key, value);
    }
    return out;
}

} // namespace orvanta
