/*
 * Writes 16-bit RGB pixels as a JPEG file with EXIF metadata. compress converts the samples to 8
 * bits a chunk at a time and runs libjpeg into a memory buffer, embedding the ICC profile if one
 * is given. Any libjpeg error longjmps back into compressRaw. write then opens those bytes with
 * Exiv2 in memory, fills EXIF from the metadata dictionaries through fillExif, reads the rewritten
 * bytes back and stores them with writeFileAtomically. Every failure returns false, with the
 * message where one was asked for.
 */
#include "JpegWriter.h"

#include "MetadataDecode.h"
#include "platform/Dispatch.h"
#include "platform/FileUtil.h"
#include "platform/ImagePropertyKeys.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <jpeglib.h>
#include <memory>
#include <string_view>

namespace orvanta {

namespace ip = imageprops;

namespace {

// pub must stay the first member: onError casts cinfo->err back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's exit on error. It formats the message into the struct and jumps to
// compressRaw's setjmp, never returning to the library.
void onError(j_common_ptr cinfo) {
    auto *e = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Rows the 8-bit samples are made for at a time, on the shared pool for a
// large picture: the encoder itself takes them one after the other.
constexpr int kChunkRows = 256;

// Fills out with rows y0 to y1, placed relative to y0, so out needs room only for one chunk.
void eightBitRows(const std::uint16_t *rgb, int w, int y0, int y1, JSAMPLE *out) {
    const std::size_t rowSamples = static_cast<std::size_t>(w) * 3;
    auto rows = [&](int a, int b) {
        for (int y = a; y < b; ++y) {
            const std::uint16_t *in = rgb + static_cast<std::size_t>(y) * rowSamples;
            JSAMPLE *o = out + static_cast<std::size_t>(y - y0) * rowSamples;
            for (std::size_t i = 0; i < rowSamples; ++i)
                o[i] = static_cast<JSAMPLE>((in[i] * 255u + 32767u) / 65535u);
        }
    };
    dispatch::applyRowBands(y0, y1, 32, rowSamples, rows);
}

// The libjpeg part, free of C++ objects that a longjmp would skip:
// compresses into a malloc'ed buffer; false with the library's message.
// rows holds kChunkRows rows of 8-bit samples.
bool compressRaw(const std::uint16_t *rgb, int w, int h, int quality, const std::uint8_t *icc,
                 unsigned iccSize, JSAMPLE *row, unsigned char **buffer, unsigned long *size, char *message) {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    // The error handler is installed before jpeg_create_compress, so failures inside creation also
    // jump.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    // setjmp returns nonzero only when onError jumps back. The message is copied out and the
    // compressor is destroyed. compress still frees any buffer that jpeg_mem_dest allocated.
    if (setjmp(err.jump)) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // libjpeg allocates *buffer and sets *size, and the caller must free the buffer.
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // TRUE forces baseline-compatible quantization tables.
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The ICC profile must be written after jpeg_start_compress and before the first scanline.
    if (iccSize) jpeg_write_icc_profile(&cinfo, icc, iccSize);
    for (int y0 = 0; y0 < h; y0 += kChunkRows) {
        const int y1 = std::min(h, y0 + kChunkRows);
        eightBitRows(rgb, w, y0, y1, row);
        JSAMPROW pointers[kChunkRows];
        for (int y = y0; y < y1; ++y)
            pointers[y - y0] = row + static_cast<std::size_t>(y - y0) * w * 3;
        // jpeg_write_scanlines may accept fewer rows than it is offered, so this loops over the
        // rest of the chunk.
        for (int done = 0; done < y1 - y0;) {
            const JDIMENSION n =
                jpeg_write_scanlines(&cinfo, pointers + done, static_cast<JDIMENSION>(y1 - y0 - done));
            if (n == 0) break; // a memory destination never suspends
            done += static_cast<int>(n);
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool compress(const std::uint16_t *rgb, int w, int h, int quality, const std::vector<std::uint8_t> &icc,
              std::string &out, std::string *message) {
    // Room for one chunk of 8-bit rows, or the whole height when that is smaller.
    std::vector<JSAMPLE> row(static_cast<std::size_t>(w) * 3 * std::min(h, kChunkRows));
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    char text[JMSG_LENGTH_MAX] = {};
    const bool ok = compressRaw(rgb, w, h, quality, icc.data(), static_cast<unsigned>(icc.size()), row.data(),
                                &buffer, &size, text);
    // out changes only on success. The buffer is freed whether or not compression succeeded.
    if (ok) out.assign(reinterpret_cast<const char *>(buffer), size);
    std::free(buffer);
    if (!ok && message) *message = text;
    return ok;
}

// A property that is missing or unreadable adds no tag.
void setText(Exiv2::ExifData &exif, const char *key, const Dictionary &d, const char *property) {
    if (auto t = decodeObject(d, property, nullptr, nullptr)) exif[key] = *t;
}

// Non-finite values are dropped. For unsigned tags, negative values are dropped too, and the
// signed rational is copied into an unsigned one part by part.
void setRational(Exiv2::ExifData &exif, const char *key, const Dictionary &d, const char *property,
                 bool isSigned) {
    double f = 0;
    if (!decodeObject(d, property, nullptr, &f) || !std::isfinite(f)) return;
    if (isSigned)
        exif[key] = Exiv2::floatToRationalCast(static_cast<float>(f));
    else if (f >= 0) {
        const Exiv2::Rational r = Exiv2::floatToRationalCast(static_cast<float>(f));
        exif[key] =
            Exiv2::URational(static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second));
    }
}

void setShort(Exiv2::ExifData &exif, const char *key, const Dictionary &d, const char *property) {
    std::int64_t i = 0;
    // Values outside 0–65535 add no tag.
    if (decodeObject(d, property, &i, nullptr) && i >= 0 && i <= 65535)
        exif[key] = static_cast<std::uint16_t>(i);
}

// The image properties as EXIF; the pixels are upright, so orientation 1.
void fillExif(Exiv2::ExifData &exif, const Dictionary &meta) {
    // This is set even when no metadata is given.
    exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(1);
    if (const Value *t = meta.get(ip::kTIFFDictionary); t && t->dictionary()) {
        const Dictionary &d = *t->dictionary();
        setText(exif, "Exif.Image.Make", d, ip::kTIFFMake);
        setText(exif, "Exif.Image.Model", d, ip::kTIFFModel);
        setText(exif, "Exif.Image.Software", d, ip::kTIFFSoftware);
        setText(exif, "Exif.Image.DateTime", d, ip::kTIFFDateTime);
        setText(exif, "Exif.Image.Artist", d, ip::kTIFFArtist);
        setText(exif, "Exif.Image.Copyright", d, ip::kTIFFCopyright);
        setText(exif, "Exif.Image.ImageDescription", d, ip::kTIFFImageDescription);
    }
    if (const Value *e = meta.get(ip::kExifDictionary); e && e->dictionary()) {
        const Dictionary &d = *e->dictionary();
        setRational(exif, "Exif.Photo.ExposureTime", d, ip::kExifExposureTime, false);
        setRational(exif, "Exif.Photo.FNumber", d, ip::kExifFNumber, false);
        setShort(exif, "Exif.Photo.ExposureProgram", d, ip::kExifExposureProgram);
        setShort(exif, "Exif.Photo.ISOSpeedRatings", d, ip::kExifISOSpeedRatings);
        setText(exif, "Exif.Photo.DateTimeOriginal", d, ip::kExifDateTimeOriginal);
        setText(exif, "Exif.Photo.DateTimeDigitized", d, ip::kExifDateTimeDigitized);
        setRational(exif, "Exif.Photo.ShutterSpeedValue", d, ip::kExifShutterSpeedValue, true);
        setRational(exif, "Exif.Photo.ApertureValue", d, ip::kExifApertureValue, false);
        setRational(exif, "Exif.Photo.ExposureBiasValue", d, ip::kExifExposureBiasValue, true);
        setRational(exif, "Exif.Photo.MaxApertureValue", d, ip::kExifMaxApertureValue, false);
        setRational(exif, "Exif.Photo.SubjectDistance", d, ip::kExifSubjectDistance, false);
        setShort(exif, "Exif.Photo.MeteringMode", d, ip::kExifMeteringMode);
        setShort(exif, "Exif.Photo.LightSource", d, ip::kExifLightSource);
        setShort(exif, "Exif.Photo.Flash", d, ip::kExifFlash);
        setRational(exif, "Exif.Photo.FocalLength", d, ip::kExifFocalLength, false);
        if (auto c = decodeObject(d, ip::kExifUserComment, nullptr, nullptr))
            exif["Exif.Photo.UserComment"] = "charset=Ascii " + *c;
        setText(exif, "Exif.Photo.LensModel", d, ip::kExifLensModel);
    }
    // When the auxiliary dictionary has a lens model, it replaces the one taken from the EXIF
    // dictionary.
    if (const Value *a = meta.get(ip::kExifAuxDictionary); a && a->dictionary())
        setText(exif, "Exif.Photo.LensModel", *a->dictionary(), ip::kExifAuxLensModel);
}

} // namespace

// Maps quality from 0–1 to libjpeg's 1–100. For example, 0.85 gives 85, 0 gives 1, 1.5 gives 100,
// and a NaN is treated as 1, so 100.
int JpegWriter::libjpegQuality(float quality) {
    if (!std::isfinite(quality)) quality = 1;
    return std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
}

bool JpegWriter::write(const std::string &path, const std::uint16_t *rgb, int width, int height,
                       float quality, const Dictionary &metaData, const std::vector<std::uint8_t> &iccProfile,
                       std::string *message) {
    // Sizes above JPEG_MAX_DIMENSION would be refused by libjpeg.
    if (!rgb || width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
        if (message) *message = "The image cannot be written as JPEG.";
        return false;
    }
    std::string bytes;
    // On failure compress has already set message.
    if (!compress(rgb, width, height, libjpegQuality(quality), iccProfile, bytes, message)) return false;
    try {
        // Exiv2 parses the compressed bytes in memory. writeMetadata rewrites them inside image's
        // own io, and the whole result is read back into bytes.
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes.data()),
                                               static_cast<long>(bytes.size()));
        image->readMetadata();
        fillExif(image->exifData(), metaData);
        image->writeMetadata();
        Exiv2::BasicIo &io = image->io();
        io.seek(0, Exiv2::BasicIo::beg);
        const Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
        bytes.assign(reinterpret_cast<const char *>(data.pData_), static_cast<std::size_t>(data.size_));
    } catch (const std::exception &e) {
        if (message) *message = e.what();
        return false;
    }
    Error error;
    // The file on disk is replaced only after both the JPEG and the EXIF are complete.
    if (!writeFileAtomically(path, bytes, &error)) {
        if (message) *message = error.reason;
        return false;
    }
    return true;
}

} // namespace orvanta
