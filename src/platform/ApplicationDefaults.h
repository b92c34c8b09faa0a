#pragma once
// The table of user defaults the application registers at start (the
// command line registers the same table, so both read the same values), the
// keys the application writes itself, and the safe start after a run that
// ended abnormally.

#include "UserDefaults.h"

namespace orvanta {

namespace DefaultsKey {
inline constexpr char ShowSplashScreen[] = "ShowSplashScreen";
inline constexpr char ShowPopoverHelp[] = "ShowPopoverHelp";
inline constexpr char ShowOnlyPCDFiles[] = "ShowOnlyPCDFiles";
inline constexpr char ResolutionSelect[] = "ResolutionSelect";
inline constexpr char AutomaticColorProfile[] = "AutomaticColorProfile";
inline constexpr char UseAdvancedInterpolation[] = "UseAdvancedInterpolation";
inline constexpr char ShowExternalProfiles[] = "ShowExternalProfiles";
inline constexpr char DisableFrameBuffer[] = "DisableFrameBuffer";
inline constexpr char DisableImageCache[] = "DisableImageCache";
inline constexpr char DisableFastScreenUpdates[] = "DisableFastScreenUpdates";
inline constexpr char BrowserFileSelect[] = "BrowserFileSelect";
inline constexpr char MatchGreenChannels[] = "enableNewPV";
inline constexpr char EnableHighQualityDisplay[] = "EnableHighQualityDisplay";
inline constexpr char SilentlyOverwrite[] = "SilentlyOverwrite";
inline constexpr char HighlightKneeControls[] = "enableCinematic";
inline constexpr char LightAppearance[] = "LightAppearance"; // the light style instead of the dark workspace
// Written by the application.
inline constexpr char RawSearchFolder[] = "rawSearchDirectoryBookmark"; // the folder's path
inline constexpr char LastBrowsedFolder[] = "imageDirectory";
inline constexpr char BrowseRootFolder[] = "imageDirectoryBookmark";
inline constexpr char BatchExportFolder[] = "exportDirectoryBookmark";
inline constexpr char LastExportFolder[] = "lastExportFolder"; // where a window last exported one image
inline constexpr char CropAspect[] = "cropAspect"; // the crop ratio last chosen ("3:2", "original", "" free)
// Read only: a monitor profile file the user names by hand.
inline constexpr char DisplayProfilePath[] = "displayProfilePath";
inline constexpr char OrvantaIsRunning[] = "OrvantaIsRunning";
inline constexpr char OrvantaDocumentWindow[] = "OrvantaDocumentWindow"; // the window frame
} // namespace DefaultsKey

// The registered values, in the order of the table.
const Dictionary &applicationDefaults();
void registerApplicationDefaults(UserDefaults &defaults);

// At start: when the last run did not end normally ("OrvantaIsRunning"
// still on) and the frame buffer is not yet disabled, turns on
// "DisableFrameBuffer" and "DisableImageCache" (true when it did); then
// marks this run as running.
bool safeStart(UserDefaults &defaults);
// At a normal end.
void markTerminatedNormally(UserDefaults &defaults);

} // namespace orvanta
