#include "SettingsKeys.h"

#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"

#include <algorithm>
#include <cmath>

namespace orvanta {

namespace {

using T = SettingsKeyInfo::Type;
constexpr unsigned kDecode = readByDecode, kCombine = readByRawCombine, kFilters = readByFilters,
                   kSharp = readBySharpening, kCore = readByCore, kLens = readByLens,
                   kDenoise = readByDenoise;

// A number key of the window: document default, "Zero'd" and "Default"
// preset values, stage, group, slider, readers.
SettingsKeyInfo number(const char *name, float doc, std::optional<float> zeroed, std::optional<float> preset,
                       int stage, const char *group, SliderRange slider, unsigned readers) {
    auto opt = [](std::optional<float> v) { return v ? std::optional<Value>(Value(*v)) : std::nullopt; };
    return {name,  T::number, Value(doc), opt(zeroed),  opt(preset), stage,
            group, slider,    readers,    readers != 0, false};
}

SettingsKeyInfo flag(const char *name, std::optional<bool> doc, std::optional<bool> zeroed,
                     std::optional<bool> preset, int stage, const char *group, unsigned readers,
                     bool observed) {
    auto opt = [](std::optional<bool> v) { return v ? std::optional<Value>(Value(*v)) : std::nullopt; };
    return {name,  T::boolean,   opt(doc), opt(zeroed),  opt(preset), stage,
            group, std::nullopt, readers,  readers != 0, observed};
}

std::vector<SettingsKeyInfo> makeTable() {
    constexpr const char *exposure = "Exposure", *whiteBalance = "White Balance", *sharpening = "Sharpening",
                         *exportSettings = "Export Settings";
    std::vector<SettingsKeyInfo> t = {
        number(Key::inputEV, 0, 0, 0, 4, exposure, {-4, 4, 0.01}, kCore),
        number(Key::inputContrast, 0, 0, 0, 4, exposure, {-2, 2, 0.01}, kCore),
        number(Key::inputBrightness, 0, 0, 0, 4, exposure, {-2, 2, 0.01}, kCore),
        number(Key::inputFillLight, 0, 0, 0, 4, exposure, {-2, 2, 0.01}, kCore),
        number(Key::inputHighLight, 0, 0, 0, 4, exposure, {-1, 1, 0.01}, kCore),
        number(Key::inputKneeLow, 0, 0, 0, 4, exposure, {-4, 3, 0.05}, kCore),
        number(Key::inputKneeHigh, 3.5f, 3.5f, 3.5f, 4, exposure, {0, 3.5, 0.05}, kCore),
        // 0: the display rendering clips at white (what settings made before
        // the method existed render with); 1: highlights roll off into
        // white, the picture 0.4 EV up (CoreTiledEngine.h).
        {Key::ToneMethod, T::integer, Value(std::int32_t{0}), Value(std::int32_t{0}), Value(std::int32_t{1}),
         4, exposure, SliderRange{0, 1, 1}, kCore, true, true},
        number(Key::inputSaturation, 1, 1, 1, 4, "Saturation", {0, 2, 0.01}, kCore),
        number(Key::inputAngle, 0, 0, 0, 4, "Hue", {-180, 180, 1}, kCore),
        number(Key::inputIntensity, 1, 0, 1, 3, sharpening, {0, 2, 0.01}, kSharp),
        number(Key::inputRadius, 0.8f, 0.8f, 0.8f, 3, sharpening, {0.05, 10, 0.05}, kSharp),
        // 0: an unsharp mask over every frequency (what settings made before
        // the method existed render with); 1: the two-pixel period spared.
        {Key::SharpeningMethod, T::integer, Value(std::int32_t{0}), Value(std::int32_t{0}),
         Value(std::int32_t{1}), 3, sharpening, SliderRange{0, 1, 1}, kSharp, true, true},
        // White balance has no default: the first render sets the as-shot one.
        {Key::inputTemperature, T::number, std::nullopt, std::nullopt, std::nullopt, 4, whiteBalance,
         SliderRange{1000, 14000, 10}, kCore, true, false},
        {Key::inputTint, T::number, std::nullopt, std::nullopt, std::nullopt, 4, whiteBalance,
         SliderRange{-150, 150, 1}, kCore, true, false},
    };
    // The monochrome weights: in the core engine's key set, read by no step.
    for (const char *k : {Key::monochromeRed, Key::monochromeYellow, Key::monochromeGreen,
                          Key::monochromeCyan, Key::monochromeBlue}) {
        auto row = number(k, 1, 1, 1, 4, nullptr, {0, 2, 0.01}, kCore);
        row.rendered = false;
        t.push_back(row);
    }
    t.push_back({Key::CameraProfile, T::cameraProfile, std::nullopt, std::nullopt, std::nullopt, 0,
                 "Camera Profile", std::nullopt, kDecode | kCore, true, true});
    t.push_back({Key::iccProfile, T::iccProfile, std::nullopt, std::nullopt, std::nullopt, 0, nullptr,
                 std::nullopt, kDecode, true, true});
    t.push_back(flag(Key::SceneReferred, std::nullopt, false, false, 4, nullptr, kCore, true));
    t.push_back(flag(Key::MaintainWhites, true, false, true, 0, nullptr, kDecode | kCore, true));
    t.push_back(flag(Key::MonochromeSensor, false, false, false, 0, nullptr, kDecode | kCombine, true));
    // Kept and passed on, but no step reads it.
    t.push_back(flag(Key::IRUVSensor, false, false, false, 4, nullptr, 0, false));
    auto observedNumber = [&](SettingsKeyInfo row) {
        row.observed = true;
        t.push_back(row);
    };
    observedNumber(
        number(Key::ArtifactSuppression, 0, 1, 0, 1, "Luma Artifact Suppression", {0, 1, 0.01}, kCombine));
    observedNumber(number(Key::ChromaArtifactSuppression, 0, 1, 0, 1, "Chroma Artifact Suppression",
                          {0, 1, 0.01}, kCombine));
    observedNumber(
        number(Key::ArtifactFilter, 0, 0, 0, 2, "Post-demosaic Filter", {0, 1, 1 / 6.0}, kFilters));
    t.push_back(flag(Key::KodakProcessing, false, false, false, 2, "Kodak Processing", kFilters, true));
    observedNumber(number(Key::ettrAdjust, 0, 0, 0, 4, nullptr, {-2, 2, 0.01}, kCore));
    observedNumber(number(Key::toneCurveAdjust, 1, 1, 1, 4, nullptr, {0, 1, 0.01}, kCore));
    // Read by the matrix computation (it holds the white balance back until
    // the as-shot white is known), but not a reason to recompute.
    t.push_back({Key::UseAsShotWB, T::boolean, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 nullptr, std::nullopt, 0, true, false});
    // The lens corrections: off where stored settings lack them (they were
    // made before the step existed and keep rendering so), on in "Default".
    // The lens and focal length the user chose over the file's ("", 0: as
    // the file says) belong to the picture, not to a preset.
    constexpr const char *lens = "Lens Correction";
    for (const char *k : {Key::LensCorrectionDistortion, Key::LensCorrectionChromaticAberration,
                          Key::LensCorrectionVignetting})
        t.push_back(flag(k, false, false, true, 3, lens, kLens, true));
    t.push_back({Key::LensCorrectionLens, T::string, std::nullopt, std::nullopt, std::nullopt, 3, nullptr,
                 std::nullopt, kLens, true, true});
    observedNumber(number(Key::LensCorrectionFocalLength, 0, std::nullopt, std::nullopt, 3, nullptr,
                          {0, 2000, 0.1}, kLens));
    // The turn (degrees, counter-clockwise as the picture lies) and the
    // keystones, resampled with the lens corrections: the picture's own.
    observedNumber(
        number(Key::StraightenAngle, 0, std::nullopt, std::nullopt, 3, nullptr, {-45, 45, 0.01}, kLens));
    for (const char *k : {Key::PerspectiveVertical, Key::PerspectiveHorizontal})
        observedNumber(number(k, 0, std::nullopt, std::nullopt, 3, nullptr, {-1, 1, 0.01}, kLens));
    // Noise reduction: strengths in units of the file's own measured noise,
    // off where stored settings lack them.
    constexpr const char *noise = "Noise Reduction";
    observedNumber(number(Key::NoiseReductionLuminance, 0, 0, 0, 3, noise, {0, 2, 0.01}, kDenoise));
    observedNumber(number(Key::NoiseReductionChroma, 0, 0, 0, 3, noise, {0, 2, 0.01}, kDenoise));
    observedNumber(number(Key::NoiseReductionDetail, 0.25f, 0.25f, 0.25f, 3, noise, {0, 1, 0.01}, kDenoise));
    // With whites maintained, clipped channels rebuilt instead of blended;
    // off where stored settings lack it.
    t.push_back(flag(Key::HighlightReconstruction, false, false, false, 0, nullptr, kDecode, true));
    // After the tone table (ToneLook): vibrance, and the point curves as
    // text ("" the identity), all neutral where stored settings lack them.
    observedNumber(number(Key::Vibrance, 0, 0, 0, 4, "Saturation", {-1, 1, 0.01}, kCore));
    for (const char *k : {Key::CurveLuminance, Key::CurveRed, Key::CurveGreen, Key::CurveBlue})
        t.push_back({k, T::string, Value(std::string()), Value(std::string()), Value(std::string()), 4,
                     "Tone Curve", std::nullopt, kCore, true, true});
    t.push_back({Key::ExportFileType, T::integer, Value(std::int32_t{0}), std::nullopt,
                 Value(std::int32_t{0}), -1, exportSettings, SliderRange{0, 6, 1}, 0, false, false});
    t.push_back({Key::JPEGQuality, T::number, Value(10.0f), std::nullopt, Value(10.0f), -1, exportSettings,
                 SliderRange{1, 10, 1}, 0, false, false});
    t.push_back({Key::PresetUUID, T::string, std::nullopt, std::nullopt, std::nullopt, -1, nullptr,
                 std::nullopt, 0, false, false});
    t.push_back({Key::displayName, T::string, std::nullopt, std::nullopt, std::nullopt, -1, nullptr,
                 std::nullopt, 0, false, false});
    for (const char *k : {Key::UUID, Key::ImageOrientation, Key::CropRect_x, Key::CropRect_y,
                          Key::CropRect_width, Key::CropRect_height})
        t.push_back({k, k == Key::UUID ? T::string : T::number, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, nullptr, std::nullopt, 0, false, false});
    for (const char *k : {Key::ActiveRectDirty, Key::metaData})
        t.push_back({k, T::pseudo, std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr,
                     std::nullopt, 0, false, false});
    // The units the window shows. The hue is kept in radians (the colour
    // matrix turns by it), shown in degrees, and its stored range is
    // unchanged: a value beyond ±π from before still renders as it did.
    const std::pair<const char *, const char *> units[] = {
        {Key::inputEV, "EV"},         {Key::ettrAdjust, "EV"},
        {Key::inputKneeLow, "EV"},    {Key::inputKneeHigh, "EV"},
        {Key::inputTemperature, "K"}, {Key::inputRadius, "px"},
        {Key::inputAngle, "°"},       {Key::LensCorrectionFocalLength, "mm"},
        {Key::StraightenAngle, "°"}};
    for (auto &row : t)
        for (const auto &[key, unit] : units)
            if (std::string_view(row.name) == key) row.unit = unit;
    for (auto &row : t)
        if (std::string_view(row.name) == Key::inputAngle) {
            row.shownPerStored = 180 / 3.14159265358979323846;
            row.shownSlider = SliderRange{-180, 180, 1};
        }
    return t;
}

} // namespace

const std::vector<std::string_view> &allKeyNames() {
#define ORVANTA_KEY_NAME(id, text) std::string_view(Key::id),
    static const std::vector<std::string_view> names = {ORVANTA_SETTINGS_KEYS(ORVANTA_KEY_NAME)};
#undef ORVANTA_KEY_NAME
    return names;
}

const std::vector<SettingsKeyInfo> &settingsKeyTable() {
    static const std::vector<SettingsKeyInfo> table = makeTable();
    return table;
}

const SettingsKeyInfo *settingsKeyInfo(std::string_view name) {
    const auto &t = settingsKeyTable();
    auto it = std::find_if(t.begin(), t.end(), [&](const SettingsKeyInfo &r) { return name == r.name; });
    return it == t.end() ? nullptr : &*it;
}

Dictionary documentDefaultSettings() {
    Dictionary d;
    for (const auto &r : settingsKeyTable()) {
        if (r.type == T::cameraProfile)
            d.set(r.name, Value(DngCameraProfile::initAsAutoProfile()));
        else if (r.type == T::iccProfile)
            d.set(r.name, Value(IccProfile::initAsAutoProfile()));
        else if (r.documentDefault)
            d.set(r.name, *r.documentDefault);
    }
    return d;
}

const std::vector<std::string> &observedSettingsKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto &r : settingsKeyTable())
            if (r.observed) k.emplace_back(r.name);
        return k;
    }();
    return keys;
}

