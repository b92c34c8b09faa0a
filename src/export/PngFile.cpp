/*
 * Writes and reads PNG files with 16-bit sample buffers. writePng checks the request, opens a
 * ReplacementFile and hands libpng a FILE on a duplicate of its descriptor, writes the rows and
 * commits only if libpng and fclose both succeed. readPng reads the header, expands palettes and
 * low bit depths, checks the pixel count against kMaxPngPixels and then reads the rows. libpng
 * errors longjmp into the small helper functions, and their text reaches the Error under kDomain
 * with codes −1 to −5.
 */
#include "PngFile.h"

#include "platform/FileUtil.h"

#include <csetjmp>
#include <cstdio>
#include <new>
#include <png.h>
#include <string>
#include <unistd.h>

namespace orvanta {

namespace {

constexpr const char *kDomain = "PngFileErrorDomain";

struct ErrorText {
    std::string text;
};

// Stores libpng's message for the caller's Error and jumps back to the setjmp of whichever helper
// is running.
void onError(png_structp png, png_const_charp message) {
    static_cast<ErrorText *>(png_get_error_ptr(png))->text = message ? message : "PNG error";
    png_longjmp(png, 1);
}
// Warnings are ignored and do not stop a read or a write.
void onWarning(png_structp, png_const_charp) {}

// Any channel count other than 1 to 3 is treated as RGBA; writePng only lets 1 to 4 through.
int colorType(int channels) {
    switch (channels) {
    case 1:
        return PNG_COLOR_TYPE_GRAY;
    case 2:
        return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3:
        return PNG_COLOR_TYPE_RGB;
    default:
        return PNG_COLOR_TYPE_RGB_ALPHA;
    }
}

// libpng reports failures by longjmp. Everything between a setjmp and the
// longjmp that may follow lives in these functions: no C++ object a jump
// would skip, no local that is changed after setjmp and read after a jump.
// Buffers belong to the callers.
bool writeRows(png_structp png, png_infop info, std::FILE *f, int width, int height, int channels,
               int bitDepth, const std::uint16_t *samples, png_byte *row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bitDepth, colorType(channels),
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t rowSamples = std::size_t(width) * channels;
    for (int y = 0; y < height; ++y) {
        const std::uint16_t *s = samples + std::size_t(y) * rowSamples;
        for (std::size_t i = 0; i < rowSamples; ++i) {
            if (bitDepth == 8) {
                // At 8 bits only the low byte is kept, so samples are expected to be 0–255.
                row[i] = png_byte(s[i]);
            } else { // PNG stores 16-bit samples big-endian
                row[2 * i] = png_byte(s[i] >> 8);
                row[2 * i + 1] = png_byte(s[i]);
            }
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

struct PngHeader {
    int width, height, channels, bitDepth;
    std::size_t rowBytes;
};

bool readHeader(png_structp png, png_infop info, std::FILE *f, PngHeader *header) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png); // palettes and low bit depths to 8 bits
    png_read_update_info(png, info);
    header->width = int(png_get_image_width(png, info));
    header->height = int(png_get_image_height(png, info));
    header->channels = png_get_channels(png, info);
    header->bitDepth = png_get_bit_depth(png, info);
    // These values describe the rows after expansion, which is the layout png_read_image delivers.
    header->rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool readRows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

// The rows after the header, as 16-bit samples; none when the data fails.
std::optional<PngImage> readImage(png_structp png, const PngHeader &header) {
    PngImage image;
    image.width = header.width;
    image.height = header.height;
    image.channels = header.channels;
    image.bitDepth = header.bitDepth;
    const std::size_t rowSamples = std::size_t(image.width) * image.channels;
    std::vector<png_byte> pixels(header.rowBytes * image.height);
    std::vector<png_bytep> rows(image.height);
    for (int y = 0; y < image.height; ++y)
        rows[y] = pixels.data() + header.rowBytes * y;
    if (!readRows(png, rows.data())) return std::nullopt;
    image.samples.resize(rowSamples * image.height);
    for (int y = 0; y < image.height; ++y) {
        const png_byte *r = rows[y];
        std::uint16_t *dst = image.samples.data() + rowSamples * y;
        for (std::size_t i = 0; i < rowSamples; ++i)
            dst[i] = image.bitDepth == 16 ? std::uint16_t(r[2 * i] << 8 | r[2 * i + 1]) : r[i];
    }
    return image;
}

} // namespace

bool writePng(const std::string &path, int width, int height, int channels, int bitDepth,
              const std::uint16_t *samples, Error *error) {
    if (width <= 0 || height <= 0 || channels < 1 || channels > 4 || (bitDepth != 8 && bitDepth != 16) ||
        !samples) {
        setError(error, Error(kDomain, -1, "Invalid image for a PNG file"));
        return false;
    }
    ReplacementFile out(path, error);
    if (!out.ok()) return false;
    // The FILE owns a duplicate descriptor: fclose closes only the duplicate, and the
    // replacement's descriptor stays open for commit.
    const int fd = ::dup(out.fd());
    std::FILE *f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) ::close(fd);
        setError(error, Error(kDomain, -2, "Could not create " + path));
        return false;
    }
    ErrorText failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(std::size_t(width) * channels * (bitDepth / 8));
    // Either allocation failing skips the write, so ok is false.
    bool ok = png && info && writeRows(png, info, f, width, height, channels, bitDepth, samples, row.data());
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // fclose flushes buffered bytes, so a failure here also counts as a failed write.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        // When libpng gave no message, as for a failed allocation or fclose, a generic message is
        // used.
        setError(error, Error(kDomain, -3, failure.text.empty() ? "Could not write " + path : failure.text));
        return false;
    }
    return out.commit(error);
}

std::optional<PngImage> readPng(const std::string &path, Error *error) {
    // The file is opened directly by name, since reading never replaces it.
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        setError(error, Error(kDomain, -4, "Could not open " + path));
        return std::nullopt;
    }
    ErrorText failure;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::optional<PngImage> result;
    PngHeader header{};
    // A header that cannot be read, or a zero size, leaves result empty.
    if (png && info && readHeader(png, info, f, &header) && header.width > 0 && header.height > 0) {
        // Its header may declare any size, the data behind it compressed to
        // nothing: what we would hold for it is bounded first.
        const std::string size =
            std::to_string(header.width) + " × " + std::to_string(header.height) + " pixels";
        // The product is taken in 64 bits, so 100000 × 100000 = 10^10 cannot overflow before it is
        // compared.
        if (std::uint64_t(header.width) * std::uint64_t(header.height) > kMaxPngPixels) {
            failure.text = "The picture is too large (" + size + ")";
        } else {
            try {
                result = readImage(png, header);
            } catch (const std::bad_alloc &) {
                failure.text = "Not enough memory for the picture (" + size + ")";
            }
        }
    }
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    std::fclose(f);
    // Every path without an image reports −5, with libpng's text or the size message when there is
    // one.
    if (!result)
        setError(error, Error(kDomain, -5, failure.text.empty() ? "Could not read " + path : failure.text));
    return result;
}

} // namespace orvanta
