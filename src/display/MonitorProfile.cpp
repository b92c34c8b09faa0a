/*
 * Finds the ICC profile for a screen, trying three sources and stopping at the first that opens: a
 * path in the user defaults, colord's default profile for the output over the system D-Bus, and
 * the profile an X server publishes on its root window. monitorProfileForScreen caches the answer
 * per screen name and clears the whole cache whenever a screen is added or removed.
 * applyMonitorProfile gives the primary screen's profile to DisplayColor and does so again when
 * the primary screen changes.
 */
#include "MonitorProfile.h"

#include "color/IccProfile.h"
#include "display/DisplayColor.h"
#include "platform/ApplicationDefaults.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <xcb/xcb.h>

namespace orvanta {

namespace {

// The X ICC Profiles convention: "_ICC_PROFILE" for the first screen,
// "_ICC_PROFILE_1" for the second …
std::shared_ptr<IccProfile> rootWindowProfile(int screenNumber) {
    const char *display = std::getenv("DISPLAY");
    // With no X display named, no connection is attempted.
    if (!display || !*display) return nullptr;
    int screenIndex = 0;
    // screenIndex receives the default screen that the display string names.
    xcb_connection_t *c = xcb_connect(display, &screenIndex);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    std::shared_ptr<IccProfile> profile;
    const std::string atomName =
        screenNumber > 0 ? "_ICC_PROFILE_" + std::to_string(screenNumber) : std::string("_ICC_PROFILE");
    const char *name = atomName.c_str();
    // With only_if_exists set to 1, an absent atom is not created and comes back as XCB_ATOM_NONE.
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks the roots to the connection's default screen, stopping early if there are fewer
    // screens.
    for (int i = 0; i < screenIndex && it.rem; ++i)
        xcb_screen_next(&it);
    if (atom && atom->atom != XCB_ATOM_NONE && it.rem) {
        // Up to 16 MB of profile, in 32-bit units.
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, it.data->root, atom->atom, XCB_ATOM_ANY, 0, 4u << 20), nullptr);
        // Only the 8-bit (byte) form of the property is read; any other format is ignored.
        if (reply && reply->format == 8) {
            const int length = xcb_get_property_value_length(reply);
            // Values of 128 bytes or fewer, the size of an ICC header alone, are not parsed.
            if (length > 128)
                profile = IccProfile::initWithBuffer(xcb_get_property_value(reply),
                                                     static_cast<std::uint32_t>(length));
        }
        // xcb replies are released with free, which does nothing on null.
        std::free(reply);
    }
    std::free(atom);
    xcb_disconnect(c);
    return profile;
}

} // namespace

QString colordProfilePath(const QString &screenName) {
    // An empty name finds nothing.
    if (screenName.isEmpty()) return {};
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return {};
    const QString service = "org.freedesktop.ColorManager";
    // Not started on demand: a missing colord costs nothing.
    if (auto *names = bus.interface(); !names || !names->isServiceRegistered(service).value()) return {};
    QDBusInterface manager(service, "/org/freedesktop/ColorManager", "org.freedesktop.ColorManager", bus);
    // Each call waits at most 500 ms, so a stalled colord holds the caller for no longer than
    // that.
    manager.setTimeout(500);
    // Outputs are known by the name X11's RandR gives them; Wayland
    // compositors register theirs under the same key.
    const QDBusReply<QDBusObjectPath> device =
        manager.call("FindDeviceByProperty", "XRANDR_name", screenName);
    if (!device.isValid()) return {};
    QDBusInterface deviceProps(service, device.value().path(), "org.freedesktop.DBus.Properties", bus);
    deviceProps.setTimeout(500);
    const QDBusReply<QDBusVariant> profiles =
        deviceProps.call("Get", "org.freedesktop.ColorManager.Device", "Profiles");
    if (!profiles.isValid()) return {};
    const auto list = qdbus_cast<QList<QDBusObjectPath>>(profiles.value().variant());
    if (list.isEmpty()) return {};
    // The first is the device's default.
    QDBusInterface profileProps(service, list.first().path(), "org.freedesktop.DBus.Properties", bus);
    profileProps.setTimeout(500);
    const QDBusReply<QDBusVariant> file =
        profileProps.call("Get", "org.freedesktop.ColorManager.Profile", "Filename");
    return file.isValid() ? file.value().variant().toString() : QString();
}

std::shared_ptr<IccProfile> findMonitorProfile(const QString &screenName) {
    const std::string path = UserDefaults::standard().stringForKey(DefaultsKey::DisplayProfilePath);
    if (!path.empty()) {
        // A profile that loads but has no csRef counts as failing to open.
        if (auto p = IccProfile::initWithCFPath(path); p && p->csRef()) return p;
        logMessage("%s: display profile %s does not open; using the monitor's", "findMonitorProfile",
                   path.c_str());
    }
    QString screen = screenName;
    // An empty name stands for the primary screen.
    if (screen.isEmpty())
        if (auto *primary = QGuiApplication::primaryScreen()) screen = primary->name();
    if (const QString file = colordProfilePath(screen); !file.isEmpty()) {
        if (auto p = IccProfile::initWithCFPath(file.toStdString()); p && p->csRef()) return p;
        logMessage("%s: colord's profile %s does not open", "findMonitorProfile", file.toUtf8().constData());
    }
    int number = 0;
    if (qGuiApp) {
        const auto screens = QGuiApplication::screens();
        // The screen number is the name's index among Qt's screens; a name that matches none gives
        // 0, the unsuffixed property.
        for (int i = 0; i < screens.size(); ++i)
            if (screens[i]->name() == screen) number = i;
    }
    return rootWindowProfile(number);
}

std::shared_ptr<IccProfile> monitorProfileForScreen(QScreen *screen) {
    // Looked up once per screen (a D-Bus round trip, an X property read);
    // forgotten when screens come and go.
    static std::map<QString, std::shared_ptr<IccProfile>> known;
    static bool following = false;
    // The connections are made once, at the first call that has an application object.
    if (!following && qGuiApp) {
        following = true;
        QObject::connect(qGuiApp, &QGuiApplication::screenAdded, qGuiApp, [](QScreen *) { known.clear(); });
        QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, qGuiApp, [](QScreen *) { known.clear(); });
    }
    // A null screen is looked up under the empty name, which findMonitorProfile treats as the
    // primary screen.
    const QString name = screen ? screen->name() : QString();
    auto it = known.find(name);
    // A failed lookup caches null as well, so it is not tried again until the screens change.
    if (it == known.end()) it = known.emplace(name, findMonitorProfile(name)).first;
    return it->second;
}

void applyMonitorProfile() {
    DisplayColor::shared().setMonitorProfile(findMonitorProfile());
    static bool following = false;
    // Connected once, so repeated calls refresh the profile but add no duplicate connections.
    if (!following && qGuiApp) {
        following = true;
        QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, qGuiApp,
                         [](QScreen *) { DisplayColor::shared().setMonitorProfile(findMonitorProfile()); });
    }
}

} // namespace orvanta
