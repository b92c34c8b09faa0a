#pragma once
// Lanczos-3 resampling: the weights of each output sample and the pass along
// a row of RGBA floats. ImageBuffer's resize runs this pass along rows, then
// the same weights down columns.

#include <vector>

namespace orvanta::resample {

// The weights of one output sample: its first input index and the taps.
struct Contribution {
    int first = 0;
    std::vector<float> w;
};

// Weights for resampling inSize samples to outSize, normalised to sum 1; the
// kernel widens when shrinking.
std::vector<Contribution> contributions(int inSize, int outSize);

// out[4x + c] = Σk w[k] · in[4 (first + k) + c] for the output pixels
// [x0, x1) of `across`, each sum taken tap by tap from zero. out points at
// output pixel 0.
void row(const float *in, const std::vector<Contribution> &across, int x0, int x1, float *out);

} // namespace orvanta::resample
