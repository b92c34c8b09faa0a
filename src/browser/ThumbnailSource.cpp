#include "ThumbnailSource.h"

#include "export/PngFile.h"
#include "input/JxlDng.h"
#include "input/RawDataCheck.h"
#include "input/RawDecoder.h"
#include "input/RawDecoderInfo.h"
#include "input/RawFileProbe.h"
#include "photocd/PhotoCdSource.h"
#include "platform/FileUtil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <libraw/libraw.h>
#include <memory>
#include <mutex>
#include <tiffio.h>
#include <unistd.h>

namespace orvanta {

namespace {

constexpr const char *kDomain = "ThumbnailErrorDomain";

std::string lowerExtension(const std::string &path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}

// Shrinks by averaging whole source boxes so that both sides fit maxSize.
Thumbnail fit(Thumbnail t, int maxSize) {
    if (maxSize <= 0 || (t.width <= maxSize && t.height <= maxSize)) return t;
    const double scale = double(maxSize) / std::max(t.width, t.height);
    Thumbnail out;
    out.width = std::max(1, int(t.width * scale + 0.5));
    out.height = std::max(1, int(t.height * scale + 0.5));
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        const int y0 = int(std::int64_t(y) * t.height / out.height),
                  y1 = std::max(y0 + 1, int(std::int64_t(y + 1) * t.height / out.height));
        for (int x = 0; x < out.width; ++x) {
            const int x0 = int(std::int64_t(x) * t.width / out.width),
                      x1 = std::max(x0 + 1, int(std::int64_t(x + 1) * t.width / out.width));
            unsigned sum[4] = {};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += t.rgba[(std::size_t(sy) * t.width + sx) * 4 + c];
            const unsigned n = unsigned((y1 - y0) * (x1 - x0));
            for (int c = 0; c < 4; ++c)
                out.rgba[(std::size_t(y) * out.width + x) * 4 + c] = std::uint8_t((sum[c] + n / 2) / n);
        }
    }
    return out;
}

// Turns a picture by a LibRaw flip code (3: 180°, 5: 90° counter-clockwise,
// 6: 90° clockwise).
Thumbnail turned(const Thumbnail &t, int flip) {
    if (flip != 3 && flip != 5 && flip != 6) return t;
    Thumbnail out;
    out.width = flip == 3 ? t.width : t.height;
    out.height = flip == 3 ? t.height : t.width;
    out.rgba.resize(t.rgba.size());
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x) {
            int ox, oy;
            if (flip == 3)
                ox = t.width - 1 - x, oy = t.height - 1 - y;
            else if (flip == 5)
                ox = y, oy = t.width - 1 - x;
            else
                ox = t.height - 1 - y, oy = x;
            std::memcpy(&out.rgba[(std::size_t(oy) * out.width + ox) * 4],
                        &t.rgba[(std::size_t(y) * t.width + x) * 4], 4);
        }
    return out;
}

Thumbnail fromRgb8(int w, int h, const std::uint8_t *rgb, std::size_t rowBytes, int channels) {
    Thumbnail t;
    t.width = w, t.height = h;
    t.rgba.resize(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t *p = rgb + y * rowBytes + std::size_t(x) * channels;
            std::uint8_t *o = &t.rgba[(std::size_t(y) * w + x) * 4];
            o[0] = p[0], o[1] = channels >= 3 ? p[1] : p[0], o[2] = channels >= 3 ? p[2] : p[0], o[3] = 255;
        }
    return t;
}

struct JpegFailure {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr info) {
    auto *f = reinterpret_cast<JpegFailure *>(info->err);
    info->err->format_message(info, f->text);
    std::longjmp(f->jump, 1);
}

