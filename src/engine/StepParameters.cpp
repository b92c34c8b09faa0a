#include "StepParameters.h"

#include "SettingsKeys.h"

#include <algorithm>

namespace orvanta {

RawCombineParameters RawCombineParameters::from(const Dictionary &s) {
    return {std::clamp(s.floatFor(Key::ArtifactSuppression, 0.f), 0.f, 1.f),
            std::clamp(s.floatFor(Key::ChromaArtifactSuppression, 0.f), 0.f, 1.f)};
}

FilterParameters FilterParameters::from(const Dictionary &s) {
    return {static_cast<int>(s.floatFor(Key::ArtifactFilter, 0) * 6), s.boolFor(Key::KodakProcessing)};
}

SharpeningParameters SharpeningParameters::from(const Dictionary &s, const SharpeningParameters &current) {
    return {s.floatFor(Key::inputRadius, current.radius), s.floatFor(Key::inputIntensity, current.intensity),
            s.intFor(Key::SharpeningMethod, 0) == 1};
}

} // namespace orvanta
