#pragma once
// The monitor's ICC profile: the file named by the user default
// "displayProfilePath", else the X11 root window's "_ICC_PROFILE" (set by a
// colour daemon), else none (sRGB). Given to DisplayColor at start.

#include <memory>

namespace orvanta {

class ColorSyncProfileWrap;

std::shared_ptr<ColorSyncProfileWrap> findMonitorProfile();
// Finds it and hands it to DisplayColor::shared(). GUI thread.
void applyMonitorProfile();

} // namespace orvanta
