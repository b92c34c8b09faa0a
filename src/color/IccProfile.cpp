/*
 * Wraps one LittleCMS profile handle: the factories fill handle, path, class, space and name in
 * different combinations, and csRef and description open a listed file lazily under the mutex.
 * initFromPList reads back what objectSerializeForPList writes, turning to the shared
 * ProfileManager list when only a description survives.
 */
#include "IccProfile.h"

#include "ProfileManager.h"
#include "platform/FileUtil.h"
#include "platform/Log.h"

#include <cstring>
#include <functional>
#include <lcms2.h>

namespace orvanta {
namespace {

// Asks LittleCMS first for the size, terminator included, then for the text; the resize drops the
// terminator and anything after an embedded NUL.
std::string profileDescription(cmsHPROFILE h) {
    const cmsUInt32Number n = cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", nullptr, 0);
    if (n == 0) return {};
    std::string s(n, '\0');
    cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", s.data(), n);
    s.resize(std::strlen(s.c_str()));
    return s;
}

} // namespace

IccProfile::~IccProfile() {
    if (mRef) cmsCloseProfile(static_cast<cmsHPROFILE>(mRef));
}

std::shared_ptr<IccProfile> IccProfile::initAsAutoProfile() {
    std::shared_ptr<IccProfile> p(new IccProfile);
    p->mName = "Automatic";
    return p;
}

std::shared_ptr<IccProfile> IccProfile::initWithBuffer(const void *bytes, std::uint32_t size) {
    // Anything shorter than the 128-byte ICC header is refused.
    if (!bytes || size < 128) return nullptr;
    std::shared_ptr<IccProfile> p(new IccProfile);
    p->mBytes.assign(static_cast<const std::uint8_t *>(bytes),
                     static_cast<const std::uint8_t *>(bytes) + size);
    // Opens the object's own copy, the same bytes iccData returns, never the caller's buffer.
    cmsHPROFILE h = cmsOpenProfileFromMem(p->mBytes.data(), size);
    if (!h) {
        logMessage(">> %s", "the profile data could not be opened");
        return nullptr;
    }
    p->mRef = h;
    p->mClass = static_cast<std::int32_t>(cmsGetDeviceClass(h));
    p->mSpace = static_cast<std::int32_t>(cmsGetColorSpace(h));
    return p;
}

std::shared_ptr<IccProfile> IccProfile::initWithCFPath(const std::string &path) {
    if (path.empty() || !isRegularFile(path)) return nullptr; // a FIFO would block
    cmsHPROFILE h = cmsOpenProfileFromFile(path.c_str(), "r");
    if (!h) {
        logMessage(">> %s", ("the profile " + path + " could not be opened").c_str());
        return nullptr;
    }
    std::shared_ptr<IccProfile> p(new IccProfile);
    p->mRef = h;
    p->mURL = path;
    p->mClass = static_cast<std::int32_t>(cmsGetDeviceClass(h));
    p->mSpace = static_cast<std::int32_t>(cmsGetColorSpace(h));
    return p;
}

// Opens nothing: class, space and name come from the listing, so description needs no file and
// csRef opens it on first use.
std::shared_ptr<IccProfile> IccProfile::initWithIterateData(const IterateData &data) {
    if (data.path.empty()) return nullptr;
    std::shared_ptr<IccProfile> p(new IccProfile);
    p->mClass = data.profileClass;
    p->mSpace = data.space;
    p->mName = data.description;
    p->mURL = data.path;
    return p;
}

std::shared_ptr<IccProfile> IccProfile::initFromPList(const Dictionary &plist) {
    std::string path = plist.stringFor(kPathField);
    if (path.empty()) {
        // An older form kept a file URL.
        std::string url = plist.stringFor("ScannerProfileURL");
        if (url.rfind("file://", 0) == 0) url = url.substr(7);
        path = url;
    }
    if (!path.empty()) {
        if (auto p = initWithCFPath(path)) return p;
        // A stored file that no longer opens gives Automatic; the description is looked up only
        // when no path was stored.
        return initAsAutoProfile();
    }
    if (const Value *d = plist.get(kDescriptionField); d && d->string())
        return ProfileManager::sharedManager().findMatchingProfile(*d->string());
    return initAsAutoProfile();
}

Dictionary IccProfile::objectSerializeForPList() const {
    Dictionary d{{"Class_of_serialized_Object", kPersistentTypeName}};
    // The placeholder writes only the marker, which reads back as Automatic; a profile from memory
    // writes a description but no path, so reading it back searches the list.
    if (!mURL.empty() || !mBytes.empty()) d.set(kDescriptionField, description());
    if (!mURL.empty()) d.set(kPathField, mURL);
    return d;
}

// Caller holds m_. A failed open leaves the handle null, so later calls retry the file; an opened
// handle stays until the destructor.
bool IccProfile::openLocked() const {
    if (mRef) return true;
    if (mURL.empty() || !isRegularFile(mURL)) return false;
    mRef = cmsOpenProfileFromFile(mURL.c_str(), "r");
    if (!mRef) logMessage(">> %s", ("the profile " + mURL + " could not be opened").c_str());
    return mRef != nullptr;
}

void *IccProfile::csRef() const {
    std::lock_guard lock(m_);
    openLocked();
    return mRef;
}

std::vector<std::uint8_t> IccProfile::iccData() const {
    if (!mBytes.empty()) return mBytes;
    if (!mURL.empty())
        if (auto file = readWholeFile(mURL)) return std::vector<std::uint8_t>(file->begin(), file->end());
    return {};
}

std::string IccProfile::description() const {
    std::lock_guard lock(m_);
    if (mName) return *mName;
    if (!openLocked()) return {};
    mName = profileDescription(static_cast<cmsHPROFILE>(mRef));
    return *mName;
}

bool IccProfile::isEqual(const Object &other) const {
    auto *o = dynamic_cast<const IccProfile *>(&other);
    if (!o) return false;
    if (o == this) return true;
    return !mURL.empty() && mURL == o->mURL;
}

std::size_t IccProfile::hash() const {
    // Hashes just the file name: /usr/share/color/icc/sRGB.icc hashes as sRGB.icc, so equal paths
    // hash alike.
    if (!mURL.empty()) return std::hash<std::string>()(mURL.substr(mURL.find_last_of('/') + 1));
    return std::hash<std::string>()(description());
}

} // namespace orvanta
