/*
 * Keeps the table of registered user defaults and the start-up bookkeeping that notices a run
 * which did not end normally. The "OrvantaIsRunning" flag is set by `safeStart` and cleared by
 * `markTerminatedNormally`.
 */
#include "ApplicationDefaults.h"

namespace orvanta {

const Dictionary &applicationDefaults() {
    // Built once, on the first call, as a function-local static; every call returns the same
    // table.
    static const Dictionary table = [] {
        using namespace DefaultsKey;
        Dictionary d;
        d.set(ShowSplashScreen, Value(true));
        d.set(ShowPopoverHelp, Value(true));
        d.set(ShowOnlyPCDFiles, Value(false));
        d.set(ResolutionSelect, Value(std::int64_t{4})); // 16Base
        d.set(AutomaticColorProfile, Value(true));
        d.set(UseAdvancedInterpolation, Value(true));
        d.set(ShowExternalProfiles, Value(true));
        d.set(DisableFrameBuffer, Value(false));
        d.set(DisableImageCache, Value(false));
        d.set(DisableFastScreenUpdates, Value(false));
        d.set(BrowserFileSelect, Value(std::int64_t{1}));
        d.set(MatchGreenChannels, Value(true));
        d.set(EnableHighQualityDisplay, Value(true));
        d.set(SilentlyOverwrite, Value(false));
        d.set(HighlightKneeControls, Value(true));
        d.set(LightAppearance, Value(false));
        return d;
    }();
    return table;
}

void registerApplicationDefaults(UserDefaults &defaults) {
    defaults.registerDefaults(applicationDefaults());
}

bool safeStart(UserDefaults &defaults) {
    using namespace DefaultsKey;
    bool turnedOn = false;
    // The frame buffer and cache are turned off only when the flag is still set and the frame
    // buffer is not already disabled; otherwise nothing changes and the function returns false.
    if (defaults.boolForKey(OrvantaIsRunning) && !defaults.boolForKey(DisableFrameBuffer)) {
        defaults.set(DisableFrameBuffer, Value(true));
        defaults.set(DisableImageCache, Value(true));
        turnedOn = true;
    }
    defaults.set(OrvantaIsRunning, Value(true));
    // Synchronizes at once, so a run that ends before `markTerminatedNormally` leaves the flag set
    // for the next start.
    defaults.synchronize();
    return turnedOn;
}

void markTerminatedNormally(UserDefaults &defaults) {
    // Clears the flag and writes it out so the next start sees a normal end.
    defaults.set(DefaultsKey::OrvantaIsRunning, Value(false));
    defaults.synchronize();
}

} // namespace orvanta
