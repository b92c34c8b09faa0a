#pragma once
// The built-in profiles (each made once per process) and the list of ICC
// profiles a user can pick as an image's input profile: the six Photo CD
// profiles, then, when the preference to list installed profiles is on, the
// installed RGB, grey, CMYK and three-colour monitor, printer, scanner and
// colour-space profiles that have a description. The list is made once and
// again by buildProfilesArray (the application calls it when the preference
// changes).

#include "IccProfile.h"
#include "platform/Error.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta {

class ProfileManager {
public:
    using ProfileList = std::vector<std::shared_ptr<IccProfile>>;

    static ProfileManager &sharedManager();

    // The list, with a fresh "Automatic" placeholder first when asked.
    ProfileList arrayOfAllProfiles(bool withAutomatic);
    // Every installed profile found in the freedesktop folders, in file order.
    ProfileList arrayOfAllExternalProfiles();
    void buildProfilesArray();
    // The first list entry (placeholder included) of that description,
    // compared without regard to case; null when there is none.
    std::shared_ptr<IccProfile> findMatchingProfile(const std::string &description);

    std::shared_ptr<IccProfile> getProPhotoGamma1Profile();
    std::shared_ptr<IccProfile> getProPhotoGamma1_D65Profile();
    std::shared_ptr<IccProfile> getRec709Gamma1Profile();
    std::shared_ptr<IccProfile> getPcd2eProfile();
    std::shared_ptr<IccProfile> getPcd4eProfile();
    std::shared_ptr<IccProfile> getPcd2kProfile();
    std::shared_ptr<IccProfile> getPcd4kProfile();
    std::shared_ptr<IccProfile> getPcdXnProfile();
    std::shared_ptr<IccProfile> getPcdXgProfile();
    // The list entry "sRGB IEC61966-2.1"; when no installed profile has that
    // description, a built-in sRGB profile of that description, so that sRGB
    // export always has its rendering space.
    std::shared_ptr<IccProfile> getSRGBProfile();

    // The folders searched for installed profiles.
    static std::vector<std::string> searchFolders();

private:
    ProfileManager();

    std::mutex m_;
    ProfileList profiles_;
    std::shared_ptr<IccProfile> proPhotoGamma1_, proPhotoGamma1D65_, srgb_, pcd4e_, pcd2e_, pcd4k_, pcd2k_,
        pcdXn_, pcdXg_, rec709Gamma1_, builtinSrgb_;
};

// The ICC list presented like the camera-profile manager's list.
class IccProfileMenu {
public:
    static IccProfileMenu &shared();
    ProfileManager::ProfileList profileList(bool withAutomatic);
    ProfileManager::ProfileList profileListForMenu() { return profileList(true); }
    static std::string profileDirectory() { return {}; } // ICC profiles have no folder of their own
    bool addProfile(const std::string &path, Error *error = nullptr);
    void iterateProfiles();

private:
    IccProfileMenu() = default;
};

} // namespace orvanta
