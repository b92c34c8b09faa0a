#include "RawDecoder.h"

#include "ExifEngine.h"
#include "JxlDng.h"
#include "RawDataCheck.h"
#include "RawDecoderInfo.h"
#include "RawFileProbe.h"
#include "RawSteps.h"
#include "color/ColorHelper.h"
#include "color/DngCameraProfile.h"
#include "platform/ImagePropertyKeys.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <libraw/libraw.h>
#include <sys/stat.h>

namespace orvanta {

// LibRaw with its protected steps reachable.
class LibRawDriver : public LibRaw {
public:
    using LibRaw::adjust_bl;
    using LibRaw::blend_highlights;
    using LibRaw::cam_xyz_coeff;
    using LibRaw::convert_to_rgb;
    using LibRaw::fuji_rotate;
    using LibRaw::pre_interpolate;
    using LibRaw::remove_zeroes;
    using LibRaw::scale_colors;
    using LibRaw::stretch;
    using LibRaw::vng_interpolate;

    auto &iop() { return libraw_internal_data.internal_output_params; }
    void *allocate(std::size_t n) { return malloc(n); }
};

namespace {

// What the decoder read of the camera and the shot, filed where our EXIF
// reader found nothing: formats without TIFF metadata (CIFF, Kodak, ...)
// keep their make, model, date and exposure through every export.
void addDecoderMetadata(Dictionary &meta, const libraw_data_t &d) {
    namespace ip = imageprops;
    auto group = [&](const char *name) {
        const Value *v = meta.get(name);
        return v && v->dictionary() ? *v->dictionary() : Dictionary{};
    };
    Dictionary tiff = group(ip::kTIFFDictionary), exif = group(ip::kExifDictionary),
               aux = group(ip::kExifAuxDictionary);
    auto text = [](Dictionary &g, const char *key, const std::string &value) {
        if (!value.empty() && !g.get(key)) g.set(key, value);
    };
    auto number = [](Dictionary &g, const char *key, double value) {
        if (std::isfinite(value) && value > 0 && !g.get(key)) g.set(key, value);
    };
    text(tiff, ip::kTIFFMake, d.idata.make);
    text(tiff, ip::kTIFFModel, d.idata.model);
    text(tiff, ip::kTIFFArtist, std::string(d.other.artist, strnlen(d.other.artist, sizeof d.other.artist)));
    if (d.other.timestamp > 0) {
        // The decoder read the camera's clock as local time.
        std::tm local{};
        char when[32];
        const std::time_t t = d.other.timestamp;
        if (localtime_r(&t, &local) && std::strftime(when, sizeof when, "%Y:%m:%d %H:%M:%S", &local)) {
            text(tiff, ip::kTIFFDateTime, when);
            text(exif, ip::kExifDateTimeOriginal, when);
        }
    }
    number(exif, ip::kExifExposureTime, d.other.shutter);
    number(exif, ip::kExifFNumber, d.other.aperture);
    number(exif, ip::kExifFocalLength, d.other.focal_len);
    if (d.other.iso_speed >= 1 && !exif.get(ip::kExifISOSpeedRatings))
        exif.set(ip::kExifISOSpeedRatings, static_cast<std::int64_t>(std::lround(d.other.iso_speed)));
    text(aux, ip::kExifAuxLensModel, std::string(d.lens.Lens, strnlen(d.lens.Lens, sizeof d.lens.Lens)));
    for (auto [name, g] : {std::pair{ip::kTIFFDictionary, &tiff},
                           {ip::kExifDictionary, &exif},
                           {ip::kExifAuxDictionary, &aux}})
        if (!g->empty()) meta.set(name, *g);
}

bool invert3(const double m[3][3], double inv[3][3]) {
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
                 h = m[2][1], k = m[2][2];
    const double A = e * k - f * h, B = -(d * k - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    if (std::fabs(det) < 1e-12) return false;
    const double r[3][3] = {{A / det, -(b * k - c * h) / det, (b * f - c * e) / det},
                            {B / det, (a * k - c * g) / det, -(a * f - c * d) / det},
                            {C / det, -(a * h - b * g) / det, (a * e - b * d) / det}};
    std::memcpy(inv, r, sizeof r);
    return true;
}

void multiply3(const double a[3][3], const double b[3][3], double out[3][3]) {
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    std::memcpy(out, r, sizeof r);
}

// XYZ of the as-shot white from the camera matrix and multipliers:
// M⁻¹ × (m1 / m0, 1, m1 / m2).
bool asShotWhite(const double m[3][3], const float mul[4], double xyz[3]) {
    if (!(mul[0] > 0 && mul[1] > 0 && mul[2] > 0)) return false;
    double inv[3][3];
    if (!invert3(m, inv)) return false;
    const double cam[3] = {mul[1] / mul[0], 1.0, mul[1] / mul[2]};
    for (int i = 0; i < 3; ++i)
        xyz[i] = inv[i][0] * cam[0] + inv[i][1] * cam[1] + inv[i][2] * cam[2];
    return true;
}

// The library's camera-to-sRGB conversion (applied to white-balanced camera
// values) as a DNG reader forms it from the camera matrix: camera to XYZ by
// the inverse matrix, the as-shot white to D65 by the linearised Bradford
// transform, XYZ to linear sRGB; rows scaled so that white stays white. The
// library's own form (the matrix times sRGB, rows normalised) balances in
// camera space instead, which is right only when the white is D65 or the
// camera's space is close to the eye's; for a DNG in a wide RGB space (our
// own export) it shifts saturated colours by several per cent.
// Without an as-shot white, daylight's multipliers go to preMul.
bool dngRgbFromCamera(const double camFromXYZ[3][3], const float mul[4], float rgbCam[3][4],
                      float preMul[4]) {
    double xyzFromCam[3][3];
    if (!invert3(camFromXYZ, xyzFromCam)) return false;
    static const double d65[3] = {0.95047, 1.0, 1.08883};
    double neutral[3];
    if (mul[0] > 0 && mul[1] > 0 && mul[2] > 0) {
        for (int c = 0; c < 3; ++c)
            neutral[c] = mul[1] / mul[c];
    } else { // no as-shot white: daylight
        for (int c = 0; c < 3; ++c) {
            neutral[c] = camFromXYZ[c][0] * d65[0] + camFromXYZ[c][1] * d65[1] + camFromXYZ[c][2] * d65[2];
            if (!(neutral[c] > 1e-6)) return false;
        }
        for (int c = 0; c < 3; ++c)
            preMul[c] = static_cast<float>(neutral[1] / neutral[c]);
        preMul[3] = preMul[1];
    }
    double white[3];
    for (int i = 0; i < 3; ++i)
        white[i] =
            xyzFromCam[i][0] * neutral[0] + xyzFromCam[i][1] * neutral[1] + xyzFromCam[i][2] * neutral[2];
    static const double bradford[3][3] = {
        {0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
    double bradfordInv[3][3];
    invert3(bradford, bradfordInv);
    double gain[3][3] = {};
    for (int i = 0; i < 3; ++i) {
        const double from = bradford[i][0] * white[0] + bradford[i][1] * white[1] + bradford[i][2] * white[2];
        const double to = bradford[i][0] * d65[0] + bradford[i][1] * d65[1] + bradford[i][2] * d65[2];
        if (!(std::fabs(from) > 1e-9)) return false;
        gain[i][i] = to / from;
    }
    double adapt[3][3], rgbFromXYZ[3][3], t[3][3];
    multiply3(gain, bradford, adapt);
    multiply3(bradfordInv, adapt, adapt);
    if (!invert3(LibRaw_constants::xyz_rgb, rgbFromXYZ)) return false;
    multiply3(rgbFromXYZ, adapt, t);
    multiply3(t, xyzFromCam, t);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t[i][j] *= neutral[j];
    for (int i = 0; i < 3; ++i) {
        const double sum = t[i][0] + t[i][1] + t[i][2];
        if (!(std::fabs(sum) > 1e-9)) return false;
        for (int j = 0; j < 3; ++j)
            rgbCam[i][j] = static_cast<float>(t[i][j] / sum);
        rgbCam[i][3] = 0;
    }
    return true;
}

// Colour temperature of an EXIF light source code; 0 when it has none.
double lightSourceTemperature(int code) {
    switch (code) {
    case 1:
    case 4:
    case 9:
        return 5500; // daylight, flash, fine weather
    case 2:
    case 14:
        return 4150; // cool white fluorescent
    case 3:
        return 2850; // tungsten
    case 10:
        return 6500; // cloudy
    case 11:
        return 7500; // shade
    case 12:
        return 6430; // daylight fluorescent
    case 13:
        return 5000; // day white fluorescent
    case 15:
        return 3450; // white fluorescent
    case 16:
        return 2940; // warm white fluorescent
    case 17:
        return 2856; // standard light A
    case 18:
        return 4874; // standard light B
    case 19:
        return 6774; // standard light C
    case 20:
        return 5503; // D55
    case 21:
        return 6504; // D65
    case 22:
        return 7504; // D75
    case 23:
        return 5003; // D50
    case 24:
        return 3200; // ISO studio tungsten
    default:
        return 0;
    }
}

using Matrix3 = double[3][3];

// The XYZ-to-camera matrix of one DNG colour set: AnalogBalance ×
// CameraCalibration × ColorMatrix, as DNG readers form it.
void dngCameraFromXYZ(const libraw_colordata_t &C, int k, Matrix3 out) {
    const auto &d = C.dng_color[k];
    bool calibrated = false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            calibrated |= d.calibration[i][j] != 0;
    for (int i = 0; i < 3; ++i) {
        const double ab = C.dng_levels.analogbalance[i] > 0 ? C.dng_levels.analogbalance[i] : 1.0;
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int n = 0; n < 3; ++n)
                sum += (calibrated ? d.calibration[i][n] : double(i == n)) * d.colormatrix[n][j];
            out[i][j] = ab * sum;
        }
    }
}

// The file's camera matrix for a DNG: with two calibrated illuminants of
// different temperatures, the two interpolated in inverse temperature at the
// as-shot white's temperature (found by iteration, as DNG readers do);
// otherwise the D65 matrix when there is one, else the first.
bool dngCameraMatrix(const libraw_colordata_t &C, Matrix3 out) {
    int present[2], count = 0;
    for (int k = 0; k < 2; ++k)
        if (C.dng_color[k].colormatrix[0][0] != 0 || C.dng_color[k].colormatrix[1][1] != 0)
            present[count++] = k;
    if (count == 0) return false;
    Matrix3 m[2];
    for (int n = 0; n < count; ++n)
        dngCameraFromXYZ(C, present[n], m[n]);
    double t1 = count == 2 ? lightSourceTemperature(C.dng_color[present[0]].illuminant) : 0;
    double t2 = count == 2 ? lightSourceTemperature(C.dng_color[present[1]].illuminant) : 0;
    if (count == 1 || t1 <= 0 || t2 <= 0 || t1 == t2) {
        const int pick = count == 2 && C.dng_color[present[1]].illuminant == 21 ? 1 : 0;
        std::memcpy(out, m[pick], sizeof(Matrix3));
        return true;
    }
    int lo = 0, hi = 1; // lo: the lower temperature
    if (t1 > t2) {
        std::swap(lo, hi);
        std::swap(t1, t2);
    }
    auto blend = [&](double temperature, Matrix3 r) {
        double g = 1.0;
        if (temperature >= t2)
            g = 0.0;
        else if (temperature > t1)
            g = (1.0 / temperature - 1.0 / t2) / (1.0 / t1 - 1.0 / t2);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r[i][j] = g * m[lo][i][j] + (1.0 - g) * m[hi][i][j];
    };
    double temperature = 5003; // start at D50
    blend(temperature, out);
    for (int pass = 0; pass < 30; ++pass) {
        double xyz[3];
        if (!asShotWhite(out, C.cam_mul, xyz) || !(xyz[0] + xyz[1] + xyz[2] > 0)) break;
        const double sum = xyz[0] + xyz[1] + xyz[2];
        ColorHelper white;
        white.setFromxyCoord(static_cast<float>(xyz[0] / sum), static_cast<float>(xyz[1] / sum));
        const double next = white.fTemperature();
        if (!(next > 0) || std::fabs(next - temperature) < 0.5) {
            if (next > 0) blend(next, out);
            break;
        }
        temperature = next;
        blend(temperature, out);
    }
    return true;
}

} // namespace

const std::vector<std::string> &rawExtensions() {
    static const std::vector<std::string> exts = {
        "3fr", "ari", "arw", "srf", "sr2", "arq", "bay", "crw", "cr2", "cr3", "cap", "iiq", "eip",
        "dcs", "dcr", "drf", "k25", "kdc", "dng", "erf", "fff", "mef", "mos", "mrw", "nef", "nrw",
        "orf", "pef", "ptx", "pxn", "r3d", "raf", "raw", "rw2", "rwl", "rwz", "srw", "x3f", "pcd"};
    return exts;
}

bool isRawExtension(const std::string &path) {
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto &all = rawExtensions();
    return std::find(all.begin(), all.end(), ext) != all.end();
}

std::mutex &RawDecoder::lock() {
    static std::mutex m;
    return m;
}

RawDecoder::RawDecoder() : lib_(std::make_unique<LibRawDriver>()), exif_(std::make_unique<exifEngine>()) {}
RawDecoder::~RawDecoder() = default;

bool RawDecoder::loadFile(const std::string &path, std::size_t *pixelSize) {
    if (pixelSize) *pixelSize = 0;
    auto &P = lib_->imgdata.params;
    P.output_color = outputColorSpace == 0 ? 1 : outputColorSpace;
    P.output_bps = 16;
    P.gamm[0] = P.gamm[1] = 1.0;
    P.use_camera_wb = 1;
    P.no_auto_bright = 1;
    P.highlight = recoverHighlights ? 2 : 0;
    P.med_passes = 0;
    P.use_camera_matrix = 0;
    dcStatus.clear();
    isOutputReferred = false;
    cameraBaselineExposure = 0;
    dcWhitex = dcWhitey = 0;
    dngMatrix_ = false;

    lib_->set_exifparser_handler(&exifEngine::libRawCallback, exif_.get());

    // The system's text for a file that cannot be opened; only a regular
    // file is opened (a FIFO would block).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        dcStatus = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        dcStatus = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
        return false;
    }
    notRawReason_.clear();
    identifiedWidth = identifiedHeight = 0;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        dcStatus = std::strerror(errno);
        return false;
    }
    // The decoder's own stream (it outlives the library's use of it: the
    // library is recycled before the stream goes).
    lib_->recycle();
    stream_.reset();
    jxl_.reset();
    std::string source = path;
    if (JxlDngFile::applies(path)) {
        std::string why;
        jxl_ = JxlDngFile::decode(path, &why);
        if (!jxl_) {
            dcStatus = why;
            return false;
        }
        source = jxl_->path();
    }
    stream_ = std::make_unique<CountingFileStream>(source.c_str());
    stream_->watch(*lib_);
    const int ret = stream_->valid() ? lib_->open_datastream(stream_.get()) : LIBRAW_IO_ERROR;
    if (ret == LIBRAW_FILE_UNSUPPORTED) {
        // Opened, but not a raw file: processing says so.
        opened_ = true;
        isRaw_ = false;
        if (auto d = exif_->dictionary()) metaData = *d;
        dcStatus = "Could not parse raw file";
        notRawReason_ = rawprobe::whyNotDecodable(path);
        if (notRawReason_.empty()) {
            // A raw of a camera the decoder does not know, named by its metadata.
            const Value *tiff = metaData.get(imageprops::kTIFFDictionary);
            const Dictionary *t = tiff ? tiff->dictionary() : nullptr;
            notRawReason_ = rawinfo::unsupportedCameraReason(
                path, t ? t->stringFor(imageprops::kTIFFMake) : std::string(),
                t ? t->stringFor(imageprops::kTIFFModel) : std::string());
        }
        return true;
    }
    if (ret != LIBRAW_SUCCESS) {
        // What the file is, where that says more than the library's code.
        const std::string why = rawprobe::whyNotDecodable(path);
        dcStatus = why.empty() ? libraw_strerror(ret) : why;
        return false;
    }
    opened_ = isRaw_ = true;
    auto &C = lib_->imgdata.color;
    auto &S = lib_->imgdata.sizes;
    auto &I = lib_->imgdata.idata;

