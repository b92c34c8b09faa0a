/*
 * Holds the application's settings as two dictionaries under one mutex: user_, loaded from and
 * written back to a property-list file, over registered_, which lives only in memory. Every read
 * goes through lookupLocked, which prefers the user's value. Each change records the key's
 * effective value under the lock, applies the change and writes the file. It then releases the
 * lock, and notify compares the old and new effective values and calls that key's observers
 * outside the lock. reload decides through keepFile_ whether the file may be written at all.
 */
#include "UserDefaults.h"

#include "FileUtil.h"
#include "Folders.h"
#include "Log.h"
#include "PropertyList.h"
#include "UserNotices.h"

#include <cerrno>
#include <cstdlib>

namespace orvanta {

// Built once and never deleted, so it stays usable until the process ends. With no config
// directory the path is empty, and every write then succeeds without touching disk.
UserDefaults &UserDefaults::standard() {
    static UserDefaults *defaults = [] {
        Error error;
        auto dir = folders::configDirectory(&error);
        if (!dir) {
            logMessage("user defaults kept in memory only: %s", error.description().c_str());
            return new UserDefaults(std::string());
        }
        return new UserDefaults(*dir + "/Orvanta.plist");
    }();
    return *defaults;
}

UserDefaults::UserDefaults(std::string filePath) : path_(std::move(filePath)) {
    reload();
}

void UserDefaults::reload() {
    if (path_.empty()) return;
    Error error;
    // The file is read and parsed before the lock is taken; only the outcome is applied under m_.
    const auto bytes = readWholeFile(path_, &error);
    std::optional<Value> root;
    if (bytes) {
        root = plist::parseXML(*bytes, &error);
        // The empty check runs last, so an empty file reports this reason over any reason parseXML
        // gave.
        if (root && !root->dictionary()) error.reason = "it does not hold a dictionary";
        if (bytes->empty()) error.reason = "it is empty";
    }
    std::string notice;
    {
        std::lock_guard lock(m_);
        // Cleared on every reload, so finding a good file again lets writes resume.
        keepFile_ = false;
        if (root && root->dictionary()) {
            user_ = *root->dictionary();
            return;
        }
        user_.clear();
        if (!bytes) {
            // A missing file is the first-run case: user_ stays empty and writable, and the first
            // change creates the file.
            if (error.domain == kPOSIXErrorDomain && error.code == ENOENT) return;
            // There but unreadable: what it holds is not ours to replace.
            logMessage("could not read user defaults %s: %s; changes are kept in memory only", path_.c_str(),
                       error.description().c_str());
            keepFile_ = true;
            return;
        }
        // Damaged: set aside as it is; what it still holds whole is kept.
        if (auto salvaged = plist::salvage(*bytes); salvaged && salvaged->dictionary())
            user_ = *salvaged->dictionary();
        Error moveError;
        if (const auto aside = plist::moveAsideDamaged(path_, &moveError)) {
            notice = "The preferences file " + path_ + " could not be read (" + error.reason +
                     "); it was moved to " + *aside + ", and " + std::to_string(user_.size()) +
                     " of its settings were kept.";
            // Writes the salvaged entries to a fresh file at the original path. With nothing
            // salvaged, no file exists until the next change.
            if (!user_.empty()) writeLocked(nullptr);
        } else {
            logMessage("could not move damaged user defaults %s aside: %s", path_.c_str(),
                       moveError.reason.c_str());
            // The damaged file could not be moved, so it stays where it is and is never written
            // over.
            keepFile_ = true;
        }
    }
    // Posted after the lock is released, so a handler that reads these defaults does not deadlock
    // on m_.
    if (!notice.empty()) notices::post(notice);
}

void UserDefaults::registerDefaults(const Dictionary &defaults) {
    std::vector<std::pair<std::string, std::optional<Value>>> changed;
    {
        std::lock_guard lock(m_);
        for (const auto &[k, v] : defaults) {
            // Taken before registering, so a key the user already set keeps its effective value
            // and notify reports nothing for it.
            changed.emplace_back(k, lookupLocked(k));
            registered_.set(k, v);
        }
    }
    for (const auto &[k, before] : changed)
        notify(k, before);
}

std::optional<Value> UserDefaults::lookupLocked(const std::string &key) const {
    if (const Value *v = user_.get(key)) return *v;
    if (const Value *v = registered_.get(key)) return *v;
    return std::nullopt;
}

std::optional<Value> UserDefaults::object(const std::string &key) const {
    std::lock_guard lock(m_);
    return lookupLocked(key);
}

bool UserDefaults::boolForKey(const std::string &key) const {
    auto v = object(key);
    if (!v) return false;
    if (auto b = v->toBool()) return *b;
    if (const std::string *s = v->string()) {
        // Strings read as the platform reads them: YES/true or a non-zero number.
        if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE" || *s == "Y" || *s == "y") return true;
        // Any other string counts by its leading number: "2" gives true, while "no" or "false"
        // give 0 and so false.
        return std::atoll(s->c_str()) != 0;
    }
    return false;
}

std::int64_t UserDefaults::integerForKey(const std::string &key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto i = v->toInt64()) return *i;
    // atoll reads only a leading number, so "12px" gives 12 and "abc" gives 0.
    if (const std::string *s = v->string()) return std::atoll(s->c_str());
    return 0;
}