// The libjpeg part, free of C++ objects that a longjmp would skip and of
// locals read after one: the header and the scale first, so that the caller
// can allocate, then the pixels into the caller's buffer.
bool startJpeg(jpeg_decompress_struct *info, JpegFailure *failure, const std::uint8_t *data, std::size_t size,
               int maxSize) {
    info->err = jpeg_std_error(&failure->mgr);
    failure->mgr.error_exit = onJpegError;
    if (setjmp(failure->jump)) return false;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    jpeg_read_header(info, TRUE);
    info->out_color_space = JCS_RGB;
    const int longest = int(std::max(info->image_width, info->image_height));
    info->scale_num = 1, info->scale_denom = 1;
    for (int d : {8, 4, 2})
        if (maxSize > 0 && longest / d >= maxSize) {
            info->scale_denom = unsigned(d);
            break;
        }
    jpeg_start_decompress(info);
    return true;
}

bool readJpegRows(jpeg_decompress_struct *info, JpegFailure *failure, std::uint8_t *pixels) {
    if (setjmp(failure->jump)) return false;
    const std::size_t stride = std::size_t(info->output_width) * 3;
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = pixels + std::size_t(info->output_scanline) * stride;
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

// Decodes a JPEG from memory, scaled down by the library to no less than
// maxSize where it can.
std::optional<Thumbnail> decodeJpeg(const std::uint8_t *data, std::size_t size, int maxSize, Error *error) {
    jpeg_decompress_struct info{};
    JpegFailure failure{};
    std::vector<std::uint8_t> pixels;
    bool ok = startJpeg(&info, &failure, data, size, maxSize);
    if (ok) {
        pixels.resize(std::size_t(info.output_width) * info.output_height * 3);
        ok = readJpegRows(&info, &failure, pixels.data());
    }
    jpeg_destroy_decompress(&info);
    if (!ok) {
        setError(error, Error(kDomain, -2, failure.text));
        return std::nullopt;
    }
    const int w = int(info.output_width), h = int(info.output_height);
    return fromRgb8(w, h, pixels.data(), std::size_t(w) * 3, 3);
}

// Base/16 is 192 × 128; each level doubles both sides (64Base, level 5, only
// from the IPE set).
int photoCDLevelFor(const std::string &path, int maxSize) {
    int level = 0;
    while (level < 4 && (192 << level) < maxSize)
        ++level;
    if (level == 4 && (192 << level) < maxSize &&
        ::access(PhotoCdSource::ipeInfoPath(path).c_str(), R_OK) == 0)
        level = 5;
    return level;
}

std::optional<Thumbnail> photoCD(const std::string &path, int level, Error *error) {
    PhotoCdSource sourceImage(path, path, true);
    sourceImage.setThumbnailLevel(level);
    const auto picture = sourceImage.thumbnailPicture();
    if (!picture) {
        setError(error,
                 sourceImage.error() ? *sourceImage.error() : Error(kDomain, -1, "No picture in " + path));
        return std::nullopt;
    }
    const BitmapImage &b = *picture->bitmap;
    Thumbnail t;
    t.width = b.width, t.height = b.height;
    t.rgba.resize(std::size_t(t.width) * t.height * 4);
    for (int y = 0; y < t.height; ++y) {
        const auto *row = reinterpret_cast<const std::uint16_t *>(b.data + y * b.bytesPerRow);
        for (int i = 0; i < t.width * 4; ++i)
            t.rgba[std::size_t(y) * t.width * 4 + i] = std::uint8_t((row[i] * 255u + 32767u) / 65535u);
    }
    return t;
}

std::optional<Thumbnail> png(const std::string &path, Error *error) {
    const auto image = readPng(path, error);
    if (!image) return std::nullopt;
    Thumbnail t;
    t.width = image->width, t.height = image->height;
    t.rgba.resize(std::size_t(t.width) * t.height * 4);
    const int shift = image->bitDepth == 16 ? 8 : 0;
    for (std::size_t i = 0; i < std::size_t(t.width) * t.height; ++i) {
        const std::uint16_t *p = &image->samples[i * image->channels];
        const bool colour = image->channels >= 3, alpha = image->channels == 2 || image->channels == 4;
        t.rgba[4 * i] = std::uint8_t(p[0] >> shift);
        t.rgba[4 * i + 1] = std::uint8_t((colour ? p[1] : p[0]) >> shift);
        t.rgba[4 * i + 2] = std::uint8_t((colour ? p[2] : p[0]) >> shift);
        t.rgba[4 * i + 3] = alpha ? std::uint8_t(p[image->channels - 1] >> shift) : 255;
    }
    return t;
}

std::optional<Thumbnail> tiff(const std::string &path, Error *error) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, void (*)(TIFF *)> tif(TIFFOpen(path.c_str(), "r"), [](TIFF *t) {
        if (t) TIFFClose(t);
    });
    std::uint32_t w = 0, h = 0;
    if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0 ||
        std::uint64_t(w) * h > (std::uint64_t(1) << 28)) {
        setError(error, Error(kDomain, -3, "Not a readable TIFF file"));
        return std::nullopt;
    }
    Thumbnail t;
    t.width = int(w), t.height = int(h);
    std::vector<std::uint32_t> raster(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        setError(error, Error(kDomain, -3, "Not a readable TIFF file"));
        return std::nullopt;
    }
    t.rgba.resize(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t p = raster[i];
        t.rgba[4 * i] = TIFFGetR(p), t.rgba[4 * i + 1] = TIFFGetG(p), t.rgba[4 * i + 2] = TIFFGetB(p),
                   t.rgba[4 * i + 3] = TIFFGetA(p);
    }
    return t;
}

