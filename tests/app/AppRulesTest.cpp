// The window's and application's rules as tables: rotation and zoom steps,
// number-field steps, the busy indicator's hold-off, the read-out, the Photo
// CD report, the splash fade, the key remapping, the registered defaults and
// the safe start.

#include "app/WindowRules.h"
#include "platform/ApplicationDefaults.h"

#include <gtest/gtest.h>

using namespace orvanta;
using namespace orvanta::rules;

TEST(WindowRules, RotationSteps) {
    struct Case {
        int from, cw, ccw;
    };
    // From each orientation: 0 and 1 both turn clockwise to 6, 3 and 6 go to 8 and 3, and 2 and 5
    // are returned unchanged in both directions.
    const Case table[] = {{0, 6, 8}, {1, 6, 8}, {3, 8, 6}, {6, 3, 0}, {8, 0, 3}, {2, 2, 2}, {5, 5, 5}};
    for (const auto &c : table) {
        EXPECT_EQ(rotateCW(c.from), c.cw) << c.from;
        EXPECT_EQ(rotateCCW(c.from), c.ccw) << c.from;
    }
    // Four clockwise turns from 1 give 6, 3, 8, 0. The cycle ends on 0, not on the starting 1.
    int o = 1;
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(o = rotateCW(o));
    EXPECT_EQ(seen, (std::vector<int>{6, 3, 8, 0}));
}

TEST(WindowRules, ZoomSteps) {
    // Going in from 0.5 gives about 0.707, but going in from 1 doubles to 2. Going out from 2
    // gives 1, and going out from 1 gives 0.70721, so the steps below 1 are not exact halves of
    // the steps above.
    EXPECT_NEAR(zoomIn(0.5), 0.707, 1e-9);
    EXPECT_DOUBLE_EQ(zoomIn(1), 2);
    EXPECT_DOUBLE_EQ(zoomOut(2), 1);
    EXPECT_NEAR(zoomOut(1), 0.70721, 1e-5);
}

TEST(WindowRules, NumberFieldStepsAndControlKeys) {
    // The range decides the step: 0..10 gives 0.01, -100..100 gives 0.1 and 2000..50000 gives 10.
    // The Shift variant is ten times larger in each case.
    EXPECT_DOUBLE_EQ(numberFieldStep(0, 10, false), 0.01);
    EXPECT_DOUBLE_EQ(numberFieldStep(0, 10, true), 0.1);
    EXPECT_DOUBLE_EQ(numberFieldStep(-100, 100, false), 0.1);
    EXPECT_DOUBLE_EQ(numberFieldStep(-100, 100, true), 1);
    EXPECT_DOUBLE_EQ(numberFieldStep(0, 13, false), 0.1);      // 13 is not below 13
    EXPECT_DOUBLE_EQ(numberFieldStep(2000, 50000, false), 10); // kelvin
    EXPECT_DOUBLE_EQ(numberFieldStep(2000, 50000, true), 100);
    // The number of decimals follows the step: 0.01 shows two, 0.1 shows one and 10 shows none.
    EXPECT_EQ(numberFieldDecimals(0.01), 2);
    EXPECT_EQ(numberFieldDecimals(0.1), 1);
    EXPECT_EQ(numberFieldDecimals(10), 0);
    // Digits are stripped from both ends of a control's name. A name made only of digits gives an
    // empty string.
    EXPECT_EQ(parameterID("Orvanta_Filter_inputEV2"), "Orvanta_Filter_inputEV");
    EXPECT_EQ(parameterID("12Orvanta_Filter_inputEV"), "Orvanta_Filter_inputEV");
    EXPECT_EQ(parameterID("123"), "");
}

TEST(WindowRules, BusyIndicatorSpinsFifteenTicksAfterWorkEnds) {
    BusyIndicator busy;
    // An idle indicator does not spin until engineStarted is called.
    EXPECT_FALSE(busy.tick(false));
    busy.engineStarted();
    int ticks = 0;
    while (busy.tick(false))
        ++ticks;
    // After the start, tick(false) keeps returning true for 15 ticks and then stops.
    EXPECT_EQ(ticks, 15);
    // Work after a stop spins again.
    EXPECT_TRUE(busy.tick(true));
}

TEST(WindowRules, ReadoutShowsPixelsOverTheImageAndTheZoomOutside) {
    Readout r;
    // This callback shows the sum of the coordinates, so the pixel (3, 4) reads "7".
    auto pixels = [](double x, double y) { return std::optional<std::string>(std::to_string(int(x + y))); };
    EXPECT_EQ(r.tick({-1, -1}, 0.25, pixels), "Zoom: 25%");
    // A tick whose text would repeat returns nullopt, so the caller only redraws on change.
    EXPECT_EQ(r.tick({-1, -1}, 0.25, pixels), std::nullopt); // unchanged
    EXPECT_EQ(r.tick({3, 4}, 0.25, pixels), "7");
    EXPECT_EQ(r.tick({-1, -1}, 0.25, pixels), "Zoom: 25%"); // back outside: the zoom again
    // A pixel that cannot be read now is tried again at the next tick.
    bool busy = true;
    auto later = [&](double, double) { return busy ? std::nullopt : std::optional<std::string>("ok"); };
    // A nullopt from the callback leaves the read-out waiting, and the same point is asked again
    // at the next tick.
    EXPECT_EQ(r.tick({5, 5}, 0.25, later), std::nullopt);
    busy = false;
    EXPECT_EQ(r.tick({5, 5}, 0.25, later), "ok");
}