double UserDefaults::doubleForKey(const std::string &key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto d = v->toDouble()) return *d;
    if (const std::string *s = v->string()) return std::atof(s->c_str());
    return 0;
}

std::string UserDefaults::stringForKey(const std::string &key) const {
    auto v = object(key);
    if (!v) return {};
    if (const std::string *s = v->string()) return *s;
    return {};
}

std::optional<Data> UserDefaults::dataForKey(const std::string &key) const {
    auto v = object(key);
    if (!v || !v->data()) return std::nullopt;
    return *v->data();
}

bool UserDefaults::set(const std::string &key, const Value &value) {
    // Removal reports success even when the key held no user value.
    if (value.isNull()) {
        remove(key);
        return true;
    }
    Error error;
    // Rendering the value as XML first refuses anything a property list cannot hold, before user_
    // changes.
    if (!plist::toXML(value, &error)) {
        logMessage("user default %s not set: %s", key.c_str(), error.reason.c_str());
        return false;
    }
    std::optional<Value> before;
    {
        std::lock_guard lock(m_);
        before = lookupLocked(key);
        user_.set(key, value);
        // A failed write is only logged: the value stays set in memory and set still returns true.
        writeLocked(nullptr);
    }
    notify(key, before);
    return true;
}

void UserDefaults::remove(const std::string &key) {
    std::optional<Value> before;
    {
        std::lock_guard lock(m_);
        before = lookupLocked(key);
        // Nothing of the user's to remove: no write and no notification, and any registered value
        // stays visible.
        if (!user_.remove(key)) return;
        writeLocked(nullptr);
    }
    notify(key, before);
}

bool UserDefaults::synchronize(Error *error) {
    std::lock_guard lock(m_);
    return writeLocked(error);
}

bool UserDefaults::writeLocked(Error *error) {
    // Memory-only cases count as success, so callers carry on with the values in memory.
    if (path_.empty() || keepFile_) return true;
    Error e;
    if (plist::writeFile(path_, Value(user_), &e)) return true;
    logMessage("could not write user defaults %s: %s", path_.c_str(), e.description().c_str());
    setError(error, e);
    return false;
}

UserDefaults::Token UserDefaults::addObserver(const std::string &key, Observer observer) {
    std::lock_guard lock(m_);
    observers_.push_back({nextToken_, key, std::move(observer)});
    // Tokens start at 1 and only increase, so a removed observer's token is not handed out again.
    return nextToken_++;
}

void UserDefaults::removeObserver(Token token) {
    std::lock_guard lock(m_);
    std::erase_if(observers_, [&](const ObserverEntry &e) { return e.token == token; });
}

void UserDefaults::notify(const std::string &key, const std::optional<Value> &before) {
    std::vector<Observer> toCall;
    {
        std::lock_guard lock(m_);
        auto after = lookupLocked(key);
        // Stops when both sides lack a value or both hold equal ones. Setting a key to the value
        // it already had from registration therefore calls no observer.
        if (before.has_value() == after.has_value() && (!before || *before == *after)) return;
        for (const auto &e : observers_)
            if (e.key == key) toCall.push_back(e.fn);
    }
    // Copies are called outside the lock, so an observer may use these defaults. One removed after
    // the copy is still called this once.
    for (const auto &fn : toCall)
        fn(key);
}

} // namespace orvanta