// Whether the file's preview, as the library describes it, can be unpacked
// safely: the library's unpack_thumb trusts these fields, and a damaged
// file makes it write past its buffer. A JPEG or 8-bit bitmap wholly inside
// the file, the bitmap exactly width × height × colours long; other kinds
// (the library's own preview decoders) are not unpacked, the picture is
// developed instead.
bool previewIsSane(LibRaw &lr) {
    const auto &th = lr.imgdata.thumbnail;
    const auto *internal = lr.get_internal_data_pointer();
    if (!internal || !internal->internal_data.input) return false;
    const std::int64_t offset = internal->internal_data.toffset,
                       fileSize = internal->internal_data.input->size();
    if (th.tlength == 0 || offset <= 0 || fileSize <= 0 || offset > fileSize ||
        static_cast<std::int64_t>(th.tlength) > fileSize - offset)
        return false;
    if (th.tformat == LIBRAW_THUMBNAIL_JPEG) return true;
    // Before unpack_thumb the library of this version names no format (it
    // sets it while unpacking): a JPEG preview is known by its first bytes.
    if (th.tformat == LIBRAW_THUMBNAIL_UNKNOWN) {
        unsigned char soi[2] = {0, 0};
        auto *input = internal->internal_data.input;
        if (input->seek(offset, SEEK_SET) != 0 || input->read(soi, 1, 2) != 2) return false;
        return soi[0] == 0xFF && soi[1] == 0xD8;
    }
    if (th.tformat != LIBRAW_THUMBNAIL_BITMAP || th.twidth == 0 || th.theight == 0) return false;
    const auto bytes = static_cast<std::uint64_t>(th.twidth) * th.theight * th.tcolors;
    return (th.tcolors == 1 || th.tcolors == 3) && bytes == th.tlength &&
           (internal->unpacker_data.thumb_misc & 0x1f) <= 8; // 8-bit samples
}

