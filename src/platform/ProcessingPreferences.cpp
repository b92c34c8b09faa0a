/*
 * Keeps one process-wide ProcessingPreferences behind a mutex and builds such values from user
 * defaults. fromUserDefaults starts from the struct's own defaults and overwrites only keys the
 * defaults contain; readers get a copy made under the lock, so a concurrent set never shows half
 * replaced.
 */
#include "ProcessingPreferences.h"

#include "ApplicationDefaults.h"
#include "UserDefaults.h"

#include <mutex>

namespace orvanta {

namespace {

// Function-local statics are built on first use, whatever order other statics are initialised in.
std::mutex &lock() {
    static std::mutex m;
    return m;
}

ProcessingPreferences &current() {
    static ProcessingPreferences p;
    return p;
}

} // namespace

ProcessingPreferences ProcessingPreferences::fromUserDefaults(const UserDefaults &defaults) {
    ProcessingPreferences p;
    // object(key) tests presence first, so an absent key keeps its default instead of reading as
    // false.
    auto flag = [&](const char *key, bool &field) {
        if (defaults.object(key)) field = defaults.boolForKey(key);
    };
    flag(DefaultsKey::MatchGreenChannels, p.matchGreenChannels);
    flag(DefaultsKey::HighlightKneeControls, p.highlightKneeControls);
    flag(DefaultsKey::UseAdvancedInterpolation, p.photoCdBetterInterpolation);
    flag(DefaultsKey::AutomaticColorProfile, p.photoCdAutomaticProfile);
    flag(DefaultsKey::ShowExternalProfiles, p.listInstalledProfiles);
    flag(DefaultsKey::DisableImageCache, p.imageCacheDisabled);
    if (defaults.object(DefaultsKey::ResolutionSelect))
        p.photoCdResolution = defaults.integerForKey(DefaultsKey::ResolutionSelect);
    // Stored as the folder's path, as text or as its bytes.
    if (auto stored = defaults.object(DefaultsKey::RawSearchFolder)) {
        if (const std::string *s = stored->string()) p.rawSearchFolder = *s;
        if (const Data *d = stored->data()) p.rawSearchFolder.assign(d->begin(), d->end());
    }
    return p;
}

const std::vector<std::string> &ProcessingPreferences::userDefaultsKeys() {
    static const std::vector<std::string> keys = {
        DefaultsKey::MatchGreenChannels,   DefaultsKey::HighlightKneeControls, DefaultsKey::UseAdvancedInterpolation,
        DefaultsKey::AutomaticColorProfile, DefaultsKey::ShowExternalProfiles,  DefaultsKey::DisableImageCache,
        DefaultsKey::ResolutionSelect,      DefaultsKey::RawSearchFolder};
    return keys;
}

// Returns a copy, so the caller can keep it while another thread sets a new set.
ProcessingPreferences processingPreferences() {
    std::lock_guard guard(lock());
    return current();
}

void setProcessingPreferences(const ProcessingPreferences &preferences) {
    std::lock_guard guard(lock());
    current() = preferences;
}

} // namespace orvanta
