/*
 * Wraps a lensfun database and converts its camera and lens records into LensCamera and Lens
 * values. match runs findCamera, then findLens with the found camera, and lenses serves name
 * searches. record maps a Lens back to the database's own record by maker, model and crop factor,
 * so LensCorrection can build a modifier. Lists from lensfun searches are held in List and freed
 * with lf_free; the GetLenses list belongs to the database and is not freed.
 */
#include "LensDatabase.h"

#include <algorithm>
#include <cctype>
#include <lensfun/lensfun.h>
#include <sstream>

namespace orvanta {

namespace {

// A multi-language string's own text (its first, untranslated form), so that
// names do not change with the user's locale.
std::string text(const lfMLstr s) {
    // A null string gives an empty result; otherwise the text up to the first NUL is taken, which
    // is the untranslated form.
    return s ? std::string(s) : std::string();
}

// Casting to unsigned char keeps tolower defined for bytes above 127; only single bytes are
// lowered.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

LensCamera cameraOf(const lfCamera &c) {
    return {text(c.Maker), text(c.Model), c.Mount ? c.Mount : "", c.CropFactor};
}

Lens lensOf(const lfLens &l) {
    Lens out;
    out.maker = text(l.Maker);
    out.model = text(l.Model);
    out.minFocal = l.MinFocal;
    out.maxFocal = l.MaxFocal;
    out.cropFactor = l.CropFactor;
    // Each calibration flag is true only when the array exists and its first entry is non-null,
    // since lensfun ends these arrays with a null.
    out.hasDistortion = l.CalibDistortion && l.CalibDistortion[0];
    out.hasChromaticAberration = l.CalibTCA && l.CalibTCA[0];
    out.hasVignetting = l.CalibVignetting && l.CalibVignetting[0];
    return out;
}

// Frees a list the database hands out.
struct ListDeleter {
    // Search results are allocated by lensfun and must go back through lf_free rather than
    // delete[].
    void operator()(const void *p) const { lf_free(const_cast<void *>(p)); }
};
template <class T> using List = std::unique_ptr<const T *[], ListDeleter>;

} // namespace

struct LensDatabase::Impl {
    lfDatabase db;
};

LensDatabase::LensDatabase() : impl_(std::make_unique<Impl>()) {}
LensDatabase::~LensDatabase() = default;

// The function-local static is initialised once even with concurrent callers. A failed load, or
// one with no lenses, still returns the object, with loadError_ set.
const LensDatabase &LensDatabase::shared() {
    // Made once and never destroyed: a lookup may run while the process ends.
    static const LensDatabase *db = [] {
        auto *d = new LensDatabase;
        if (d->impl_->db.Load() != LF_NO_ERROR || d->lensCount() == 0)
            d->loadError_ = "The lens correction database could not be read.";
        return d;
    }();
    return *db;
}

std::unique_ptr<LensDatabase> LensDatabase::fromFolder(const std::string &folder) {
    std::unique_ptr<LensDatabase> d(new LensDatabase);
    if (!d->impl_->db.LoadDirectory(folder.c_str()) || d->lensCount() == 0)
        d->loadError_ = "The lens correction database could not be read.";
    return d;
}

// Counts the null-terminated list; a database with no list counts 0.
std::size_t LensDatabase::lensCount() const {
    std::size_t n = 0;
    if (const lfLens *const *all = impl_->db.GetLenses())
        while (all[n])
            ++n;
    return n;
}

std::optional<LensCamera> LensDatabase::findCamera(const std::string &maker, const std::string &model) const {
    if (model.empty()) return std::nullopt;
    // Exact searches only (the loose one takes an EOS D30 for an EOS 30D):
    // the model as the decoder names it, then with its maker in front, as
    // the database and the files' own tags name most cameras.
    const char *byMaker = maker.empty() ? nullptr : maker.c_str();
    List<lfCamera> found(impl_->db.FindCameras(byMaker, model.c_str()));
    // The second search runs only when the first found nothing, a maker is known and the model
    // does not already start with it (case-insensitively). For example, "Canon" with "EOS 5D" is
    // retried as "Canon EOS 5D", while "Canon EOS 5D" is not doubled.
    if ((!found || !found[0]) && !maker.empty() && lowered(model).rfind(lowered(maker), 0) != 0)
        found.reset(impl_->db.FindCameras(byMaker, (maker + " " + model).c_str()));
    if (!found || !found[0]) return std::nullopt;
    return cameraOf(*found[0]);
}

std::optional<Lens> LensDatabase::findLens(const LensCamera *camera, const std::string &model) const {
    const lfCamera *cam = nullptr;
    List<lfCamera> cameras;
    if (camera) {
        // Searches the camera again to get lensfun's own record, whose mount and crop factor then
        // narrow the lens searches.
        cameras.reset(impl_->db.FindCameras(camera->maker.c_str(), camera->model.c_str()));
        if (cameras && cameras[0]) cam = cameras[0];
    }
    if (model.empty()) {
        // A camera with its own lens (a compact): the lens of its mount, the
        // standard one where converters share the mount. An interchangeable
        // mount has many lenses, and none is guessed.
        if (!cam || !cam->Mount) return std::nullopt;
        std::vector<const lfLens *> own;
        if (const lfLens *const *all = impl_->db.GetLenses())
            for (std::size_t i = 0; all[i]; ++i)
                for (char **m = all[i]->Mounts; m && *m; ++m)
                    if (std::string_view(*m) == cam->Mount) own.push_back(all[i]);
        // When several lenses share the mount, only "(Standard)" ones are kept; anything but
        // exactly one remaining lens gives no result.
        if (own.size() > 1)
            std::erase_if(
                own, [](const lfLens *l) { return text(l->Model).find("(Standard)") == std::string::npos; });
        if (own.size() != 1) return std::nullopt;
        return lensOf(*own.front());
    }
    // cam may be null, and the search then covers lenses on any camera; the first result is the
    // one taken.
    List<lfLens> found(impl_->db.FindLenses(cam, nullptr, model.c_str()));
    if (!found || !found[0]) return std::nullopt;
    return lensOf(*found[0]);
}

LensMatch LensDatabase::match(const std::string &maker, const std::string &model,
                              const std::string &lensModel) const {
    LensMatch m;
    m.lensModel = lensModel;
    m.camera = findCamera(maker, model);
    m.lens = findLens(m.camera ? &*m.camera : nullptr, lensModel);
    return m;
}

// An empty query yields no words, and all_of over no words is true, so every lens is returned.
// Sorting is by lowercased display name.
std::vector<Lens> LensDatabase::lenses(std::string_view query) const {
    std::vector<std::string> words;
    std::istringstream in{lowered(query)};
    for (std::string w; in >> w;)
        words.push_back(w);
    std::vector<Lens> out;
    if (const lfLens *const *all = impl_->db.GetLenses())
        for (std::size_t i = 0; all[i]; ++i) {
            Lens l = lensOf(*all[i]);
            const std::string name = lowered(l.displayName());
            if (std::all_of(words.begin(), words.end(),
                            [&](const std::string &w) { return name.find(w) != std::string::npos; }))
                out.push_back(std::move(l));
        }
    std::sort(out.begin(), out.end(), [](const Lens &a, const Lens &b) {
        return lowered(a.displayName()) < lowered(b.displayName());
    });
    return out;
}

namespace {
std::string makerAndModel(const std::string &maker, const std::string &model) {
    // The prefix test ignores case: "Sony" with "SONY FE 50mm" gives the model alone. An empty
    // maker also gives the model alone.
    if (maker.empty() || lowered(model).rfind(lowered(maker), 0) == 0) return model;
    return maker + " " + model;
}
} // namespace

// Matches on exactly the three fields a Lens copies from its record; if two records share them,
// the first is returned.
const lfLens *LensDatabase::record(const Lens &lens) const {
    if (const lfLens *const *all = impl_->db.GetLenses())
        for (std::size_t i = 0; all[i]; ++i)
            if (text(all[i]->Maker) == lens.maker && text(all[i]->Model) == lens.model &&
                all[i]->CropFactor == lens.cropFactor)
                return all[i];
    return nullptr;
}

std::string Lens::displayName() const {
    return makerAndModel(maker, model);
}

std::string LensCamera::displayName() const {
    return makerAndModel(maker, model);
}

// Only the lens decides: with a lens found, the result is empty even if the camera was not found.
std::string LensMatch::notFound() const {
    if (lens) return {};
    return "Lens not found: " + (lensModel.empty() ? std::string("(no lens model in the file)") : lensModel);
}

} // namespace orvanta
