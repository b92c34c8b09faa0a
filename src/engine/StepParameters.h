#pragma once
// Each processing step's settings as a small typed struct, read from the
// settings dictionary in one place by the key table's constants: the engines
// take the struct (apply) and never look a value up by its string. A step's
// struct is read when a key of its reader bit changes (keyConcerns).

#include "platform/Value.h"

namespace orvanta {

struct RawCombineParameters {
    float artifactSuppression = 0;       // luma: how much of the alternate, 0…1
    float chromaArtifactSuppression = 0; // chroma, 0…1
    static RawCombineParameters from(const Dictionary &settings);
};

struct FilterParameters {
    int artifactLevel = 0; // "Orvanta_ArtifactFilter" × 6, truncated: 0…6
    bool kodakProcessing = false;
    static FilterParameters from(const Dictionary &settings);
};

struct SharpeningParameters {
    float radius = 0.05f, intensity = 0;
    bool sparesFinestDetail = false; // method 1: the two-pixel period is not amplified
    // Radius and intensity the settings lack keep the values of current.
    static SharpeningParameters from(const Dictionary &settings, const SharpeningParameters &current);
};

} // namespace orvanta
