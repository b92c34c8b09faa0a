/*
 * Writes the image handed to prepare either as a DNG or as a rendered 16-bit TIFF, with write
 * choosing between writeDNG and writeTIFF. Both paths open a ReplacementFile, run libtiff on a
 * duplicate of its descriptor, write the EXIF custom directory first, then the main IFD that
 * points at it, and commit only if every step succeeded. The DNG path puts a box-averaged,
 * tone-rendered sRGB preview in IFD 0 and the untouched linear samples in a SubIFD. The TIFF path
 * renders each pixel with renderDefault (or passes it through), encodes it through a lookup table
 * and embeds a matching ICC profile. The constructor registers the extra DNG tags with libtiff
 * once per process, before any file is opened.
 */
#include "TiffDngWriter.h"

#include "color/ColorTransform.h"
#include "color/DngToneCurve.h"
#include "color/IccProfile.h"
#include "color/ProfileManager.h"
#include "orvanta/Version.h"
#include "platform/Dispatch.h"
#include "platform/FileUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <lcms2.h>
#include <mutex>
#include <tiffio.h>
#include <unistd.h>

namespace orvanta {

namespace {

// libtiff on the replacement file's descriptor (its own copy: TIFFClose
// closes it), never by name.
TIFF *openTiffOn(const ReplacementFile &file, const std::string &name) {
    // A duplicate is needed because TIFFClose closes the descriptor it was given, while the
    // ReplacementFile still needs its own descriptor afterwards to commit.
    const int fd = ::dup(file.fd());
    if (fd < 0) return nullptr;
    TIFF *tif = TIFFFdOpen(fd, name.c_str(), "w");
    // If libtiff refuses the descriptor, the duplicate is closed here, since nothing else would
    // close it.
    if (!tif) ::close(fd);
    return tif;
}

// DNG tags this libtiff does not know.
constexpr ttag_t kProfileName = 50936;
constexpr ttag_t kPreviewApplicationName = 50966, kPreviewApplicationVersion = 50967,
                 kPreviewSettingsName = 50968, kPreviewColorSpace = 50970, kPreviewDateTime = 50971;

// The -1 read and write counts mark the ASCII fields as variable length, while PreviewColorSpace
// is exactly one LONG.
const TIFFFieldInfo kDngFields[] = {
    {kProfileName, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("ProfileName")},
    {kPreviewApplicationName, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
     const_cast<char *>("PreviewApplicationName")},
    {kPreviewApplicationVersion, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
     const_cast<char *>("PreviewApplicationVersion")},
    {kPreviewSettingsName, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("PreviewSettingsName")},
    {kPreviewColorSpace, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("PreviewColorSpace")},
    {kPreviewDateTime, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("PreviewDateTime")},
};

// This is whatever extender was installed before ours; extendTags chains to it so that extenders
// registered elsewhere keep running.
TIFFExtendProc previousExtender = nullptr;
void extendTags(TIFF *tif) {
    TIFFMergeFieldInfo(tif, kDngFields, sizeof kDngFields / sizeof kDngFields[0]);
    if (previousExtender) previousExtender(tif);
}
void registerTags() {
    static std::once_flag once;
    // Installing the extender twice would store extendTags as its own predecessor, and every TIFF
    // open would then recurse forever; call_once rules this out.
    std::call_once(once, [] { previousExtender = TIFFSetTagExtender(extendTags); });
}

// The time now: EXIF's local "YYYY:MM:DD hh:mm:ss", or ISO 8601 in UTC.
std::string nowText(bool iso = false) {
    // The longest result has 20 characters plus the terminator, so 40 bytes leave room to spare.
    char out[40];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (iso)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    std::strftime(out, sizeof out, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y:%m:%d %H:%M:%S", &tm);
    return out;
}

// Text into a field, whether the field is ASCII or counted bytes (as some
// DNG text fields are).
void setText(TIFF *tif, ttag_t tag, const std::string &text) {
    // Empty text is skipped, so the tag is left out of the file instead of being written as an
    // empty string.
    if (text.empty()) return;
    const TIFFField *f = TIFFFieldWithTag(tif, tag);
    // For counted fields the count includes the terminating NUL, so "Canon" is passed as 6 bytes.
    if (f && TIFFFieldPassCount(f))
        TIFFSetField(tif, tag, static_cast<std::uint32_t>(text.size() + 1), text.c_str());
    else
        TIFFSetField(tif, tag, text.c_str());
}

// A number in a field of whatever numeric type the field has; fields of
// other types (undefined bytes, text) are left out.
void setNumber(TIFF *tif, ttag_t tag, double v) {
    const TIFFField *f = TIFFFieldWithTag(tif, tag);
    if (!f || !std::isfinite(v)) return;
    const TIFFDataType type = TIFFFieldDataType(f);
    // Counted fields take only a one-element SHORT array; any other counted type is left
    // unwritten.
    if (TIFFFieldPassCount(f)) {
        if (type != TIFF_SHORT) return;
        // Out-of-range values saturate: 70000 is written as 65535 and -3 as 0.
        const std::uint16_t s = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
        TIFFSetField(tif, tag, 1, &s);
        return;
    }
    switch (type) {
    case TIFF_RATIONAL:
        // RATIONAL is unsigned, so negative values are dropped rather than written.
        if (v >= 0) TIFFSetField(tif, tag, v);
        break;
    case TIFF_SRATIONAL:
    case TIFF_FLOAT:
    case TIFF_DOUBLE:
        TIFFSetField(tif, tag, v);
        break;
    case TIFF_SHORT:
        TIFFSetField(tif, tag, static_cast<int>(std::clamp(v, 0.0, 65535.0)));
        break;
    case TIFF_LONG:
        TIFFSetField(tif, tag, static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0)));
        break;
    default:
        break;
    }
}

} // namespace