// The picture of a preview the library unpacked: a JPEG, or an 8-bit RGB
// bitmap as long as its size says.
std::optional<Thumbnail> unpackedPreview(const libraw_thumbnail_t &th, int maxSize) {
    if (th.tformat == LIBRAW_THUMBNAIL_JPEG && th.thumb && th.tlength)
        return decodeJpeg(reinterpret_cast<const std::uint8_t *>(th.thumb), th.tlength, maxSize, nullptr);
    if (th.tformat == LIBRAW_THUMBNAIL_BITMAP && th.thumb && th.tcolors == 3 &&
        std::size_t(th.twidth) * th.theight * 3 <= th.tlength)
        return fromRgb8(th.twidth, th.theight, reinterpret_cast<const std::uint8_t *>(th.thumb),
                        std::size_t(th.twidth) * 3, 3);
    return std::nullopt;
}

// The embedded preview a thumbnail of maxSize pixels is best made
// from: the smallest that covers maxSize, else the largest; each wholly
// inside the file, a JPEG (starting as one does) or an 8-bit bitmap. -1 for
// none.
int previewFor(LibRaw &lr, int maxSize) {
    const auto &list = lr.imgdata.thumbs_list;
    const auto *internal = lr.get_internal_data_pointer();
    if (!internal || !internal->internal_data.input) return -1;
    auto *input = internal->internal_data.input;
    const std::int64_t fileSize = input->size();
    int best = -1;
    std::int64_t bestSide = 0, bestArea = 0;
    for (int i = 0; i < std::min(list.thumbcount, LIBRAW_THUMBNAIL_MAXCOUNT); ++i) {
        const auto &item = list.thumblist[i];
        // A JPEG, or an 8-bit RGB bitmap exactly as long as its size says.
        const bool bitmap = item.tformat == LIBRAW_INTERNAL_THUMBNAIL_PPM;
        if ((item.tformat != LIBRAW_INTERNAL_THUMBNAIL_JPEG && !bitmap) || item.tlength == 0 ||
            item.toffset <= 0 || item.toffset > fileSize ||
            static_cast<std::int64_t>(item.tlength) > fileSize - item.toffset)
            continue;
        if (bitmap) {
            if (item.twidth == 0 || std::uint64_t(item.twidth) * item.theight * 3 != item.tlength) continue;
        } else {
            unsigned char soi[2] = {0, 0};
            if (input->seek(item.toffset, SEEK_SET) != 0 || input->read(soi, 1, 2) != 2 || soi[0] != 0xFF ||
                soi[1] != 0xD8)
                continue;
        }
        // A size the list does not know counts by the JPEG's length.
        const std::int64_t side = std::max(item.twidth, item.theight),
                           area = side > 0 ? std::int64_t(item.twidth) * item.theight : item.tlength / 8;
        const bool covers = side >= maxSize, bestCovers = bestSide >= maxSize;
        if (best < 0 || (covers && (!bestCovers || area < bestArea)) ||
            (!covers && !bestCovers && area > bestArea))
            best = i, bestSide = side, bestArea = area;
    }
    return best;
}

// An unsupported camera's raw still shows its embedded JPEG preview (read
// from its TIFF directories; the decoder refused the file): the smallest
// that covers maxSize, else the largest that decodes.
std::optional<Thumbnail> tiffPreview(const std::string &path, int maxSize) {
    const auto layout = rawprobe::readTiffLayout(path);
    if (!layout) return std::nullopt;
    std::vector<rawprobe::TiffImage> previews;
    for (const auto &im : layout->images)
        if (im.jpegLength > 0 && im.jpegLength <= (64u << 20)) previews.push_back(im);
    // Smallest covering first, then the rest from the largest down.
    std::sort(previews.begin(), previews.end(), [&](const auto &a, const auto &b) {
        const bool ca = std::max(a.width, a.height) >= std::uint32_t(maxSize),
                   cb = std::max(b.width, b.height) >= std::uint32_t(maxSize);
        if (ca != cb) return ca;
        return ca ? a.jpegLength < b.jpegLength : a.jpegLength > b.jpegLength;
    });
    // The decoder's turn for a TIFF orientation.
    const int flip = layout->orientation > 0 ? "50132467"[layout->orientation & 7] - '0' : 0;
    for (const auto &im : previews) {
        const auto bytes = rawprobe::readBytes(path, im.jpegOffset, im.jpegLength);
        if (bytes.size() == im.jpegLength)
            if (auto t = decodeJpeg(bytes.data(), bytes.size(), maxSize, nullptr)) return turned(*t, flip);
    }
    return std::nullopt;
}

