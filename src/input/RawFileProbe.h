#pragma once

// What a file holds, read from its first bytes and its TIFF directories
// without the raw decoder: the words for a file the decoder does not take,
// and where a DNG's raw image data ends. Reads are bounded and checked; a
// damaged file gives an empty answer, never a fault.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::rawprobe {

// One image of a TIFF-based file (IFD 0, its SubIFDs, the next IFDs).
struct TiffImage {
    std::uint32_t subfileType = 0;
    int compression = 1;
    int photometric = -1;
    std::uint32_t width = 0, height = 0;
    // One past the last byte of its strips or tiles; 0 when it names none.
    std::uint64_t dataEnd = 0;
    // A JPEG picture it holds whole (JPEGInterchangeFormat, or a single JPEG
    // strip of a picture that is no raw): where and how long; 0 for none.
    std::uint64_t jpegOffset = 0, jpegLength = 0;
};

struct TiffLayout {
    bool dng = false;
    std::vector<TiffImage> images;
    // The first Make and Model fields met, as written (trailing spaces off).
    std::string make, model;
    // The first Orientation field met (TIFF's 1…8), 0 for none.
    int orientation = 0;
};

// The directories of a classic TIFF (DNG, most raws); nullopt for anything
// else or a header that does not parse.
std::optional<TiffLayout> readTiffLayout(const std::string &path);

// The name of a TIFF compression code as photographers meet it
// ("VC-5", "JPEG XL", "lossy JPEG"), or "compression N".
std::string compressionName(int code);

// One line saying why a file the raw decoder refused is not a raw it can
// develop ("the file is a JPEG picture, not a raw file", "the file uses
// VC-5 compression, which Orvanta cannot decode"), or empty when nothing
// more is known than that.
std::string whyNotDecodable(const std::string &path);

// The bytes of a file from offset, at most length (fewer at its end).
std::vector<std::uint8_t> readBytes(const std::string &path, std::uint64_t offset, std::uint64_t length);

// Whether the file starts as a JPEG does.
bool looksLikeJpeg(const std::string &path);

// The raw image of a DNG (the full-size CFA or linear raw directory), when
// it has one.
std::optional<TiffImage> dngRawImage(const TiffLayout &layout);

} // namespace orvanta::rawprobe
