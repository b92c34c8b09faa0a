/*
 * Builds, from an image's settings and a camera's metadata, a 4×4 colour matrix and a float tone
 * lookup table. populateFloatLUTAndMatrix runs the steps in order: a knee found by solveKnee, an
 * as-shot white multiplier, a temperature and tint balance, then saturation, hue and exposure
 * applied in YIQ space. It then builds the tone curve, repairs it so it never decreases and turns
 * it into per-entry gains. haveTemperature and haveBaseline mark camera-derived members that the
 * first call fills and later calls reuse.
 */
#include "ComputeMatrixAndLUT.h"

#include "SettingsKeys.h"
#include "color/ColorHelper.h"
#include "color/DngCameraProfile.h"

#include <cmath>

namespace orvanta {
namespace {

constexpr float kRGBtoYIQ[3][3] = {
    {0.299f, 0.587f, 0.114f}, {0.596f, -0.274f, -0.322f}, {0.212f, -0.523f, 0.311f}};
constexpr float kYIQtoRGB[3][3] = {{1, 0.956f, 0.621f}, {1, -0.272f, -0.647f}, {1, -1.105f, 1.702f}};

// Works through a temporary, so out may be the same array as a or b; mul(t, kRGBtoYIQ, t) relies
// on this.
void mul(const float a[3][3], const float b[3][3], float out[3][3]) {
    float t[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = t[i][j];
}

void mulVec(const float m[3][3], const float v[3], float out[3]) {
    const float t0 = m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2];
    const float t1 = m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2];
    const float t2 = m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2];
    out[0] = t0, out[1] = t1, out[2] = t2;
}

// The adjugate over the determinant; the matrix itself when singular.
void inverseOrSelf(const float m[3][3], float out[3][3]) {
    const float det = m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) -
                      m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // A near-zero determinant returns the input unchanged instead of dividing by it.
    if (std::fabs(det) < 1e-10f) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                out[i][j] = m[i][j];
        return;
    }
    out[0][0] = (m[1][1] * m[2][2] - m[2][1] * m[1][2]) / det;
    out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    out[1][2] = (m[1][0] * m[0][2] - m[0][0] * m[1][2]) / det;
    out[2][0] = (m[1][0] * m[2][1] - m[2][0] * m[1][1]) / det;
    out[2][1] = (m[2][0] * m[0][1] - m[0][0] * m[2][1]) / det;
    out[2][2] = (m[0][0] * m[1][1] - m[1][0] * m[0][1]) / det;
}

// Empty when the key is absent or its value has no float reading; each caller picks its fallback
// with value_or.
std::optional<float> number(const Dictionary &d, const char *key) {
    const Value *v = d.get(key);
    if (!v) return std::nullopt;
    auto f = v->toFloat();
    return f;
}

} // namespace

// Bisects for the k at which log(1 + k·a)/k equals b. The expression falls as k grows, so a value
// above b means k is still too small.
float ComputeMatrixAndLUT::solveKnee(float a, float b) {
    float kLo, kHi;
    // When k = 1 still gives more than b, the root lies above 1. k doubles, at most 128 times,
    // until the value drops to b or below, which brackets the root as [kLo, kHi].
    if (std::log(1.0f + a) > b) {
        kLo = 1;
        float k = 2;
        for (int guard = 0; std::log(1.0f + k * a) / k > b && guard < 128; ++guard) {
            kLo = k;
            k *= 2;
        }
        kHi = k;
    } else {
        kLo = 0;
        kHi = 1;
    }
    float m = (kLo + kHi) / 2;
    // Thirty halvings of the bracket; the midpoint after the last one is returned.
    for (int i = 0; i < 30; ++i) {
        const float f = std::log(1.0f + m * a) / m;
        if (f < b)
            kHi = m;
        else
            kLo = m;
        m = (kLo + kHi) / 2;
    }
    return m;
}

