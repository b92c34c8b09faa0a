#pragma once
// The catalog: per image, the settings it had when its window was closed,
// kept as an XML property list (root array, one dictionary per image) keyed
// by "Orvanta_UUID". The shared manager also turns settings into property-
// list form and back, replacing live profile objects by marker dictionaries.
//
// Every change reads, edits and rewrites the whole file under the store's
// lock, and the file is replaced atomically, so a crash or two threads
// closing documents at once never leave a half-written or mixed catalog. A
// file that no longer parses is moved aside rather than replaced, and what
// it still holds whole is kept. What was last read or written is kept in
// memory and used while the file stays the same one (its device, inode,
// size and modification time), so an open does not parse the whole file.
//
// Threads: any thread may call; lock_ guards the file's read-modify-write
// and the cached entries, a FileLock excludes other processes, and
// background additions run in order on the store's own serial queue.

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Value.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvanta {

inline constexpr const char *kSerializedClassKey = "Class_of_serialized_Object";
inline constexpr const char *kCatalogStoreName = "Catalog";
// Stored settings (a catalog entry, a preset file) carry the version of their
// layout under this key; settings without it are version 1.
inline constexpr const char *kSchemaVersionKey = "Orvanta_SchemaVersion";
inline constexpr int kSettingsSchemaVersion = 1;

// Brings stored settings of an older layout up to this build's, in place;
// the one place a change of layout is handled. Settings of a newer layout
// are read as far as they are understood.
void migrateStoredSettings(Dictionary &settings, int fromVersion);

class DataStoreItem {
public:
    explicit DataStoreItem(std::string storeName);

    const std::string &dataStoreName() const { return dataStoreName_; }
    // The store folder, worked out once per process and shared by every
    // store; none (and tried again next time) when it cannot be made.
    std::optional<std::string> pathToCurrentCatalogDirectory();
    // "Orvanta" + store name + ".plist" in the store folder.
    std::optional<std::string> storeFilePath();

    std::optional<std::string> imageDataFile();
    // The entries; none when the file is missing or not a property list
    // with an array at its root.
    std::optional<Array> imageData();
    bool saveImageData(const Array *entries, Error *error = nullptr);

    // A change fails, leaving the file as it was, when the file exists but
    // cannot be read (no permission, an I/O error) or cannot be written
    // (a full disk, a read-only folder); the reason goes to *error.
    bool addItem(const Dictionary *entry, Error *error = nullptr);
    bool updateItem(const Dictionary *entry, Error *error = nullptr);
    bool removeItem(const Dictionary *entry, Error *error = nullptr);
    // Adds the entry on the store's own thread, so that a window's close
    // does not wait while a large catalog is rewritten; done runs there with
    // the result. Every later read and change of this store waits for it.
    void addItemInBackground(Dictionary entry, std::function<void(bool stored, const Error &error)> done);
    void waitForBackgroundWrites();

    std::optional<Dictionary> getItemForUUID(const std::string &uuid);
    bool deleteCurrentCatalog(Error *error);

private:
    // The entries as they stand, for use (forChange: to be changed and
    // written back). A file that does not parse is never written over: it
    // is moved aside, what it still holds whole becomes the store (the user
    // is told once, through notices), and that is what is returned. Empty
    // for a missing file; none, with the error, when the file exists but
    // cannot be read (a change must then not write).
    Array *loadEntries(Error *error);
    template <class Change> bool change(const Dictionary *entry, Error *error, Change &&apply);

    // The store's lock between processes (the window and the command line
    // may run at once): held around every read-modify-write.
    std::unique_ptr<FileLock> lockStore();

    // Which file the cached entries were read from or written to: any
    // change of it (another process's write replaces it) is seen.
    struct FileIdentity {
        dev_t device;
        ino_t inode;
        off_t size;
        std::int64_t seconds, nanoseconds; // modified
        static std::optional<FileIdentity> of(const std::string &path);
        bool operator==(const FileIdentity &) const = default;
    };

    std::string dataStoreName_;
    std::mutex lock_; // read-modify-write of this store's file within the process, and the cache
    Array cached_;    // the entries of the file identified by cachedFrom_
    std::optional<FileIdentity> cachedFrom_;

    std::mutex backgroundLock_;
    std::condition_variable backgroundDone_;
    std::shared_ptr<dispatch::Queue> writer_; // serial: background changes in order
    int pendingWrites_ = 0;
};

class MultiDataStore {
public:
    static MultiDataStore *sharedMultiDataStore();

    std::shared_ptr<DataStoreItem> dataStoreForStore(const std::string &name);

    // Settings as stored (profiles as marker dictionaries, the schema
    // version added) and back (the version read, the settings migrated and
    // bounded); the depth forms convert nested dictionaries only.
    Dictionary serializeToPList(const Dictionary &settings) const;
    Dictionary serializeToPList(const Dictionary &settings, int depth) const;
    Dictionary deserializeFromPList(const Dictionary &plist) const;
    Dictionary deserializeFromPList(const Dictionary &plist, int depth) const;

    int depthToConvert() const { return depthToConvert_; }
    void setDepthToConvert(int depth) { depthToConvert_ = depth; }

    MultiDataStore(const MultiDataStore &) = delete;
    MultiDataStore &operator=(const MultiDataStore &) = delete;

private:
    MultiDataStore() = default;

    std::mutex storesLock_;
    std::map<std::string, std::shared_ptr<DataStoreItem>> dataStoreSet;
    int depthToConvert_ = 2;
};

} // namespace orvanta
