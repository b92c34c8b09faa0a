/*
 * Reads TIFF-structured files with stdio and never calls the raw decoder. readTiffLayout checks
 * the header, then walk follows the directory chain and its SubIFDs through TiffReader, which
 * decodes integers in the file's byte order and reads entry values inline or from offsets. Each
 * directory becomes one TiffImage, while make, model, orientation and the DNG flag are shared for
 * the whole file. dngRawImage picks the raw directory from that layout, and whyNotDecodable puts
 * magic-byte checks on the first 16 bytes before it to explain a refusal. The kMax limits bound
 * the work any file can cause.
 */
#include "RawFileProbe.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace orvanta::rawprobe {

namespace {

// unique_ptr calls the deleter only for a non-null pointer, so fclose is never called after a
// failed open.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Bounds on what a directory walk reads: far above any camera's files,
// far below what a crafted file could make it spend.
constexpr int kMaxImages = 64;
// Caps the entry count of one directory, which bounds the size of each entries buffer.
constexpr std::uint32_t kMaxEntries = 4096;
// Caps the element count of one SHORT or LONG field, which bounds the allocation in values.
constexpr std::uint32_t kMaxArray = 1u << 20;

class TiffReader {
public:
    TiffReader(std::FILE *f, bool little) : f_(f), little_(little) {}

    // Seeks, then needs exactly n bytes; a short read at the end of the file counts as a failure.
    bool bytes(std::uint64_t at, void *out, std::size_t n) const {
        return fseeko(f_, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(out, 1, n, f_) == n;
    }
    std::uint32_t value(const std::uint8_t *p, int size) const {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i)
            v |= static_cast<std::uint32_t>(p[little_ ? i : size - 1 - i]) << (8 * i);
        return v;
    }
    // The values of a SHORT or LONG entry (the 12 bytes of its directory
    // entry given), read from the entry or from where it points.
    bool values(const std::uint8_t *entry, std::vector<std::uint32_t> *out) const {
        const int type = static_cast<int>(value(entry + 2, 2));
        const std::uint32_t count = value(entry + 4, 4);
        // Type 3 elements are two bytes, types 4 and 13 are four; any other type is refused.
        const int size = type == 3 ? 2 : type == 4 || type == 13 ? 4 : 0;
        if (size == 0 || count == 0 || count > kMaxArray) return false;
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * size);
        // Data of four bytes or fewer sits in the entry's last four bytes; longer data lies at the
        // offset those bytes hold. For example, two SHORTs are inline but three are read from the
        // offset.
        if (raw.size() <= 4)
            std::memcpy(raw.data(), entry + 8, raw.size());
        else if (!bytes(value(entry + 8, 4), raw.data(), raw.size()))
            return false;
        out->resize(count);
        for (std::uint32_t i = 0; i < count; ++i)
            (*out)[i] = value(raw.data() + static_cast<std::size_t>(i) * size, size);
        return true;
    }

    // The text of an ASCII entry, up to its first NUL, trailing spaces off.
    std::string text(const std::uint8_t *entry) const {
        const std::uint32_t count = value(entry + 4, 4);
        // Only ASCII entries (type 2) of 1 to 256 bytes are read; any other entry yields empty.
        if (value(entry + 2, 2) != 2 || count == 0 || count > 256) return {};
        std::string t(count, '\0');
        if (count <= 4)
            std::memcpy(t.data(), entry + 8, count);
        else if (!bytes(value(entry + 8, 4), t.data(), count))
            return {};
        // The count includes the NUL terminator, so the string is cut at the first NUL.
        t.resize(std::strlen(t.c_str()));
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
            t.pop_back();
        return t;
    }

private:
    std::FILE *f_;
    bool little_;
};

