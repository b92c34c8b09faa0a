/*
 * Decodes one Photo CD image through a `pcdDecode` decoder that is created and parsed only once,
 * under a recursive mutex that every public method takes. `preProcessLocked` parses at a level
 * taken from the preferences (or the thumbnail level) and caches the result. `genImagesLocked`
 * builds on that parse: it runs the decoder's post-processing once, picks a scanner profile and
 * colour mode, and reads the pixels into a 16-bit buffer of four samples a pixel. Full-size images
 * are then converted to the ProPhoto gamma-1 D65 working space. Thumbnails are copied into a
 * `BitmapImage` by `renderPicture`, while full-size images are repacked into RGB triples by
 * `masterImageBytes`. Setting a scanner profile drops both cached buffers, so the next request
 * decodes again.
 */
#include "PhotoCdSource.h"

#include "color/ProfileManager.h"
#include "engine/ImageBuffer.h"
#include "engine/RawCombineTiledEngine.h"
#include "orvanta/Version.h"
#include "platform/ImagePropertyKeys.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"

#include <cstring>
#include <ctime>
#include <lcms2.h>
#include <unistd.h>

namespace orvanta {

namespace {

// Returns the text after the last '/', or the whole string when there is none: "a/b/IMG.PCD" gives
// "IMG.PCD", and "a/b/" gives "".
std::string lastComponent(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

PhotoCdSource::PhotoCdSource(std::string path, std::string fileUUID, bool thumbNail)
    : ImageSource(std::move(path), std::move(fileUUID), thumbNail) {}

PhotoCdSource::~PhotoCdSource() = default;

std::string PhotoCdSource::ipeInfoPath(const std::string &imagePath) {
    // <Photo CD>/IMAGES/IMG0001.PCD → <Photo CD>/IPE/IMG0001/64BASE/INFO.IC
    const std::string name = lastComponent(imagePath);
    // The folder is the path without the name and its separating slash; a bare name gives ".".
    const std::string folder =
        imagePath.size() > name.size() ? imagePath.substr(0, imagePath.size() - name.size() - 1) : ".";
    const auto slash = folder.find_last_of('/');
    // The root is the folder's parent: "/cd/IMAGES/IMG0001.PCD" gives folder "/cd/IMAGES", root
    // "/cd", stem "IMG0001" and the result "/cd/IPE/IMG0001/64BASE/INFO.IC".
    const std::string root = slash == std::string::npos ? "." : folder.substr(0, slash);
    const auto dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return root + "/IPE/" + stem + "/64BASE/INFO.IC";
}

// Takes the lock and then runs the locked variant, which `genImagesLocked` also calls while
// already holding the mutex.
bool PhotoCdSource::preProcess() {
    std::lock_guard lock(m_);
    return preProcessLocked();
}

bool PhotoCdSource::preProcessLocked() {
    // The parse runs at most once per source; a failed parse keeps returning false.
    if (triedParse_) return parseOK_;
    triedParse_ = true;
    // Until this line the metadata readers find no decoder and return "Error".
    decoder = std::make_unique<pcdDecode>();
    isOutputReferred_ = true;
    // `genImagesLocked` replaces colour mode 2 with 0 or 3 before it reads any pixels.
    decoder->setInterpolation(processingPreferences().photoCdBetterInterpolation ? 2 : 1);
    decoder->setColorMode(2);

    const std::string info = ipeInfoPath(fileSource_);
    // A negative preference becomes 0 and anything above 5 becomes 5. Thumbnails instead clamp
    // `thumbnailLevel_` to 0–5, so a preference of 7 gives level 5 and a thumbnail level of −1
    // gives 0.
    const std::int64_t setting = std::max<std::int64_t>(0, processingPreferences().photoCdResolution);
    const int level =
        wantThumbNail_ ? std::clamp(thumbnailLevel_, 0, 5) : int(std::min<std::int64_t>(setting, 5));
    ipeStatus_ = kIpeNotRequested;
    // Only level 5 looks for the IPE file, recording it as missing, present but unreadable, or
    // readable. Lower levels keep `kIpeNotRequested`, although the path is still passed to
    // `parseFile`.
    if (level > 4) {
        ipeStatus_ = kIpeMissing;
        if (::access(info.c_str(), F_OK) == 0)
            ipeStatus_ = ::access(info.c_str(), R_OK) == 0 ? kIpeReadable : kIpeUnreadable;
    }
    parseOK_ = decoder->parseFile(fileSource_.c_str(), info.c_str(), level);
    if (parseOK_) {
        imageWidth_ = std::uint16_t(decoder->getWidth());
        imageHeight_ = std::uint16_t(decoder->getHeight());
        // `metaDataDictionary` takes `m_` again, which works only because the mutex is recursive.
        setMetaData(metaDataDictionary());
        error_.reset();
    } else if (!decoder->getErrorString().empty()) {
        error_ = Error(kRawOpenErrorDomain, kRawOpenInvalidCall, decoder->getErrorString());
    } else {
        error_.reset();
    }
    return parseOK_;
}

int PhotoCdSource::resolution() const {
    // Returns −1 before a successful parse.
    return parseOK_ && decoder ? decoder->resolution() : -1;
}

void PhotoCdSource::genImages() {
    std::lock_guard lock(m_);
    genImagesLocked();
}

void PhotoCdSource::genImagesLocked() {
    // When the parse fails, the method returns without a buffer, so callers must check `theImage`.
    if (!preProcessLocked()) return;
    if (!havePostProcessed) {
        decoder->postProcess();
        havePostProcessed = true;
        // A level that could not be rebuilt leaves the one below it.
        imageWidth_ = std::uint16_t(decoder->getWidth());
        imageHeight_ = std::uint16_t(decoder->getHeight());
    }
    auto profile = scannerProfile_;
    // An explicit scanner profile is used unless it is absent or marked automatic; in that case
    // the profile is detected from the image's metadata.
    if (!profile || profile->isAutoProfile()) profile = detectScannerProfile();
    // Mode 3 applies when the profile's colour space is not RGB. Mode 0 applies for RGB profiles
    // and for a null profile.
    const int mode = profile && profile->spaceType() != std::int32_t(cmsSigRgbData) ? 3 : 0;
    // A buffer decoded in the same mode is kept as it is; decoding happens again only after a mode
    // change or after the buffer has been dropped.
    if (theImage && imageColorMode_ == mode) return;
    const bool reused = theImage != nullptr;
    if (!theImage) {
        // A new buffer is sized from the current dimensions; if it cannot be made, the method
        // returns with no image.
        theImage = ImageBufferU16::create(imageWidth_, imageHeight_, nullptr, profile);
        if (!theImage) return;
    }
    // Drops the RGB copy so `masterImageBytes` repacks it from this decode.
    master_.reset();
    decoder->setColorMode(mode);
    imageColorMode_ = mode;
    std::uint16_t *px = theImage->bufferU16ForRow(0);
    // A new buffer comes zeroed; a reused one still holds the last decode.
    if (reused) std::memset(px, 0, std::size_t(theImage->rowStepInBytes) * theImage->imageHeight);
    // Rows of the buffer are packed (4 samples a pixel), so the decoder can
    // write the whole image through one step.
    if (!decoder->readImage(px, px + 1, px + 2, wantThumbNail_ ? px + 3 : nullptr, 4)) {
        // On a failed read, the buffer is dropped and the mode reset to −1, so the next call
        // starts over with a fresh buffer.
        theImage.reset();
        imageColorMode_ = -1;
        return;
    }
    theImage->bufferProfile = profile;
    // Thumbnails stay in the scanner profile. Full-size images are converted from it into the
    // working space returned by `bufferProfile`.
    if (wantThumbNail_) return;
    theImage->convertToProfile(profile, bufferProfile());
}

std::optional<PhotoCDPicture> PhotoCdSource::renderPicture(std::shared_ptr<IccProfile> profile) {
    std::lock_guard lock(m_);
    // Rendering is allowed only for thumbnail sources; any other caller gets a logged message and
    // `nullopt`.
    if (!wantThumbNail_) {
        logMessage("Error - %s call on non-thumbnail image\n", "PhotoCdSource::renderPicture");
        return std::nullopt;
    }
    genImagesLocked();
    if (!theImage) return std::nullopt;
    auto &pm = ProfileManager::sharedManager();
    // The colour space is the caller's profile when given. Otherwise it is Rec.709 gamma 1 when
    // the decoder's colour mode is 1, and sRGB in every other case.
    auto space = profile                        ? profile
                 : decoder->getColorMode() == 1 ? pm.getRec709Gamma1Profile()
                                                : pm.getSRGBProfile();
    // Eight bytes a pixel, for four 16-bit samples: a 192×128 image needs 192·128·8 = 196608
    // bytes.
    const std::size_t bytes = std::size_t(imageWidth_) * imageHeight_ * 8;
    // The non-throwing `new` turns an allocation failure into `nullopt` instead of an exception.
    auto copy = std::shared_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes]);
    if (!copy) return std::nullopt;
    // Copies row by row through `rowBytes`, so each row of the copy is exactly width·8 bytes,
    // matching `bytesPerRow`.
    for (int y = 0; y < imageHeight_; ++y)
        std::memcpy(copy.get() + std::size_t(y) * imageWidth_ * 8, theImage->rowBytes(y),
                    std::size_t(imageWidth_) * 8);
    auto bitmap = std::make_shared<BitmapImage>();
    bitmap->width = imageWidth_, bitmap->height = imageHeight_;
    bitmap->bitsPerComponent = 16, bitmap->bitsPerPixel = 64;
    bitmap->bytesPerRow = std::size_t(imageWidth_) * 8;
    bitmap->bitmapInfo = std::uint32_t(BitmapImage::kAlphaLast) | BitmapImage::kByteOrder16Little;
    bitmap->data = copy.get();
    // `owner` keeps the copy alive for as long as the bitmap exists, because `data` is only a raw
    // pointer into it.
    bitmap->owner = copy;
    return PhotoCDPicture{bitmap, space};
}

std::optional<PhotoCDPicture> PhotoCdSource::thumbnailPicture(std::shared_ptr<IccProfile> profile) {
    std::lock_guard lock(m_);
    // A file that cannot be parsed yields `nullopt` here, before any rendering.
    if (!preProcessLocked()) return std::nullopt;
    return renderPicture(std::move(profile));
}

const std::uint16_t *PhotoCdSource::masterImageBytes() {
    std::lock_guard lock(m_);
    // Only full-size sources hand over master pixels.
    if (wantThumbNail_) {
        logMessage("Error - %s call on thumbnail image\n", "PhotoCdSource::masterImageBytes");
        return nullptr;
    }
    genImagesLocked();
    if (!theImage) return nullptr;
    // The RGB copy is built once per decode; both `genImagesLocked` and `setScannerProfile` empty
    // it. A 3072×2048 image needs 3072·2048·3 = 18874368 samples.
    if (master_.empty()) {
        // The hand-over format is packed RGB triples.
        master_ = PixelBlock(std::size_t(imageWidth_) * imageHeight_ * 3);
        if (master_.empty()) return nullptr;
        std::uint16_t *out = master_.data();
        for (int y = 0; y < imageHeight_; ++y) {
            const std::uint16_t *in = theImage->bufferU16ForRow(y);
            // Takes the first three samples of each four-sample pixel and skips the fourth.
            for (int x = 0; x < imageWidth_; ++x, in += 4, out += 3)
                out[0] = in[0], out[1] = in[1], out[2] = in[2];
        }
    }
    return master_.data();
}

void PhotoCdSource::setScannerProfile(std::shared_ptr<IccProfile> p) {
    std::lock_guard lock(m_);
    ImageSource::setScannerProfile(std::move(p));
    // Clearing the buffer, the RGB copy and the mode makes the next request decode and convert
    // with the new profile.
    theImage.reset();
    master_.reset();
    imageColorMode_ = -1;
}

std::shared_ptr<IccProfile> PhotoCdSource::bufferProfile() {
    return ProfileManager::sharedManager().getProPhotoGamma1_D65Profile();
}

std::shared_ptr<IccProfile> PhotoCdSource::detectScannerProfile() {
    std::lock_guard lock(m_);
    auto &pm = ProfileManager::sharedManager();
    // Without the automatic preference, the Xg profile is always used. Otherwise the choice
    // depends on the scanner (item 7), the medium (item 4) and the film (item 16).
    if (!processingPreferences().photoCdAutomaticProfile) return pm.getPcdXgProfile();
    const std::string scanner = metaDataValue(7), medium = metaDataValue(4), film = metaDataValue(16);
    // Any '4' in the scanner text selects the 4-series profiles. For example, scanner "4045" with
    // medium "color reversal" and a film starting "KODAK 4050 K14" gives the 4k profile.
    const bool fourSeries = scanner.find('4') != std::string::npos;
    if (medium == "color reversal") {
        // The K14 test matches only at the start of the film text.
        const bool k14 = film.rfind("KODAK 4050 K14", 0) == 0 || film.rfind("KODAK UNIVERSAL K14", 0) == 0;
        if (k14) return fourSeries ? pm.getPcd4kProfile() : pm.getPcd2kProfile();
        return fourSeries ? pm.getPcd4eProfile() : pm.getPcd2eProfile();
    }
    // Negatives use Xn; any other medium, including "Error" when there is no decoder, falls back
    // to Xg.
    if (medium == "color negative") return pm.getPcdXnProfile();
    return pm.getPcdXgProfile();
}

std::optional<std::string> PhotoCdSource::getErrorString() {
    std::lock_guard lock(m_);
    // Returns `nullopt` when there is no decoder or its error text is empty.
    if (!decoder || decoder->getErrorString().empty()) return std::nullopt;
    return decoder->getErrorString();
}

std::string PhotoCdSource::getEXIFDateTime() {
    std::lock_guard lock(m_);
    // A scan time of 0, or no decoder at all, gives an empty string.
    const std::uint32_t t = decoder ? decoder->getScanTime() : 0;
    if (t == 0) return "";
    const std::time_t time = std::time_t(t);
    std::tm tm{};
    char text[32];
    // Converts the scan time as a `time_t` in local time and formats it in EXIF style, for example
    // "1996:07:14 09:05:00". A failed conversion or format gives "".
    if (!localtime_r(&time, &tm) || !std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm)) return "";
    return text;
}

