#pragma once
// The document window's and the application's rules that need no window:
// rotation and zoom steps, number-field stepping, the busy indicator and
// read-out of the window's timer, the Photo CD resolution report, the splash
// panel's fade and the remapping of Ctrl shortcuts. The widgets call these;
// tests check them as tables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::rules {

// EXIF orientation after a quarter turn (0 counts as 1; codes other than
// 0, 1, 3, 6, 8 stay).
int rotateCW(int orientation);
int rotateCCW(int orientation);

// The view scale after a zoom step.
double zoomIn(double scale);
double zoomOut(double scale);

// A number field's arrow-key step: 0.01 when its range is narrower than 13,
// 0.1 when narrower than 1000, otherwise 10; ten steps with Shift.
double numberFieldStep(double minimum, double maximum, bool tenSteps);
// The decimals a field shows for a step: what the step needs (6500 K, 1.25).
int numberFieldDecimals(double step);

// A control's identifier with decimal digits stripped from both ends: the
// settings key it edits ("Orvanta_Filter_inputEV2" → "Orvanta_Filter_inputEV").
std::string parameterID(const std::string &identifier);

const std::vector<std::string> &pcdResolutionMenuList();
const std::vector<std::string> &renderingIntents();
// The Photo CD resolution index of an image's larger side, 6 ("Error") for
// any side that is not one of the six levels.
int resolutionIndexForSide(double largerSide);
std::string resStringForInt(int index);

struct PhotoCDReport {
    std::string current;    // "3072 x 2048 (16Base)", or "n/a"
    std::string diagnostic; // the explanation
};
// width, height: the rendered image (none: no image); selected: the user
// default "ResolutionSelect"; ipeStatus: the camera parameter, if any;
// scannerProfile: the description of the settings' ICC profile, if any.
PhotoCDReport photoCDResolutionReport(std::optional<std::pair<double, double>> size, std::int64_t selected,
                                      std::optional<std::int64_t> ipeStatus,
                                      const std::optional<std::string> &scannerProfile);

// The busy indicator of the window's timer: spins while the view draws or
// the engine renders, and for 15 ticks after.
class BusyIndicator {
public:
    // One tick; returns whether the indicator spins after it.
    bool tick(bool working);
    bool spinning() const { return spinning_; }
    int counter() const { return counter_; }
    // The engine started: spin at once.
    void engineStarted();

private:
    int counter_ = 0;
    bool spinning_ = false;
};

// The read-out text of one timer tick: the pixel values under the cursor
// when it moved over the image, else the zoom when it changed. None: the
// text stays.
class Readout {
public:
    struct Cursor {
        double x, y; // image pixels before rotation; x < 0 outside the image
    };
    // pixelText(x, y) gives the text at a pixel, or none when it cannot be
    // read now (the position is then tried again at the next tick).
    template <class PixelText> std::optional<std::string> tick(Cursor at, double scale, PixelText pixelText) {
        std::optional<std::string> text;
        if (at.x != location_.x || at.y != location_.y) {
            if (at.x < 0) {
                location_ = at;
            } else if (auto t = pixelText(at.x, at.y)) {
                location_ = at;
                text = std::move(*t);
                zoom_ = -1;
            }
        }
        if (location_.x < 0 && scale > 0.01 && scale != zoom_) {
            zoom_ = scale;
            text = zoomText(scale);
        }
        return text;
    }
    // A new rendering: the next tick reads the pixel again.
    void reset() { location_ = {-1, -1}; }
    static std::string zoomText(double scale);

private:
    Cursor location_{-1, -1};
    double zoom_ = -1;
};

// The splash panel: 230 ticks of 0.05 s; opaque until 140 are left, then
// fading. Returns the alpha after tick n (counter before the tick), or none
// when the panel goes.
std::optional<double> splashAlphaAfterTick(int &counter);

// Ctrl shortcuts typed on other layouts: with Ctrl and Alt "0" is "1" (Alt
// dropped); with Ctrl "s" is "e", "0" is "f", and the dashes and the low
// line are "-". Returns the mapped character and whether Alt is dropped, or
// none when the key stays.
struct MappedKey {
    char32_t key;
    bool dropAlt;
};
std::optional<MappedKey> remapCommandKey(char32_t key, bool ctrl, bool alt);

} // namespace orvanta::rules
