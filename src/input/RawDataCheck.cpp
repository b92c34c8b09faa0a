#include "RawDataCheck.h"

#include "RawFileProbe.h"

#include <algorithm>
#include <sys/stat.h>

namespace orvanta {

namespace {

void recordDataError(void *data, const char *, const int offset) {
    auto *where = static_cast<long long *>(data);
    if (*where == kNoDataError) *where = offset;
}

// Whether every sample of the unpacked raw data is the same: what a decoder
// that found no data leaves.
bool rawDataIsConstant(const libraw_rawdata_t &raw, const libraw_image_sizes_t &sizes) {
    if (raw.raw_image) {
        const ushort first = raw.raw_image[0];
        const std::size_t pitch = sizes.raw_pitch / 2;
        for (std::size_t y = 0; y < sizes.raw_height; ++y)
            for (std::size_t x = 0; x < sizes.raw_width; ++x)
                if (raw.raw_image[y * pitch + x] != first) return false;
        return true;
    }
    const ushort *samples = raw.color4_image   ? &raw.color4_image[0][0]
                            : raw.color3_image ? &raw.color3_image[0][0]
                                               : nullptr;
    if (!samples) return false;
    const std::size_t n =
        static_cast<std::size_t>(sizes.raw_width) * sizes.raw_height * (raw.color4_image ? 4 : 3);
    for (std::size_t i = 1; i < n; ++i)
        if (samples[i] != samples[0]) return false;
    return true;
}

} // namespace

CountingFileStream::CountingFileStream(const char *path) : LibRaw_bigfile_datastream(path) {
    struct stat st {};
    if (::stat(path, &st) == 0) fileSize = static_cast<std::uint64_t>(st.st_size);
    if (auto layout = rawprobe::readTiffLayout(path))
        if (auto raw = rawprobe::dngRawImage(*layout)) {
            dataWhole = raw->dataEnd > 0 && raw->dataEnd <= fileSize;
            lossy = raw->compression == 34892;
        }
}

int CountingFileStream::read(void *ptr, size_t size, size_t nmemb) {
    const int got = LibRaw_bigfile_datastream::read(ptr, size, nmemb);
    if (counting) {
        const std::size_t n = static_cast<std::size_t>(std::max(got, 0));
        delivered += n * size;
        if (n < nmemb) missing += (nmemb - n) * size;
    }
    return got;
}

int CountingFileStream::get_char() {
    const int c = LibRaw_bigfile_datastream::get_char();
    if (counting) ++(c < 0 ? missing : delivered);
    return c;
}

void CountingFileStream::watch(LibRaw &lib) {
    missing = delivered = 0;
    dataError = kNoDataError;
    lib.set_dataerror_handler(&recordDataError, &dataError);
}

std::string shortFileReason(LibRaw &lib, const CountingFileStream &stream) {
    // Nothing read, or the image data would start within a look-ahead of
    // the end: the file is its metadata alone (as some sample files are).
    const auto offset =
        static_cast<std::uint64_t>(lib.get_internal_data_pointer()->unpacker_data.data_offset);
    const bool nothing = (stream.delivered <= kMissingBytesAllowed && stream.missing > 0) ||
                         (offset > 0 && offset + kMissingBytesAllowed >= stream.fileSize);
    return nothing ? kNoImageDataReason : kCutShortReason;
}

std::string checkedUnpack(LibRaw &lib, CountingFileStream &stream) {
    stream.counting = true;
    int ret;
    try {
        ret = lib.unpack();
    } catch (...) {
        stream.counting = false;
        throw;
    }
    stream.counting = false;
    // The library's input/output error is the file ending under it.
    if (ret == LIBRAW_IO_ERROR) return shortFileReason(lib, stream);
    if (ret != LIBRAW_SUCCESS) return libraw_strerror(ret);
    if (stream.dataError != kNoDataError && !(stream.dataError < 0 && stream.dataWhole))
        return stream.dataError < 0 ? shortFileReason(lib, stream)
                                    : "data corrupted at " + std::to_string(stream.dataError);
    const auto &S = lib.imgdata.sizes;
    const std::uint64_t pixels = static_cast<std::uint64_t>(S.raw_width) * S.raw_height;
    // Half a bit a pixel is below any raw compression, but not below a lossy
    // DNG's JPEG tiles of a smooth scene: those are judged by the constant
    // check alone.
    const bool readLittle = !(stream.dataWhole && stream.lossy) && stream.delivered < pixels / 16;
    const bool constant = rawDataIsConstant(lib.imgdata.rawdata, S);
    if (!stream.dataWhole &&
        (stream.missing > kMissingBytesAllowed || (stream.missing > 0 && (readLittle || constant))))
        return shortFileReason(lib, stream);
    // A decoder that read from the file less than half a bit a pixel found
    // no data it could decode (a field naming the wrong compression, say)
    // and left the image unwritten; no sensor gives one value everywhere.
    if ((stream.delivered > 0 && readLittle) || constant) return libraw_strerror(LIBRAW_DATA_ERROR);
    return {};
}

} // namespace orvanta