TiffDngWriter::TiffDngWriter(int width, int height) : width_(width), height_(height) {
    // Registration must come before the first TIFFFdOpen, because libtiff calls the extender when
    // a file is opened.
    registerTags();
}

void TiffDngWriter::colorMatrix(double m[9]) {
    // ProPhoto RGB to XYZ (D50), then its inverse.
    const double a[9] = {0.7977, 0.1352, 0.0313, 0.2880, 0.7119, 0.0001, 0, 0, 0.8249};
    // The inverse is computed as the adjugate divided by the determinant. The rows of a sum to
    // 0.9642, 1.0 and 0.8249, the D50 white, so camera (1, 1, 1) maps to D50, which is what the
    // AsShotNeutral of (1, 1, 1) relies on.
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    m[0] = (a[4] * a[8] - a[5] * a[7]) / det;
    m[1] = (a[2] * a[7] - a[1] * a[8]) / det;
    m[2] = (a[1] * a[5] - a[2] * a[4]) / det;
    m[3] = (a[5] * a[6] - a[3] * a[8]) / det;
    m[4] = (a[0] * a[8] - a[2] * a[6]) / det;
    m[5] = (a[2] * a[3] - a[0] * a[5]) / det;
    m[6] = (a[3] * a[7] - a[4] * a[6]) / det;
    m[7] = (a[1] * a[6] - a[0] * a[7]) / det;
    m[8] = (a[0] * a[4] - a[1] * a[3]) / det;
}

void TiffDngWriter::renderDefault(const float in[3], float out[3]) {
    // The tone curve on the largest and smallest channel, the middle one
    // kept in proportion, so hues do not shift.
    float v[3];
    for (int c = 0; c < 3; ++c)
        v[c] = std::clamp(in[c], 0.0f, 1.0f);
    // hi and lo move only on strictly greater or smaller values, so hi == lo happens only when all
    // three channels are equal.
    int hi = 0, lo = 0;
    for (int c = 1; c < 3; ++c) {
        if (v[c] > v[hi]) hi = c;
        if (v[c] < v[lo]) lo = c;
    }
    if (hi == lo) {
        const float t = static_cast<float>(dng::acr3Default(v[0]));
        out[0] = out[1] = out[2] = t;
        return;
    }
    // Channel indices sum to 0 + 1 + 2 = 3, so the remaining index is 3 - hi - lo.
    const int mid = 3 - hi - lo;
    const float th = static_cast<float>(dng::acr3Default(v[hi])),
                tl = static_cast<float>(dng::acr3Default(v[lo]));
    out[hi] = th, out[lo] = tl;
    // Example: with in = (0.2, 0.5, 0.8), mid is green at 0.5 of the way from lo to hi, so it
    // lands halfway between the toned blue and red. Inputs of (0.5, 0.5, 0.2) give the middle
    // channel th.
    out[mid] = tl + (th - tl) * (v[mid] - v[lo]) / (v[hi] - v[lo]);
}

