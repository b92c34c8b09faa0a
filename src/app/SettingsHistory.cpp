/*
 * Undo history of one document's settings, built on a shadow copy of every watched key that a
 * per-key document observer keeps current. While an action is open, the first shadow value seen
 * for a key becomes its before value and the latest its after value. Ending the outermost action
 * drops keys that came back to their start, then merges the change into the last step or pushes a
 * new one and clears redo. Undo and redo write a step's before or after values with applying_ set,
 * so the observer does not record them.
 */
#include "SettingsHistory.h"

#include "engine/SettingsKeys.h"

#include <algorithm>

namespace orvanta {

const std::vector<std::string> &SettingsHistory::watchedKeys() {
    // Built once. Pseudo keys and the four listed keys are skipped, so they never enter a step or
    // a comparison.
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

SettingsHistory::SettingsHistory(std::shared_ptr<PhotoDocument> document) : doc_(std::move(document)) {
    for (const auto &key : watchedKeys()) {
        // The shadow starts from the current values, so the first change already has a before
        // value.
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
    // Null counts as absent, so a null value and a missing key compare equal.
    if (v && v->isNull()) return std::nullopt;
    return v;
}

void SettingsHistory::changed(const std::string &key) {
    auto now = current(key);
    auto &was = shadow_[key];
    // Outside an action, or during apply, only the shadow follows.
    if (depth_ > 0 && !applying_) {
        // Only the first before is kept: a drag 0→0.3→0.5 records before 0 and after 0.5.
        if (!open_.before.count(key)) open_.before[key] = was;
        open_.after[key] = now;
    }
    was = std::move(now);
}

void SettingsHistory::begin(std::string name) {
    if (depth_++ == 0) open_ = {};
    if (open_.name.empty()) open_.name = std::move(name);
}

void SettingsHistory::end() {
    // An end without a begin is ignored; inner ends only count down.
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
    // With nothing left there is no step and no onChange, and redo is kept.
    if (open_.after.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    // Steps of one control in a row (arrow keys held, a field's clicks)
    // are one: the same keys, the same name, each within a moment of the
    // last.
    if (!undo_.empty() && redo_.empty() && now - lastStepAt_ < kJoinWithin) {
        Step &last = undo_.back();
        const auto sameKeys = [](const Values &a, const Values &b) {
            return a.size() == b.size() &&
                   std::equal(a.begin(), a.end(), b.begin(),
                              [](const auto &x, const auto &y) { return x.first == y.first; });
        };
        if (last.name == open_.name && sameKeys(last.after, open_.after)) {
            last.after = std::move(open_.after);
            lastStepAt_ = now;
            open_ = {};
            if (onChange_) onChange_();
            return;
        }
    }
    lastStepAt_ = now;
    undo_.push_back(std::move(open_));
    redo_.clear();
    open_ = {};
    if (onChange_) onChange_();
}

void SettingsHistory::apply(const Values &values) {
    applying_ = true;
    std::vector<std::string> keys;
    for (const auto &[key, value] : values) {
        // An absent value is written as null.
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
    // Refused while an action is open, so applied values never mix into the open step.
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

void SettingsHistory::goTo(std::size_t position) {
    // With 5 steps done and 2 undone, goTo(3) undoes twice and goTo(9) is clamped to 7. The depth
    // checks end the loops, because an open action makes undo and redo return without moving.
    const std::size_t target = std::min(position, undo_.size() + redo_.size());
    while (undo_.size() > target && depth_ == 0)
        undo();
    while (undo_.size() < target && depth_ == 0)
        redo();
}

void SettingsHistory::setKeyName(const std::string &key, std::string name) {
    keyNames_[key] = std::move(name);
}

std::string SettingsHistory::nameOf(const Step &step) const {
    if (!step.name.empty()) return step.name;
    // The keys' names in the order of the key table, each once: a preset
    // of many keys reads "Exposure, Contrast …".
    std::vector<std::string> names;
    bool unnamed = false;
    for (const auto &key : watchedKeys()) {
        if (!step.after.count(key)) continue;
        auto it = keyNames_.find(key);
        if (it == keyNames_.end()) {
            unnamed = true;
        } else if (std::find(names.begin(), names.end(), it->second) == names.end()) {
            names.push_back(it->second);
        }
    }
    // With Exposure, Contrast and Highlights this reads "Exposure, Contrast …"; one named key plus
    // unnamed ones reads "Exposure …".
    if (names.empty()) return "Settings";
    std::string text = names[0];
    if (names.size() > 1) text += ", " + names[1];
    if (names.size() > 2 || unnamed) text += " …";
    return text;
}

std::vector<std::string> SettingsHistory::stepNames() const {
    std::vector<std::string> names;
    for (const auto &s : undo_)
        names.push_back(nameOf(s));
    // redo_'s back is the step undone last, so reversing lists the undone steps in the order redo
    // replays them.
    for (auto it = redo_.rbegin(); it != redo_.rend(); ++it)
        names.push_back(nameOf(*it));
    return names;
}

void SettingsHistory::showSettings(const Dictionary &settings) {
    Values target;
    for (const auto &key : watchedKeys()) {
        const Value *v = settings.get(key);
        std::optional<Value> want = v && !v->isNull() ? std::optional<Value>(*v) : std::nullopt;
        // Only keys that differ from the shadow are written, and apply keeps them out of any step.
        if (want != shadow_[key]) target[key] = std::move(want);
    }
    if (!target.empty()) apply(target);
}

void SettingsHistory::applyAsStep(const Dictionary &settings, std::string name) {
    std::vector<std::string> keys;
    // Unlike showSettings, the writes happen inside begin…end without applying_, so changed()
    // records them as one named step. Called inside another action, the writes join it.
    begin(std::move(name));
    for (const auto &key : watchedKeys()) {
        const Value *v = settings.get(key);
        std::optional<Value> want = v && !v->isNull() ? std::optional<Value>(*v) : std::nullopt;
        if (want == shadow_[key]) continue;
        doc_->setValue(want ? *want : Value::null(), key);
        keys.push_back(key);
    }
    end();
    if (!keys.empty()) doc_->markAdjustedImageDirty(keys);
}

Dictionary SettingsHistory::watchedSettings() const {
    Dictionary d;
    // Absent keys are left out of the dictionary.
    for (const auto &[key, value] : shadow_)
        if (value) d.set(key, *value);
    return d;
}

} // namespace orvanta