    // The camera matrix (XYZ to camera): a chosen profile's mean of its two
    // matrices, else the file's DNG matrix, else the library's table entry.
    double m[3][3] = {};
    bool haveMatrix = false;
    if (cameraProfile && !cameraProfile->isAutoProfile()) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] = 0.5 * (cameraProfile->getcolorMatrix1(i, j) + cameraProfile->getcolorMatrix2(i, j));
        haveMatrix = true;
    } else if (I.dng_version && I.colors == 3) {
        haveMatrix = dngMatrix_ = dngCameraMatrix(C, m);
        std::memcpy(dngCamFromXYZ_, m, sizeof m);
    }
    if (!haveMatrix) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] = C.cam_xyz[i][j];
        haveMatrix = m[0][0] != 0 || m[1][1] != 0 || m[2][2] != 0;
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            cameraFromXYZ[i][j] = static_cast<float>(m[i][j]);

    // Kodak YCbCr files: odd sizes grow by one. SuperCCD images are turned
    // by 45 degrees into a larger image.
    int height = S.height, width = S.width;
    if (const int fuji = lib_->iop().fuji_width - 1; fuji >= 0) { // as the library's turn sizes it
        const double step = std::sqrt(0.5);
        width = static_cast<int>(fuji / step);
        height = static_cast<int>((S.height - fuji) / step);
    }
    if (decoderName.empty()) {
        libraw_decoder_info_t di{};
        if (lib_->get_decoder_info(&di) == LIBRAW_SUCCESS && di.decoder_name) decoderName = di.decoder_name;
    }
    if (decoderName.find("ycbcr") != std::string::npos) {
        height += height & 1;
        width += width & 1;
    }
    // Non-square pixels are stretched into a larger image.
    if (S.pixel_aspect > 1.001) width = static_cast<int>(width * S.pixel_aspect + 0.5);
    if (S.pixel_aspect > 0 && S.pixel_aspect < 0.999)
        height = static_cast<int>(height / S.pixel_aspect + 0.5);
    rawsteps::orientedSize(width, height, S.flip, &identifiedWidth, &identifiedHeight);
    if (pixelSize)
        *pixelSize =
            (static_cast<std::size_t>(height) * 8 + 1024) * static_cast<std::size_t>(width) + 1703936;

    // The white the picture is rendered with: the camera's as-shot
    // multipliers, or where the file has none the daylight ones the decoder
    // balances with instead (so the window shows that white, not none).
    double xyz[3];
    const bool asShot = C.cam_mul[0] > 0 && C.cam_mul[1] > 0 && C.cam_mul[2] > 0;
    if (haveMatrix && asShotWhite(m, asShot ? C.cam_mul : C.pre_mul, xyz) && xyz[0] + xyz[1] + xyz[2] > 0) {
        dcWhitex = static_cast<float>(xyz[0] / (xyz[0] + xyz[1] + xyz[2]));
        dcWhitey = static_cast<float>(xyz[1] / (xyz[0] + xyz[1] + xyz[2]));
    }

    // Baseline exposure: the DNG tag (the library keeps -999 for none), with
    // the Fujifilm development dynamic range adjustment.
    float baseline = C.dng_levels.baseline_exposure > -999.f ? C.dng_levels.baseline_exposure : 0.f;
    const unsigned dr = lib_->imgdata.makernotes.fuji.DevelopmentDynamicRange;
    if (dr == 100 || dr == 200 || dr == 400 || dr == 800) {
        const int D = dr == 200 ? 1 : dr == 400 ? 2 : dr == 800 ? 3 : 0;
        const float iso = lib_->imgdata.other.iso_speed;
        baseline += iso < 150    ? -1.f
                    : iso < 300  ? 0.f
                    : iso < 600  ? std::min(D, 1)
                    : iso < 1200 ? std::min(D, 2)
                                 : D;
    }
    cameraBaselineExposure = baseline;

    static const char *kOutputReferred[] = {"eight_bit_load_raw()", "kodak_jpeg_load_raw()",
                                            "nikon_load_sraw()", "nikon_yuv_load_raw()",
                                            "kodak_radc_load_raw()"};
    for (const char *n : kOutputReferred)
        isOutputReferred |= decoderName == n;

    dcMake = I.make;
    dcModel = I.model;
    if (auto d = exif_->dictionary()) metaData = *d;
    addDecoderMetadata(metaData, lib_->imgdata);
    dcStatus = "ok";
    return true;
}