float TiffDngWriter::prophotoEncode(float v) {
    v = std::clamp(v, 0.0f, 1.0f);
    // The 1/512 break times the slope of 16 gives 1/32, the break used by the decoding curve in
    // prophotoProfile, so encoding and profile agree.
    return v < 1.0f / 512 ? 16.0f * v : std::pow(v, 1.0f / 1.8f);
}

std::vector<std::uint8_t> TiffDngWriter::prophotoProfile() {
    const cmsCIExyY white = {0.3457, 0.3585, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
    // Decoding: linear = encoded / 16 below 1/32, else encoded ^ 1.8.
    const double params[5] = {1.8, 1.0, 0.0, 1.0 / 16, 1.0 / 32};
    cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    // All three channels share one curve object; cmsCreateRGBProfile keeps its own copy, which is
    // why curve can be freed after the profile is closed.
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    std::vector<std::uint8_t> bytes;
    if (p) {
        cmsMLU *desc = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(desc, "en", "US", "ProPhoto RGB");
        cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
        cmsMLUfree(desc);
        cmsUInt32Number size = 0;
        // The first call with a null buffer only asks for the size; the second fills the buffer.
        // If either call fails, the result is empty and writeTIFF then embeds no profile.
        if (cmsSaveProfileToMem(p, nullptr, &size) && size) {
            bytes.resize(size);
            if (!cmsSaveProfileToMem(p, bytes.data(), &size)) bytes.clear();
        }
        cmsCloseProfile(p);
    }
    cmsFreeToneCurve(curve);
    return bytes;
}

void TiffDngWriter::setImageTags(TIFF *tif, int w, int h, int bits, int photometric) const {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Strips are sized to about 1 MiB. A 6000-pixel 16-bit row is 36000 bytes, giving 29 rows per
    // strip; a 256-pixel 8-bit preview row is 768 bytes, giving 1365.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max(1, (1 << 20) / (w * 3 * bits / 8)));
}

void TiffDngWriter::setIdentification(TIFF *tif) const {
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation_);
    setText(tif, TIFFTAG_MAKE, make);
    setText(tif, TIFFTAG_MODEL, model);
    setText(tif, TIFFTAG_SOFTWARE, software);
    setText(tif, TIFFTAG_ARTIST, artist);
    setText(tif, TIFFTAG_COPYRIGHT, copyright);
    setText(tif, TIFFTAG_IMAGEDESCRIPTION, imageDescription);
    TIFFSetField(tif, TIFFTAG_DATETIME, nowText().c_str());
}

int TiffDngWriter::prepare(const std::uint16_t *rgb, int orientation) {
    // The pointer is only stored, not copied, so the caller must keep the buffer alive until write
    // returns.
    if (!rgb || width_ <= 0 || height_ <= 0) return dng_error_bad_format;
    pixels_ = rgb;
    // Codes outside 1 to 8, such as 0 or 9, become 1.
    orientation_ = orientation >= 1 && orientation <= 8 ? orientation : 1;
    return dng_error_none;
}

