/*
 * Builds the process-wide list of pickable ICC profiles and caches the built-in ones. The first
 * sharedManager call silences LittleCMS and scans the freedesktop folders: scanFolder gathers
 * .icc/.icm files, readIterateData reads each header, and the resulting unopened profiles are
 * filtered and appended after the Photo CD built-ins. List and caches are guarded by the manager's
 * mutex; IccProfileMenu only forwards.
 */
#include "ProfileManager.h"

#include "BuiltinProfiles.h"
#include "platform/FileUtil.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <lcms2.h>
#include <sys/stat.h>

namespace orvanta {
namespace {

// Lengths first, then byte by byte; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool equalsIgnoringCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Only the last four characters are lower-cased, so Photo.ICM counts and a name of three
// characters never does.
bool hasIccExtension(const std::string &name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".icc" || ext == ".icm";
}

// Reads class, space and description of a profile file without keeping it
// open; false for files that are not ICC profiles.
bool readIterateData(const std::string &path, IccProfile::IterateData &out) {
    if (!isRegularFile(path)) return false; // a FIFO in a profile folder would block the listing
    cmsHPROFILE h = cmsOpenProfileFromFile(path.c_str(), "r");
    if (!h) return false;
    out.profileClass = static_cast<std::int32_t>(cmsGetDeviceClass(h));
    out.space = static_cast<std::int32_t>(cmsGetColorSpace(h));
    const cmsUInt32Number n = cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", nullptr, 0);
    out.description.clear();
    if (n > 0) {
        std::string s(n, '\0');
        cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", s.data(), n);
        // c_str cuts the text at its first NUL, dropping the terminator LittleCMS wrote.
        out.description = s.c_str();
    }
    out.path = path;
    cmsCloseProfile(h);
    return true;
}

void scanFolder(const std::string &folder, int depth, std::vector<std::string> &files) {
    // The given folder is depth 0, so files down to four levels below it are found; since stat
    // follows links, this bound also ends symlinked folder loops.
    if (depth > 4) return;
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir's order is unspecified; sorting makes the listing order the same on every run.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        const std::string p = folder + "/" + n;
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            scanFolder(p, depth + 1, files);
        else if (S_ISREG(st.st_mode) && hasIccExtension(n))
            files.push_back(p);
    }
}

void silenceLittleCms() {
    // Unreadable files in the profile folders are expected; say nothing about them.
    static std::once_flag once;
    // The handler is set on LittleCMS's default context, so its errors are muted process-wide;
    // call_once keeps concurrent first calls from racing.
    std::call_once(once, [] { cmsSetLogErrorHandler([](cmsContext, cmsUInt32Number, const char *) {}); });
}

std::shared_ptr<IccProfile> makeBuiltin(builtin::Profile which) {
    const auto bytes = builtin::bytes(which);
    auto p = IccProfile::initWithBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // A failed build logs and returns null; buildProfilesArray drops such nulls and the getters
    // retry next call.
    if (!p) logMessage("could not build a built-in colour profile (%d)", static_cast<int>(which));
    return p;
}

} // namespace

ProfileManager &ProfileManager::sharedManager() {
    static std::mutex classLock;
    static ProfileManager *instance = nullptr;
    // The whole first build, folder scan included, runs under classLock, so concurrent first
    // callers wait for a complete list.
    std::lock_guard lock(classLock);
    if (!instance) {
        // Before the scan, so unreadable files found in it log nothing.
        silenceLittleCms();
        instance = new ProfileManager;
        instance->buildProfilesArray();
    }
    return *instance;
}

ProfileManager::ProfileManager() = default;

std::vector<std::string> ProfileManager::searchFolders() {
    std::vector<std::string> out;
    const std::string home = folders::homeDirectory();
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME counts only when absolute; otherwise ~/.local/share is used.
    const std::string userData = dataHome && dataHome[0] == '/' ? dataHome : home + "/.local/share";
    out.push_back(userData + "/icc");
    out.push_back(userData + "/color/icc");
    out.push_back(home + "/.color/icc");
    const char *dataDirs = std::getenv("XDG_DATA_DIRS");
    // Unset or empty falls back to /usr/local/share:/usr/share.
    std::string dirs = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    // Splits on colons, keeping absolute entries: /opt/a::rel:/usr/share yields /opt/a/color/icc
    // and /usr/share/color/icc. A trailing colon gives an empty piece, then npos ends the loop.
    while (start <= dirs.size()) {
        const std::size_t colon = dirs.find(':', start);
        const std::string d =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!d.empty() && d[0] == '/') out.push_back(d + "/color/icc");
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    out.push_back("/var/lib/colord/icc");
    out.push_back("/var/lib/color/icc");
    return out;
}

ProfileManager::ProfileList ProfileManager::arrayOfAllExternalProfiles() {
    ProfileList list;
    std::vector<std::string> files;
    for (const auto &folder : searchFolders())
        scanFolder(folder, 0, files);
    for (const auto &f : files) {
        IccProfile::IterateData data;
        if (!readIterateData(f, data)) continue;
        if (auto p = IccProfile::initWithIterateData(data)) list.push_back(std::move(p));
    }
    return list;
}

