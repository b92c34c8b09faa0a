#pragma once
// The cameras and lenses of the lens-correction database (lensfun's, as the
// system installs it), and the lookup of a picture's camera and lens from
// what its file says. The database is read once, on first use; afterwards
// it is only read, so any thread may ask.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct lfLens;

namespace orvanta {

struct LensCamera {
    std::string maker, model, mount;
    float cropFactor = 1;
    std::string displayName() const; // as Lens::displayName
};

struct Lens {
    std::string maker, model;
    float minFocal = 0, maxFocal = 0; // mm
    float cropFactor = 1;             // of the camera it was calibrated on
    bool hasDistortion = false, hasChromaticAberration = false, hasVignetting = false;
    // "maker model", or the model alone when it names its maker already.
    std::string displayName() const;
};

// What the database makes of a picture's camera and lens.
struct LensMatch {
    std::optional<LensCamera> camera;
    std::optional<Lens> lens;
    std::string lensModel; // as the file names it ("" for a camera with a fixed lens)
    // "Lens not found: MODEL" when the lens is not in the database; empty
    // when it is (a camera the database lacks only leaves its crop factor
    // unknown).
    std::string notFound() const;
};

class LensDatabase {
public:
    // The system's database; empty (with loadError) when none could be read.
    static const LensDatabase &shared();
    // A database read from one folder of the same XML files (tests).
    static std::unique_ptr<LensDatabase> fromFolder(const std::string &folder);
    ~LensDatabase();

    const std::string &loadError() const { return loadError_; }
    std::size_t lensCount() const;

    std::optional<LensCamera> findCamera(const std::string &maker, const std::string &model) const;
    // The most likely lens for the model text on that camera (its mount and
    // crop factor); for an empty text, the camera's fixed lens if it has one.
    std::optional<Lens> findLens(const LensCamera *camera, const std::string &model) const;
    // The picture's camera and lens, from the maker and model the decoder
    // found and the lens model in the file's metadata.
    LensMatch match(const std::string &maker, const std::string &model, const std::string &lensModel) const;
    // Every lens whose name holds each word of text (any case), by name.
    std::vector<Lens> lenses(std::string_view text = {}) const;

    LensDatabase(const LensDatabase &) = delete;
    LensDatabase &operator=(const LensDatabase &) = delete;

private:
    friend class LensCorrection;
    friend bool simulateLens(const LensDatabase &, const Lens &, const struct LensShot &, int, int,
                             struct LensCorrectionChoice, float *);
    LensDatabase();
    // The database's own record of a lens it listed.
    const lfLens *record(const Lens &lens) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string loadError_;
};

} // namespace orvanta
