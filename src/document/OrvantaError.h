#pragma once
// Codes of the "OrvantaErrorDomain" errors of documents, opening and presets.

#include "platform/Error.h" // the domain

namespace orvanta {

enum OrvantaErrorCode : int {
    kOrvantaNoDecoder = -2,
    kOrvantaDirectoryRead = -4,
    kOrvantaCannotResolve = -5,
    kOrvantaNoPath = -6,
    kOrvantaPresetNeedsName = -14,
    kOrvantaNoRawSearchLocation = -15,
    kOrvantaInvalidNameSuffix = -16,
    kOrvantaRawFileNotFound = -17,
    // An export that would overwrite: its source, or, unless overwriting is
    // allowed, a file that exists.
    kOrvantaOutputIsSource = -18,
    kOrvantaOutputExists = -19,
    // A document's settings could not be written to the catalog.
    kOrvantaSettingsNotStored = -20,
};

} // namespace orvanta