bool ComputeMatrixAndLUT::populateFloatLUTAndMatrix(ImageBuffer *lut, float matrix[16], float *outputOffset,
                                                    float *kneeLow, float *kneeF) {
    // Returns false, writing no outputs, unless both parameter sets are present and the table is
    // float and at least two entries wide. Step 11 divides by N − 1.
    if (!haveImage_ || !haveCamera_ || !lut || !lut->isFloat() || !matrix || lut->imageWidth < 2)
        return false;
    const CoreParameters &img = imageParameters;
    const Dictionary &cam = cameraParameters;

    // 1–2. The knee.
    float kl = 0, kf = -1;
    const auto kneeLowStops = img.kneeLowStops;
    const auto kneeHighStops = img.kneeHighStops;
    // Without cinematic mode or either knee stop, kneeLow stays 0 and kneeF stays −1.
    if (enableCinematic && kneeLowStops && kneeHighStops) {
        kl = std::exp2(*kneeLowStops);
        const float a = std::exp2(*kneeHighStops) - kl, b = 11.313708f - kl;
        kf = solveKnee(a, b);
    }

    // 3. The as-shot white and the camera matrices.
    const auto whitex = number(cam, "asShotWhitex"), whitey = number(cam, "asShotWhitey");
    float xyzFromProPhoto[3][3];
    ColorHelper::XYZFromProPhoto(xyzFromProPhoto);
    // Runs only once. camFromXYZ, camFromRGB and asShotMultiplier stay in members for later calls,
    // and any missing matrix entry reads as 0.
    if (!haveTemperature && whitex && *whitex > 0 && whitey) {
        ColorHelper white;
        white.setFromxyCoord(*whitex, *whitey);
        float xyzAs[3];
        white.getXYZCoord(xyzAs);
        static const char *keys[3][3] = {{"cameraFromXYZ00", "cameraFromXYZ01", "cameraFromXYZ02"},
                                         {"cameraFromXYZ10", "cameraFromXYZ11", "cameraFromXYZ12"},
                                         {"cameraFromXYZ20", "cameraFromXYZ21", "cameraFromXYZ22"}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                camFromXYZ[i][j] = number(cam, keys[i][j]).value_or(0.f);
        float camAs[3], camW[3];
        mulVec(camFromXYZ, xyzAs, camAs);
        mul(camFromXYZ, xyzFromProPhoto, camFromRGB);
        const float ones[3] = {1, 1, 1};
        mulVec(camFromRGB, ones, camW);
        // For each camera channel, the response to the as-shot white divided by the response to
        // RGB (1,1,1); a zero response gives 1.
        for (int i = 0; i < 3; ++i)
            asShotMultiplier[i] = camW[i] != 0 ? camAs[i] / camW[i] : 1.f;
        haveTemperature = true;
    }

    // 4. White balance by temperature and tint.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            wbMultiplier[i][j] = i == j ? 1.f : 0.f;
    const auto temperature = img.temperature;
    const auto tint = img.tint;
    // wbMultiplier was reset to identity just above, so if any condition here fails, the white
    // balance stays neutral.
    if (!img.useAsShotWhite && haveTemperature && (temperature || tint) && temperature &&
        *temperature > 1.0f && whitex) {
        ColorHelper wb;
        wb.setFTemperature(*temperature);
        wb.setFTint(tint.value_or(0.f));
        float xyzT[3], c[3], rgb[3], inverse[3][3];
        wb.getXYZCoord(xyzT);
        mulVec(camFromXYZ, xyzT, c);
        for (int i = 0; i < 3; ++i)
            c[i] /= asShotMultiplier[i];
        inverseOrSelf(camFromRGB, inverse);
        mulVec(inverse, c, rgb);
        // The floor keeps Y / rgb finite. Example: rgb (0.5, 1, 2) gives Y 0.9645 and multipliers
        // 1.929, 0.9645 and 0.482, so the chosen white comes out grey at its own luma.
        for (float &v : rgb)
            v = std::max(v, 0.01f);
        const float Y = 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2];
        for (int i = 0; i < 3; ++i)
            wbMultiplier[i][i] = Y / rgb[i];
    }

    // 5–9. Saturation, hue, exposure.
    const float s = img.saturation;
    const float theta = img.hue;
    // Read once from the camera and kept; maintainWhites then raises a negative baseline to 0.
    // Example: exposure 1 with baseline −0.5 gives G = 2^0.5 ≈ 1.414, or G = 2 when maintaining
    // whites.
    if (!haveBaseline) {
        baselineExposure = number(cam, "cameraBaselineExposure").value_or(0.f);
        haveBaseline = true;
    }
    const float ev = img.exposure;
    const float B = img.maintainWhites ? std::max(baselineExposure, 0.f) : baselineExposure;
    const float G = std::exp2(ev + B);
    const float hs[3][3] = {{G, 0, 0},
                            {0, G * s * std::cos(theta), -G * s * std::sin(theta)},
                            {0, G * s * std::sin(theta), G * s * std::cos(theta)}};
    float t[3][3];
    // xformMatrix = YIQtoRGB · hs · RGBtoYIQ · wbMultiplier. A column vector is white-balanced
    // first, then taken to YIQ, scaled and rotated, and brought back to RGB.
    mul(kYIQtoRGB, hs, t);
    mul(t, kRGBtoYIQ, t);
    mul(t, wbMultiplier, xformMatrix);

    // 10. The output matrix: the transpose, and the tone-index weights.
    for (int i = 0; i < 16; ++i)
        matrix[i] = 0;
    // A row-major 4×4 with the transpose of xformMatrix in its top-left 3×3; the fourth column of
    // its first three rows holds the tone-index weights.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            matrix[4 * row + col] = xformMatrix[col][row];
    matrix[3] = 1228.8f;
    matrix[7] = 2457.6f;
    matrix[11] = 409.6f;

    // 11. The tone curve, built in a square-root domain.
    const int N = lut->imageWidth;
    float *e = lut->bufferFloatForRow(0);
    const float Kc = std::exp2(img.contrast);
    const float Br = img.brightness;
    const float F = std::exp2(img.fillLight);
    const float H = img.highlights;
    auto A = [](float x) { return static_cast<float>(DngCameraProfile::dng_tone_curve_acr3_default(x)); };
    auto Aprime = [&](float x) { return x >= 0.25f && x <= 1.0f ? A((x - 0.25f) / 0.75f) : x; };
    // Each entry holds four floats: slot 1 keeps the input x in [0,1] and slot 0 the curve's
    // output, until step 13 turns both into gains.
    for (int i = 0; i < N; ++i) {
        const float x = static_cast<float>(i) / static_cast<float>(N - 1);
        e[4 * i + 1] = x;
        // Contrast pivots on x = 0.0625, where tt is 0.25 whatever the contrast. The curve works
        // on this square root, and the result is squared back at the end.
        const float tt = std::sqrt(std::max((x - 0.0625f) * Kc + 0.0625f, 0.0f));
        float v = (A(tt) - tt) * tt * Br + tt;
        // Below v = 0.353, fill light scales v by a factor that is F at tt = 0 and reaches 1 at tt
        // = 0.353.
        if (v < 0.353f) v = v * (tt * (1.0f - F) / 0.353f + F);
        // Highlights blend toward the default curve stretched over [0.25, 1]. Outside that range
        // Aprime is the identity, so u stays v.
        const float u = (Aprime(v) - v) * v * H + v;
        e[4 * i] = u * u;
    }

    // 12. Monotonic repair.
    const int n = N / 8;
    // Example N = 256, so n = 32. Walking down from entry 32, each lower entry is clamped to at
    // most the one above it, so entries 1 to 32 never decrease.
    if (N >= 16) {
        float r = e[4 * n];
        for (int j = n - 1; j >= 1; --j) {
            if (e[4 * j] > r) e[4 * j] = r;
            r = e[4 * j];
        }
    }
    // Then, going up from n − 1, each entry is raised to at least the one before it, so the rest
    // of the table never decreases either.
    if (n <= N && n < N) {
        float r = e[4 * n];
        for (int j = std::max(n - 1, 0); j <= N - 1; ++j) {
            if (r > e[4 * j]) e[4 * j] = r;
            r = e[4 * j];
        }
    }

    // 13. Gains.
    const float offset = e[0];
    // Entry 0 has x = 0 and cannot be divided by, so it gets gain 1. Its output is subtracted from
    // every entry below and returned through outputOffset.
    e[0] = e[1] = e[2] = e[3] = 1.0f;
    for (int i = 1; i < N; ++i) {
        // Gain = (output − offset)/x, computed before slot 1 is overwritten; alpha is set to 1.
        // Example: x = 0.5 with output 0.3 and offset 0.02 gives 0.56.
        const float g = (e[4 * i] - offset) / e[4 * i + 1];
        e[4 * i] = e[4 * i + 1] = e[4 * i + 2] = g;
        e[4 * i + 3] = 1.0f;
    }
    if (outputOffset) *outputOffset = offset;
    if (kneeLow) *kneeLow = kl;
    if (kneeF) *kneeF = kf;
    return true;
}

} // namespace orvanta
