/*
 * Loads DNG camera profiles (.dcp files) from the application's profile folder, saves a chosen
 * profile as a file name, and turns a profile's tone curve and a baseline exposure into lookup
 * tables. A DngCameraProfile comes from a parsed file or stands for the built-in automatic choice,
 * which has no file; equality and hashing go by the file's last path component. generateLUT
 * combines a CurveAdjust exposure curve with the profile's spline or the default curve, and
 * imageWithPreviewOfFileAtPath draws that curve on a grid as a bitmap. CameraProfileManager is a
 * lazily made singleton that lists, adds and removes profile files, rereading the folder for each
 * list.
 */
#include "DngCameraProfile.h"

#include "platform/FileUtil.h"
#include "platform/Folders.h"
#include "platform/ImagePropertyKeys.h"
#include "platform/Log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace orvanta {
namespace {

std::string lastComponent(const std::string &path) {
    // No slash returns the whole string; a trailing slash returns an empty name.
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool hasDcpExtension(const std::string &name) {
    // Case is ignored, so "X.DCP" matches; names shorter than four characters never do.
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char &ch : ext)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".dcp";
}

void copyTopLeft(const dcp::Matrix &m, float out[3][3]) {
    // Values are read as row-major with three columns; rows past m.rows leave out untouched.
    for (int r = 0; r < std::min(m.rows, 3); ++r)
        for (int col = 0; col < 3; ++col)
            out[r][col] = static_cast<float>(m.values[static_cast<std::size_t>(r) * 3 + col]);
}

// The curve C of the tone table: the profile's spline, or the default curve.
class ToneCurve {
public:
    explicit ToneCurve(const std::vector<std::pair<double, double>> &points) {
        // Invalid or empty point lists leave useSpline_ false, so the default curve is used.
        if (!dng::isValidToneCurve(points)) return;
        for (const auto &[h, v] : points)
            spline_.add(h, v);
        spline_.solve();
        useSpline_ = true;
    }
    double operator()(double x) const {
        if (useSpline_) return spline_.evaluate(x);
        // Only the default curve is clamped to 0…1; spline values are returned as evaluated.
        return std::clamp(dng::acr3Default(x), 0.0, 1.0);
    }

private:
    dng::SplineSolver spline_;
    bool useSpline_ = false;
};

} // namespace

DngCameraProfile::CurveAdjust DngCameraProfile::CurveAdjust::forExposure(float e) {
    CurveAdjust k;
    // fSlope = 2^e; e ≥ 0 gives a pure gain b = fSlope with a = c = 0.
    k.fSlope = static_cast<float>(std::pow(2.0, static_cast<double>(e)));
    if (e >= 0) {
        k.a = 0;
        k.b = k.fSlope;
        k.c = 0;
    } else {
        // For e = −1: fSlope 0.5, a ≈ 0.889, b = 0.5 − a/2 ≈ 0.056, and c = 1 − a − b ≈ 0.056, so
        // the three always sum to 1.
        k.a = static_cast<float>((1.0 - static_cast<double>(k.fSlope)) * 16.0 / 9.0);
        k.b = static_cast<float>(static_cast<double>(k.fSlope) - static_cast<double>(k.a) / 2.0);
        k.c = static_cast<float>(1.0 - static_cast<double>(k.a) - static_cast<double>(k.b));
    }
    return k;
}

void DngCameraProfile::computecurveAdjust(float exposure) {
    // Stores the coefficients on the object; generateLUT computes its own copy instead.
    const CurveAdjust k = CurveAdjust::forExposure(exposure);
    fSlope = k.fSlope;
    a = k.a;
    b = k.b;
    c = k.c;
}

std::shared_ptr<DngCameraProfile> DngCameraProfile::initAsAutoProfile() {
    std::shared_ptr<DngCameraProfile> p(new DngCameraProfile);
    // Only the name is set; an empty profileURL marks it as having no file.
    p->name = kBuiltinName;
    return p;
}

