#include "SettingsHistory.h"

#include "engine/SettingsKeys.h"

namespace orvanta {

const std::vector<std::string> &SettingsHistory::watchedKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto &row : settingsKeyTable()) {
            const std::string_view name = row.name;
            if (row.type == SettingsKeyInfo::Type::pseudo || name == Key::UUID || name == Key::PresetUUID ||
                name == Key::displayName || name == Key::UseAsShotWB)
                continue;
            k.emplace_back(name);
        }
        return k;
    }();
    return keys;
}

SettingsHistory::SettingsHistory(std::shared_ptr<MyDocument> document) : doc_(std::move(document)) {
    for (const auto &key : watchedKeys()) {
        shadow_[key] = current(key);
        tokens_.push_back(doc_->addObserver(key, [this](const std::string &k) { changed(k); }));
    }
}

SettingsHistory::~SettingsHistory() {
    for (auto t : tokens_)
        doc_->removeObserver(t);
}

std::optional<Value> SettingsHistory::current(const std::string &key) const {
    auto v = doc_->valueForKey(key);
    if (v && v->isNull()) return std::nullopt;
    return v;
}

void SettingsHistory::changed(const std::string &key) {
    auto now = current(key);
    auto &was = shadow_[key];
    if (depth_ > 0 && !applying_) {
        if (!open_.before.count(key)) open_.before[key] = was;
        open_.after[key] = now;
    }
    was = std::move(now);
}

void SettingsHistory::begin() {
    if (depth_++ == 0) open_ = {};
}

void SettingsHistory::end() {
    if (depth_ == 0 || --depth_ > 0) return;
    // Keys that came back to where they were are no change.
    for (auto it = open_.after.begin(); it != open_.after.end();) {
        if (open_.before[it->first] == it->second) {
            open_.before.erase(it->first);
            it = open_.after.erase(it);
        } else {
            ++it;
        }
    }
    if (open_.after.empty()) return;
    undo_.push_back(std::move(open_));
    redo_.clear();
    open_ = {};
    if (onChange_) onChange_();
}

void SettingsHistory::apply(const Values &values) {
    applying_ = true;
    std::vector<std::string> keys;
    for (const auto &[key, value] : values) {
        doc_->setValue(value ? *value : Value::null(), key);
        keys.push_back(key);
    }
    applying_ = false;
    // Keys that are not filter keys or observed ones (white balance set as
    // shot, crop, orientation) still need the pipeline told; telling it of
    // one it already knows costs nothing.
    doc_->markAdjustedImageDirty(keys);
}

void SettingsHistory::undo() {
    if (undo_.empty() || depth_ > 0) return;
    Step s = std::move(undo_.back());
    undo_.pop_back();
    apply(s.before);
    redo_.push_back(std::move(s));
    if (onChange_) onChange_();
}

void SettingsHistory::redo() {
    if (redo_.empty() || depth_ > 0) return;
    Step s = std::move(redo_.back());
    redo_.pop_back();
    apply(s.after);
    undo_.push_back(std::move(s));
    if (onChange_) onChange_();
}

void SettingsHistory::showSettings(const Dictionary &settings) {
    Values target;
    for (const auto &key : watchedKeys()) {
        const Value *v = settings.get(key);
        std::optional<Value> want = v && !v->isNull() ? std::optional<Value>(*v) : std::nullopt;
        if (want != shadow_[key]) target[key] = std::move(want);
    }
    if (!target.empty()) apply(target);
}

Dictionary SettingsHistory::watchedSettings() const {
    Dictionary d;
    for (const auto &[key, value] : shadow_)
        if (value) d.set(key, *value);
    return d;
}

} // namespace orvanta
