# The Debian package: `cpack -G DEB` in a build folder (scripts/package does
# it). Dependencies come from the shared libraries the programs link
# (dpkg-shlibdeps), plus the Qt platform plugin they load at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VENDOR "The Orvanta developers")
set(CPACK_PACKAGE_CONTACT "The Orvanta developers <dev@orvanta.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raw photo developer with correct colour")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Orvanta develops camera raw and DNG files on a live, zoomable view: white\n\
balance, exposure and tone, saturation, sharpening and the suppression of\n\
demosaic artifacts, with DNG camera profiles and ICC input profiles, crop\n\
and rotation. It exports JPEG, 16-bit TIFF, DNG and OpenEXR, one image or a\n\
batch with a preset, keeps every image's settings in a catalog, and browses\n\
folders as thumbnails, Kodak Photo CD packs included.\n\
.\n\
orvanta-cli develops the same way on machines without a display.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://orvanta.org/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
# Only the programs and their desktop files; the libraries are static.
set(CPACK_COMPONENTS_ALL Unspecified)
include(CPack)