std::shared_ptr<DngCameraProfile> DngCameraProfile::initFromFile(const std::string &path) {
    if (path.empty()) return nullptr;
    auto data = dcp::parseFile(path);
    if (!data) return nullptr;
    std::shared_ptr<DngCameraProfile> p(new DngCameraProfile);
    p->name = data->name;
    p->uniqueCameraModelRestriction = data->uniqueCameraModel;
    p->profileURL = path;
    // A 128 × 128 preview on a white ground, not a transparent icon.
    p->icon = imageWithPreviewOfFileAtPath(path, 128, 128, false);
    // A single-illuminant profile gets its one matrix in both fields.
    const dcp::Matrix &m1 = data->colorMatrix1.rows == 3 || data->colorMatrix2.values.empty()
                                ? data->colorMatrix1
                                : data->colorMatrix2;
    // With only colorMatrix1 of three rows, both fields are copied from it.
    const dcp::Matrix &m2 = data->colorMatrix2.rows == 3 ? data->colorMatrix2 : data->colorMatrix1;
    copyTopLeft(m1, p->colorMatrix1);
    copyTopLeft(m2, p->colorMatrix2);
    p->toneCurvePoints = data->toneCurve;
    return p;
}

std::shared_ptr<DngCameraProfile> DngCameraProfile::initFromPList(const Dictionary &plist) {
    const std::string file = plist.stringFor(kFileNameField);
    const std::string folder = CameraProfileManager::profileDirectory();
    // Only a plain file name of the profile folder; never a path elsewhere.
    if (!file.empty() && !folder.empty() && file.find('/') == std::string::npos && file != "." &&
        file != "..")
        if (auto p = initFromFile(folder + "/" + file)) return p;
    // Reached when the name is empty or rejected, the folder is unavailable, or the file does not
    // parse.
    return initAsAutoProfile();
}

Dictionary DngCameraProfile::objectSerializeForPList() const {
    Dictionary d{{"Class_of_serialized_Object", kPersistentTypeName}};
    // The automatic profile stores no file name, so reading it back falls through to
    // initAsAutoProfile.
    if (!isAutoProfile()) d.set(kFileNameField, lastComponent(profileURL));
    return d;
}

std::string DngCameraProfile::displayName() const {
    return uniqueCameraModelRestriction.empty() ? name : uniqueCameraModelRestriction + " : " + name;
}

double DngCameraProfile::dng_tone_curve_acr3_default(double x, double from, double to) {
    // Identity outside [from, to] or for an empty range; inside, x is rescaled to 0…1 but the
    // result is not scaled back. from 0.2, to 0.6, x 0.4 gives acr3Default(0.5).
    if (x < from || x > to || !(to > from)) return x;
    return dng::acr3Default((x - from) / (to - from));
}

double DngCameraProfile::dng_tone_curve_acr3_default_normalized(double x, double from, double to) {
    return dng_tone_curve_acr3_default(x, from, to);
}

std::vector<std::string> DngCameraProfile::cameraNames(const Dictionary &metadata, const std::string &make,
                                                       const std::string &model) {
    std::vector<std::string> names;
    auto text = [&](const char *group, const char *key) -> std::string {
        // A missing group, missing key or non-string value yields an empty string.
        if (const Value *g = metadata.get(group); g && g->dictionary())
            if (const Value *v = g->dictionary()->get(key); v && v->string()) return *v->string();
        return {};
    };
    const std::string unique = text(imageprops::kDNGDictionary, imageprops::kDNGUniqueCameraModel),
                      tiffMake = text(imageprops::kTIFFDictionary, imageprops::kTIFFMake),
                      tiffModel = text(imageprops::kTIFFDictionary, imageprops::kTIFFModel);
    // The fullest first (it names the camera in messages): most makers
    // repeat their name in the model, some do not.
    const bool modelNamesMaker = !tiffMake.empty() && tiffModel.rfind(tiffMake, 0) == 0;
    const std::string full = modelNamesMaker ? tiffModel : tiffMake + " " + tiffModel;
    for (const std::string &n : {unique, full, tiffModel, make + " " + model})
        if (n.find_first_not_of(' ') != std::string::npos) names.push_back(n);
    return names;
}