std::vector<std::uint8_t> TiffDngWriter::preview(int &pw, int &ph) const {
    // Example: for 6000 × 4000 the factor f is 23.4375, giving a 256 × 170 preview. Images of 256
    // pixels or less keep their size because f is at least 1.
    const double f = std::max(1.0, std::max(width_, height_) / 256.0);
    pw = std::max(1, static_cast<int>(width_ / f));
    ph = std::max(1, static_cast<int>(height_ / f));
    // Box-average each preview pixel's area, render it, then to sRGB.
    std::vector<float> rgba(static_cast<std::size_t>(pw) * ph * 4);
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            // Each preview pixel averages the source pixels from x0 up to but not including x1,
            // with at least one pixel per axis. n counts only the pixels that fall inside the
            // image, and the min() calls clip the box at the right and bottom edges.
            const int x0 = static_cast<int>(x * f), x1 = std::max(x0 + 1, static_cast<int>((x + 1) * f));
            const int y0 = static_cast<int>(y * f), y1 = std::max(y0 + 1, static_cast<int>((y + 1) * f));
            double sum[3] = {0, 0, 0};
            int n = 0;
            for (int yy = y0; yy < std::min(y1, height_); ++yy)
                for (int xx = x0; xx < std::min(x1, width_); ++xx, ++n)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += pixels_[(static_cast<std::size_t>(yy) * width_ + xx) * 3 + c];
            float lin[3];
            for (int c = 0; c < 3; ++c)
                lin[c] = n ? static_cast<float>(sum[c] / n / 65535.0) : 0.0f;
            float *o = &rgba[(static_cast<std::size_t>(y) * pw + x) * 4];
            renderDefault(lin, o);
            o[3] = 1;
        }
    auto &pm = ProfileManager::sharedManager();
    // The averaged values are linear ProPhoto, hence the gamma-1 source profile. The conversion is
    // done in place with a row pitch of pw × 4 floats × 4 bytes. If no transform can be created,
    // the ProPhoto values are quantised unchanged.
    if (auto t = ColorTransform::create(pm.getProPhotoGamma1Profile(), pm.getSRGBProfile()))
        t->convert(rgba.data(), static_cast<std::size_t>(pw) * 16, rgba.data(),
                   static_cast<std::size_t>(pw) * 16, pw, ph);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pw) * ph * 3);
    for (std::size_t i = 0, j = 0; i < rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            out[j++] = static_cast<std::uint8_t>(std::lround(std::clamp(rgba[i + c], 0.0f, 1.0f) * 255));
    return out;
}

int TiffDngWriter::write(const std::string &path, const std::optional<std::string> &embedFile,
                         ExportType type) {
    if (!pixels_) return dng_error_unknown;
    // When the path has no '/', find_last_of returns npos and npos + 1 wraps to 0, so the whole
    // name is kept; "a/b/c.raw" becomes "c.raw".
    if (embedFile) originalRawFileName = embedFile->substr(embedFile->find_last_of('/') + 1);
    if (type == ExportType::dng) return writeDNG(path);
    if (type == ExportType::tiff) return writeTIFF(path);
    return dng_error_unknown;
}

bool TiffDngWriter::writeExifDirectory(TIFF *tif, std::uint64_t *offset) {
    // Written before IFD 0, so that IFD 0 can point at it.
    TIFFCreateEXIFDirectory(tif);
    TIFFSetField(tif, EXIFTAG_EXIFVERSION, "0230");
    setText(tif, EXIFTAG_DATETIMEORIGINAL, dateTimeOriginal);
    setText(tif, EXIFTAG_DATETIMEDIGITIZED, dateTimeDigitized);
    if (!userComment.empty()) {
        // EXIF UserComment begins with an 8-byte character-code field, here "ASCII" padded with
        // NULs, which is counted in the size.
        std::string comment = std::string("ASCII\0\0\0", 8) + userComment;
        TIFFSetField(tif, EXIFTAG_USERCOMMENT, static_cast<std::uint32_t>(comment.size()), comment.data());
    }
    // Both maps are ordered, so the extra tags are set in increasing tag number.
    for (const auto &[tag, text] : exifText)
        setText(tif, tag, text);
    for (const auto &[tag, v] : exifNumber)
        setNumber(tif, tag, v);
    const bool ok = TIFFWriteCustomDirectory(tif, offset);
    // Freeing the EXIF directory and creating a new one makes the fields set next belong to IFD 0
    // rather than to the EXIF directory.
    TIFFFreeDirectory(tif);
    TIFFCreateDirectory(tif);
    return ok;
}

