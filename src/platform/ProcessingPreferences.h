#pragma once
// The preferences that change how images are decoded, rendered and found, as
// plain values. The application and the command-line tool read them from the
// user defaults (fromUserDefaults) and set them here, at start and, in the
// application, whenever the user changes one; the layers below read these
// values and never the user defaults. Any thread may read; a set replaces
// the whole set at once.

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta {

class UserDefaults;

struct ProcessingPreferences {
    bool matchGreenChannels = true;         // "enableNewPV"
    bool highlightKneeControls = true;      // "enableCinematic": new core engines offer the knee
    bool photoCdBetterInterpolation = true; // "UseAdvancedInterpolation"
    bool photoCdAutomaticProfile = true;    // "AutomaticColorProfile"
    std::int64_t photoCdResolution = 4;     // "ResolutionSelect": the Photo CD level opened
    bool listInstalledProfiles = false;     // "ShowExternalProfiles"
    bool imageCacheDisabled = false;        // "DisableImageCache"
    std::string rawSearchFolder;            // "rawSearchDirectoryBookmark": a folder's path, or empty

    // The values the user defaults hold; a key the defaults do not have keeps
    // the value above.
    static ProcessingPreferences fromUserDefaults(const UserDefaults &defaults);
    // The user-defaults keys read (a change of one calls for a new set).
    static const std::vector<std::string> &userDefaultsKeys();
    bool operator==(const ProcessingPreferences &) const = default;
};

ProcessingPreferences processingPreferences();
void setProcessingPreferences(const ProcessingPreferences &preferences);

} // namespace orvanta