bool DngCameraProfile::suitsCamera(const std::vector<std::string> &names) const {
    auto folded = [](const std::string &s) {
        std::string out;
        for (char c : s)
            if (!std::isspace(static_cast<unsigned char>(c)))
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // No restriction, or no names to compare, counts as a match.
    if (uniqueCameraModelRestriction.empty() || names.empty()) return true;
    const std::string meant = folded(uniqueCameraModelRestriction);
    // Compared without whitespace or case, so "Foo Bar" matches "foobar".
    return std::any_of(names.begin(), names.end(), [&](const std::string &n) { return folded(n) == meant; });
}

void DngCameraProfile::generateLUT(std::uint16_t *lut, float *fLut, std::uint32_t lutSize,
                                   float baselineExposure, bool processAsOutputReferred, bool clipWhites,
                                   float toneCurve) const {
    if (!lut && !fLut) return;
    const std::uint32_t n = lutSize;
    std::vector<float> temporary;
    // A scratch float table, so the values can be computed when only the 16-bit table is wanted.
    if (!fLut) {
        temporary.resize(n);
        fLut = temporary.data();
    }
    // The coefficients stay local: one profile object may serve several
    // engines at once.
    const CurveAdjust adjust = CurveAdjust::forExposure(baselineExposure);
    const ToneCurve curve(toneCurvePoints);
    // Exposure shapes the curve only when negative and whites are not clipped; otherwise it is
    // ignored.
    const bool darken = baselineExposure < 0 && !clipWhites;
    const bool outputReferred = processAsOutputReferred;
    const double k = toneCurve;
    // n = 1 uses 1 so that x is 0 rather than a division by zero.
    const double last = n > 1 ? static_cast<double>(n - 1) : 1.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double x = i / last;
        double f;
        // k blends the tone curve: 0 leaves the exposure curve or x as is, 1 applies the full
        // curve; output-referred data skips the tone curve.
        if (outputReferred && darken) {
            f = adjust(static_cast<float>(x));
        } else if (darken) {
            const double t = adjust(static_cast<float>(x));
            f = t + k * (curve(t) - t);
        } else if (outputReferred) {
            f = x;
        } else {
            f = x + k * (curve(x) - x);
        }
        fLut[i] = static_cast<float>(f);
    }
    // Runs before fLut is overwritten with ratios. Values are scaled by n − 1, not 65535: n = 4096
    // and f = 0.5 give 2047.
    if (lut && n >= 2)
        for (std::uint32_t i = 1; i < n; ++i)
            lut[i] = static_cast<std::uint16_t>(std::clamp(fLut[i] * last, 0.0, 65535.0));
    // fLut becomes f(x)/x, starting at 1 to avoid x = 0; n = 5, i = 2, f = 0.6 gives 1.2, and
    // fLut[0] keeps f(0).
    if (n >= 2)
        for (std::uint32_t i = 1; i < n; ++i)
            fLut[i] = static_cast<float>(fLut[i] / (i / last));
}

std::optional<RgbaBitmap> DngCameraProfile::imageWithPreviewOfFileAtPath(const std::string &path, int width,
                                                                         int height, bool asIcon) {
    if (path.empty() || width <= 0 || height <= 0 || width > 4096 || height > 4096) return std::nullopt;
    auto data = dcp::parseFile(path);
    // An unreadable file draws the default curve.
    const ToneCurve curve(data ? data->toneCurve : std::vector<std::pair<double, double>>{});
    RgbaBitmap bm;
    bm.width = width;
    bm.height = height;
    // An icon has a clear ground; a preview a white one.
    bm.pixels.assign(static_cast<std::size_t>(width) * height * 4, asIcon ? 0 : 255);
    auto plot = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // Points off the bitmap are ignored, so x + 1 at the right edge is harmless; plotted
        // points are opaque.
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        std::uint8_t *p = &bm.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    // Grid lines at the quarters of each axis.
    for (int q = 1; q < 4; ++q) {
        for (int y = 0; y < height; ++y)
            plot(q * (width - 1) / 4, y, 220, 220, 220);
        for (int x = 0; x < width; ++x)
            plot(x, q * (height - 1) / 4, 220, 220, 220);
    }
    // The identity diagonal, from bottom left to top right, as reference.
    for (int x = 0; x < width; ++x)
        plot(x, height - 1 - x * (height - 1) / std::max(1, width - 1), 170, 170, 170);
    int previous = -1;
    for (int x = 0; x < width; ++x) {
        const double v = std::clamp(curve(static_cast<double>(x) / std::max(1, width - 1)), 0.0, 1.0);
        const int y = height - 1 - static_cast<int>(std::lround(v * (height - 1)));
        // Filling the span between the previous and current y keeps steep parts connected.
        const int from = previous < 0 ? y : std::min(previous, y),
                  to = previous < 0 ? y : std::max(previous, y);
        for (int yy = from; yy <= to; ++yy) {
            plot(x, yy, 20, 60, 160);
            // A second column makes the curve two pixels wide.
            plot(x + 1, yy, 20, 60, 160);
        }
        previous = y;
    }
    return bm;
}

