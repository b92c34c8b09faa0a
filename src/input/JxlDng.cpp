/*
 * Turns a DNG whose tiles or strips are JPEG XL into an equivalent uncompressed DNG. decode reads
 * the whole file into memory, findImages walks the directories to collect each JPEG XL image's
 * entries, and each chunk is decoded on the dispatch pool by decodeChunk into the file's sample
 * width and byte order. The decoded chunks are appended to the in-memory copy and repoint rewrites
 * the offsets and counts to point at them, so the old compressed data stays in the bytes but is no
 * longer referenced. The result is written to an unnamed temporary file that the returned
 * JxlDngFile keeps open and names through /proc/self/fd.
 */
#include "JxlDng.h"

#include "RawFileProbe.h"
#include "platform/Dispatch.h"
#include "platform/Folders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <jxl/decode.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvanta {

namespace {

// The compression value that marks an image's chunks as JPEG XL; decode rewrites it to 1 once they
// are decoded.
constexpr int kJpegXl = 52546;
// Bounds far above any camera's files, far below what a crafted one could
// make a decode spend.
constexpr int kMaxDirectories = 64;
// Caps on entries per directory, values per offsets or counts entry, and pixels per image or
// chunk; going past any of them is treated as a damaged file.
constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::uint32_t kMaxChunks = 1u << 20;
constexpr std::uint64_t kMaxPixels = 1ull << 30;

// A directory entry: where its 12 bytes are, its type and count.
struct Entry {
    // Byte offset of the entry itself, so its type is at at + 2 and its value field at at + 8;
    // zero means the tag was not seen.
    std::size_t at = 0;
    unsigned type = 0;
    std::uint32_t count = 0;
};

// An image whose tiles or strips are JPEG XL.
struct JxlImage {
    Entry compression, offsets, counts;
    // Zero tile sizes mean the image is in strips; a rowsPerStrip of zero means one strip for the
    // whole height.
    std::uint32_t width = 0, height = 0, tileWidth = 0, tileLength = 0, rowsPerStrip = 0;
    unsigned samples = 1, bits = 16;
};

// Reads integers from the whole file's bytes in its byte order; it holds a reference, so the
// vector must outlive it.
class TiffBytes {
public:
    TiffBytes(const std::vector<std::uint8_t> &d, bool little) : d_(d), little_(little) {}
    // Compares n with the room left rather than at + n with the size, so the test cannot overflow.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= d_.size() && n <= d_.size() - at; }
    // No bounds check here: callers test has first. For bytes 2A 00 and size 2, little-endian
    // gives 42 and big-endian gives 0x2A00.
    std::uint32_t get(std::size_t at, int size) const {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i)
            v |= static_cast<std::uint32_t>(d_[at + (little_ ? i : size - 1 - i)]) << (8 * i);
        return v;
    }
    // The SHORT or LONG values of an entry.
    bool values(const Entry &e, std::vector<std::uint32_t> *out) const {
        const int size = e.type == 3 ? 2 : (e.type == 4 || e.type == 13) ? 4 : 0;
        if (size == 0 || e.count == 0 || e.count > kMaxChunks) return false;
        const std::uint64_t bytes = std::uint64_t(e.count) * size;
        // Values of four bytes or fewer sit in the entry's own value field, larger ones at the
        // offset stored there: two SHORTs (4 bytes) are inline, three (6 bytes) are not.
        const std::uint64_t at = bytes <= 4 ? e.at + 8 : get(e.at + 8, 4);
        if (!has(at, bytes)) return false;
        out->resize(e.count);
        for (std::uint32_t i = 0; i < e.count; ++i)
            (*out)[i] = get(static_cast<std::size_t>(at + std::uint64_t(i) * size), size);
        return true;
    }
    // Callers treat the 0 of an unreadable entry as the tag not being given.
    std::uint32_t first(const Entry &e) const {
        std::vector<std::uint32_t> v;
        return values(e, &v) ? v[0] : 0;
    }

private:
    const std::vector<std::uint8_t> &d_;
    bool little_;
};