int TiffDngWriter::writeDNG(const std::string &path) {
    // Classic TIFF offsets are 32-bit: the image must fit in 4 GiB.
    const std::uint64_t bytes = static_cast<std::uint64_t>(width_) * height_ * 6;
    // Each pixel takes 6 bytes (3 × 16 bits), and 16 MiB is kept free below 4 GiB for the headers
    // and preview. 27000 × 27000 needs 4,374,000,000 bytes and is refused.
    if (bytes >= (1ull << 32) - (1ull << 24)) return dng_error_image_too_big_dng;
    int pw = 0, ph = 0;
    // The preview is built before the destination is touched, so the time spent averaging never
    // leaves a replacement file open.
    const std::vector<std::uint8_t> small = preview(pw, ph);
    ReplacementFile file(path);
    if (!file.ok()) return dng_error_open_file;
    int result = dng_error_write_file;
    TIFF *tif = openTiffOn(file, path);
    if (tif) {
        bool ok = true;
        std::uint64_t exifOffset = 0;
        ok = writeExifDirectory(tif, &exifOffset);

        // IFD 0: the preview and the DNG tags.
        const std::uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
        double matrix[9];
        colorMatrix(matrix);
        float cm[9];
        for (int i = 0; i < 9; ++i)
            cm[i] = static_cast<float>(matrix[i]);
        // The as-shot white is D50, the camera space's own white, whose
        // neutral is (1, 1, 1): written as AsShotNeutral, the form every
        // reader understands (the two tags are not to be written together).
        const float asShotNeutral[3] = {1.0f, 1.0f, 1.0f};
        const std::string unique = make + " " + model;
        std::uint64_t subOffset = 0;
        // IFD 0 holds only the preview, so it is marked as reduced resolution; the SubIFD below is
        // marked 0, meaning full size.
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        setImageTags(tif, pw, ph, 8, PHOTOMETRIC_RGB);
        setIdentification(tif);
        TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
        TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, backward);
        setText(tif, TIFFTAG_UNIQUECAMERAMODEL, unique);
        setText(tif, TIFFTAG_LOCALIZEDCAMERAMODEL, unique);
        TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, cm);
        TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 23);
        TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, asShotNeutral);
        TIFFSetField(tif, kProfileName, "Orvanta DNG Profile");
        setText(tif, TIFFTAG_ORIGINALRAWFILENAME, originalRawFileName);
        TIFFSetField(tif, kPreviewApplicationName, software.empty() ? "Orvanta" : software.c_str());
        TIFFSetField(tif, kPreviewApplicationVersion, "1.0");
        TIFFSetField(tif, kPreviewSettingsName, "Default");
        TIFFSetField(tif, kPreviewColorSpace, 2u); // sRGB
        TIFFSetField(tif, kPreviewDateTime, nowText(true).c_str());
        TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset);
        // subOffset is a placeholder; libtiff writes the next directory as the SubIFD and fills in
        // its offset.
        TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &subOffset);
        // Writing stops at the first failed scanline, and the later steps are skipped once ok is
        // false.
        for (int y = 0; ok && y < ph; ++y)
            ok = TIFFWriteScanline(
                     tif, const_cast<std::uint8_t *>(small.data()) + static_cast<std::size_t>(y) * pw * 3,
                     static_cast<std::uint32_t>(y), 0) >= 0;
        ok = ok && TIFFWriteDirectory(tif);

        // The SubIFD: the linear raw image.
        const std::uint32_t white = 65535;
        const float black[3] = {0, 0, 0};
        const std::uint16_t blackRepeat[2] = {1, 1};
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
        setImageTags(tif, width_, height_, 16, 34892); // LinearRaw
        // The 1 × 1 repeat with black 0 in each of the three samples and white 65535 tells a
        // reader that the full 16-bit range is used linearly.
        TIFFSetField(tif, TIFFTAG_BLACKLEVELREPEATDIM, blackRepeat);
        TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 3, black);
        TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
        for (int y = 0; ok && y < height_; ++y)
            ok = TIFFWriteScanline(
                     tif, const_cast<std::uint16_t *>(pixels_) + static_cast<std::size_t>(y) * width_ * 3,
                     static_cast<std::uint32_t>(y), 0) >= 0;
        ok = ok && TIFFWriteDirectory(tif);
        TIFFClose(tif);
        // result stays dng_error_write_file unless every directory was written and commit
        // succeeded.
        if (ok) result = file.commit() ? dng_error_none : dng_error_write_file;
    }
    return result;
}