std::vector<std::pair<std::string, int>> stageTable() {
    std::vector<std::pair<std::string, int>> s;
    for (const auto &r : settingsKeyTable())
        if (r.stage) s.emplace_back(r.name, *r.stage);
    return s;
}

std::vector<std::string> keysReadBy(KeyReader reader) {
    std::vector<std::string> k;
    for (const auto &r : settingsKeyTable())
        if (r.readers & reader) k.emplace_back(r.name);
    return k;
}

bool keyConcerns(const std::string *key, KeyReader reader) {
    if (!key) return true;
    const SettingsKeyInfo *row = settingsKeyInfo(*key);
    return row && (row->readers & reader);
}

const std::vector<std::pair<std::string, std::vector<std::string>>> &presetGroupTable() {
    static const auto groups = [] {
        // The order the preset sheet lists them in.
        const char *order[] = {"Chroma Artifact Suppression",
                               "Kodak Processing",
                               "Luma Artifact Suppression",
                               "Post-demosaic Filter",
                               "Exposure",
                               "Camera Profile",
                               "Saturation",
                               "Hue",
                               "White Balance",
                               "Sharpening",
                               "Export Settings",
                               "Lens Correction",
                               "Tone Curve",
                               "Noise Reduction"};
        std::vector<std::pair<std::string, std::vector<std::string>>> g;
        for (const char *name : order) {
            std::vector<std::string> keys;
            for (const auto &r : settingsKeyTable())
                if (r.presetGroup && std::string_view(r.presetGroup) == name) keys.emplace_back(r.name);
            g.emplace_back(name, std::move(keys));
        }
        return g;
    }();
    return groups;
}

std::optional<Value> boundedSettingValue(std::string_view key, const Value &value, std::string *why) {
    if (!value.isReal() && !value.isInteger()) return value;
    const SettingsKeyInfo *row = settingsKeyInfo(key);
    const double d = value.toDouble().value_or(0);
    if (!std::isfinite(d)) {
        if (why) *why = std::string(key) + " is not a finite number";
        return std::nullopt;
    }
    if (!row || !row->slider || value.isBool()) return value;
    const double bounded = std::clamp(d, row->slider->minimum, row->slider->maximum);
    if (bounded == d) return value;
    if (value.isInteger()) return Value(static_cast<std::int32_t>(std::lround(bounded)));
    return Value(static_cast<float>(bounded));
}

void boundSettings(Dictionary &settings, std::vector<std::string> *refused) {
    std::vector<std::string> drop;
    for (auto &[key, value] : settings) {
        if (auto bounded = boundedSettingValue(key, value))
            value = *bounded;
        else
            drop.push_back(key);
    }
    for (const auto &key : drop)
        settings.remove(key);
    if (refused) *refused = std::move(drop);
}

} // namespace orvanta
