// Decodes one raw file the way a document does (master and alternate) and
// prints the wall time; run under /usr/bin/time for the peak memory. With
// --master OUT.tif or --alternate OUT.tif it writes that decode as a
// linear 16-bit TIFF (the decoder's working space), for bench scripts.

#include "input/RawImageSource.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <tiffio.h>

namespace {

bool writeTiff(const char *path, const std::uint16_t *rgb, int w, int h) {
    TIFF *tif = TIFFOpen(path, "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    const bool ok = TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint16_t *>(rgb),
                                          static_cast<tmsize_t>(w) * h * 6) >= 0;
    TIFFClose(tif);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: decode_tool file.dng [--master|--alternate OUT.tif]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    orvanta::RawImageSource wrapper(argv[1], argv[1]);
    const bool master = wrapper.masterImageBytes() != nullptr;
    const bool alternate = wrapper.alternateImageBytes() != nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %d x %d, master %d, alternate %d, %.3f s\n", argv[1], wrapper.imageWidth(),
                wrapper.imageHeight(), master, alternate, seconds);
    if (argc == 4) {
        const bool wantMaster = std::strcmp(argv[2], "--master") == 0;
        const std::uint16_t *rgb = wantMaster ? wrapper.masterImageBytes() : wrapper.alternateImageBytes();
        if (!rgb || !writeTiff(argv[3], rgb, wrapper.imageWidth(), wrapper.imageHeight())) return 1;
    }
    return master ? 0 : 1;
}
