/*
 * Pure helpers behind the window's controls: they take plain numbers, strings and optionals and
 * return what the widgets show or store. The orientation functions cycle EXIF codes, the zoom and
 * number-field functions derive steps and decimals, and the resolution functions map an image's
 * side to a level name and build the report text. BusyIndicator keeps its own counter across
 * ticks, and splashAlphaAfterTick counts down the caller's counter.
 */
#include "WindowRules.h"

#include <cmath>
#include <cstdio>

namespace orvanta::rules {

// Clockwise cycle 1 → 6 → 3 → 8 → 0, with 0 and 1 both upright, so four calls from 1 end at 0.
int rotateCW(int o) {
    switch (o) {
    case 0:
    case 1:
        return 6;
    case 3:
        return 8;
    case 6:
        return 3;
    case 8:
        return 0;
    default:
        return o;
    }
}

// The reverse cycle, 1 → 8 → 3 → 6 → 0; rotateCCW(rotateCW(o)) gives back o, except that 1 comes
// back as 0.
int rotateCCW(int o) {
    switch (o) {
    case 0:
    case 1:
        return 8;
    case 3:
        return 6;
    case 6:
        return 0;
    case 8:
        return 3;
    default:
        return o;
    }
}

double zoomIn(double s) {
    // At 0.9 and below the factor is 1.414, so small scales climb in finer steps: 0.5 → 0.707 →
    // 0.9997, then doubling to 1.9994.
    return s > 0.9 ? s * 2 : s * 1.414;
}
double zoomOut(double s) {
    // The mirror of zoomIn: above 1.1 it halves, else it divides by 1.414: 2 → 1 → 0.7072 →
    // 0.5001.
    return s > 1.1 ? s * 0.5 : s / 1.414;
}

double numberFieldStep(double minimum, double maximum, bool tenSteps) {
    // Wide ranges (a temperature in kelvin) step by whole tens: a tenth of a
    // kelvin an arrow press is no step at all.
    const double range = maximum - minimum;
    // For example, a range of 2000–50000 gives 10, or 100 with tenSteps; a range of 0–1 gives
    // 0.01.
    const double step = range < 13 ? 0.01 : range < 1000 ? 0.1 : 10;
    return tenSteps ? step * 10 : step;
}

int numberFieldDecimals(double step) {
    int decimals = 0;
    // Counts the shifts of the decimal point that bring the step up to 1: 0.01 → 2, 0.1 → 1, 10 →
    // 0. The 0.999 bound absorbs rounding when the repeated multiplication lands just below 1, and
    // the cap of 6 ends the loop for a zero or negative step.
    for (double s = step; s < 0.999 && decimals < 6; s *= 10)
        ++decimals;
    return decimals;
}

std::string parameterID(const std::string &id) {
    // Trims leading digits first, then trailing ones without passing b. An all-digit identifier
    // therefore gives an empty string, and "2Exposure3" gives "Exposure".
    std::size_t b = 0, e = id.size();
    while (b < e && id[b] >= '0' && id[b] <= '9')
        ++b;
    while (e > b && id[e - 1] >= '0' && id[e - 1] <= '9')
        --e;
    return id.substr(b, e - b);
}

const std::vector<std::string> &pcdResolutionMenuList() {
    static const std::vector<std::string> list = {"Base16 (128 × 192)",   "Base4 (256 × 384)",
                                                  "Base (512 × 768)",     "4Base (1024 × 1536)",
                                                  "16Base (2048 × 3072)", "64Base (4096 × 6144)"};
    return list;
}

const std::vector<std::string> &renderingIntents() {
    static const std::vector<std::string> list = {"Default", "Absolute Colorimetric", "Relative Colorimetric",
                                                  "Perceptual", "Saturation"};
    return list;
}

int resolutionIndexForSide(double side) {
    // The comparison is exact: a side of 3071 or 3072.5 matches no level and gives 6.
    static const double sides[] = {192, 384, 768, 1536, 3072, 6144};
    for (int i = 0; i < 6; ++i)
        if (side == sides[i]) return i;
    return 6;
}

std::string resStringForInt(int i) {
    static const char *names[] = {"Base16", "Base4", "Base", "4Base", "16Base", "64Base"};
    // Any index outside 0–5, including the 6 from resolutionIndexForSide, gives "Error".
    return i >= 0 && i < 6 ? names[i] : "Error";
}

PhotoCDReport photoCDResolutionReport(std::optional<std::pair<double, double>> size, std::int64_t p,
                                      std::optional<std::int64_t> ipeStatus,
                                      const std::optional<std::string> &scannerProfile) {
    PhotoCDReport r;
    // With no image the index stays 2, so a selection of 2 is reported as matching.
    int index = 2;
    char buf[160];
    if (size) {
        // For 3072 × 2048 the larger side, 3072, gives index 4, and current reads "3072 x 2048
        // (16Base)".
        index = resolutionIndexForSide(std::max(size->first, size->second));
        std::snprintf(buf, sizeof buf, "%1.0f x %1.0f (%s)", size->first, size->second,
                      resStringForInt(index).c_str());
        r.current = buf;
    } else {
        r.current = "n/a";
    }
    std::string &t = r.diagnostic;
    // p is the selected level's index. The branches in order: the image is at the selected level;
    // it is above it, or at no level (6); it is below a selection other than 5; or it is below a
    // selection of 5, explained by the IPE status.
    if (p == index) {
        t = "Image resolution is " + resStringForInt(index) +
            ". This matches the resolution selected in Preferences.\n";
        // Selections below index 4 add the hint about raising the preference.
        if (p <= 3)
            t += "This resolution is lower that the usual 16Base resolution that most Photo CD images have; "
                 "you "
                 "may be able to increase resolution by changing the Prefereneces value. ";
    } else if (index >= p) {
        t = "A Photo CD resolution error occurred. ";
    } else if (p != 5) {
        t = "The Photo CD resolution that you selected in preferences (" +
            resStringForInt(static_cast<int>(p)) +
            ") was not available; the best available resolution is displayed. ";
    } else if (!ipeStatus) {
        t = "Requested 64Base but no IPE status present. ";
    } else {
        switch (*ipeStatus) {
        case 1:
            t = "No Image Pac Extension (IPE) files found to build a 64Base resolution image. ";
            break;
        case 2:
            t = "Image Pac Extension (IPE) files for a high resolution 64Base image found, but Orvanta is "
                "being prevented from accessing them. In order to allow access, open the root folder of the "
                "Photo "
                "CD "
                "in Orvanta's Browser Window. See the website for further information. ";
            break;
        case 3:
            t = "Image Pac Extension (IPE) files found. ";
            break;
        default:
            t = "An unknown error occurred - IPE not tested for 64Base. ";
        }
    }
    // Appended after whichever branch ran, so it follows the diagnostic text.
    if (scannerProfile) t += "\n\nScanner profile: " + *scannerProfile + " ";
    return r;
}

// Counter states: 15 down to 1 while counting down and spinning, 0 as the last spinning state, and
// −1 as stopped. After the last working tick the indicator still spins through 15 idle ticks and
// stops on the 16th.
bool BusyIndicator::tick(bool working) {
    if (working) {
        // Also after a stop (counter −1): otherwise it would never spin again.
        if (counter_ <= 0) spinning_ = true;
        counter_ = 15;
    } else if (counter_ == 0) {
        spinning_ = false;
        counter_ = -1;
    } else if (counter_ > 0) {
        --counter_;
    }
    return spinning_;
}

void BusyIndicator::engineStarted() {
    spinning_ = true;
    counter_ = 15;
}

std::string Readout::zoomText(double scale) {
    char buf[48];
    // %0.0f rounds to a whole per cent: a scale of 1.5 gives "Zoom: 150%", and 0.3333 gives "Zoom:
    // 33%".
    std::snprintf(buf, sizeof buf, "Zoom: %0.0f%%", scale * 100);
    return buf;
}

std::optional<double> splashAlphaAfterTick(int &n) {
    // Traced: any n above 140 gives 1.0, and 140 gives 139/140. An n of 1 gives 0 and leaves n at
    // 0, so the next call returns none.
    if (n < 1) return std::nullopt;
    std::optional<double> alpha = 1.0;
    if (n <= 140) alpha = (n - 1) / 140.0;
    --n;
    return alpha;
}

std::optional<MappedKey> remapCommandKey(char32_t key, bool ctrl, bool alt) {
    if (!ctrl) return std::nullopt;
    // With Alt, only "0" maps; every other Ctrl+Alt key stays.
    if (alt) {
        if (key == U'0') return MappedKey{U'1', true};
        return std::nullopt;
    }
    switch (key) {
    case U's':
        return MappedKey{U'e', false};
    case U'0':
        return MappedKey{U'f', false};
    case U'_':
    case U'\u00AF': // macron
    case U'\u2013': // en dash
    case U'\u2014': // em dash
    case U'\u2012': // figure dash
    case U'\u2212': // minus sign
        return MappedKey{U'-', false};
    default:
        return std::nullopt;
    }
}

} // namespace orvanta::rules
