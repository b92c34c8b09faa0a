#pragma once
// What the raw decoder library can do, in words for users: its version, the
// cameras it knows, and the line for a raw of a camera it does not know.

#include <string>
#include <vector>

namespace orvanta::rawinfo {

// "LibRaw 0.21.4".
std::string decoderVersion();

// The cameras the decoder knows, as it names them ("Canon EOS R7"), those
// holding filter (case-insensitive) when it is not empty.
std::vector<std::string> supportedCameras(const std::string &filter = {});

// Make and model as one name: the model alone where it starts with the
// make's first word ("Canon EOS R7"), else both ("SONY ILCE-7M4").
std::string cameraName(const std::string &make, const std::string &model);

// Whether the decoder's list names this camera.
bool cameraIsListed(const std::string &make, const std::string &model);

// For a file the decoder refused as not a raw it knows: "CAMERA is not
// supported by this version of Orvanta (LibRaw 0.21.4)" when the file is a
// raw (a raw extension or a colour filter array image) whose metadata names
// a camera the decoder's list lacks; empty otherwise. make and model are
// what the metadata reader found (may be empty: the file's TIFF fields are
// read then).
std::string unsupportedCameraReason(const std::string &path, std::string make = {}, std::string model = {});

} // namespace orvanta::rawinfo
