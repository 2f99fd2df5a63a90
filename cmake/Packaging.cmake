# What `cmake --install` puts in place and what CPack packs (scripts/package.sh
# builds the packages):
#   bin/      upflowd and the tools (upflow-feed, upflow-replay, upflow-watch)
#   include/  upflow/frame_exchange.h, the contract for a capture process
#   share/pkgconfig/upflow.pc   for C integrators: pkg-config --cflags upflow
#   lib/systemd/system/upflowd.service   (cmake/ServiceUnit.cmake)
# Packages: upflow-<version>-<arch>.tar.gz and upflow_<version>_<arch>.deb,
# <arch> in Debian's names (armhf for the camera, amd64).
include(GNUInstallDirs)

option(UPFLOW_STATIC_PROGRAMS "Link upflowd and the tools statically (the camera packages)" OFF)

set(_upflow_programs upflowd)
if(UPFLOW_BUILD_TOOLS)
  list(APPEND _upflow_programs upflow-feed upflow-replay upflow-watch)
endif()
if(UPFLOW_STATIC_PROGRAMS)
  # No run-time library on the device to match: the C and C++ runtimes are
  # linked in. upflowd uses nothing of glibc that needs it at run time.
  # Debian ships libmosquitto only as a shared library, so the tools that link
  # it load it, and the OpenSSL it needs, from lib/upflow/ beside bin/ (an
  # rpath relative to the program), with the C++ runtime linked in and glibc
  # taken from the device.
  set(_upflow_shared_mqtt FALSE)
  if(UPFLOW_BUILD_TOOLS AND MOSQUITTO_LIBRARY MATCHES "\\.so$")
    set(_upflow_shared_mqtt TRUE)
  endif()
  foreach(_program IN LISTS _upflow_programs)
    if(_upflow_shared_mqtt AND NOT _program STREQUAL upflowd)
      target_link_options(${_program} PRIVATE -static-libstdc++ -static-libgcc)
      set_target_properties(${_program} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/upflow")
    else()
      target_link_options(${_program} PRIVATE -static)
    endif()
  endforeach()
  if(_upflow_shared_mqtt)
    get_filename_component(_upflow_library_dir ${MOSQUITTO_LIBRARY} DIRECTORY)
    foreach(_library libmosquitto.so.1 libssl.so.3 libcrypto.so.3)
      get_filename_component(_upflow_file ${_upflow_library_dir}/${_library} REALPATH)
      install(FILES ${_upflow_file} DESTINATION lib/upflow RENAME ${_library})
    endforeach()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  endif()
endif()

install(TARGETS ${_upflow_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/upflow/frame_exchange.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/upflow)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/upflow.pc.in ${CMAKE_BINARY_DIR}/upflow.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/upflow.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)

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
set(CPACK_PACKAGE_DESCRIPTION
    "upflowd takes 480 x 272 grey frames from a System V shared-memory segment, finds changed regions, measures their optical flow and reports regions that rise fast enough. With the capture companion upflow-feed, the offline upflow-replay, the observer upflow-watch and the segment's contract header.")
set(CPACK_PACKAGE_CONTACT "upflow maintainers")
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
if(NOT UPFLOW_STATIC_PROGRAMS)
  # Run-time libraries from what the programs link (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The tarball unpacks into upflow-<version>-<arch>/ with bin/, include/, lib/
# and share/, laid out for the prefix the build was configured with (/usr for
# the package presets, which the service unit's ExecStart names); the .deb
# installs under /usr.
include(CPack)
