/*
 * Tests ComputeMatrixAndLUT, which turns an image's settings and a camera's parameters into a
 * colour matrix and a tone lookup table. Each case builds a Result, which passes the settings
 * through CoreParameters::from, then the camera dictionary, then the cinematic flag, and then
 * calls populateFloatLUTAndMatrix to fill a 4096-entry float table, a 16-float matrix, an offset
 * and two knee values. The checks read both those outputs and the engine's public xformMatrix and
 * wbMultiplier.
 */
#include "engine/ComputeMatrixAndLUT.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace orvanta;

namespace {

// The camera dictionary as setCameraParameters takes it: an as-shot white, a baseline exposure in
// EV and nine cameraFromXYZ entries.
Dictionary camera(float baseline = 0) {
    Dictionary d{{"asShotWhitex", 0.3457f}, {"asShotWhitey", 0.3585f}, {"cameraBaselineExposure", baseline}};
    // A plausible camera matrix (XYZ to camera).
    const float m[3][3] = {{0.7f, -0.2f, -0.05f}, {-0.4f, 1.2f, 0.2f}, {-0.1f, 0.2f, 0.6f}};
    // Keys are built as row then column, so m[1][2] = 0.2 is stored as "cameraFromXYZ12".
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            d.set("cameraFromXYZ" + std::to_string(i) + std::to_string(j), m[i][j]);
    return d;
}

// The members are initialised in declaration order, so c and lut exist before the constructor body
// uses them; offset and the knees start at -9 so a value that is never written is easy to spot.
struct Result {
    ComputeMatrixAndLUT c;
    float matrix[16];
    float offset = -9, kneeLow = -9, kneeF = -9;
    std::shared_ptr<ImageBufferF32> lut = ImageBufferF32::create(4096, 1);
    bool ok;
    // The parameters are set before populateFloatLUTAndMatrix is called, which fails when they are
    // missing, as the last check in KneeAndCurve shows.
    Result(Dictionary img, Dictionary cam, bool cinematic = false) {
        c.setImageParameters(CoreParameters::from(img));
        c.setCameraParameters(std::move(cam));
        c.setEnableCinematic(cinematic);
        ok = c.populateFloatLUTAndMatrix(lut.get(), matrix, &offset, &kneeLow, &kneeF);
    }
};

} // namespace

TEST(ComputeMatrixAndLUT, NeutralSettingsGiveTheIdentity) {
    Result r(Dictionary{}, camera());
    ASSERT_TRUE(r.ok);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(r.c.xformMatrix[i][j], i == j ? 1.0f : 0.0f, 2e-3f) << i << j;
    // The fourth column holds 0.3, 0.6 and 0.1 times 4096 (1228.8, 2457.6 and 409.6), and exposure
    // does not change it.
    EXPECT_FLOAT_EQ(r.matrix[3], 1228.8f);
    EXPECT_FLOAT_EQ(r.matrix[7], 2457.6f);
    EXPECT_FLOAT_EQ(r.matrix[11], 409.6f);
    for (int i = 12; i < 16; ++i)
        EXPECT_EQ(r.matrix[i], 0.0f);
    // The 4x4 output is laid out by rows, so matrix[1] (row 0, column 1) holds xformMatrix[1][0].
    EXPECT_EQ(r.matrix[1], r.c.xformMatrix[1][0]) << "the output holds the transpose";
    // The identity curve: no offset, every gain 1.
    EXPECT_NEAR(r.offset, 0.0f, 1e-6f);
    const float *e = r.lut->bufferFloatForRow(0);
    // Each table entry is 4 floats, and e[4 * i] is the gain of entry i; the stride of 37 samples
    // 111 entries across the table.
    for (int i = 0; i < 4096; i += 37)
        EXPECT_NEAR(e[4 * i], 1.0f, 1e-4f) << i;
    EXPECT_EQ(e[3], 1.0f);
    EXPECT_EQ(r.kneeLow, 0.0f);
    EXPECT_EQ(r.kneeF, -1.0f) << "no cinematic mode: no knee";
}

TEST(ComputeMatrixAndLUT, SaturationExposureAndBaseline) {
    Result grey(Dictionary{{"Orvanta_Filter_inputSaturation", 0.0f}}, camera());
    for (int row = 0; row < 3; ++row) {
        // At zero saturation every row becomes the luma weights 0.299, 0.587 and 0.114, so all
        // three outputs equal the luma.
        EXPECT_NEAR(grey.c.xformMatrix[row][0], 0.299f, 1e-4f);
        EXPECT_NEAR(grey.c.xformMatrix[row][1], 0.587f, 1e-4f);
        EXPECT_NEAR(grey.c.xformMatrix[row][2], 0.114f, 1e-4f);
    }
    Result base(Dictionary{}, camera()), plusOne(Dictionary{{"Orvanta_Filter_inputEV", 1.0f}}, camera());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(plusOne.c.xformMatrix[i][j], 2 * base.c.xformMatrix[i][j], 1e-6f);
    EXPECT_EQ(plusOne.matrix[3], base.matrix[3]);

    struct Case {
        float baseline;
        bool maintain;
        float gain;
    } cases[] = {{-0.5f, true, 1.0f}, {0.5f, true, std::exp2(0.5f)}, {-0.5f, false, std::exp2(-0.5f)}};
    for (const auto &c : cases) {
        Result r(Dictionary{{"Orvanta_MaintainWhites", c.maintain}}, camera(c.baseline));
        EXPECT_NEAR(r.c.xformMatrix[0][0], c.gain * base.c.xformMatrix[0][0], 1e-5f)
            << c.baseline << " " << c.maintain;
    }
}