std::string PhotoCdSource::metaDataValue(int item) {
    std::lock_guard lock(m_);
    std::string name, value;
    // Both metadata readers return "Error" before the first parse has created a decoder.
    if (!decoder) return "Error";
    decoder->getMetadataItem(item, name, value);
    return value;
}

std::string PhotoCdSource::metaDataName(int item) {
    std::lock_guard lock(m_);
    std::string name, value;
    if (!decoder) return "Error";
    decoder->getMetadataItem(item, name, value);
    return name;
}

Dictionary PhotoCdSource::metaDataDictionary() {
    std::lock_guard lock(m_);
    namespace ip = imageprops;
    const std::string date = getEXIFDateTime();
    // The comment joins the medium, the film and item 15, as in "color reversal: <film>. SBA
    // settings <value>".
    const std::string comment =
        metaDataValue(4) + ": " + metaDataValue(16) + ". SBA settings " + metaDataValue(15);
    // Each sub-dictionary stops at its first missing value.
    const auto ordered = [](std::vector<std::pair<const char *, std::optional<Value>>> list) {
        Dictionary d;
        for (auto &[key, value] : list) {
            if (!value) break;
            d[key] = std::move(*value);
        }
        return d;
    };
    Dictionary exif = ordered({{ip::kExifDateTimeOriginal, Value(date)},
                               {ip::kExifDateTimeDigitized, Value(date)},
                               {ip::kExifUserComment, Value(comment)},
                               {ip::kExifFileSource, Value(std::int64_t(1))}});
    Dictionary tiff =
        ordered({{ip::kTIFFImageDescription, Value(comment)},
                 {"DocumentName", Value(lastComponent(fileSource_))},
                 {ip::kTIFFSoftware,
                  Value(std::string("Converted from Photo CD format by Orvanta V") + kVersionString)},
                 {ip::kTIFFMake, Value(metaDataValue(6))},
                 {ip::kTIFFModel, Value(metaDataValue(7))},
                 {ip::kTIFFCopyright, Value(metaDataValue(17))},
                 {ip::kTIFFDateTime, Value(date)}});
    return Dictionary{{ip::kExifDictionary, Value(std::move(exif))},
                      {ip::kTIFFDictionary, Value(std::move(tiff))}};
}

