#pragma once
// The monitor's ICC profile: the file named by the user default
// "displayProfilePath", else the profile colord assigns to the screen's
// output (X11 and Wayland alike), else the X11 root window's "_ICC_PROFILE"
// ("_ICC_PROFILE_n" for the n-th screen; set by other colour daemons), else
// none (sRGB). Each view converts with its screen's (and again when its
// window moves to another screen); DisplayColor's default is the primary
// screen's.

#include <QString>

class QScreen;
#include <memory>

namespace orvanta {

class IccProfile;

// For the screen whose output is named screenName (QScreen::name(), as
// "HDMI-1"); empty for the primary screen.
std::shared_ptr<IccProfile> findMonitorProfile(const QString &screenName = {});
// The profile of the screen a view shows on, looked up once per screen.
// GUI thread.
std::shared_ptr<IccProfile> monitorProfileForScreen(QScreen *screen);
// The file of colord's default profile for the output, or empty: colord
// not running, the output not known to it, or no profile assigned. Asks the
// system bus (DBUS_SYSTEM_BUS_ADDRESS where set), with a short timeout.
QString colordProfilePath(const QString &screenName);
// Finds it for the primary screen and hands it to DisplayColor::shared(),
// again whenever the primary screen changes. GUI thread.
void applyMonitorProfile();

} // namespace orvanta
