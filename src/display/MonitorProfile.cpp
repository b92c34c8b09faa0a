#include "MonitorProfile.h"

#include "color/ColorSyncProfileWrap.h"
#include "display/DisplayColor.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace orvanta {

namespace {

std::shared_ptr<ColorSyncProfileWrap> rootWindowProfile() {
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    int screenIndex = 0;
    xcb_connection_t *c = xcb_connect(display, &screenIndex);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    std::shared_ptr<ColorSyncProfileWrap> profile;
    const char name[] = "_ICC_PROFILE";
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenIndex && it.rem; ++i)
        xcb_screen_next(&it);
    if (atom && atom->atom != XCB_ATOM_NONE && it.rem) {
        // Up to 16 MB of profile, in 32-bit units.
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, it.data->root, atom->atom, XCB_ATOM_ANY, 0, 4u << 20), nullptr);
        if (reply && reply->format == 8) {
            const int length = xcb_get_property_value_length(reply);
            if (length > 128)
                profile = ColorSyncProfileWrap::initWithBuffer(xcb_get_property_value(reply),
                                                               static_cast<std::uint32_t>(length));
        }
        std::free(reply);
    }
    std::free(atom);
    xcb_disconnect(c);
    return profile;
}

} // namespace

std::shared_ptr<ColorSyncProfileWrap> findMonitorProfile() {
    const std::string path = UserDefaults::standard().stringForKey("displayProfilePath");
    if (!path.empty()) {
        if (auto p = ColorSyncProfileWrap::initWithCFPath(path); p && p->csRef()) return p;
        logMessage("%s: display profile %s does not open; using the monitor's", "findMonitorProfile",
                   path.c_str());
    }
    return rootWindowProfile();
}

void applyMonitorProfile() {
    DisplayColor::shared().setMonitorProfile(findMonitorProfile());
}

} // namespace orvanta
