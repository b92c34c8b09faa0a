#pragma once
// The thumbnail the browser shows for a file, without a window system:
// Photo CD packs through the Photo CD source (Base/16), camera raws through
// their embedded preview (or a quick half-size development when they have
// none), JPEG, PNG and TIFF files through their libraries. Pixels are 8-bit
// sRGB RGBA.

#include "platform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

struct Thumbnail {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    // Set when the picture is a raw's embedded preview but the raw itself
    // cannot be developed (a camera the decoder does not know): why, in one
    // line, for the browser's badge.
    std::string cannotDevelop;
};

// Fits the picture into maxSize × maxSize (never enlarged); null with the
// reason when the file gives no picture. photoCDForSize decodes a Photo CD
// pack at the smallest resolution that covers maxSize (up to 64Base when
// the pack's IPE set is there) instead of the browser's Base/16.
std::optional<Thumbnail> makeThumbnail(const std::string &path, int maxSize, Error *error = nullptr,
                                       bool photoCDForSize = false);

// A raw's embedded JPEG preview fitted into maxSize × maxSize (the
// smallest that covers it, else the largest), or null: never a decode of
// the raw itself, so it comes at once and takes no decode lock. What a
// document window shows while its first rendering is made.
std::optional<Thumbnail> embeddedPreview(const std::string &path, int maxSize);

// Whether the file is a Photo CD pack (by extension, without regard to case).
bool isPhotoCDFile(const std::string &path);

} // namespace orvanta
