#pragma once
// The file types an export writes.

namespace orvanta {

enum class ExportType {
    jpeg, // 8-bit sRGB
    tiff, // 16-bit rendered, ProPhoto
    dng,  // linear DNG
    exr,  // OpenEXR, half or float
};

// The file name extension a save dialog proposes, without the dot.
constexpr const char *fileExtension(ExportType type) {
    switch (type) {
    case ExportType::jpeg:
        return "jpg";
    case ExportType::tiff:
        return "tif";
    case ExportType::dng:
        return "dng";
    case ExportType::exr:
        return "exr";
    }
    return "";
}

} // namespace orvanta
