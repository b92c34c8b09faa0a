#pragma once
// Undo and redo of one document's settings. Every settings key of the key
// table is watched; changes made inside a user action (begin…end, nested
// actions join the outer one) form one step holding each key's value before
// and after, so a slider drag, a preset or a white-balance click undo at
// once. Changes outside an action (the as-shot white balance the first
// render sets, the scene-referred flag) are not steps. Each step has a name
// for the history list: the action's own, or else the names of the keys it
// changed. Steps of the same keys and name within a moment of each other
// (arrow keys on a field, a slider clicked along) join into one.
//
// Main thread only, like the document's settings.

#include "document/PhotoDocument.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

class SettingsHistory {
public:
    explicit SettingsHistory(std::shared_ptr<PhotoDocument> document);
    ~SettingsHistory();

    // A step's name comes from the outermost action that gives one.
    void begin(std::string name = {});
    void end();
    // A scope that is one step.
    struct Action {
        explicit Action(SettingsHistory &h, std::string name = {}) : h_(h) { h_.begin(std::move(name)); }
        ~Action() { h_.end(); }
        SettingsHistory &h_;
    };

    // What a key is called in the window ("Exposure"): names unnamed steps.
    void setKeyName(const std::string &key, std::string name);
    // Every step's name, oldest first: the first position() of them are
    // done, the rest undone (redo goes forward through them).
    std::vector<std::string> stepNames() const;
    std::size_t position() const { return undo_.size(); }
    // Undoes or redoes until position() is `position` (clamped).
    void goTo(std::size_t position);

    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }
    void undo();
    void redo();

    // Sets every watched key to its value in settings (removing the ones it
    // lacks) without making a step: the before/after comparison.
    void showSettings(const Dictionary &settings);
    // Sets every watched key to its value in settings as one named step
    // (a snapshot restored).
    void applyAsStep(const Dictionary &settings, std::string name);
    // The watched keys' current values.
    Dictionary watchedSettings() const;

    static const std::vector<std::string> &watchedKeys();

    // Called after a step is made, undone or redone: what depends on
    // canUndo/canRedo (the menus' actions, whose shortcuts a disabled
    // action ignores) follows at once.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    using Values = std::map<std::string, std::optional<Value>>;
    struct Step {
        Values before, after;
        std::string name;
    };
    std::string nameOf(const Step &step) const;
    void changed(const std::string &key);
    void apply(const Values &values);
    std::optional<Value> current(const std::string &key) const;

    std::shared_ptr<PhotoDocument> doc_;
    std::vector<PhotoDocument::Token> tokens_;
    Values shadow_;
    int depth_ = 0;
    bool applying_ = false;
    Step open_;
    std::vector<Step> undo_, redo_;
    std::map<std::string, std::string> keyNames_;
    static constexpr std::chrono::milliseconds kJoinWithin{1500};
    std::chrono::steady_clock::time_point lastStepAt_{};
    std::function<void()> onChange_;
};

} // namespace orvanta