int TiffDngWriter::writeTIFF(const std::string &path) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(width_) * height_ * 6;
    // The same 4 GiB-minus-16 MiB limit applies as for the DNG, with the TIFF's own error code.
    if (bytes >= (1ull << 32) - (1ull << 24)) return dng_error_image_too_big_tiff;
    ReplacementFile file(path);
    if (!file.ok()) return dng_error_open_file;
    const std::vector<std::uint8_t> icc = prophotoProfile();
    // The encoding as a table over the 16-bit linear values.
    std::vector<std::uint16_t> encode(65536);
    // The table replaces a pow per sample with one lookup; for example, linear 0.18 encodes to
    // about 0.386 of full scale.
    for (int i = 0; i < 65536; ++i)
        encode[i] = static_cast<std::uint16_t>(std::lround(prophotoEncode(i / 65535.0f) * 65535));
    int result = dng_error_write_file;
    if (TIFF *tif = openTiffOn(file, path)) {
        // The same capture data as the DNG's.
        std::uint64_t exifOffset = 0;
        bool ok = writeExifDirectory(tif, &exifOffset);
        setImageTags(tif, width_, height_, 16, PHOTOMETRIC_RGB);
        setIdentification(tif);
        TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset);
        // The profile is embedded only when prophotoProfile produced one.
        if (!icc.empty())
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()), icc.data());
        // Rows are rendered kChunk at a time, on the shared pool for a large
        // picture, and written in order.
        constexpr int kChunk = 256, kPiece = 16;
        const std::size_t rowSamples = static_cast<std::size_t>(width_) * 3;
        // One chunk of at most 256 rows is reused for every chunk; for a 100-row image it holds
        // just 100 rows.
        std::vector<std::uint16_t> rows(rowSamples * std::min(height_, kChunk));
        auto render = [&](int y0, int y1, int first) {
            for (int y = y0; y < y1; ++y) {
                const std::uint16_t *in = pixels_ + static_cast<std::size_t>(y) * rowSamples;
                // Row indices inside the buffer are taken relative to the chunk's first row, which
                // is what lets the buffer be reused.
                std::uint16_t *row = rows.data() + static_cast<std::size_t>(y - first) * rowSamples;
                for (int x = 0; x < width_; ++x) {
                    float lin[3], toned[3];
                    for (int c = 0; c < 3; ++c)
                        lin[c] = in[3 * x + c] / 65535.0f;
                    if (defaultToneCurve)
                        renderDefault(lin, toned);
                    else
                        std::copy(lin, lin + 3, toned);
                    for (int c = 0; c < 3; ++c)
                        row[3 * static_cast<std::size_t>(x) + c] = encode[static_cast<std::size_t>(
                            std::lround(std::clamp(toned[c], 0.0f, 1.0f) * 65535))];
                }
            }
        };
        // For a height of 600 the chunks cover rows 0–256, 256–512 and 512–600. Each chunk is
        // rendered completely before its rows are written in increasing order, and only then is
        // the buffer refilled.
        for (int first = 0; ok && first < height_; first += kChunk) {
            const int last = std::min(height_, first + kChunk);
            dispatch::applyRowBands(first, last, kPiece, rowSamples,
                                    [&](int y0, int y1) { render(y0, y1, first); });
            for (int y = first; ok && y < last; ++y)
                ok = TIFFWriteScanline(tif, rows.data() + static_cast<std::size_t>(y - first) * rowSamples,
                                       static_cast<std::uint32_t>(y), 0) >= 0;
        }
        // The directory is written only if every scanline succeeded; commit follows the same rule
        // as in writeDNG.
        ok = ok && TIFFWriteDirectory(tif);
        TIFFClose(tif);
        if (ok) result = file.commit() ? dng_error_none : dng_error_write_file;
    }
    return result;
}

} // namespace orvanta
