/*
 * Builds each processing step's parameter struct from the settings dictionary, one static from()
 * per struct. Most readers bound what they read: values are clamped to fixed ranges, and
 * non-finite numbers become 0 or the field's default. The core reader keeps knees, white balance
 * and tone curve as empty optionals when their keys are absent. The sharpening reader starts from
 * the caller's current values.
 */
#include "StepParameters.h"

#include "SettingsKeys.h"
#include "color/DngCameraProfile.h"

#include <algorithm>
#include <cmath>

namespace orvanta {

RawCombineParameters RawCombineParameters::from(const Dictionary &s) {
    return {std::clamp(s.floatFor(Key::ArtifactSuppression, 0.f), 0.f, 1.f),
            std::clamp(s.floatFor(Key::ChromaArtifactSuppression, 0.f), 0.f, 1.f)};
}

FilterParameters FilterParameters::from(const Dictionary &s) {
    // Truncates toward zero: a setting of 0.5 gives level 3, and 0.99 gives 5.
    return {static_cast<int>(s.floatFor(Key::ArtifactFilter, 0) * 6), s.boolFor(Key::KodakProcessing)};
}

SharpeningParameters SharpeningParameters::from(const Dictionary &s, const SharpeningParameters &current) {
    // Only method 1 sets the flag; any other method, or a missing key, leaves it false.
    return {s.floatFor(Key::inputRadius, current.radius), s.floatFor(Key::inputIntensity, current.intensity),
            s.intFor(Key::SharpeningMethod, 0) == 1};
}

LensParameters LensParameters::from(const Dictionary &s) {
    const float focal = s.floatFor(Key::LensCorrectionFocalLength, 0);
    auto bounded = [&s](const char *key, float limit) {
        const float v = s.floatFor(key, 0);
        // Turns NaN or infinity into 0 and clamps the rest, so a straighten of 60 becomes 45.
        return std::isfinite(v) ? std::clamp(v, -limit, limit) : 0.f;
    };
    // A focal length that is zero, negative or not finite becomes 0.
    return {s.boolFor(Key::LensCorrectionDistortion),      s.boolFor(Key::LensCorrectionChromaticAberration),
            s.boolFor(Key::LensCorrectionVignetting),      s.stringFor(Key::LensCorrectionLens),
            std::isfinite(focal) && focal > 0 ? focal : 0, bounded(Key::StraightenAngle, 45),
            bounded(Key::PerspectiveVertical, 1),          bounded(Key::PerspectiveHorizontal, 1)};
}

DenoiseParameters DenoiseParameters::from(const Dictionary &s) {
    auto bounded = [&s](const char *key, float fallback, float high) {
        const float v = s.floatFor(key, fallback);
        // Unlike the lens reader, a non-finite value falls back to the default: a NaN detail gives
        // 0.25, and a luminance of 3 gives 2.
        return std::isfinite(v) ? std::clamp(v, 0.f, high) : fallback;
    };
    return {bounded(Key::NoiseReductionLuminance, 0, 2), bounded(Key::NoiseReductionChroma, 0, 2),
            bounded(Key::NoiseReductionDetail, 0.25f, 1)};
}

CoreParameters CoreParameters::from(const Dictionary &s) {
    // A value that is there but not a number counts as absent, as it always has.
    const auto number = [&s](const char *key) -> std::optional<float> {
        const Value *v = s.get(key);
        return v ? v->toFloat() : std::nullopt;
    };
    CoreParameters p;
    p.kneeLowStops = number(Key::inputKneeLow);
    p.kneeHighStops = number(Key::inputKneeHigh);
    p.temperature = number(Key::inputTemperature);
    p.tint = number(Key::inputTint);
    p.useAsShotWhite = s.boolFor(Key::UseAsShotWB);
    // Absent or non-numeric values take neutral defaults here, unlike the optional fields above.
    p.saturation = number(Key::inputSaturation).value_or(1.f);
    p.hue = number(Key::inputAngle).value_or(0.f);
    p.exposure = number(Key::inputEV).value_or(0.f);
    p.contrast = number(Key::inputContrast).value_or(0.f);
    p.brightness = number(Key::inputBrightness).value_or(0.f);
    p.fillLight = number(Key::inputFillLight).value_or(0.f);
    p.highlights = number(Key::inputHighLight).value_or(0.f);
    p.maintainWhites = s.boolFor(Key::MaintainWhites);
    // Read through floatFor, not number(), so it falls back to 0 in that reader's own way.
    p.exposeRight = s.floatFor(Key::ettrAdjust, 0);
    // Stays empty when the key is missing.
    if (const Value *t = s.get(Key::toneCurveAdjust)) p.toneCurve = t->toFloat();
    if (const Value *profile = s.get(Key::CameraProfile))
        p.cameraProfile = profile->objectAs<DngCameraProfile>();
    p.sceneReferred = s.boolFor(Key::SceneReferred);
    p.toneMethod = s.intFor(Key::ToneMethod, 0);
    p.vibrance = s.floatFor(Key::Vibrance, 0);
    p.curveLuminance = s.stringFor(Key::CurveLuminance);
    p.curveChannel[0] = s.stringFor(Key::CurveRed);
    p.curveChannel[1] = s.stringFor(Key::CurveGreen);
    p.curveChannel[2] = s.stringFor(Key::CurveBlue);
    return p;
}

} // namespace orvanta
