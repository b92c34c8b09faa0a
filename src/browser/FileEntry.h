#pragma once
// The browser's model without a window: one file-system entry and its
// listed children (FileEntry), the listing rules, the back/forward history
// of the browse folder, the size text, the containment of paths, and the
// bounded thumbnail cache. The window (Qt) shows and drives them.
//
// Not thread-safe: the window's thread owns the tree; the thumbnail queue
// touches only the cache, under its own lock.

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvanta {

// Which entries a listing shows ("BrowserFileSelect"): 0 folders and raw
// files; 1 those and the images the image readers take (by extension, lower
// case, without the dot); 2 or more everything. Names beginning with "."
// are never shown.
struct ListingRules {
    std::int64_t fileSelect = 1;
    std::set<std::string> imageExtensions = {"jpg", "jpeg", "png", "tif", "tiff"};
};

class FileEntry {
public:
    // noRecurse: folders whose sub-folders are
    // not listed (the Pictures folder).
    FileEntry(std::string path, std::vector<std::string> noRecurse);

    // The raw extension set (lower case, without the dot).
    static const std::vector<std::string> &rawExts();

    // The listed children, sorted by name as a file manager sorts them
    // (without regard to case); built on first request.
    const std::vector<std::shared_ptr<FileEntry>> &subNodes(const ListingRules &rules);
    void invalidateChildren() { subNodes_.reset(); }

    bool isImageFile(const ListingRules &rules) const;
    bool isVisible(const ListingRules &rules) const;

    const std::string &absolutePath() const { return path_; }
    const std::vector<std::string> &noRecurse() const { return noRecurse_; }
    std::string lastPathComponent() const;
    std::string imageTitle() const;    // the name without its extension
    std::string imageSubtitle() const; // the extension
    const char *fsType() const { return isDirectory_ ? "Directory" : "Non-Directory"; }
    bool isLink() const { return isLink_; }
    bool isDirectory() const { return isDirectory_; }
    bool isReadable() const;
    std::uint64_t returnSize() const { return fileSize_; }
    std::time_t returnDate() const { return modificationDate_; }
    // The modification time in nanoseconds: with the path, a thumbnail's key.
    std::int64_t modificationStamp() const { return stamp_; }

private:
    FileEntry(std::string path, std::vector<std::string> noRecurse, bool);
    void readAttributes();

    std::string path_;
    std::vector<std::string> noRecurse_;
    bool isLink_ = false, isDirectory_ = false;
    std::uint64_t fileSize_ = 0;
    std::time_t modificationDate_ = 0;
    std::int64_t stamp_ = 0;
    std::optional<std::vector<std::shared_ptr<FileEntry>>> subNodes_;
};

// "%1.0f B" below 1023 bytes, then KB, MB, GB, TB with one decimal.
std::string sizeText(double bytes);

// Whether container's path components are a strict prefix of other's
// (compared without regard to case; an empty container holds everything);
// containsOrIsURL allows equality.
bool containsURL(const std::string &container, const std::string &other);
bool containsOrIsURL(const std::string &container, const std::string &other);

// The browse folder's history: element 0 of back() is the folder shown.
class BrowserHistory {
public:
    enum class Source { newLocation = 0, back = 1, forward = 2 };
    // Returns the folder to show (none: stay).
    // Going to a new location empties the forward list, as every browser
    // does.
    std::optional<std::string> changeDirectory(const std::optional<std::string> &url, Source source);
    std::optional<std::string> current() const;
    bool canGoBack() const { return back_.size() > 1; }
    bool canGoForward() const { return !forward_.empty(); }
    const std::vector<std::string> &back() const { return back_; }
    const std::vector<std::string> &forward() const { return forward_; }

private:
    std::vector<std::string> back_, forward_;
};

// The thumbnails made so far, at most `limit`, keyed by path and
// modification time (a changed file is made again); the least recently used
// goes first. Thread-safe.
template <class Image> class ThumbnailCache {
public:
    explicit ThumbnailCache(std::size_t limit = 1000) : limit_(limit) {}
    std::optional<Image> get(const std::string &path, std::int64_t stamp) {
        std::lock_guard lock(m_);
        auto it = map_.find(path);
        if (it == map_.end() || it->second.stamp != stamp) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second.position);
        return it->second.image;
    }
    void put(const std::string &path, std::int64_t stamp, Image image) {
        std::lock_guard lock(m_);
        if (auto it = map_.find(path); it != map_.end()) {
            order_.erase(it->second.position);
            map_.erase(it);
        }
        order_.push_front(path);
        map_.emplace(path, Entry{stamp, std::move(image), order_.begin()});
        while (map_.size() > limit_) {
            map_.erase(order_.back());
            order_.pop_back();
        }
    }
    void remove(const std::string &path) {
        std::lock_guard lock(m_);
        if (auto it = map_.find(path); it != map_.end()) {
            order_.erase(it->second.position);
            map_.erase(it);
        }
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return map_.size();
    }

private:
    struct Entry {
        std::int64_t stamp;
        Image image;
        std::list<std::string>::iterator position;
    };
    mutable std::mutex m_;
    std::size_t limit_;
    std::list<std::string> order_;
    std::map<std::string, Entry> map_;
};

} // namespace orvanta
