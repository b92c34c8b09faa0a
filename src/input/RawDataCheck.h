#pragma once
// Whether what the raw decoder library unpacked is the file's image data:
// several of its decoders read past the end of a file cut short, or find no
// data they can decode, without saying so, and deliver black, white or
// noise. Used by documents and thumbnails alike.

#include <cstdint>
#include <libraw/libraw.h>
#include <string>

namespace orvanta {

// No data error reported.
inline constexpr long long kNoDataError = -2;
// Bytes a decode may ask for past the end of the file (a bit reader's look-ahead)
// before the file counts as cut short.
inline constexpr std::uint64_t kMissingBytesAllowed = 4096;

// The reasons given for a raw whose image data is not all in the file.
inline constexpr const char *kNoImageDataReason = "the file holds no image data to decode, only its metadata";
inline constexpr const char *kCutShortReason = "the file is cut short: its image data ends before it should";

// The file as the library reads it, counting what a decode asked for and
// did not get, and the library's first data-error report.
class CountingFileStream : public LibRaw_bigfile_datastream {
public:
    explicit CountingFileStream(const char *path);
    int read(void *ptr, size_t size, size_t nmemb) override;
    int get_char() override;

    // Installs the data-error handler on lib and starts afresh.
    void watch(LibRaw &lib);

    bool counting = false;
    std::uint64_t missing = 0, delivered = 0;
    long long dataError = kNoDataError; // offset of the first data error; -1 end of file
    std::uint64_t fileSize = 0;
    // The strips or tiles of a DNG's raw image all lie inside the file: reads
    // past its end are a reader's look-ahead (the lossy JPEG tiles' source
    // reads whole buffers), not missing data.
    bool dataWhole = false;
    // Its raw image is in lossy JPEG tiles, which may take far less than
    // half a bit a pixel for a smooth scene.
    bool lossy = false;
};

// Runs lib.unpack() counting the reads; returns the reason the result
// cannot be used (the file ends under it, no data decoded, data reported
// corrupt), or empty.
std::string checkedUnpack(LibRaw &lib, CountingFileStream &stream);

// Why a decode that ran out of file failed: nothing of the image data was
// there, or only some.
std::string shortFileReason(LibRaw &lib, const CountingFileStream &stream);

} // namespace orvanta
