# What `cmake --install` puts in place and what CPack packs (scripts/package.sh
# builds the packages):
#   bin/      upflowd and the tools (upflow-feed, upflow-replay, upflow-watch)
#   include/  upflow/frame_exchange.h, the contract for a capture process
#   share/pkgconfig/upflow.pc   for C integrators: pkg-config --cflags upflow
#   lib/systemd/system/upflowd.service   (cmake/ServiceUnit.cmake)
#   lib/sysusers.d/upflow.conf   the system user upflowd runs as
#   share/man/man1, man8   a page per program (docs/man/*.scd, built by scdoc)
#   share/doc/upflow/   copyright (machine-readable) and changelog
# Packages: upflow-<version>-<arch>.tar.gz and upflow_<version>_<arch>.deb,
# <arch> in Debian's names (armhf for the camera, amd64).
include(GNUInstallDirs)

option(UPFLOW_STATIC_PROGRAMS "Link upflowd and the tools statically (the camera packages)" OFF)
# The package presets turn the manual pages on; scdoc (Debian: scdoc) is then
# needed to build.
option(UPFLOW_MAN_PAGES "Build and install the manual pages (needs scdoc)" OFF)
set(UPFLOW_PACKAGE_MAINTAINER "upflow maintainers <maintainers@upflow.example>" CACHE STRING
    "The packages' Maintainer and the changelog's signature: Name <address>")

set(_upflow_programs upflowd)
if(UPFLOW_BUILD_TOOLS)
  list(APPEND _upflow_programs upflow-feed upflow-replay upflow-watch)
