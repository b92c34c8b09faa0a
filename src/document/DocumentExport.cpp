// The document's export: a full-size render through its pipeline in the
// output type's rendering space, handed to the JPEG, DNG/TIFF or OpenEXR
// writer with the image's metadata.

#include "PhotoDocument.h"
#include "color/IccProfile.h"
#include "engine/SettingsKeys.h"
#include "engine/TiledEngine.h"
#include "export/DngTiffExporter.h"
#include "export/ExrExporter.h"
#include "export/JpegWriter.h"
#include "export/TiffDngWriter.h"
#include "input/BitmapReader.h"
#include "input/ImageSource.h"
#include "orvanta/Version.h"
#include "platform/FileUtil.h"
#include "platform/ImagePropertyKeys.h"
#include "platform/Log.h"

#include <filesystem>
#include <new>
#include <unistd.h>

namespace orvanta {

namespace ip = imageprops;

namespace {

// Returns null instead of throwing when the array cannot be had; callers turn that into error −10.
// The elements are left uninitialised and are filled by the bitmap's buffer getters.
template <class T> std::unique_ptr<T[]> tryAllocate(std::size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

} // namespace

// Writes the whole image back to the external editor's file. The extension is compared in lower
// case: ".JPG" and ".jpeg" give JPEG, and anything else, including no extension, gives TIFF.
bool PhotoDocument::extEditorUpdate(Error *error) {
    if (!extEditorURL_) {
        fail(error, kOrvantaCannotResolve, "Orvanta could not resolve the file location.");
        return false;
    }
    std::string ext = std::filesystem::path(*extEditorURL_).extension().string();
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const ExportType type = ext == ".jpg" || ext == ".jpeg" ? ExportType::jpeg : ExportType::tiff;
    return exportToURL(*extEditorURL_, type, Rect(0, 0, 0, 0), false, error);
}

// Indices follow exportTypeTitles: 0 is JPEG, 1 TIFF, 2 DNG, and 3 to 6 are the four EXR titles.
// Any other value, negative included, falls back to JPEG.
ExportType PhotoDocument::exportTypeForIndex(std::int64_t index) {
    switch (index) {
    case 1:
        return ExportType::tiff;
    case 2:
        return ExportType::dng;
    case 3:
    case 4:
    case 5:
    case 6:
        return ExportType::exr;
    default:
        return ExportType::jpeg;
    }
}

// Maps index 4 to 2, 5 to 1 and 6 to 3; 3 and every other index give 0. The result is passed
// through to ExrExporter::writeToFile.
int PhotoDocument::exrCodeForIndex(std::int64_t index) {
    return index == 4 ? 2 : index == 5 ? 1 : index == 6 ? 3 : 0;
}

// Built once, on first use; the position of each title is its export type index.
const std::vector<std::string> &PhotoDocument::exportTypeTitles() {
    static const std::vector<std::string> titles = {"JPEG",    "TIFF",       "DNG",           "EXR",
                                                    "EXR RGB", "EXR 32-bit", "EXR 32-bit RGB"};
    return titles;
}

// Gathers everything an export reads from the document into one value: path, type, crop, settings,
// EXR code and orientation. For JPEG it also sets a quality taken from JPEGQuality divided by 10,
// where a missing setting counts as 10, so 8 gives 0.8.
PhotoDocument::ExportSnapshot PhotoDocument::exportSnapshot(const std::string &path, ExportType type,
                                                            const Rect &crop) const {
    ExportSnapshot s;
    s.path = path;
    s.type = type;
    s.crop = crop;
    s.settings = imageParameters;
    const Value *indexValue = imageParameters.get(Key::ExportFileType);
    s.exrCode = exrCodeForIndex(indexValue ? indexValue->toInt64().value_or(0) : 0);
    const Value *o = imageParameters.get(Key::ImageOrientation);
    s.orientation = o && o->toFloat() ? static_cast<int>(*o->toFloat()) : 1;
    if (type == ExportType::jpeg) {
        const Value *q = imageParameters.get(Key::JPEGQuality);
        s.quality = (q && q->toFloat() ? *q->toFloat() : 10.0f) / 10.0f;
    }
    return s;
}

bool PhotoDocument::exportToURL(const std::string &path, ExportType type, const Rect &crop, bool,
                                Error *error) {
    return runExport(exportSnapshot(path, type, crop), error);
}

// Renders the cropped image at full scale, as a JPEG export would be rendered, then box-filters it
// down so its longer side is at most maxSize. With no engine or a maxSize below 1, it fails with
// −7.
std::optional<PhotoDocument::Preview> PhotoDocument::renderPreview(int maxSize, Error *error) {
    auto engine = displayEngine_;
    if (!engine || maxSize < 1) {
        fail(error, -7, "Internal Error - finalCGImage does not exist");
        return std::nullopt;
    }
    const ExportSnapshot snapshot = exportSnapshot("", ExportType::jpeg, getCropRect());
    TileRequest request;
    request.scale = 1;
    request.destProfile = ThreadedImageEngine::renderingSpaceForType(ExportType::jpeg, false);
    request.purpose = TileRequest::Purpose::export_;
    request.orientation = snapshot.orientation;
    const Rect &crop = snapshot.crop;
    // A crop under one pixel wide or high means the whole image.
    request.rect = crop.size.width >= 1 && crop.size.height >= 1 ? crop : Rect::infinite();
    std::unique_ptr<BitmapReader> picture;
    {
        // monitor_ is held only while the engine renders.
        std::lock_guard lock(monitor_);
        picture = engine->renderForExport(snapshot.settings, request).bitmap;
    }
    const int W = picture ? picture->getWidth() : 0, H = picture ? picture->getHeight() : 0;
    std::vector<std::uint16_t> rgb;
    // On bad_alloc, error −8 is set and rgb stays empty, so the check below returns without
    // replacing that error, because its domain is no longer empty.
    try {
        rgb.resize(static_cast<std::size_t>(W) * H * 3);
    } catch (const std::bad_alloc &) {
        fail(error, -8, "Not enough memory for the picture.");
    }
    if (W < 1 || H < 1 || rgb.empty() || !picture->getLinearBuffer(rgb.data())) {
        if (error && error->domain.empty()) fail(error, -7, "Internal Error - finalCGImage does not exist");
        return std::nullopt;
    }
    // A box filter over the encoded values: a small picture, where the
    // difference from averaging in linear light does not show.
    const double k = std::min(1.0, static_cast<double>(maxSize) / std::max(W, H));
    Preview p;
    p.width = std::max(1, static_cast<int>(std::lround(W * k)));
    p.height = std::max(1, static_cast<int>(std::lround(H * k)));
    p.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
        // Each output row averages source rows y0 up to y1. With H = 4000 and a height of 1000,
        // row 0 covers source rows 0–3. The max keeps at least one source row in each span.
        const int y0 = y * H / p.height, y1 = std::max(y0 + 1, (y + 1) * H / p.height);
        for (int x = 0; x < p.width; ++x) {
            const int x0 = x * W / p.width, x1 = std::max(x0 + 1, (x + 1) * W / p.width);
            double sum[3] = {0, 0, 0};
            for (int yy = y0; yy < y1; ++yy)
                for (int xx = x0; xx < x1; ++xx)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += rgb[(static_cast<std::size_t>(yy) * W + xx) * 3 + c];
            // Dividing by 257 maps the 16-bit range onto 8 bits (65535 / 257 = 255), and the min
            // clamps any rounding overshoot.
            const double n = static_cast<double>(y1 - y0) * (x1 - x0) * 257.0;
            std::uint8_t *out = p.rgba.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<std::uint8_t>(std::lround(std::min(255.0, sum[c] / n)));
            out[3] = 255;
        }
    }
    return p;
}

// The name is checked before the costly render. The render is then made at scale 1 in the type's
// rendering space, in floats only for EXR.
bool PhotoDocument::runExport(const ExportSnapshot &snapshot, Error *error) {
    const ExportType type = snapshot.type;
    const std::string &path = snapshot.path;
    const bool isEXR = type == ExportType::exr,
               isDNGorTIFF = type == ExportType::dng || type == ExportType::tiff;
    // Before the render: a name the file system cannot hold is said so.
    if (Error tooLong; !nameFitsFolder(path, &tooLong)) {
        fail(error, -11, "Could not create output destination: " + tooLong.reason);
        return false;
    }
    const int exrCode = snapshot.exrCode;
    const float quality = snapshot.quality;

    auto engine = displayEngine_;
    if (!engine) {
        fail(error, -7, "Internal Error - finalCGImage does not exist");
        return false;
    }
    auto space = ThreadedImageEngine::renderingSpaceForType(type, false);
    TileRequest request;
    request.scale = 1;
    request.destProfile = space;
    request.purpose = TileRequest::Purpose::export_;
    request.orientation = snapshot.orientation;
    request.createFloat = isEXR;
    const Rect &crop = snapshot.crop;
    request.rect = crop.size.width >= 1 && crop.size.height >= 1 ? crop : Rect::infinite();
    std::unique_ptr<BitmapReader> picture;
    {
        std::lock_guard lock(monitor_);
        // A DNG holds the scene's linear values for another development:
        // the display rendering's exposure, saturation and highlight
        // roll-off are not baked into it.
        if (type == ExportType::dng && snapshot.settings.intFor(Key::ToneMethod, 0) != 0) {
            Dictionary linear = snapshot.settings;
            linear.set(Key::ToneMethod, std::int32_t{0});
            picture = engine->renderForExport(linear, request).bitmap;
        } else {
            picture = engine->renderForExport(snapshot.settings, request).bitmap;
        }
    }
    auto sourceImage = engine->imageSource();
    if (!picture) {
        // A file that could not be decoded says why, rather than that the
        // picture is missing.
        if (sourceImage && sourceImage->error()) {
            if (error) *error = *sourceImage->error();
        } else {
            fail(error, -7, "Internal Error - finalCGImage does not exist");
        }
        return false;
    }
    // The orientation went into the render request, so the file is tagged 1. The edited metadata
    // is also stored back on the image source, so later exports start from it.
    Dictionary meta = sourceImage ? sourceImage->metaData() : Dictionary{};

    meta.set(ip::kOrientation, 1);
    meta.set(ip::kHasAlpha, false);
    meta.set(ip::kLossyCompressionQuality, quality);
    Dictionary tiff;
    if (const Value *t = meta.get(ip::kTIFFDictionary); t && t->dictionary()) tiff = *t->dictionary();
    tiff.set(ip::kTIFFSoftware, std::string("Orvanta V") + kVersionString);
    meta.set(ip::kTIFFDictionary, tiff);
    if (sourceImage) sourceImage->setMetaData(meta);

    const int w = picture->getWidth(), h = picture->getHeight();
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    // EXR takes four floats per pixel. The bitmap is released once copied, so it and the buffer
    // are not both held while the file is written.
    if (isEXR) {
        ExrExporter writer(w, h);
        auto buffer = tryAllocate<float>(pixels * 4);
        if (!buffer) {
            fail(error, -10, "Not enough memory to complete operation");
            return false;
        }
        if (!picture->getFloatRGBABuffer(buffer.get())) {
            fail(error, -9, "Internal Error - could not get linear buffer to export");
            return false;
        }
        picture.reset();
        // A non-zero code from the writer becomes error −13 with the writer's own message.
        const std::uint32_t code = writer.writeToFile(buffer.get(), exrCode, path, meta);
        if (code) {
            fail(error, -13, writer.errorStringForCode(code));
            return false;
        }
        return true;
    }
    // DNG, TIFF and JPEG take three 16-bit values per pixel.
    auto buffer = tryAllocate<std::uint16_t>(pixels * 3);
    if (!buffer) {
        fail(error, -10, "Not enough memory to complete operation");
        return false;
    }
    if (!picture->getLinearBuffer(buffer.get())) {
        fail(error, -9, "Internal Error - could not get linear buffer to export");
        return false;
    }
    picture.reset();
    if (isDNGorTIFF) {
        DngTiffExporter writer(w, h);
        // The second look's TIFF is its JPEG's picture in 16 bits.
        if (snapshot.settings.intFor(Key::ToneMethod, 0) != 0 && writer.writer())
            writer.writer()->defaultToneCurve = false;
        const std::uint32_t code = writer.writeToFile(buffer.get(), 0, path, std::nullopt, meta, type);
        if (code) {
            fail(error, -13, writer.errorStringForCode(code));
            return false;
        }
        return true;
    }
    // JPEG: a destination that cannot be made at all is −11; a failed write
    // is tried once more without the EXIF entries before giving up (−12).
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Checks that the destination folder is writable, using "." when the path names no folder.
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) {
        fail(error, -11, "Could not create output destination");
        return false;
    }
    // The rendering space's ICC data is embedded; the list is empty when there is no space.
    const std::vector<std::uint8_t> icc = space ? space->iccData() : std::vector<std::uint8_t>{};
    std::string message;
    if (JpegWriter::write(path, buffer.get(), w, h, quality, meta, icc, &message)) return true;
    // The EXIF dictionary is removed from the source's metadata too, not only from this write.
    // Only the second failure's message is logged.
    meta.remove(ip::kExifDictionary);
    if (sourceImage) sourceImage->setMetaData(meta);
    if (JpegWriter::write(path, buffer.get(), w, h, quality, meta, icc, &message)) return true;
    logMessage(">> %s", message.c_str());
    fail(error, -12, "Could not finalize output destination");
    return false;
}

} // namespace orvanta
