# LibRaw 0.21.4 or newer as the target LibRaw::LibRaw.
#   ORVANTA_LIBRAW=system   the system's libraw_r (Debian 13's libraw-dev)
#   ORVANTA_LIBRAW=bundled  the static build scripts/libraw makes (Debian 12)
#   ORVANTA_LIBRAW=auto     the system's when new enough, else the bundled one
# ORVANTA_LIBRAW_BIN names the folder of LibRaw's samples (dcraw_emu,
# raw-identify) built with the same library, which the tests and benches use;
# build/libraw-bin links to it.
set(ORVANTA_LIBRAW_MIN 0.21.4)
set(ORVANTA_LIBRAW auto CACHE STRING "LibRaw to use: auto, system or bundled")
set_property(CACHE ORVANTA_LIBRAW PROPERTY STRINGS auto system bundled)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/libraw --where OUTPUT_VARIABLE _libraw_where
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ORVANTA_LIBRAW_DIR "${_libraw_where}" CACHE PATH "Folder of the bundled LibRaw build (scripts/libraw)")

if(NOT ORVANTA_LIBRAW STREQUAL "bundled")
  pkg_check_modules(SYSTEM_LIBRAW IMPORTED_TARGET libraw_r>=${ORVANTA_LIBRAW_MIN})
endif()

if(SYSTEM_LIBRAW_FOUND)
  add_library(LibRaw::LibRaw ALIAS PkgConfig::SYSTEM_LIBRAW)
  set(ORVANTA_LIBRAW_VERSION ${SYSTEM_LIBRAW_VERSION})
  find_program(_dcraw_emu dcraw_emu PATHS /usr/lib/libraw)
  if(_dcraw_emu)
    get_filename_component(_libraw_bin ${_dcraw_emu} DIRECTORY)
  else()
    set(_libraw_bin /usr/bin)
  endif()
  set(ORVANTA_LIBRAW_BIN ${_libraw_bin})
  set(ORVANTA_LIBRAW_STATIC OFF)
  message(STATUS "LibRaw: the system's ${SYSTEM_LIBRAW_VERSION}")
elseif(ORVANTA_LIBRAW STREQUAL "system")
  message(FATAL_ERROR "ORVANTA_LIBRAW=system, but the system has no libraw_r ${ORVANTA_LIBRAW_MIN} or newer")
else()
  if(NOT EXISTS ${ORVANTA_LIBRAW_DIR}/.complete)
    message(FATAL_ERROR "No LibRaw ${ORVANTA_LIBRAW_MIN} or newer: the system's is older and "
                        "${ORVANTA_LIBRAW_DIR} is not built. Run scripts/setup (or scripts/libraw).")
  endif()
  find_package(OpenMP REQUIRED)
  pkg_check_modules(LIBRAW_DEPS REQUIRED IMPORTED_TARGET lcms2 libjpeg zlib)
  add_library(LibRaw::LibRaw STATIC IMPORTED GLOBAL)
  set_target_properties(LibRaw::LibRaw PROPERTIES IMPORTED_LOCATION ${ORVANTA_LIBRAW_DIR}/lib/libraw_r.a)
  # As system headers: the library's own warnings are not ours.
  target_include_directories(LibRaw::LibRaw SYSTEM INTERFACE ${ORVANTA_LIBRAW_DIR}/include)
  # OpenMP at link time only: our own code has no OpenMP pragmas to compile.
  target_link_libraries(LibRaw::LibRaw INTERFACE PkgConfig::LIBRAW_DEPS ${OpenMP_CXX_LIBRARIES} m)
  file(STRINGS ${ORVANTA_LIBRAW_DIR}/lib/pkgconfig/libraw_r.pc _libraw_pc_version REGEX "^Version:")
  string(REGEX REPLACE "^Version: *" "" ORVANTA_LIBRAW_VERSION "${_libraw_pc_version}")
  set(ORVANTA_LIBRAW_BIN ${ORVANTA_LIBRAW_DIR}/bin)
  set(ORVANTA_LIBRAW_STATIC ON)
  message(STATUS "LibRaw: ${ORVANTA_LIBRAW_VERSION}, built by scripts/libraw in ${ORVANTA_LIBRAW_DIR}")
endif()
file(CREATE_LINK ${ORVANTA_LIBRAW_BIN} ${CMAKE_BINARY_DIR}/libraw-bin SYMBOLIC)