// The JPEG XL images of every directory reachable from IFD 0 (next IFDs and
// SubIFDs).
bool findImages(const TiffBytes &t, std::uint32_t offset, int depth, std::set<std::uint32_t> *seen,
                std::vector<JxlImage> *out) {
    while (offset != 0) {
        // A directory already seen, a depth past 4 or the directory cap ends the walk without
        // error, so looping offsets cannot recurse forever.
        if (depth > 4 || static_cast<int>(seen->size()) >= kMaxDirectories || !seen->insert(offset).second)
            return true;
        if (!t.has(offset, 2)) return false;
        const std::uint32_t n = t.get(offset, 2);
        // The entries and the 4-byte next-directory offset after them must all lie in the file.
        if (n == 0 || n > kMaxEntries || !t.has(offset + 2, std::uint64_t(n) * 12 + 4)) return false;
        JxlImage image;
        std::vector<std::uint32_t> subIfds;
        bool haveOffsets = false, haveCounts = false;
        for (std::uint32_t i = 0; i < n; ++i) {
            Entry e{offset + 2 + std::size_t(i) * 12, 0, 0};
            const unsigned tag = t.get(e.at, 2);
            e.type = t.get(e.at + 2, 2);
            e.count = t.get(e.at + 4, 4);
            switch (tag) {
            case 256:
                image.width = t.first(e);
                break;
            case 257:
                image.height = t.first(e);
                break;
            case 258:
                image.bits = t.first(e);
                break;
            case 259:
                image.compression = e;
                break;
            case 277:
                image.samples = t.first(e);
                break;
            case 278:
                image.rowsPerStrip = t.first(e);
                break;
            case 322:
                image.tileWidth = t.first(e);
                break;
            case 323:
                image.tileLength = t.first(e);
                break;
            case 273:
            case 324:
                image.offsets = e, haveOffsets = true;
                break;
            case 279:
            case 325:
                image.counts = e, haveCounts = true;
                break;
            case 330:
                // A failed read leaves subIfds empty, so unreadable SubIFDs are skipped rather
                // than failing the walk.
                t.values(e, &subIfds);
                break;
            default:
                break;
            }
        }
        // Only JPEG XL images must have offsets and counts; other directories are just walked
        // through.
        if (image.compression.at && t.first(image.compression) == kJpegXl) {
            if (!haveOffsets || !haveCounts) return false;
            out->push_back(image);
        }
        for (std::uint32_t sub : subIfds)
            if (!findImages(t, sub, depth + 1, seen, out)) return false;
        offset = t.get(offset + 2 + std::size_t(n) * 12, 4);
    }
    return true;
}

struct DecoderCloser {
    void operator()(JxlDecoder *d) const { JxlDecoderDestroy(d); }
};

// One tile or strip: its JPEG XL codestream into width × height samples of
// `samples` channels, as values of `bits` bits (the codestream's nominal
// range mapped onto its own bit depth). False when it does not decode or
// is not that shape.
bool decodeChunk(const std::uint8_t *data, std::size_t size, std::uint32_t width, std::uint32_t height,
                 unsigned samples, std::vector<std::uint32_t> *out) {
    // The unique_ptr destroys the decoder on every return.
    std::unique_ptr<JxlDecoder, DecoderCloser> dec(JxlDecoderCreate(nullptr));
    if (!dec ||
        JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS)
        return false;
    // All input is given at once, so a codestream that needs more ends in the default case.
    JxlDecoderCloseInput(dec.get());
    JxlBasicInfo info{};
    // Float output lets the samples be rescaled to the codestream's own bit depth rather than a
    // fixed one.
    const JxlPixelFormat format{samples, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
    std::vector<float> pixels;
    for (;;) {
        switch (JxlDecoderProcessInput(dec.get())) {
        case JXL_DEC_BASIC_INFO:
            if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return false;
            // A tile at the picture's edge may hold less than a whole tile.
            if (info.xsize == 0 || info.ysize == 0 || info.xsize > width || info.ysize > height ||
                info.num_color_channels != samples || info.bits_per_sample == 0 || info.bits_per_sample > 16)
                return false;
            break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            std::size_t bytes = 0;
            if (JxlDecoderImageOutBufferSize(dec.get(), &format, &bytes) != JXL_DEC_SUCCESS ||
                bytes != std::size_t(info.xsize) * info.ysize * samples * sizeof(float))
                return false;
            pixels.resize(bytes / sizeof(float));
            if (JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels.data(), bytes) != JXL_DEC_SUCCESS)
                return false;
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            break;
        case JXL_DEC_SUCCESS: {
            if (pixels.empty()) return false;
            // With 12 bits per sample top is 4095, and a sample of 0.5 becomes lround(2047.5) =
            // 2048.
            const double top = double((1u << info.bits_per_sample) - 1);
            // The output has the full chunk shape, zero-filled, so an edge tile smaller than a
            // whole tile is padded with zeros right and below.
            out->assign(std::size_t(width) * height * samples, 0);
            for (std::uint32_t y = 0; y < info.ysize; ++y)
                for (std::uint32_t x = 0; x < info.xsize * samples; ++x) {
                    const double v =
                        std::clamp<double>(pixels[std::size_t(y) * info.xsize * samples + x], 0, 1);
                    (*out)[std::size_t(y) * width * samples + x] =
                        static_cast<std::uint32_t>(std::lround(v * top));
                }
            return true;
        }
        default: // errors, and input the codestream needs but does not have
            return false;
        }
    }
}