bool DngCameraProfile::isEqual(const Object &other) const {
    auto *o = dynamic_cast<const DngCameraProfile *>(&other);
    if (!o) return false;
    if (o == this) return true;
    // Profiles with the same file name in different folders are equal; the automatic profile, with
    // no URL, equals only itself.
    return !profileURL.empty() && lastComponent(profileURL) == lastComponent(o->profileURL);
}

std::size_t DngCameraProfile::hash() const {
    // Agrees with isEqual: equal profiles share a last component and so a hash.
    return std::hash<std::string>()(lastComponent(profileURL));
}

CameraProfileManager &CameraProfileManager::sharedCameraProfileManager() {
    static std::mutex classLock;
    static CameraProfileManager *instance = nullptr;
    std::lock_guard lock(classLock);
    // Made once under the lock and never deleted.
    if (!instance) instance = new CameraProfileManager;
    return *instance;
}

std::string CameraProfileManager::profileDirectory() {
    Error error;
    auto support = folders::applicationSupportDirectory(&error);
    if (!support) {
        logMessage("Could not access Library directory\n%s", error.description().c_str());
        return {};
    }
    const std::string folder = *support + "/Profiles";
    // Creates the folder on each call; an empty result tells callers the folder is unavailable.
    if (!createDirectories(folder, &error)) {
        logMessage("Could not create directory %s\n%s", folder.c_str(), error.description().c_str());
        return {};
    }
    return folder;
}

void CameraProfileManager::iterateProfiles() {
    // Cleared first, so a missing folder leaves an empty list.
    profileList_.clear();
    const std::string folder = profileDirectory();
    if (folder.empty()) return;
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (hasDcpExtension(e->d_name)) names.push_back(e->d_name);
        closedir(d);
    }
    // Sorted, so that the menu keeps its order from one listing to the next.
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        if (auto p = DngCameraProfile::initFromFile(folder + "/" + n)) profileList_.push_back(std::move(p));
}

CameraProfileManager::ProfileList CameraProfileManager::profileList(bool withAutomatic) {
    iterateProfiles();
    // iterateProfiles clears the list first, so repeated calls never stack automatic entries.
    if (withAutomatic) profileList_.insert(profileList_.begin(), DngCameraProfile::initAsAutoProfile());
    return profileList_;
}

bool CameraProfileManager::addProfile(const std::string &path, Error *error) {
    const std::string folder = profileDirectory();
    if (folder.empty()) {
        setError(error, Error::posix(ENOENT, "profile folder"));
        return false;
    }
    auto bytes = readWholeFile(path, error);
    if (!bytes) return false;
    // The copy takes the source's file name.
    const std::string target = folder + "/" + lastComponent(path);
    // O_EXCL: an existing profile of that name is never overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        setError(error, Error::posix(errno, target));
        return false;
    }
    const char *p = bytes->data();
    std::size_t left = bytes->size();
    // Loops over short writes; EINTR retries the same write.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is treated as failure like an error.
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(target.c_str()); // no half-copied profile stays behind
            setError(error, Error::posix(e, target));
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A failed close also removes the copy.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(target.c_str());
        setError(error, Error::posix(e, target));
        return false;
    }
    return true;
}

bool CameraProfileManager::removeProfile(const DngCameraProfile &profile, Error *error) {
    if (profile.isAutoProfile()) {
        setError(error, Error::posix(EINVAL, "the built-in profile has no file"));
        return false;
    }
    // Only the file is removed; profile objects keep their profileURL.
    if (::unlink(profile.profileURL.c_str()) != 0) {
        setError(error, Error::posix(errno, profile.profileURL));
        return false;
    }
    return true;
}

} // namespace orvanta
