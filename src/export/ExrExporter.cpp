/*
 * Writes float RGBA pixels to an OpenEXR file. The constructor builds an exrWriter whose header
 * carries ZIP compression. addMetaData copies TIFF, EXIF and auxiliary image properties into that
 * header as named attributes. writeToFile then sets the sample-type and alpha flags, adds the
 * metadata, an 8-bit preview and the channel list, and streams the pixels through FdOStream into a
 * ReplacementFile, which is committed only after the library has closed its output. The header and
 * flags live in the writer and persist between calls. Any exception becomes result 1, and its text
 * is kept for errorStringForCode.
 */
#include "ExrExporter.h"

#include "MetadataDecode.h"
#include "platform/Dispatch.h"
#include "platform/FileUtil.h"
#include "platform/ImagePropertyKeys.h"

#include <ImfChannelList.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfPreviewImage.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <half.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace orvanta {

namespace {

// An OpenEXR stream on the replacement file's descriptor: the file is never
// reopened by name.
class FdOStream : public Imf::OStream {
public:
    FdOStream(int fd, const std::string &name) : Imf::OStream(name.c_str()), fd_(fd) {}
    // Writes at the stream's own position with pwrite, so the descriptor's offset is never used.
    // It loops until a short write is finished and retries on EINTR. A failure, or a write of zero
    // bytes, throws; writeToFile turns that throw into result 1.
    void write(const char c[], int n) override {
        while (n > 0) {
            const ssize_t done = ::pwrite(fd_, c, static_cast<std::size_t>(n), static_cast<off_t>(pos_));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0)
                throw std::runtime_error(std::string("Cannot write ") + fileName() + ": " +
                                         std::strerror(errno));
            c += done, n -= static_cast<int>(done), pos_ += static_cast<std::uint64_t>(done);
        }
    }
    std::uint64_t tellp() override { return pos_; }
    // Seeking only moves pos_; the next write lands there.
    void seekp(std::uint64_t pos) override { pos_ = pos; }

private:
    int fd_;
    std::uint64_t pos_ = 0;
};

} // namespace

namespace ip = imageprops;

// The system's own small class around the library: the header and the
// choices one write needs.
class exrWriter {
public:
    // The header's display window starts at the origin, with pixel aspect 1, screen window width 1
    // and lines stored in increasing Y.
    exrWriter(int w, int h)
        : width(w), height(h),
          header(w, h, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, Imf::ZIP_COMPRESSION) {
        // zlib's fastest level: a quarter of the compression time of the
        // library's default for files a few per cent larger.
        header.zipCompressionLevel() = 1;
    }

    void setString(const char *name, const std::string &text) {
        header.insert(name, Imf::StringAttribute(text));
    }
    void setFloat(const char *name, float v) { header.insert(name, Imf::FloatAttribute(v)); }
    // addMetaData uses this so that an artist never replaces an owner that is already set.
    bool has(const char *name) const { return header.find(name) != header.end(); }

    // These are the sizes asked for, which may be zero or negative. The header itself holds at
    // least 1×1.
    int width, height;
    // writeToFile sets these; they keep their values from one call to the next.
    bool floatSamples = false, chromaticities = false, noAlpha = false;
    Imf::Header header;
    // This holds the last failure's message, capped at 767 characters, for errorStringForCode.
    std::string errorText;
};

ExrExporter::ExrExporter(int width, int height) {
    try {
        // The header gets at least 1×1. The real sizes are stored afterwards so that writeToFile
        // can refuse a zero or negative size. If construction throws, writer_ stays null, and
        // every later call reports that no writer exists.
        writer_ = std::make_unique<exrWriter>(std::max(width, 1), std::max(height, 1));
        writer_->width = width, writer_->height = height;
    } catch (const std::exception &) {
        writer_.reset();
    }
}

ExrExporter::~ExrExporter() = default;

std::uint8_t ExrExporter::previewValue(float c) {
    // Negative values count as 0. For example, c = 1 gives 84.66 × 5.5555^0.4545 ≈ 184.6, so 184.
    // Values above about 2.04 reach 255 and are clamped.
    const double v = 84.66 * std::pow(5.5555 * std::max(0.0f, c), 0.4545);
    return static_cast<std::uint8_t>(std::floor(std::clamp(v, 0.0, 255.0)));
}