// Writes the low size bytes of v in the given byte order; d must already reach at + size.
void put(std::vector<std::uint8_t> &d, std::size_t at, std::uint32_t v, int size, bool little) {
    for (int i = 0; i < size; ++i)
        d[at + (little ? i : size - 1 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Points an offsets or byte-counts entry at new LONG values: in the entry
// when one fits, else an array appended to the file.
void repoint(std::vector<std::uint8_t> &d, const Entry &e, const std::vector<std::uint32_t> &values,
             bool little) {
    // The entry's type becomes LONG; its count stays as it was, which holds since one value is
    // given per chunk.
    put(d, e.at + 2, 4, 2, little);
    if (values.size() == 1) {
        put(d, e.at + 8, values[0], 4, little);
        return;
    }
    // Appended arrays start on an even offset, keeping TIFF word alignment.
    if (d.size() & 1) d.push_back(0);
    put(d, e.at + 8, static_cast<std::uint32_t>(d.size()), 4, little);
    for (std::uint32_t v : values) {
        d.resize(d.size() + 4);
        put(d, d.size() - 4, v, 4, little);
    }
}

} // namespace

// Closing the descriptor ends this object's hold on the unnamed temporary file.
JxlDngFile::~JxlDngFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Only probes the TIFF layout: true for a DNG with at least one image compressed as JPEG XL.
bool JxlDngFile::applies(const std::string &path) {
    const auto layout = rawprobe::readTiffLayout(path);
    if (!layout || !layout->dng) return false;
    return std::any_of(layout->images.begin(), layout->images.end(),
                       [](const auto &im) { return im.compression == kJpegXl; });
}

std::unique_ptr<JxlDngFile> JxlDngFile::decode(const std::string &path, std::string *why) {
    const std::string damaged = "the file's JPEG XL image data could not be decoded";
    std::vector<std::uint8_t> d;
    {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        // Each failure sets why and yields null through the comma operator.
        if (!f) return *why = std::strerror(errno), nullptr;
        struct stat st {};
        // Under 8 bytes there is no TIFF header; from 4 GiB up, the 32-bit offsets written later
        // could not address the data.
        if (::fstat(fileno(f), &st) != 0 || st.st_size < 8 || st.st_size >= (std::int64_t(1) << 32)) {
            std::fclose(f);
            return *why = damaged, nullptr;
        }
        d.resize(static_cast<std::size_t>(st.st_size));
        const bool read = std::fread(d.data(), 1, d.size(), f) == d.size();
        std::fclose(f);
        if (!read) return *why = damaged, nullptr;
    }
    const bool little = d[0] == 'I' && d[1] == 'I';
    if ((!little && !(d[0] == 'M' && d[1] == 'M'))) return *why = damaged, nullptr;
    const TiffBytes t(d, little);
    // 42 is TIFF's fixed header number after the byte-order mark; the first directory's offset
    // follows at byte 4.
    if (t.get(2, 2) != 42) return *why = damaged, nullptr;
    std::vector<JxlImage> images;
    std::set<std::uint32_t> seen;
    if (!findImages(t, t.get(4, 4), 0, &seen, &images) || images.empty()) return *why = damaged, nullptr;

    for (const JxlImage &im : images) {
        std::vector<std::uint32_t> offsets, counts;
        const bool tiled = im.tileWidth > 0 && im.tileLength > 0;
        const std::uint32_t chunkWidth = tiled ? im.tileWidth : im.width;
        const std::uint32_t rows =
            tiled ? im.tileLength : std::min(im.rowsPerStrip ? im.rowsPerStrip : im.height, im.height);
        if (!t.values(im.offsets, &offsets) || !t.values(im.counts, &counts) ||
            offsets.size() != counts.size() || im.width == 0 || im.height == 0 || rows == 0 ||
            chunkWidth == 0 || std::uint64_t(im.width) * im.height > kMaxPixels ||
            std::uint64_t(chunkWidth) * rows > kMaxPixels || (im.bits != 8 && im.bits != 16) ||
            (im.samples != 1 && im.samples != 3))
            return *why = damaged, nullptr;
        // Width 6000 with 256-wide tiles gives 24 across; 256-row strips over 4000 rows give 16
        // down, the last 160 rows tall.
        const std::uint32_t across = tiled ? (im.width + chunkWidth - 1) / chunkWidth : 1;
        const std::uint32_t down = (im.height + rows - 1) / rows;
        if (std::uint64_t(across) * down != offsets.size()) return *why = damaged, nullptr;
        for (std::size_t i = 0; i < offsets.size(); ++i)
            if (!t.has(offsets[i], counts[i]) || counts[i] == 0) return *why = damaged, nullptr;

        // Each chunk decoded on the pool into its uncompressed bytes, in
        // the file's byte order; a strip at the bottom is as tall as the
        // rows left, a tile always whole.
        const unsigned bytesPerSample = im.bits / 8;
        std::vector<std::vector<std::uint8_t>> chunks(offsets.size());
        std::atomic<bool> failed{false};
        dispatch::apply(offsets.size(), [&](std::size_t i) {
            // Once any chunk fails, the rest skip their decode, since the whole file is refused
            // anyway.
            if (failed) return;
            const std::uint32_t height = tiled ? rows : std::min(rows, im.height - std::uint32_t(i) * rows);
            std::vector<std::uint32_t> samples;
            if (!decodeChunk(d.data() + offsets[i], counts[i], chunkWidth, height, im.samples, &samples)) {
                failed = true;
                return;
            }
            auto &c = chunks[i];
            c.resize(samples.size() * bytesPerSample);
            // Decoded values of up to 16 bits are capped to the container's sample width.
            const std::uint32_t top = im.bits == 8 ? 0xffu : 0xffffu;
            for (std::size_t s = 0; s < samples.size(); ++s)
                put(c, s * bytesPerSample, std::min(samples[s], top), static_cast<int>(bytesPerSample),
                    little);
        });
        if (failed) return *why = damaged, nullptr;

        std::vector<std::uint32_t> newOffsets, newCounts;
        for (auto &c : chunks) {
            // Each chunk starts on an even offset.
            if (d.size() & 1) d.push_back(0);
            // Offsets and counts stay 32-bit, so the grown file must stay under 4 GiB.
            if (d.size() + c.size() >= (std::uint64_t(1) << 32)) return *why = damaged, nullptr;
            newOffsets.push_back(static_cast<std::uint32_t>(d.size()));
            newCounts.push_back(static_cast<std::uint32_t>(c.size()));
            d.insert(d.end(), c.begin(), c.end());
            // Each chunk's memory is freed as soon as it is copied, so the decoded data is not
            // held twice.
            std::vector<std::uint8_t>().swap(c);
        }
        repoint(d, im.offsets, newOffsets, little);
        repoint(d, im.counts, newCounts, little);
        // The value is written as LONG or SHORT according to the entry's type.
        put(d, im.compression.at + 8, 1, im.compression.type == 4 ? 4 : 2, little); // uncompressed
    }

    // An unnamed file in our own temporary folder, opened again by name.
    const auto folder = folders::temporaryDirectory();
    if (!folder) return *why = "no temporary folder for the decoded JPEG XL image", nullptr;
    // O_TMPFILE makes a file with no name in the folder; it exists only while descriptors to it
    // are open.
    const int fd = ::open(folder->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return *why = std::string("cannot decode the JPEG XL image: ") + std::strerror(errno), nullptr;
    // The object owns fd; the path reopens the same file through /proc for as long as fd stays
    // open.
    std::unique_ptr<JxlDngFile> file(new JxlDngFile(fd, "/proc/self/fd/" + std::to_string(fd)));
    for (std::size_t done = 0; done < d.size();) {
        const ssize_t n = ::write(fd, d.data() + done, d.size() - done);
        // An interrupted write is retried, and a short write continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return *why = std::string("cannot decode the JPEG XL image: ") + std::strerror(errno), nullptr;
        done += static_cast<std::size_t>(n);
    }
    return file;
}

} // namespace orvanta
