// The browser's thumbnail source on hostile files: every kind it reads
// (raws through their previews or a quick development, Photo CD packs,
// JPEG, PNG, TIFF). The first byte picks the file's extension, the rest is
// the file.

#include "browser/ThumbnailSource.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    static const char *kExtensions[] = {"dng", "kdc", "crw", "nef", "raf", "mrw", "jpg", "png", "tif", "pcd"};
    static const std::string folder = [] {
        char name[] = "/tmp/orvanta-thumbnail-fuzz-XXXXXX";
        const char *made = ::mkdtemp(name);
        return std::string(made ? made : "/tmp");
    }();
    const std::string path = folder + "/input." + kExtensions[data[0] % 10];
    if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    orvanta::Error error;
    (void)orvanta::makeThumbnail(path, 128, &error, (data[0] & 0x80) != 0);
    return 0;
}