std::optional<Thumbnail> raw(const std::string &path, int maxSize, Error *error) try {
    // One raw decode at a time, as for documents: a half-size development
    // of a large raw takes hundreds of megabytes. The embedded preview needs
    // no such lock: it must not wait for a document that is decoding.
    std::unique_lock decodeLock(RawDecoder::lock(), std::defer_lock);
    // The file as the decoder reads it, so that a half-size development
    // made from data that is not there is refused (declared first: it
    // outlives the library's use of it).
    // A DNG with JPEG XL images: its JPEG preview when it has one, else its
    // rewrite with the images decoded (the decoder has no JPEG XL).
    std::unique_ptr<JxlDngFile> jxl;
    std::string source = path;
    if (JxlDngFile::applies(path)) {
        if (auto t = tiffPreview(path, maxSize)) return t;
        std::string why;
        if (!(jxl = JxlDngFile::decode(path, &why))) {
            setError(error, Error(kRawOpenErrorDomain, kRawOpenDecodeFailed, why));
            return std::nullopt;
        }
        source = jxl->path();
    }
    auto stream = std::make_unique<CountingFileStream>(source.c_str());
    auto lr = std::make_unique<LibRaw>();
    stream->watch(*lr);
    int status = stream->valid() ? lr->open_datastream(stream.get()) : LIBRAW_IO_ERROR;
    if (status != LIBRAW_SUCCESS) {
        std::string why = rawprobe::whyNotDecodable(path);
        if (why.empty() && status == LIBRAW_FILE_UNSUPPORTED) why = rawinfo::unsupportedCameraReason(path);
        if (why.empty()) why = libraw_strerror(status);
        // A raw the decoder refuses (a camera it does not know, a pruned
        // file) still shows its embedded preview, marked with why it cannot
        // be developed.
        if (auto t = tiffPreview(path, maxSize)) {
            t->cannotDevelop = why;
            return t;
        }
        setError(error, Error(kRawOpenErrorDomain, kRawOpenDecodeFailed, why));
        return std::nullopt;
    }
    const int flip = lr->imgdata.sizes.flip;
    std::optional<Thumbnail> t;
    // The embedded preview closest to the size asked for; the library's own
    // choice below when it does not decode.
    if (const int index = previewFor(*lr, std::max(maxSize, 1));
        index >= 0 && lr->unpack_thumb_ex(index) == LIBRAW_SUCCESS) {
        t = unpackedPreview(lr->imgdata.thumbnail, maxSize);
        if (t) return turned(*t, flip);
    }
    if (previewIsSane(*lr) && lr->unpack_thumb() == LIBRAW_SUCCESS) {
        t = unpackedPreview(lr->imgdata.thumbnail, maxSize);
        if (t) return turned(*t, flip);
    }
    // No usable preview: a quick half-size development (already turned).
    decodeLock.lock();
    lr->imgdata.params.half_size = 1;
    lr->imgdata.params.use_camera_wb = 1;
    // A picture of one value made from missing data is no thumbnail.
    std::string why = checkedUnpack(*lr, *stream);
    if (why.empty() && (status = lr->dcraw_process()) != LIBRAW_SUCCESS) why = libraw_strerror(status);
    if (!why.empty()) {
        // The library answers "out of order call" when it found no loader
        // for the image data.
        if (why == libraw_strerror(LIBRAW_OUT_OF_ORDER_CALL)) why = kNoImageDataReason;
        // A preview the decoder's list does not hold (read from the TIFF
        // directories), shown with why the raw cannot be developed.
        if (auto p = tiffPreview(path, maxSize)) {
            p->cannotDevelop = why;
            return p;
        }
        setError(error, Error(kRawOpenErrorDomain, kRawOpenDecodeFailed, "No embedded preview, and " + why));
        return std::nullopt;
    }
    libraw_processed_image_t *img = lr->dcraw_make_mem_image(&status);
    if (!img || img->type != LIBRAW_IMAGE_BITMAP || img->bits != 8 ||
        (img->colors != 3 && img->colors != 1)) {
        if (img) LibRaw::dcraw_clear_mem(img);
        setError(error, Error(kRawOpenErrorDomain, kRawOpenDecodeFailed, libraw_strerror(status)));
        return std::nullopt;
    }
    t = fromRgb8(img->width, img->height, img->data, std::size_t(img->width) * img->colors, img->colors);
    LibRaw::dcraw_clear_mem(img);
    return t;
} catch (...) { // the library's exceptions and allocation failures stay here
    setError(error, Error(kRawOpenErrorDomain, kRawOpenDecodeFailed, "Raw format not recognized."));
    return std::nullopt;
}

} // namespace