void ExrExporter::addMetaData(const Dictionary &metaData) {
    if (!writer_) return;
    exrWriter &w = *writer_;
    // Each top-level entry is a group of properties. Only groups that are dictionaries are read,
    // and a key whose value decodeObject cannot read is skipped.
    for (const auto &[group, value] : metaData) {
        const Dictionary *d = value.dictionary();
        if (!d) continue;
        for (const auto &[key, ignored] : *d) {
            std::int64_t i = 0;
            double f = 0;
            const auto text = decodeObject(*d, key, &i, &f);
            if (!text) continue;
            if (group == ip::kTIFFDictionary) {
                // Where two keys feed one attribute (DateTime and DateTimeDigitized into capDate,
                // ExposureTime and ShutterSpeedValue into expTime), the one the dictionary yields
                // later wins.
                if (key == ip::kTIFFMake)
                    w.setString("make", *text);
                else if (key == ip::kTIFFModel)
                    w.setString("model", *text);
                else if (key == ip::kTIFFSoftware)
                    w.setString("software", *text);
                else if (key == ip::kTIFFDateTime)
                    w.setString("capDate", *text);
                else if (key == ip::kTIFFArtist) {
                    if (!w.has("owner")) w.setString("owner", *text);
                } else if (key == ip::kTIFFCopyright)
                    w.setString("owner", *text);
            } else if (group == ip::kExifDictionary) {
                if (key == ip::kExifExposureTime)
                    w.setFloat("expTime", static_cast<float>(f));
                else if (key == ip::kExifShutterSpeedValue)
                    w.setFloat("expTime", static_cast<float>(1.0 / std::exp2(f)));
                else if (key == ip::kExifISOSpeedRatings)
                    w.setFloat("isoSpeed", static_cast<float>(f));
                else if (key == ip::kExifApertureValue)
                    w.setFloat("aperture", static_cast<float>(std::exp2(f / 2)));
                else if (key == ip::kExifSubjectDistance)
                    w.setFloat("focus", static_cast<float>(f));
                else if (key == ip::kExifUserComment)
                    w.setString("comments", *text);
                else if (key == ip::kExifDateTimeDigitized)
                    w.setString("capDate", *text);
            } else if (group == ip::kExifAuxDictionary && key == ip::kExifAuxLensModel) {
                w.setString("lensModel", *text);
            }
        }
    }
    // A copyright is the owner whatever came first.
    if (const Value *tiff = metaData.get(ip::kTIFFDictionary); tiff && tiff->dictionary())
        if (auto c = decodeObject(*tiff->dictionary(), ip::kTIFFCopyright, nullptr, nullptr))
            w.setString("owner", *c);
}

