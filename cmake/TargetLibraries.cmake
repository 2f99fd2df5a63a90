# Libraries for the target being built.
#
# Native builds find Debian's packages with find_package() as usual. A cross
# build (the armhf preset) has only the C and C++ runtime in its sysroot, so:
#  - GoogleTest is compiled for the target from the sources that Debian's
#    libgtest-dev ships in /usr/src/googletest: the same version as the native
#    build, built with the target's compiler and this project's flags, with no
#    second dpkg architecture to keep in step with the host's packages;
#  - the header-only libraries (fmt in header-only mode, nlohmann-json, CLI11)
#    come from the host's /usr/include through a folder that holds only them,
#    so that no host system header can shadow the target's.
# find_package() for these is answered from CMAKE_FIND_PACKAGE_REDIRECTS_DIR,
# so the CMake files that use them stay the same for every target.
#  - the libraries with code that the tools link (libmosquitto with OpenSSL,
#    libturbojpeg, cpp-httplib) are Debian's armhf packages, unpacked into a folder of
#    their own by scripts/armhf-libraries.sh: again no second dpkg
#    architecture. That folder joins the find root, so the tools' own
#    find_path()/find_library() calls find them as on the build machine, and
#    pkg-config reads that folder's .pc files.

set(UPFLOW_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Where the cross build takes the architecture-independent header-only libraries from")

if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

# --- cross build -----------------------------------------------------------

set(_upflow_staged ${CMAKE_BINARY_DIR}/host-headers)
file(REMOVE_RECURSE ${_upflow_staged})
file(MAKE_DIRECTORY ${_upflow_staged})
foreach(_entry fmt:libfmt-dev CLI:libcli11-dev nlohmann:nlohmann-json3-dev)
  string(REPLACE ":" ";" _entry ${_entry})
  list(GET _entry 0 _name)
  list(GET _entry 1 _package)
  if(NOT EXISTS ${UPFLOW_HOST_INCLUDE_DIR}/${_name})
    message(FATAL_ERROR "${UPFLOW_HOST_INCLUDE_DIR}/${_name} not found (apt-get install ${_package})")
  endif()
  file(CREATE_LINK ${UPFLOW_HOST_INCLUDE_DIR}/${_name} ${_upflow_staged}/${_name} SYMBOLIC)
endforeach()

# Forgets the tools' library finds (cached paths and pkg-config results), so
# that the next finds pick archives or shared libraries afresh.
macro(_upflow_forget_library_finds)
  get_cmake_property(_upflow_cached CACHE_VARIABLES)
  foreach(_name IN LISTS _upflow_cached)
    if(_name MATCHES "^(MOSQUITTO_|TURBOJPEG_|pkgcfg_lib_|__pkg_config_checked_|UPFLOW_CARES_)")
      unset(${_name} CACHE)
    endif()
  endforeach()
endmacro()

set(UPFLOW_TARGET_LIBRARY_ROOT /var/cache/upflow/armhf-libraries CACHE PATH
    "Debian's target packages unpacked by scripts/armhf-libraries.sh")
set(UPFLOW_TARGET_LIBRARY_DIR ${UPFLOW_TARGET_LIBRARY_ROOT}/usr/lib/${UPFLOW_TARGET_TRIPLE})
if(EXISTS ${UPFLOW_TARGET_LIBRARY_DIR})
  list(APPEND CMAKE_FIND_ROOT_PATH ${UPFLOW_TARGET_LIBRARY_ROOT})
  list(APPEND CMAKE_LIBRARY_PATH /usr/lib/${UPFLOW_TARGET_TRIPLE})
  # libmosquitto's own dependencies (libssl, libcrypto) when linking, and a
  # DT_RPATH rather than a DT_RUNPATH, which the loader also follows for the
  # dependencies of a shared library.
  # zlib (cpp-httplib's) lives in lib/, not usr/lib/: the build's programs
  # find it there when the tests run them.
  set(UPFLOW_TARGET_BASE_LIBRARY_DIR ${UPFLOW_TARGET_LIBRARY_ROOT}/lib/${UPFLOW_TARGET_TRIPLE})
  add_link_options(-Wl,-rpath-link,${UPFLOW_TARGET_LIBRARY_DIR} -Wl,-rpath-link,${UPFLOW_TARGET_BASE_LIBRARY_DIR}
                   -Wl,--disable-new-dtags)
  list(APPEND CMAKE_BUILD_RPATH ${UPFLOW_TARGET_LIBRARY_DIR} ${UPFLOW_TARGET_BASE_LIBRARY_DIR})
  # pkg-config reads the target's .pc files from that folder, with their
  # paths placed under it, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${UPFLOW_TARGET_LIBRARY_DIR}/pkgconfig:${UPFLOW_TARGET_LIBRARY_ROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${UPFLOW_TARGET_LIBRARY_ROOT})
  set(UPFLOW_TARGET_PKG_CONFIG ON)
  # The statically linked camera tools take every library as an archive:
  # Debian's where it ships one (OpenSSL, libturbojpeg, zlib, brotli,
  # c-ares), and what scripts/armhf-libraries.sh built from Debian's source
  # packages in static/ (libmosquitto; cpp-httplib as the header-only
  # library, whose pkg-config file comes first).
  set(UPFLOW_TARGET_STATIC_DIR ${UPFLOW_TARGET_LIBRARY_ROOT}/static)
  if(UPFLOW_STATIC_PROGRAMS AND EXISTS ${UPFLOW_TARGET_STATIC_DIR}/lib/libmosquitto.a)
    # A build folder configured before the archives were there keeps the
    # shared libraries it found in its cache: those finds are made again.
    if(NOT UPFLOW_STATIC_LIBRARIES_FROM STREQUAL UPFLOW_TARGET_STATIC_DIR)
      _upflow_forget_library_finds()
      set(UPFLOW_STATIC_LIBRARIES_FROM ${UPFLOW_TARGET_STATIC_DIR} CACHE INTERNAL "")
    endif()
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
    set(ENV{PKG_CONFIG_LIBDIR} "${UPFLOW_TARGET_STATIC_DIR}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
    # libmosquitto's own dependencies follow it on the link line.
    set(MOSQUITTO_INCLUDE_DIR ${UPFLOW_TARGET_STATIC_DIR}/include CACHE PATH "mosquitto.h of the static libmosquitto")
    set(MOSQUITTO_LIBRARY "${UPFLOW_TARGET_STATIC_DIR}/lib/libmosquitto.a;${UPFLOW_TARGET_LIBRARY_DIR}/libssl.a;${UPFLOW_TARGET_LIBRARY_DIR}/libcrypto.a"
        CACHE STRING "The static libmosquitto and what it links")
    # Their headers come before Debian's: usr/include holds the split
    # cpp-httplib header of the shared library, which the header-only one in
    # static/ must win over whatever order the libraries' include folders
    # reach a target in.
    include_directories(BEFORE SYSTEM ${UPFLOW_TARGET_STATIC_DIR}/include)
    find_path(UPFLOW_CARES_INCLUDE_DIR ares.h REQUIRED)
    find_library(UPFLOW_CARES_LIBRARY NAMES libcares.a REQUIRED)
    set(UPFLOW_TARGET_STATIC_LIBRARIES ON)
  elseif(UPFLOW_STATIC_PROGRAMS)
    if(DEFINED UPFLOW_STATIC_LIBRARIES_FROM)
      _upflow_forget_library_finds()
      unset(UPFLOW_STATIC_LIBRARIES_FROM CACHE)
    endif()
    message(STATUS "${UPFLOW_TARGET_STATIC_DIR}/lib/libmosquitto.a not found: the tools load libmosquitto, "
                   "cpp-httplib and the C++ runtime from lib/upflow/ (scripts/armhf-libraries.sh builds it)")
  endif()
  # Their architecture's own headers (OpenSSL's configuration) sit in the
  # multiarch folder, which the cross compiler searches only in its sysroot.
  include_directories(SYSTEM ${UPFLOW_TARGET_LIBRARY_ROOT}/usr/include/${UPFLOW_TARGET_TRIPLE})
else()
  message(STATUS "${UPFLOW_TARGET_LIBRARY_DIR} not found: no MQTT or JPEG for the target "
                 "(scripts/armhf-libraries.sh fetches them)")
endif()

# A find_package() redirect: `name` is found, at `version`, for any request
# of the same major version that is not newer.
function(_upflow_redirect name version)
  string(TOLOWER ${name} _lower)
  string(REGEX MATCH "^[0-9]+" _major ${version})
  set(_dir ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR})
  file(WRITE ${_dir}/${_lower}-config.cmake "# Targets made by cmake/TargetLibraries.cmake\n")
  file(WRITE ${_dir}/${_lower}-config-version.cmake "
set(PACKAGE_VERSION ${version})
set(PACKAGE_VERSION_COMPATIBLE FALSE)
if(NOT PACKAGE_FIND_VERSION OR (PACKAGE_FIND_VERSION_MAJOR EQUAL ${_major}
   AND NOT PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION))
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
")
endfunction()

# The first number on the first line of `file` that `pattern` matches.
function(_upflow_file_version out file pattern)
  file(STRINGS ${file} _line REGEX "${pattern}")
  list(GET _line 0 _line)
  string(REGEX MATCH "[0-9][0-9.]*" _value "${_line}")
  set(${out} ${_value} PARENT_SCOPE)
endfunction()

_upflow_file_version(_fmt ${UPFLOW_HOST_INCLUDE_DIR}/fmt/core.h "#define FMT_VERSION ")
math(EXPR _fmt_major "${_fmt} / 10000")
math(EXPR _fmt_minor "${_fmt} / 100 % 100")
math(EXPR _fmt_patch "${_fmt} % 100")
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${_upflow_staged})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
_upflow_redirect(fmt ${_fmt_major}.${_fmt_minor}.${_fmt_patch})

_upflow_file_version(_json_major ${UPFLOW_HOST_INCLUDE_DIR}/nlohmann/detail/abi_macros.hpp "#define NLOHMANN_JSON_VERSION_MAJOR ")
_upflow_file_version(_json_minor ${UPFLOW_HOST_INCLUDE_DIR}/nlohmann/detail/abi_macros.hpp "#define NLOHMANN_JSON_VERSION_MINOR ")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_upflow_staged})
_upflow_redirect(nlohmann_json ${_json_major}.${_json_minor})

_upflow_file_version(_cli11 ${UPFLOW_HOST_INCLUDE_DIR}/CLI/Version.hpp "#define CLI11_VERSION ")
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_upflow_staged})
_upflow_redirect(CLI11 ${_cli11})

if(UPFLOW_BUILD_TESTS)
  set(UPFLOW_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
  if(NOT EXISTS ${UPFLOW_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "${UPFLOW_GTEST_SOURCE_DIR} not found (apt-get install libgtest-dev libgmock-dev)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${UPFLOW_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GCC 12 warns about a string copy inside googletest's own sources (a known
  # false -Wrestrict); the project's code keeps the warning.
  target_compile_options(gtest PRIVATE -Wno-restrict)
  foreach(_lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_lib})  # googletest names them itself since 1.11
      add_library(GTest::${_lib} ALIAS ${_lib})
    endif()
  endforeach()
  _upflow_file_version(_gtest ${UPFLOW_GTEST_SOURCE_DIR}/CMakeLists.txt "set\\(GOOGLETEST_VERSION ")
  _upflow_redirect(GTest ${_gtest})
endif()