std::optional<Thumbnail> embeddedPreview(const std::string &path, int maxSize) try {
    if (Error why; !isRegularFile(path, &why) || isPhotoCDFile(path)) return std::nullopt;
    LibRaw lr;
    if (lr.open_file(path.c_str()) != LIBRAW_SUCCESS) {
        auto t = tiffPreview(path, maxSize);
        return t ? std::optional<Thumbnail>(fit(std::move(*t), maxSize)) : std::nullopt;
    }
    const int flip = lr.imgdata.sizes.flip;
    if (const int index = previewFor(lr, std::max(maxSize, 1));
        index >= 0 && lr.unpack_thumb_ex(index) == LIBRAW_SUCCESS)
        if (auto t = unpackedPreview(lr.imgdata.thumbnail, maxSize)) return fit(turned(*t, flip), maxSize);
    // The library's own choice.
    if (previewIsSane(lr) && lr.unpack_thumb() == LIBRAW_SUCCESS)
        if (auto t = unpackedPreview(lr.imgdata.thumbnail, maxSize)) return fit(turned(*t, flip), maxSize);
    if (auto p = tiffPreview(path, maxSize)) return fit(std::move(*p), maxSize);
    return std::nullopt;
} catch (...) {
    return std::nullopt;
}

bool isPhotoCDFile(const std::string &path) {
    return lowerExtension(path) == "pcd";
}

std::optional<Thumbnail> makeThumbnail(const std::string &path, int maxSize, Error *error,
                                       bool photoCDForSize) {
    // Regular files only: a FIFO named like a picture would block the worker.
    if (Error why; !isRegularFile(path, &why)) {
        setError(error,
                 Error(kDomain, -4, why.code == EINVAL ? "Not a regular file" : std::strerror(why.code)));
        return std::nullopt;
    }
    const std::string ext = lowerExtension(path);
    std::optional<Thumbnail> t;
    if (ext == "pcd") {
        t = photoCD(path, photoCDForSize && maxSize > 0 ? photoCDLevelFor(path, maxSize) : 0, error);
    } else if (ext == "jpg" || ext == "jpeg" || rawprobe::looksLikeJpeg(path)) {
        // A JPEG by its content too: cameras' JPEGs renamed with a raw
        // extension are common in photographers' folders.
        std::FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) {
            setError(error, Error(kDomain, -4, "Could not open " + path));
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
        t = decodeJpeg(bytes.data(), bytes.size(), maxSize, error);
    } else if (ext == "png") {
        t = png(path, error);
    } else if (ext == "tif" || ext == "tiff") {
        t = tiff(path, error);
    } else {
        t = raw(path, maxSize, error);
    }
    if (!t) return std::nullopt;
    return fit(std::move(*t), maxSize);
}

} // namespace orvanta