bool RawDecoder::processFileAndCreateBuffer(const std::string &, PixelBlock *createdBuffer, int sharpening,
                                            int *bufferWidth, int *bufferHeight) {
    auto fail = [&](const std::string &why) {
        dcStatus = why.empty() ? "Could not parse raw file" : why;
        lib_->free_image();
        if (bufferWidth) *bufferWidth = 0;
        if (bufferHeight) *bufferHeight = 0;
        return false;
    };
    if (!opened_ || !isRaw_) return fail(notRawReason());
    auto &L = *lib_;
    auto &P = L.imgdata.params;
    auto &C = L.imgdata.color;
    auto &S = L.imgdata.sizes;
    auto &I = L.imgdata.idata;
    try {
        if (I.is_foveon) return fail("Foveron sensors aren't supported");
        if (std::string why = checkedUnpack(L, *stream_); !why.empty()) return fail(why);

        // The library's own order (as its one-call processing runs it).
        const bool noCrop = !(~P.cropbox[2] && ~P.cropbox[3]);
        (void)noCrop;
        libraw_decoder_info_t di{};
        L.get_decoder_info(&di);
        const int subtractInline =
            !P.bad_pixels && !P.dark_frame && (I.filters || I.colors == 1) && !L.iop().zero_is_bad;
        int ret = L.raw2image_ex(subtractInline);
        if (ret != LIBRAW_SUCCESS) return fail(libraw_strerror(ret));
        if (L.iop().zero_is_bad) L.remove_zeroes();
        if (!subtractInline || !C.data_maximum) {
            L.adjust_bl();
            L.subtract_black_internal();
        }
        if (!(di.decoder_flags & LIBRAW_DECODER_FIXEDMAXC)) L.adjust_maximum();

        // The camera-to-output conversion from the camera matrix reported
        // above: a chosen camera profile's, or a DNG's own. The library
        // would take a DNG's from its table, or none at all (the identity)
        // for a camera it does not know.
        if (cameraProfile && !cameraProfile->isAutoProfile()) {
            double camXyz[4][3] = {};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    camXyz[i][j] = cameraFromXYZ[i][j];
            L.cam_xyz_coeff(C.rgb_cam, camXyz);
            L.iop().raw_color = 0;
        } else if (dngMatrix_ && dngRgbFromCamera(dngCamFromXYZ_, C.cam_mul, C.rgb_cam, C.pre_mul)) {
            L.iop().raw_color = 0;
        }

        // White balance and scaling; the highlight rule.
        L.scale_colors();
        if (P.highlight == 2) {
            float lo = 1e30f, hi = 0;
            for (int c = 0; c < (I.colors == 4 ? 4 : 3); ++c) {
                lo = std::min(lo, C.pre_mul[c]);
                hi = std::max(hi, C.pre_mul[c]);
            }
            highlightExposureAdjust = lo > 0 && hi > 0 ? static_cast<float>(std::log2(hi / lo)) : 0.f;
        } else {
            highlightExposureAdjust = 0;
        }

        rawsteps::RawImage img;
        auto view = [&] {
            img.image = reinterpret_cast<rawsteps::Pixel *>(L.imgdata.image);
            img.width = S.iwidth;
            img.height = S.iheight;
            img.filters = I.filters;
            img.colors = I.colors;
            std::memcpy(img.xtrans, I.xtrans, sizeof img.xtrans);
            img.topMargin = S.top_margin;
            img.leftMargin = S.left_margin;
        };
        view();
        if (I.colors > 1) {
            // The library spells some makers its own way ("Nikon" for
            // "NIKON"), so the names compare without regard to case.
            std::string make = I.make;
            for (char &ch : make)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const bool skipMatch = make == "nikon" || make == "sony" || make == "canon" || make == "nokia";
            bool matched = false;
            if (I.filters >= 1000 && doGreenChannelMatch && !skipMatch) {
                matched = rawsteps::greenMatching(img);
                if (matched) {
                    I.filters = img.filters;
                    I.colors = 3;
                }
            }
            if (!matched) L.pre_interpolate();
        } else {
            L.pre_interpolate();
        }
        view();

        if (I.filters) {
            if (algoSelect != 0 && I.colors == 3) {
                rawsteps::lmmseDemosaic(img, recoverHighlights);
            } else if (I.colors < 4) {
                rawsteps::ahdDemosaic(img, C.rgb_cam);
            } else {
                L.vng_interpolate();
            }
        }
        if (L.iop().mix_green) {
            I.colors = 3;
            for (std::size_t i = 0; i < static_cast<std::size_t>(S.iheight) * S.iwidth; ++i)
                L.imgdata.image[i][1] =
                    static_cast<ushort>((L.imgdata.image[i][1] + L.imgdata.image[i][3]) >> 1);
        }
        if (P.highlight == 2 && reconstructHighlights && I.colors == 3) {
            // scale_colors left each channel's clip at 65535 × its share of
            // the largest multiplier; the channel of the largest has no room
            // above it, so everything is halved first.
            float clip[3];
            for (int c = 0; c < 3; ++c)
                clip[c] = 32767.5f * C.pre_mul[c] / std::max({C.pre_mul[0], C.pre_mul[1], C.pre_mul[2]});
            const std::size_t n = static_cast<std::size_t>(S.iheight) * S.iwidth;
            for (std::size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c)
                    L.imgdata.image[i][c] = static_cast<ushort>(L.imgdata.image[i][c] >> 1);
            view();
            rawsteps::reconstructHighlights(img, clip);
            highlightExposureAdjust += 1;
        } else if (P.highlight == 2) {
            L.blend_highlights();
        }
        // The library's turn of SuperCCD images and its stretch of
        // non-square pixels make a new image of width × height and leave
        // the working sizes as they were: read the image with its new size.
        auto resized = [&] {
            S.iwidth = static_cast<ushort>(S.width >> L.iop().shrink);
            S.iheight = static_cast<ushort>(S.height >> L.iop().shrink);
            view();
        };
        if (P.use_fuji_rotate) L.fuji_rotate();
        resized();

        std::memcpy(rgbFromCamera, C.rgb_cam, sizeof rgbFromCamera);
        if (I.colors < 4) {
            // The camera-to-output matrix exactly as the library forms it.
            float outCam[3][4];
            std::memcpy(outCam, C.rgb_cam, sizeof outCam);
            const int oc = P.output_color;
            const bool rawColor = L.iop().raw_color || I.colors == 1 || oc < 1 || oc > 8;
            static const double(*kOut[])[3] = {LibRaw_constants::rgb_rgb,  LibRaw_constants::adobe_rgb,
                                               LibRaw_constants::wide_rgb, LibRaw_constants::prophoto_rgb,
                                               LibRaw_constants::xyz_rgb,  LibRaw_constants::aces_rgb};
            if (!rawColor && oc <= 6) {
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < I.colors; ++j) {
                        outCam[i][j] = 0;
                        for (int k = 0; k < 3; ++k)
                            outCam[i][j] += kOut[oc - 1][i][k] * C.rgb_cam[k][j];
                    }
            }
            outputFromCamera =
                std::array<float, 9>{outCam[0][0], outCam[0][1], outCam[0][2], outCam[1][0], outCam[1][1],
                                     outCam[1][2], outCam[2][0], outCam[2][1], outCam[2][2]};
            if (I.colors == 1) outputFromCamera.reset();
            rawsteps::colorConvert(img, outCam);
            I.colors = static_cast<ushort>(img.colors);
        } else {
            P.output_color = 1;
            if (!L.imgdata.image) return fail("Could not allocate memory");
            auto &out = L.get_internal_data_pointer()->output_data;
            if (!out.histogram)
                out.histogram = static_cast<int(*)[LIBRAW_HISTOGRAM_SIZE]>(
                    L.allocate(sizeof(int[LIBRAW_HISTOGRAM_SIZE]) * 4));
            L.convert_to_rgb();
        }
        if (P.use_fuji_rotate) L.stretch();
        resized();

        int w, h;
        rawsteps::orientedSize(S.iwidth, S.iheight, S.flip, &w, &h);
        if (createdBuffer) {
            const int samples = handOverRGB ? 3 : 4;
            *createdBuffer = PixelBlock(static_cast<std::size_t>(w) * h * samples);
            if (createdBuffer->empty()) return fail("Could not allocate memory");
            rawsteps::orientedHandover(img, S.flip, sharpening, createdBuffer->data(), samples);
        }
        L.free_image();
        if (bufferWidth) *bufferWidth = w;
        if (bufferHeight) *bufferHeight = h;
        dcStatus = "ok";
        return true;
    } catch (const std::bad_alloc &) {
        return fail("Could not allocate memory");
    } catch (const LibRaw_exceptions &e) {
        return fail(static_cast<int>(e) == LIBRAW_EXCEPTION_IO_EOF ? shortFileReason(L, *stream_)
                                                                   : libraw_strerror(LIBRAW_DATA_ERROR));
    } catch (...) {
        return fail("Unknown error demosaicing raw image");
    }
}

} // namespace orvanta