bool walk(const TiffReader &r, std::uint32_t offset, TiffLayout *layout, std::set<std::uint32_t> *seen,
          int depth) {
    // Stops at a next offset of zero, at four levels of SubIFD nesting, or once kMaxImages
    // directories have been collected in total.
    while (offset != 0 && depth < 4 && static_cast<int>(layout->images.size()) < kMaxImages) {
        // An offset already visited ends this chain without error, so a cyclic chain cannot loop
        // forever.
        if (!seen->insert(offset).second) return true; // a loop
        std::uint8_t countBytes[2];
        if (!r.bytes(offset, countBytes, 2)) return false;
        const std::uint32_t n = r.value(countBytes, 2);
        if (n == 0 || n > kMaxEntries) return false;
        // One read fetches the 12-byte entries and the four-byte next-directory offset that
        // follows them.
        std::vector<std::uint8_t> entries(static_cast<std::size_t>(n) * 12 + 4);
        if (!r.bytes(offset + 2, entries.data(), entries.size())) return false;
        TiffImage image;
        std::vector<std::uint32_t> offsets, counts, subIfds, jpeg, jpegLength;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t *e = entries.data() + static_cast<std::size_t>(i) * 12;
            std::vector<std::uint32_t> v;
            switch (r.value(e, 2)) {
            case 254:
                if (r.values(e, &v)) image.subfileType = v[0];
                break;
            case 256:
                if (r.values(e, &v)) image.width = v[0];
                break;
            case 257:
                if (r.values(e, &v)) image.height = v[0];
                break;
            case 259:
                if (r.values(e, &v)) image.compression = static_cast<int>(v[0]);
                break;
            case 262:
                if (r.values(e, &v)) image.photometric = static_cast<int>(v[0]);
                break;
            case 273:
            case 324:
                r.values(e, &offsets);
                break;
            case 279:
            case 325:
                r.values(e, &counts);
                break;
            case 330:
                r.values(e, &subIfds);
                break;
            case 513:
                r.values(e, &jpeg);
                break;
            case 514:
                r.values(e, &jpegLength);
                break;
            case 274:
                // Orientation, make and model keep the first value met across all directories; a
                // failed or empty read leaves the field open for a later directory.
                if (layout->orientation == 0 && r.values(e, &v)) layout->orientation = static_cast<int>(v[0]);
                break;
            case 271:
                if (layout->make.empty()) layout->make = r.text(e);
                break;
            case 272:
                if (layout->model.empty()) layout->model = r.text(e);
                break;
            case 50706: // DNGVersion
                layout->dng = true;
                break;
            default:
                break;
            }
        }
        // dataEnd is the farthest strip or tile end, pairing offsets with counts up to the shorter
        // list: offsets {1000, 5000} with counts {4000, 3000} give 8000.
        for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
            image.dataEnd = std::max<std::uint64_t>(image.dataEnd, std::uint64_t(offsets[i]) + counts[i]);
        // Explicit JPEG offset and length fields win; otherwise a directory with exactly one
        // strip, compression 6 or 7 and photometric 2 or 6 is taken as a whole JPEG.
        if (!jpeg.empty() && !jpegLength.empty()) {
            image.jpegOffset = jpeg[0], image.jpegLength = jpegLength[0];
        } else if ((image.compression == 6 || image.compression == 7) && offsets.size() == 1 &&
                   counts.size() == 1 && (image.photometric == 2 || image.photometric == 6)) {
            image.jpegOffset = offsets[0], image.jpegLength = counts[0];
        }
        // The parent is pushed before its SubIFDs are walked, so a directory comes before its
        // children in images; a SubIFD walk that fails does not stop the parent chain.
        layout->images.push_back(image);
        for (std::uint32_t sub : subIfds)
            walk(r, sub, layout, seen, depth + 1);
        // Reads the next-directory offset stored just after the last entry.
        offset = r.value(entries.data() + static_cast<std::size_t>(n) * 12, 4);
    }
    return true;
}

// Reads up to 16 bytes; got stays 0 when the file cannot be opened.
std::array<std::uint8_t, 16> head(const std::string &path, std::size_t *got) {
    std::array<std::uint8_t, 16> b{};
    *got = 0;
    if (File f{std::fopen(path.c_str(), "rb")}) *got = std::fread(b.data(), 1, b.size(), f.get());
    return b;
}

} // namespace