TEST(ComputeMatrixAndLUT, WhiteBalance) {
    Result one(Dictionary{{"Orvanta_Filter_inputTemperature", 1.0f}, {"Orvanta_Filter_inputTint", 10.0f}},
               camera());
    EXPECT_EQ(one.c.wbMultiplier[0][0], 1.0f) << "a temperature of 1.0 leaves the white balance alone";
    EXPECT_EQ(one.c.wbMultiplier[2][2], 1.0f);
    // UseAsShotWB overrides the 3000 temperature, so the multipliers stay at 1.
    Result asShot(Dictionary{{"Orvanta_Filter_inputTemperature", 3000.0f}, {"Orvanta_UseAsShotWB", true}},
                  camera());
    EXPECT_EQ(asShot.c.wbMultiplier[0][0], 1.0f);
    // Warmer than the as-shot white: red is turned down, blue up.
    Result warm(Dictionary{{"Orvanta_Filter_inputTemperature", 3000.0f}, {"Orvanta_Filter_inputTint", 0.0f}},
                camera());
    EXPECT_LT(warm.c.wbMultiplier[0][0], 1.0f);
    EXPECT_GT(warm.c.wbMultiplier[2][2], 1.0f);
    EXPECT_EQ(warm.c.wbMultiplier[0][1], 0.0f) << "only the diagonal";
}

TEST(ComputeMatrixAndLUT, KneeAndCurve) {
    // a = b = 2^3.5 − 1: the search starts from 0…1 and ends close to 0.
    Result k(Dictionary{{"Orvanta_Filter_inputKneeLow", 0.0f}, {"Orvanta_Filter_inputKneeHigh", 3.5f}},
             camera(), true);
    // Knee low 0 EV gives a knee start of 2^0 = 1.
    EXPECT_EQ(k.kneeLow, 1.0f);
    EXPECT_LT(k.kneeF, 1e-3f);
    EXPECT_GE(k.kneeF, 0.0f);
    // A real solution satisfies its equation.
    const float a = 16.0f, b = 5.0f, kk = ComputeMatrixAndLUT::solveKnee(a, b);
    EXPECT_NEAR(std::log(1 + kk * a) / kk, b, 1e-3f);

    // Brightness lifts the mid-tones; the repaired curve never falls.
    Result bright(Dictionary{{"Orvanta_Filter_inputBrightness", 1.0f}}, camera());
    const float *e = bright.lut->bufferFloatForRow(0);
    // Entry 1024, a quarter of the way up the input range, gets a gain above 1.
    EXPECT_GT(e[4 * 1024], 1.0f);
    float previous = bright.offset;
    for (int i = 1; i < 4096; ++i) {
        // The curve's output at x = i / 4095 is offset + x × gain; successive outputs may not fall
        // by more than 1e-6.
        const float value = bright.offset + (i / 4095.0f) * e[4 * i];
        ASSERT_GE(value + 1e-6f, previous) << i;
        previous = value;
    }

    Result missing(Dictionary{}, camera());
    // A default-constructed engine has no parameters, so the call returns false.
    ComputeMatrixAndLUT empty;
    float m[16];
    EXPECT_FALSE(empty.populateFloatLUTAndMatrix(missing.lut.get(), m, nullptr, nullptr, nullptr));
}

// The hue is stored in radians (the window shows degrees): π/2 turns a red
// a quarter turn in the I–Q plane the matrix rotates in, keeping its luma.
TEST(ComputeMatrixAndLUT, HueTurnsByItsRadians) {
    const float pi = 3.14159265f;
    Result turned(Dictionary{{"Orvanta_Filter_inputAngle", pi / 2}}, camera());
    Result base(Dictionary{}, camera());
    const float red[3] = {0.8f, 0.2f, 0.1f};
    auto apply = [&](const Result &r) {
        std::array<float, 3> out{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                out[i] += r.c.xformMatrix[i][j] * red[j];
        return out;
    };
    // RGB to YIQ (NTSC), as the matrix works in.
    auto yiq = [](const std::array<float, 3> &c) {
        return std::array<float, 3>{0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2],
                                    0.596f * c[0] - 0.274f * c[1] - 0.322f * c[2],
                                    0.211f * c[0] - 0.523f * c[1] + 0.312f * c[2]};
    };
    const auto a = yiq(apply(base)), b = yiq(apply(turned));
    // Each colour's hue is the angle of its (I, Q) pair, and the difference between the two is the
    // turn.
    const double angle = std::atan2(b[2], b[1]) - std::atan2(a[2], a[1]);
    // std::remainder wraps the difference into -180…180 degrees, so a turn that crosses ±180 still
    // reads near 90.
    const double degrees = std::remainder(angle * 180 / pi, 360.0);
    EXPECT_NEAR(degrees, 90, 1.5);
    EXPECT_NEAR(b[0], a[0], 0.01) << "luma kept";
    EXPECT_NEAR(std::hypot(b[1], b[2]), std::hypot(a[1], a[2]), 0.01) << "chroma kept";
}
