/*
 * Models one file-system entry for the browser: its attributes, read on construction, its name
 * parts, whether a listing shows it, and its sorted, cached children. Each child is a new
 * FileEntry that carries the same list of folders not to recurse into. Free functions format byte
 * counts and compare paths component by component, case-insensitively. BrowserHistory keeps back
 * and forward lists of visited folders, with the front of the back list as the current one.
 */
#include "FileEntry.h"

#include "input/RawDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvanta {

namespace {

std::string lowerExtension(const std::string &name) {
    // A dot at position 0 marks a hidden name, not an extension: ".cr2" gives "" while "a.CR2"
    // gives "cr2".
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string e = name.substr(dot + 1);
    for (char &c : e)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

std::string resolved(const std::string &path) {
    std::error_code ec;
    // Resolves links and "..", tolerating a missing tail; on error the path is returned unchanged,
    // so comparisons still run.
    auto r = fs::weakly_canonical(path, ec);
    return ec ? path : r.string();
}

std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    // The root "/" and empty elements from a trailing slash are dropped: "/a/b/" and "/a//b" both
    // give {"a", "b"}.
    for (const auto &p : fs::path(path).lexically_normal())
        if (!p.empty() && p != "/") parts.push_back(p.string());
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

} // namespace

FileEntry::FileEntry(std::string path, std::vector<std::string> noRecurse)
    : path_(std::move(path)), noRecurse_(std::move(noRecurse)) {
    readAttributes();
}

const std::vector<std::string> &FileEntry::rawExts() {
    return rawExtensions();
}

void FileEntry::readAttributes() {
    // One call for what is not a link (a folder of 20,000 files is read
    // while the window waits); a link is followed for what it points to.
    struct stat st {};
    // A broken link sets isLink_ but fails stat, so the remaining fields keep their initial
    // values.
    bool known = ::lstat(path_.c_str(), &st) == 0;
    if (known && S_ISLNK(st.st_mode)) {
        isLink_ = true;
        known = ::stat(path_.c_str(), &st) == 0;
    }
    if (known) {
        isDirectory_ = S_ISDIR(st.st_mode);
        fileSize_ = static_cast<std::uint64_t>(st.st_size);
        modificationDate_ = st.st_mtim.tv_sec;
        // Nanoseconds since the epoch, so two changes within the same second still give different
        // stamps.
        stamp_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
}

bool FileEntry::isReadable() const {
    // Checked on every call, against the real user and group IDs, as access does.
    return ::access(path_.c_str(), R_OK) == 0;
}

std::string FileEntry::lastPathComponent() const {
    const auto slash = path_.find_last_of('/');
    if (slash == std::string::npos) return path_;
    // With a trailing slash nothing follows it, and std::filesystem then gives an empty filename,
    // which isVisible rejects.
    if (slash + 1 < path_.size()) return path_.substr(slash + 1);
    return fs::path(path_).filename().string(); // a trailing slash: as the library names it
}

std::string FileEntry::imageTitle() const {
    // stem drops only the last extension: "a.b.CR2" gives "a.b", and ".hidden" keeps its whole
    // name.
    return fs::path(path_).stem().string();
}

std::string FileEntry::imageSubtitle() const {
    const std::string e = fs::path(path_).extension().string();
    // Case is kept: "IMG.CR2" gives "CR2".
    return e.empty() ? e : e.substr(1);
}

bool FileEntry::isImageFile(const ListingRules &rules) const {
    // A fileSelect of 0 shows folders and raw files, 1 adds imageExtensions, and 2 or more shows
    // everything.
    if (isDirectory_ || rules.fileSelect >= 2) return true;
    const std::string ext = lowerExtension(lastPathComponent());
    if (ext.empty()) return false;
    const auto &raws = rawExts();
    if (std::find(raws.begin(), raws.end(), ext) != raws.end()) return true;
    return rules.fileSelect == 1 && rules.imageExtensions.count(ext);
}

bool FileEntry::isVisible(const ListingRules &rules) const {
    const std::string name = lastPathComponent();
    return !name.empty() && name[0] != '.' && isImageFile(rules);
}

const std::vector<std::shared_ptr<FileEntry>> &FileEntry::subNodes(const ListingRules &rules) {
    // The list is built on the first call. Later calls return it unchanged, even with other rules
    // and even if the folder has changed on disk.
    if (subNodes_) return *subNodes_;
    subNodes_.emplace();
    const std::string self = resolved(path_);
    // Paths are compared after resolving, so a folder named through a link or ".." still matches
    // its entry in noRecurse_.
    const bool noRecurse = std::any_of(noRecurse_.begin(), noRecurse_.end(),
                                       [&](const std::string &p) { return resolved(p) == self; });
    std::error_code ec;
    fs::directory_iterator it(path_, ec), end;
    std::vector<std::shared_ptr<FileEntry>> children;
    // An error from the iterator ends the loop, keeping the children read so far.
    for (; !ec && it != end; it.increment(ec)) {
        auto child = std::make_shared<FileEntry>(it->path().string(), noRecurse_);
        // A no-recurse folder lists only its files; its subfolders are dropped.
        if (!child->isVisible(rules) || (noRecurse && child->isDirectory())) continue;
        children.push_back(std::move(child));
    }
    // A folder that cannot be listed shows no entries. Names are taken out
    // once, not at each of the sort's comparisons.
    std::vector<std::pair<std::string, std::shared_ptr<FileEntry>>> named;
    named.reserve(children.size());
    for (auto &child : children)
        named.emplace_back(child->lastPathComponent(), std::move(child));
    std::sort(named.begin(), named.end(), [](const auto &a, const auto &b) {
        const int c = strcasecmp(a.first.c_str(), b.first.c_str());
        // Case-insensitive order, with ties broken bytewise so that names differing only in case
        // keep a fixed order: "b", "a", "A" sort to "A", "a", "b".
        return c != 0 ? c < 0 : a.first < b.first;
    });
    children.clear();
    for (auto &entry : named)
        children.push_back(std::move(entry.second));
    subNodes_ = std::move(children);
    return *subNodes_;
}

std::string sizeText(double bytes) {
    char buf[32];
    // Below 1023 the plain byte count is shown. Because the loop's bound is also 1023, 1023 bytes
    // shows as "1.0 KB" (0.999 rounded) and 1536 bytes as "1.5 KB".
    if (bytes < 1023) {
        std::snprintf(buf, sizeof buf, "%1.0f B", bytes);
        return buf;
    }
    static const char *units[] = {"KB", "MB", "GB", "TB"};
    int unit = -1;
    // Stops at TB, so larger sizes print as thousands of TB.
    while (bytes >= 1023 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    std::snprintf(buf, sizeof buf, "%1.1f %s", bytes, units[unit]);
    return buf;
}

bool containsURL(const std::string &container, const std::string &other) {
    // An empty container contains every path.
    if (container.empty()) return true;
    const auto a = components(container), b = components(other);
    // The container must be strictly shorter, so a path does not contain itself. Components
    // compare whole and case-insensitively: "/Photos" contains "/photos/2020", but "/photo" does
    // not contain "/photos/x".
    if (a.size() >= b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (strcasecmp(a[i].c_str(), b[i].c_str()) != 0) return false;
    return true;
}

bool containsOrIsURL(const std::string &container, const std::string &other) {
    const auto a = components(container), b = components(other);
    // The same test as containsURL, but equal lengths pass, so a path contains-or-is itself; an
    // empty container has no components and matches everything.
    if (a.size() > b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (strcasecmp(a[i].c_str(), b[i].c_str()) != 0) return false;
    return true;
}

std::optional<std::string> BrowserHistory::current() const {
    if (back_.empty()) return std::nullopt;
    // back_'s front is the current folder, and forward_'s front is the next folder forward.
    return back_.front();
}

std::optional<std::string> BrowserHistory::changeDirectory(const std::optional<std::string> &url,
                                                           Source source) {
    const auto now = current();
    switch (source) {
    case Source::forward:
        if (forward_.empty()) return now;
        back_.insert(back_.begin(), forward_.front());
        forward_.erase(forward_.begin());
        return current();
    case Source::back:
        // At least one entry stays in back_, so once set, the current folder is never lost.
        if (back_.size() < 2) return now;
        forward_.insert(forward_.begin(), back_.front());
        back_.erase(back_.begin());
        return current();
    case Source::newLocation:
        // Example: visits to A, B and C give back_ [C, B, A], and back moves C to forward_. A new
        // D then gives [D, B, A] and clears forward_, while visiting the current folder again
        // changes nothing.
        if (!url || (now && *url == *now)) return now;
        back_.insert(back_.begin(), *url);
        forward_.clear();
        return current();
    }
    return now;
}

} // namespace orvanta