std::optional<Dictionary> PhotoCdSource::getParameters() {
    std::lock_guard lock(m_);
    // Wraps any value as a present optional; `nullopt` entries mark values left out (an empty
    // UUID, empty metadata).
    auto opt = [](auto v) { return std::optional<Value>(Value(v)); };
    float m[3][3], wx, wy;
    // `sRGBCameraMatrix` fills the 3×3 matrix and the white point. Key "cameraFromXYZij" holds row
    // i, column j.
    sRGBCameraMatrix(m, &wx, &wy);
    std::vector<std::pair<const char *, std::optional<Value>>> list = {
        {"UUID", uuid_.empty() ? std::nullopt : opt(uuid_)},
        {"width", opt(static_cast<std::int64_t>(imageWidth_))},
        {"height", opt(static_cast<std::int64_t>(imageHeight_))},
        {"model", opt(metaDataValue(7))},
        {"make", opt(metaDataValue(6))},
        {"asShotWhitex", opt(wx)},
        {"asShotWhitey", opt(wy)},
    };
    static const char *keys[3][3] = {{"cameraFromXYZ00", "cameraFromXYZ01", "cameraFromXYZ02"},
                                     {"cameraFromXYZ10", "cameraFromXYZ11", "cameraFromXYZ12"},
                                     {"cameraFromXYZ20", "cameraFromXYZ21", "cameraFromXYZ22"}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            list.emplace_back(keys[i][j], opt(m[i][j]));
    // The IPE status as its numeric value: 0 not requested, 1 missing, 2 unreadable, 3 readable.
    list.emplace_back("ipeStatus", opt(static_cast<std::int64_t>(ipeStatus_)));
    list.emplace_back("isOutputReferred", opt(isOutputReferred_));
    // The reason of the recorded error, or "Ok" when none is recorded.
    list.emplace_back("status", opt(error_ ? error_->reason : std::string("Ok")));
    const Dictionary meta = metaData();
    list.emplace_back("cameraMetadata", meta.empty() ? std::nullopt : opt(meta));
    return parametersFrom(list);
}

} // namespace orvanta