std::uint32_t ExrExporter::writeToFile(const float *rgba, int outputFormat, const std::string &path,
                                       const Dictionary &metaData) {
    // There is no error text in this case: errorStringForCode reports the missing writer instead.
    if (!writer_) return 0xFFFFFFFFu;
    exrWriter &w = *writer_;
    w.chromaticities = false;
    // For a format outside 0–3, the flags from the previous call stay; on the first call they are
    // false, which means half RGBA.
    if (outputFormat >= 0 && outputFormat <= 3) {
        w.floatSamples = (outputFormat & 1) != 0;
        w.noAlpha = outputFormat >= 2;
    }
    try {
        // This throw, like every other one below, ends in the catch block and result 1.
        if (!rgba || w.width <= 0 || w.height <= 0) throw std::invalid_argument("no pixels to write");
        addMetaData(metaData);
        // The preview is an eighth of each side, and each preview pixel takes the top-left pixel
        // of its 8×8 block. For example, 6000×4000 gives 750×500.
        const int pw = w.width / 8, ph = w.height / 8;
        Imf::PreviewImage preview(static_cast<unsigned>(pw), static_cast<unsigned>(ph));
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                const float *p =
                    rgba + (static_cast<std::size_t>(y) * 8 * w.width + static_cast<std::size_t>(x) * 8) * 4;
                Imf::PreviewRgba &o = preview.pixel(static_cast<unsigned>(x), static_cast<unsigned>(y));
                o.r = previewValue(p[0]), o.g = previewValue(p[1]), o.b = previewValue(p[2]);
                // Alpha is scaled linearly and rounded: 0.5 gives 127.5 + 0.5, so 128.
                o.a = static_cast<unsigned char>(std::floor(std::clamp(255.0f * p[3], 0.0f, 255.0f) + 0.5f));
            }
        w.header.setPreviewImage(preview);
        // The chromaticities attribute is removed unless the flag is set.
        if (!w.chromaticities) w.header.erase("chromaticities");
        const Imf::PixelType type = w.floatSamples ? Imf::FLOAT : Imf::HALF;
        const char *names[4] = {"R", "G", "B", "A"};
        // Without alpha, only R, G and B are declared. The source still holds four floats per
        // pixel, and the strides below skip the fourth.
        const int channels = w.noAlpha ? 3 : 4;
        for (int c = 0; c < channels; ++c)
            w.header.channels().insert(names[c], Imf::Channel(type));
        // Written beside the destination and renamed into place when whole.
        Error fileError;
        ReplacementFile target(path, &fileError);
        if (!target.ok()) throw std::runtime_error("Cannot open " + path + ": " + fileError.reason);
        FdOStream stream(target.fd(), path);
        // Compression is most of a write: the library compresses blocks of
        // lines on a pool of its own as wide as ours (it has none unless
        // asked, and a 24-megapixel file then took 2.8 times a TIFF's time).
        static const int workers = [] {
            if (Imf::globalThreadCount() == 0)
                Imf::setGlobalThreadCount(static_cast<int>(std::max<std::size_t>(dispatch::poolWidth(), 1)));
            return Imf::globalThreadCount();
        }();
        auto file = std::make_unique<Imf::OutputFile>(stream, w.header, workers);
        // In the float path the slices point straight into rgba. Channel c starts c floats in, the
        // x stride is 16 bytes (one pixel) and the y stride is one row. The library only reads
        // through these pointers.
        if (w.floatSamples) {
            Imf::FrameBuffer frame;
            for (int c = 0; c < channels; ++c)
                frame.insert(names[c],
                             Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(const_cast<float *>(rgba) + c),
                                        16, 16 * static_cast<std::size_t>(w.width)));
            file->setFrameBuffer(frame);
            file->writePixels(w.height);
        } else {
            // Halves are made a band at a time and the band written before the
            // next is made: no second whole picture in memory.
            const std::size_t rowSamples = static_cast<std::size_t>(w.width) * 4;
            // The band is the number of rows whose halves fill about 8 MiB, clamped to 16–1024 and
            // rounded down to a multiple of 16. For width 6000, a row is 48000 bytes, 8388608 /
            // 48000 = 174, and that becomes 160 rows.
            const int band =
                std::clamp(static_cast<int>((8u << 20) / (rowSamples * sizeof(half))), 16, 1024) / 16 * 16;
            // The buffer holds one band, or the whole height when the picture is shorter than a
            // band.
            std::vector<half> halves(rowSamples * static_cast<std::size_t>(std::min(band, w.height)));
            for (int y0 = 0; y0 < w.height; y0 += band) {
                const int rows = std::min(band, w.height - y0);
                const float *source = rgba + static_cast<std::size_t>(y0) * rowSamples;
                // r0 and r1 are rows within the band. Both halves and source are indexed relative
                // to the band's first row.
                dispatch::applyRowBands(0, rows, 64, static_cast<std::size_t>(w.width), [&](int r0, int r1) {
                    for (std::size_t i = r0 * rowSamples; i < r1 * rowSamples; ++i)
                        halves[i] = half(source[i]);
                });
                // A slice's origin is where row 0 would be.
                char *origin = reinterpret_cast<char *>(halves.data()) -
                               static_cast<std::ptrdiff_t>(y0) * static_cast<std::ptrdiff_t>(rowSamples * 2);
                Imf::FrameBuffer frame;
                for (int c = 0; c < channels; ++c)
                    frame.insert(names[c], Imf::Slice(Imf::HALF, origin + 2 * c, 8, rowSamples * 2));
                file->setFrameBuffer(frame);
                // Each call writes the next rows in increasing Y, continuing from where the
                // previous band ended.
                file->writePixels(rows);
            }
        }
        // The OutputFile must be destroyed before commit, so that the file is complete when it is
        // renamed into place.
        file.reset(); // closes the file
        if (!target.commit(&fileError))
            throw std::runtime_error("Cannot write " + path + ": " + fileError.reason);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        w.errorText = std::string(e.what()).substr(0, 767);
        return 1;
    }
    return 0;
}

// The code is ignored. This returns the last failure's text, which is empty before any failure.
std::string ExrExporter::errorStringForCode(std::uint32_t) const {
    return writer_ ? writer_->errorText : "No exrWriter object";
}

} // namespace orvanta