std::optional<TiffLayout> readTiffLayout(const std::string &path) {
    File f{std::fopen(path.c_str(), "rb")};
    if (!f) return std::nullopt;
    std::uint8_t h[8];
    if (std::fread(h, 1, 8, f.get()) != 8) return std::nullopt;
    // Bytes 0–1 give the byte order, bytes 2–3 must read 42, and bytes 4–7 hold the first
    // directory's offset.
    const bool little = h[0] == 'I' && h[1] == 'I';
    if (!little && !(h[0] == 'M' && h[1] == 'M')) return std::nullopt;
    TiffReader r(f.get(), little);
    if (r.value(h + 2, 2) != 42) return std::nullopt;
    TiffLayout layout;
    std::set<std::uint32_t> seen;
    // A walk that fails after collecting some directories still returns them; only a failure with
    // none collected gives nullopt.
    if (!walk(r, r.value(h + 4, 4), &layout, &seen, 0) && layout.images.empty()) return std::nullopt;
    return layout;
}

std::string compressionName(int code) {
    switch (code) {
    case 1:
        return "none";
    case 7:
        return "lossless JPEG";
    case 8:
        return "Deflate";
    case 9:
        return "VC-5";
    case 34892:
        return "lossy JPEG";
    case 52546:
        return "JPEG XL";
    default:
        return "compression " + std::to_string(code);
    }
}

std::optional<TiffImage> dngRawImage(const TiffLayout &layout) {
    if (!layout.dng) return std::nullopt;
    std::optional<TiffImage> best;
    for (const auto &im : layout.images) {
        // Full-size (not a reduced preview), a CFA or linear raw.
        if ((im.subfileType & 1) || (im.photometric != 32803 && im.photometric != 34892)) continue;
        // The area is computed in 64 bits so large dimensions cannot overflow; on a tie the
        // earlier directory is kept.
        if (!best || std::uint64_t(im.width) * im.height > std::uint64_t(best->width) * best->height)
            best = im;
    }
    return best;
}

std::vector<std::uint8_t> readBytes(const std::string &path, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> out;
    File f{std::fopen(path.c_str(), "rb")};
    if (!f || fseeko(f.get(), 0, SEEK_END) != 0) return out;
    const off_t size = ftello(f.get());
    // An offset at or past the end of the file gives an empty result.
    if (size < 0 || offset >= static_cast<std::uint64_t>(size)) return out;
    out.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, static_cast<std::uint64_t>(size) - offset)));
    // A failed seek or a short read clears the result, so callers get all of the clamped bytes or
    // none.
    if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(out.data(), 1, out.size(), f.get()) != out.size())
        out.clear();
    return out;
}

bool looksLikeJpeg(const std::string &path) {
    std::size_t n;
    const auto b = head(path, &n);
    return n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

std::string whyNotDecodable(const std::string &path) {
    std::size_t n;
    const auto b = head(path, &n);
    // The magic-byte checks on the 16-byte head come before any TIFF parsing.
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return "the file is a JPEG picture, not a raw file";
    if (n >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
        return "the file is a PNG picture, not a raw file";
    if (n >= 4 && std::memcmp(b.data(), "FOVb", 4) == 0)
        return "the file is in the X3F format, which Orvanta cannot decode";
    if (auto layout = readTiffLayout(path)) {
        if (auto raw = dngRawImage(*layout)) {
            // A compression outside this set in the DNG's raw image gets a named reason; a file
            // that is not a DNG or has no raw directory falls through to empty.
            static const std::set<int> kDecoded = {1, 7, 8, 34892, 52546};
            if (!kDecoded.contains(raw->compression))
                return "the file uses " + compressionName(raw->compression) +
                       " compression, which Orvanta cannot decode";
        }
    }
    return {};
}

} // namespace orvanta::rawprobe
