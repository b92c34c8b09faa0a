/*
 * Turns the settings into the vibrance amount and the curve tables that ToneLook::apply reads. An
 * identity curve or one that does not parse becomes an empty table, and apply skips empty tables.
 */
#include "ToneLook.h"

#include "ToneCurve.h"
#include "platform/Log.h"

namespace orvanta {
namespace {

double srgbEncode(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

double srgbDecode(double e) {
    return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}

} // namespace

std::vector<float> ToneLook::tableOf(const std::string &curveText) {
    std::string why;
    const auto curve = ToneCurve::parse(curveText, &why);
    if (!curve) {
        logMessage("%s curve \"%s\" left out: %s", "ToneLook::tableOf", curveText.c_str(), why.c_str());
        return {};
    }
    if (curve->isIdentity()) return {};
    std::vector<float> t(kEntries + 1);
    for (int i = 0; i < kEntries; ++i) {
        const double root = static_cast<double>(i) / (kEntries - 1);
        // Entry i holds the curve at the linear input (i / (kEntries − 1))². For example, entry
        // 1024 has input 0.25, which sRGB-encodes to about 0.537; that value goes through the
        // curve and is decoded back to linear.
        t[i] = static_cast<float>(srgbDecode((*curve)(srgbEncode(root * root))));
    }
    t[kEntries] = t[kEntries - 1];
    return t;
}

ToneLook ToneLook::from(const CoreParameters &p) {
    ToneLook look;
    // A non-finite vibrance counts as none, and any other value is clamped to −1…1.
    look.vibrance = std::isfinite(p.vibrance) ? std::clamp(p.vibrance, -1.f, 1.f) : 0.f;
    look.luminance = tableOf(p.curveLuminance);
    for (int c = 0; c < 3; ++c)
        look.channel[c] = tableOf(p.curveChannel[c]);
    look.on = look.vibrance != 0 || !look.luminance.empty() || !look.channel[0].empty() ||
              !look.channel[1].empty() || !look.channel[2].empty();
    return look;
}

} // namespace orvanta