endif()
if(UPFLOW_STATIC_PROGRAMS)
  # No run-time library on the device to match: the C and C++ runtimes are
  # linked in. upflowd uses nothing of glibc that needs it at run time.
  # The tools too, where every library they link is had as an archive
  # (cmake/TargetLibraries.cmake finds them: Debian's archives, and
  # libmosquitto and the header-only cpp-httplib built by
  # scripts/armhf-libraries.sh from Debian's source packages). Host names are
  # then resolved by c-ares (tools/resolve), not by glibc's NSS modules,
  # which a static program can only load from the very glibc it was linked
  # with: on a camera with another C library there is none.
  #
  # Otherwise (a shared libmosquitto or cpp-httplib), the tools load them,
  # and what they need in turn (OpenSSL, libturbojpeg, brotli, zlib), from
  # lib/upflow/ beside bin/ (an rpath relative to the program), with glibc
  # taken from the device (cmake/ShipSharedLibraries.cmake picks the files).
  # cpp-httplib is C++: with it the tools load the C++ runtime from there
  # too, so that one runtime serves the program and the library.
  set(_upflow_shared_tools FALSE)
  if(UPFLOW_BUILD_TOOLS)
    foreach(_library IN LISTS MOSQUITTO_LIBRARY TURBOJPEG_LIBRARY HTTPLIB_LINK_LIBRARIES EXPAT_LINK_LIBRARIES
                              LIBCRYPTO_LINK_LIBRARIES)
      if(_library MATCHES "\\.so(\\.[0-9.]+)?$")
        set(_upflow_shared_tools TRUE)
      endif()
    endforeach()
  endif()
  if(UPFLOW_BUILD_TOOLS AND NOT _upflow_shared_tools)
    if(NOT UPFLOW_CARES_LIBRARY)
      message(FATAL_ERROR "Statically linked tools resolve host names with c-ares: no libcares.a was found "
                          "(scripts/armhf-libraries.sh fetches Debian's libc-ares-dev)")
    endif()
    # Objects, not an archive: every library on the link line (OpenSSL's
    # among them) finds the wrapped calls, wherever it stands.
    add_library(upflow_resolver OBJECT ${PROJECT_SOURCE_DIR}/tools/resolve/ares_getaddrinfo.c)
    target_include_directories(upflow_resolver PRIVATE ${UPFLOW_CARES_INCLUDE_DIR})
    target_compile_definitions(upflow_resolver PRIVATE CARES_STATICLIB)
    target_link_libraries(upflow_resolver PUBLIC ${UPFLOW_CARES_LIBRARY})
  endif()
  foreach(_program IN LISTS _upflow_programs)
    if(_upflow_shared_tools AND NOT _program STREQUAL upflowd)
      if(NOT TARGET upflow_web)
        target_link_options(${_program} PRIVATE -static-libstdc++ -static-libgcc)
      endif()
      set_target_properties(${_program} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/upflow")
    else()
      target_link_options(${_program} PRIVATE -static)
      if(NOT _program STREQUAL upflowd)
        target_link_libraries(${_program} PRIVATE upflow_resolver)
        target_link_options(${_program} PRIVATE -Wl,--wrap=getaddrinfo -Wl,--wrap=freeaddrinfo)
      endif()
    endif()
  endforeach()
  if(_upflow_shared_tools)
    set(_upflow_ship_programs ${_upflow_programs})
    list(REMOVE_ITEM _upflow_ship_programs upflowd)
    list(TRANSFORM _upflow_ship_programs PREPEND ${CMAKE_INSTALL_BINDIR}/)
    # The target's libraries: Debian's unpacked ones, then the cross
    # toolchain's runtime (libstdc++, libgcc_s).
    set(_upflow_ship_search ${UPFLOW_TARGET_LIBRARY_DIR} ${UPFLOW_TARGET_BASE_LIBRARY_DIR})
    foreach(_dir IN LISTS CMAKE_FIND_ROOT_PATH)
      list(APPEND _upflow_ship_search ${_dir}/lib)
    endforeach()
    # glibc comes from the device: the .deb says which it needs.
    # The newest glibc symbol among the programs and the libraries shipped
    # with them is GLIBC_2.36 (the C++ runtime of the cross toolchain).
    set(_upflow_libc_depends "libc6 (>= 2.36), ")
  endif()
endif()
install(TARGETS ${_upflow_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(UPFLOW_STATIC_PROGRAMS AND _upflow_shared_tools)
  # After the programs are in place: the libraries they load go beside them.
  install(CODE "
    set(UPFLOW_SHIP_OBJDUMP \"${CMAKE_OBJDUMP}\")
    set(UPFLOW_SHIP_PROGRAMS \"${_upflow_ship_programs}\")
    set(UPFLOW_SHIP_SEARCH \"${_upflow_ship_search}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/ShipSharedLibraries.cmake\")")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/upflow/frame_exchange.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/upflow)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/upflow.pc.in ${CMAKE_BINARY_DIR}/upflow.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/upflow.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/upflow.sysusers
        DESTINATION lib/sysusers.d RENAME upflow.conf)

# Manual pages: one scdoc source per program in docs/man, NAME.SECTION.scd,
# built to roff and compressed as distributions ship them.
set(_upflow_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/upflow)
if(UPFLOW_MAN_PAGES)
  find_program(UPFLOW_SCDOC scdoc REQUIRED)
  find_program(UPFLOW_GZIP gzip REQUIRED)
  set(_upflow_pages)
  foreach(_program IN LISTS _upflow_programs)
    file(GLOB _source ${PROJECT_SOURCE_DIR}/docs/man/${_program}.[0-9].scd)
    if(NOT _source)
      message(FATAL_ERROR "${_program} has no manual page: docs/man/${_program}.<section>.scd")
    endif()
    get_filename_component(_page ${_source} NAME_WLE)  # upflowd.8
    string(REGEX MATCH "[0-9]$" _section ${_page})
    set(_out ${CMAKE_BINARY_DIR}/man/${_page}.gz)
    # gzip -n: no name or time stamp inside, the same bytes on every build.
    add_custom_command(OUTPUT ${_out}
      COMMAND ${UPFLOW_SCDOC} < ${_source} > ${CMAKE_BINARY_DIR}/man/${_page}
      COMMAND ${UPFLOW_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${_page}
      DEPENDS ${_source} VERBATIM)
    list(APPEND _upflow_pages ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  add_custom_target(upflow_man_pages ALL DEPENDS ${_upflow_pages})
endif()

# The changelog's newest entry must be the version being built.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in _upflow_changelog_top LIMIT_COUNT 1)
if(NOT _upflow_changelog_top MATCHES "^upflow \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/packaging/changelog.in begins with '${_upflow_changelog_top}', "
                      "not an entry for version ${PROJECT_VERSION}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
# Compressed when configuring (configure_file reruns it on a change), so that
# an install from a build of a few targets has it too.
execute_process(COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/packaging/copyright
        DESTINATION ${_upflow_doc_dir})
if(UPFLOW_STATIC_PROGRAMS)
  # lintian's overrides, each with its reason: the static linking is deliberate.
  file(READ ${CMAKE_CURRENT_LIST_DIR}/packaging/lintian-overrides-static _upflow_overrides)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/packaging/lintian-overrides-static)
  if(_upflow_shared_tools)
    string(REPLACE "embedded-library zlib [usr/bin/*]" "embedded-library zlib [usr/lib/upflow/libz.so.1]"
           _upflow_overrides "${_upflow_overrides}")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/lintian-overrides CONTENT "${_upflow_overrides}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME upflow)
endif()

if(UPFLOW_BUILD_TESTS)
  # upflowd's static planes against their budget; the sanitizers pad every
  # global, so only the plain builds are measured.
  if(NOT UPFLOW_SANITIZE)
    add_test(NAME UpflowdStaticMemory
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} -DBINARY=$<TARGET_FILE:upflowd>
              -P ${CMAKE_CURRENT_LIST_DIR}/CheckStaticMemory.cmake)
  endif()
  # The install, as an integrator uses it: programs, header, pkg-config.
  add_test(NAME InstallServesACIntegrator
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DPROGRAMS=${_upflow_programs}"
            -DC_COMPILER=${CMAKE_C_COMPILER} -DSOURCE=${PROJECT_SOURCE_DIR}/tests/exchange/contract_header_test.c
            -P ${CMAKE_CURRENT_LIST_DIR}/CheckInstall.cmake)
endif()

# --- packages ----------------------------------------------------------------
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*|armhf)$")
  set(_upflow_arch armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_upflow_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_upflow_arch arm64)
else()
  set(_upflow_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_PACKAGE_NAME upflow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME ${_upflow_arch})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Resident video analytics: reports objects that move upward in camera frames")
# Lines of at most 80 characters, as the package's description shows them.
set(CPACK_PACKAGE_DESCRIPTION [[
upflowd takes 480 x 272 grey frames from a System V shared-memory segment,
finds changed regions, measures their optical flow and reports regions that
rise fast enough. With the capture companion upflow-feed, the offline
upflow-replay, the observer upflow-watch and the segment's contract header.]])
set(CPACK_PACKAGE_CONTACT "${UPFLOW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UPFLOW_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_upflow_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The tools read and write videos through the ffmpeg program.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)
# The maintainer scripts enable the unit with deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_upflow_libc_depends}init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/packaging/deb/postinst
    ${CMAKE_CURRENT_LIST_DIR}/packaging/deb/prerm
    ${CMAKE_CURRENT_LIST_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(NOT UPFLOW_STATIC_PROGRAMS)
  # Run-time libraries from what the programs link (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The tarball unpacks into upflow-<version>-<arch>/ with bin/, include/, lib/
# and share/, laid out for the prefix the build was configured with (/usr for
# the package presets, which the service unit's ExecStart names); the .deb
# installs under /usr.
if(UPFLOW_STATIC_PROGRAMS)
  # The camera tarball carries, at its top, how to install it where there is
  # no package manager; the .deb installs itself.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/tarball-top)
  file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/README.camera
       ${CMAKE_BINARY_DIR}/packaging/tarball-top/README ONLY_IF_DIFFERENT)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/cpack-per-generator.cmake
    "if(CPACK_GENERATOR STREQUAL \"TGZ\")\n"
    "  set(CPACK_INSTALLED_DIRECTORIES \"${CMAKE_BINARY_DIR}/packaging/tarball-top;.\")\n"
    "endif()\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack-per-generator.cmake)
endif()
include(CPack)
