# The systemd unit that runs upflowd at boot and starts it again whenever it
# ends: `cmake --install` puts it into lib/systemd/system under the prefix,
# with ExecStart at the installed upflowd.
include(GNUInstallDirs)
set(UPFLOWD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/upflowd)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/upflowd.service.in
               ${CMAKE_BINARY_DIR}/packaging/upflowd.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/upflowd.service DESTINATION lib/systemd/system)