void ProfileManager::buildProfilesArray() {
    // Scanned before taking m_, so readers of the old list are not held up while folders are read.
    const ProfileList external = arrayOfAllExternalProfiles();
    ProfileList list = {getPcd2eProfile(), getPcd4eProfile(), getPcd2kProfile(),
                        getPcd4kProfile(), getPcdXnProfile(), getPcdXgProfile()};
    std::erase(list, nullptr);
    if (processingPreferences().listInstalledProfiles) {
        static const std::int32_t spaces[] = {fourCC("3CLR"), fourCC("CMYK"), fourCC("GRAY"), fourCC("RGB ")};
        static const std::int32_t classes[] = {fourCC("mntr"), fourCC("prtr"), fourCC("scnr"),
                                               fourCC("spac")};
        for (const auto &p : external) {
            const bool spaceOk =
                std::find(std::begin(spaces), std::end(spaces), p->spaceType()) != std::end(spaces);
            const bool classOk =
                std::find(std::begin(classes), std::end(classes), p->classType()) != std::end(classes);
            // description() returns the listing's cached name without opening the file; other
            // spaces or classes, or no description, are left out.
            if (spaceOk && classOk && !p->description().empty()) list.push_back(p);
        }
    }
    std::lock_guard lock(m_);
    profiles_ = std::move(list);
}

ProfileManager::ProfileList ProfileManager::arrayOfAllProfiles(bool withAutomatic) {
    std::lock_guard lock(m_);
    ProfileList out = profiles_;
    // A new placeholder each call; placeholders have no path, so two of them are never isEqual.
    if (withAutomatic) out.insert(out.begin(), IccProfile::initAsAutoProfile());
    return out;
}

std::shared_ptr<IccProfile> ProfileManager::findMatchingProfile(const std::string &description) {
    // Includes the placeholder, so a stored description "automatic" in any case finds it; the
    // first match wins.
    for (const auto &p : arrayOfAllProfiles(true))
        if (equalsIgnoringCase(p->description(), description)) return p;
    return nullptr;
}

// Each getter builds its profile once under m_ and then returns that same object; a failed build
// stays null and is retried.
#define BUILTIN_GETTER(name, slot, which)                                                                    \
    std::shared_ptr<IccProfile> ProfileManager::name() {                                                     \
        std::lock_guard lock(m_);                                                                            \
        if (!slot) slot = makeBuiltin(builtin::Profile::which);                                              \
        return slot;                                                                                         \
    }
BUILTIN_GETTER(getProPhotoGamma1Profile, proPhotoGamma1_, ProPhotoG1)
BUILTIN_GETTER(getProPhotoGamma1_D65Profile, proPhotoGamma1D65_, ProPhotoG1_D65)
BUILTIN_GETTER(getRec709Gamma1Profile, rec709Gamma1_, Rec709G1)
BUILTIN_GETTER(getPcd2eProfile, pcd2e_, Pcd2e)
BUILTIN_GETTER(getPcd4eProfile, pcd4e_, Pcd4e)
BUILTIN_GETTER(getPcd2kProfile, pcd2k_, Pcd2k)
BUILTIN_GETTER(getPcd4kProfile, pcd4k_, Pcd4k)
BUILTIN_GETTER(getPcdXnProfile, pcdXn_, PcdXn)
BUILTIN_GETTER(getPcdXgProfile, pcdXg_, GenericPCD)
#undef BUILTIN_GETTER

std::shared_ptr<IccProfile> ProfileManager::getSRGBProfile() {
    {
        // Released before findMatchingProfile, which takes m_ itself through arrayOfAllProfiles;
        // std::mutex is not recursive.
        std::lock_guard lock(m_);
        if (srgb_) return srgb_;
    }
    auto listed = findMatchingProfile("sRGB IEC61966-2.1");
    std::lock_guard lock(m_);
    // Only a listed profile is cached in srgb_; the built-in fallback lives in builtinSrgb_, so
    // later calls keep searching the list and can find an sRGB profile added by a rebuild.
    if (listed && !listed->isAutoProfile()) {
        srgb_ = listed;
        return srgb_;
    }
    if (!builtinSrgb_) builtinSrgb_ = makeBuiltin(builtin::Profile::SRGB);
    return builtinSrgb_;
}

IccProfileMenu &IccProfileMenu::shared() {
    static std::mutex classLock;
    static IccProfileMenu *instance = nullptr;
    std::lock_guard lock(classLock);
    if (!instance) instance = new IccProfileMenu;
    return *instance;
}

ProfileManager::ProfileList IccProfileMenu::profileList(bool withAutomatic) {
    return ProfileManager::sharedManager().arrayOfAllProfiles(withAutomatic);
}

// Profiles cannot be added through this menu: it logs, returns false and leaves error untouched.
bool IccProfileMenu::addProfile(const std::string &, Error *) {
    logMessage("ERROR : invalid function call %s", "IccProfileMenu::addProfile");
    return false;
}

void IccProfileMenu::iterateProfiles() {
    logMessage("ERROR : invalid function call %s", "IccProfileMenu::iterateProfiles");
}

} // namespace orvanta