TEST(WindowRules, PhotoCDResolutionReport) {
    // A 3072 x 2048 image with the selected index 4 is reported as 16Base and matches the
    // preference.
    auto r = photoCDResolutionReport(std::make_pair(3072.0, 2048.0), 4, std::nullopt, std::nullopt);
    EXPECT_EQ(r.current, "3072 x 2048 (16Base)");
    EXPECT_EQ(r.diagnostic,
              "Image resolution is 16Base. This matches the resolution selected in Preferences.\n");
    // Asking for 64Base (index 5) with one IPE file count and a profile name gives the missing-IPE
    // message with the scanner profile appended.
    r = photoCDResolutionReport(std::make_pair(3072.0, 2048.0), 5, 1, std::string("Kodak 4e"));
    EXPECT_EQ(r.diagnostic, "No Image Pac Extension (IPE) files found to build a 64Base resolution image. "
                            "\n\nScanner profile: Kodak 4e ");
    r = photoCDResolutionReport(std::nullopt, 4, std::nullopt, std::nullopt);
    EXPECT_EQ(r.current, "n/a");
    EXPECT_EQ(r.diagnostic.rfind("The Photo CD resolution that you selected in preferences (16Base)", 0), 0u);
    // A side of 1000 maps to an index that has no name, which is shown as "Error".
    EXPECT_EQ(resStringForInt(resolutionIndexForSide(1000)), "Error");
}

TEST(AppRules, SplashStaysOpaqueThenFades) {
    // Each call lowers counter and returns the alpha, or nullopt once the counter is spent.
    // Starting from 230 this gives 230 ticks: 90 fully opaque, then a non-increasing fade that
    // ends at 0.
    int counter = 230, opaque = 0, ticks = 0;
    double last = 1;
    while (auto alpha = splashAlphaAfterTick(counter)) {
        ++ticks;
        if (*alpha == 1) ++opaque;
        EXPECT_LE(*alpha, last);
        last = *alpha;
    }
    EXPECT_EQ(ticks, 230);
    EXPECT_EQ(opaque, 90); // 4.5 s of 0.05 s ticks
    EXPECT_EQ(last, 0);
}

TEST(AppRules, CtrlKeysOfOtherLayouts) {
    // With Ctrl held, each of these dash-like characters maps to '-' and keeps Alt.
    for (char32_t dash : {U'\u2013', U'\u2014', U'\u2012', U'\u2212', U'_', U'\u00AF'}) {
        auto m = remapCommandKey(dash, true, false);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->key, U'-');
        EXPECT_FALSE(m->dropAlt);
    }
    // Single keys are remapped as well: s gives e, 0 gives f, and 0 with Alt gives 1 with Alt
    // dropped. Keys without Ctrl, and keys with no mapping, give no remap.
    EXPECT_EQ(remapCommandKey(U's', true, false)->key, U'e');
    EXPECT_EQ(remapCommandKey(U'0', true, false)->key, U'f');
    auto both = remapCommandKey(U'0', true, true);
    EXPECT_EQ(both->key, U'1');
    EXPECT_TRUE(both->dropAlt);
    EXPECT_FALSE(remapCommandKey(U'\u2013', false, false));
    EXPECT_FALSE(remapCommandKey(U'x', true, false));
}

TEST(AppDefaults, RegisteredValuesAndTheSafeStart) {
    UserDefaults d("");
    // The value is set before registration, so registering the defaults leaves the user's 2 in
    // place.
    d.set("BrowserFileSelect", Value(std::int64_t{2})); // the user's value
    registerApplicationDefaults(d);
    EXPECT_EQ(d.integerForKey("ResolutionSelect"), 4);
    EXPECT_EQ(d.integerForKey("BrowserFileSelect"), 2);
    EXPECT_TRUE(d.boolForKey("enableCinematic"));
    EXPECT_EQ(applicationDefaults().size(), 16u);
    EXPECT_FALSE(d.boolForKey("LightAppearance")) << "the dark workspace by default";

    // A normal run: nothing turned on.
    EXPECT_FALSE(safeStart(d));
    // markTerminatedNormally clears the running flag. The next safeStart then sets the flag again
    // and returns false.
    markTerminatedNormally(d);
    EXPECT_FALSE(d.boolForKey("OrvantaIsRunning"));
    EXPECT_FALSE(safeStart(d));
    // Killed: the next start turns both on, once.
    EXPECT_TRUE(d.boolForKey("OrvantaIsRunning"));
    // Because the flag was still set from the last run, this start counts as a crash: it returns
    // true and turns on both DisableFrameBuffer and DisableImageCache.
    EXPECT_TRUE(safeStart(d));
    EXPECT_TRUE(d.boolForKey("DisableFrameBuffer"));
    EXPECT_TRUE(d.boolForKey("DisableImageCache"));
    d.set("DisableImageCache", Value(false)); // the user turns the cache back on
    // A second start after the same kind of ending returns false and leaves the user's cache
    // setting alone, so the safe start applies only once.
    EXPECT_FALSE(safeStart(d));               // killed again, frame buffer still off
    EXPECT_FALSE(d.boolForKey("DisableImageCache"));
}
