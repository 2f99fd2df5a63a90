# The systemd unit that runs upflowd at boot and starts it again whenever it
# ends: `cmake --install` puts it into lib/systemd/system under the prefix,
# with ExecStart at the installed upflowd.
include(GNUInstallDirs)
set(UPFLOWD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/upflowd)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/upflowd.service.in
               ${CMAKE_BINARY_DIR}/packaging/upflowd.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/upflowd.service DESTINATION lib/systemd/system)

# Several cameras on one host: one upflowd, capture companion and observer per
# camera, each camera's three units in an IPC namespace of their own, started
# together by upflow@CAMERA.target and configured by /etc/upflow/CAMERA.env
# (an example goes to share/upflow/camera.env.example).
set(UPFLOW_FEED_PATH ${CMAKE_INSTALL_FULL_BINDIR}/upflow-feed)
set(UPFLOW_WATCH_PATH ${CMAKE_INSTALL_FULL_BINDIR}/upflow-watch)
foreach(_unit upflowd@.service upflow-feed@.service upflow-watch@.service)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/${_unit}.in ${CMAKE_BINARY_DIR}/packaging/${_unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${_unit} DESTINATION lib/systemd/system)
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/upflow@.target DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/camera.env.example DESTINATION ${CMAKE_INSTALL_DATADIR}/upflow)
if(UPFLOW_BUILD_TESTS AND UPFLOW_BUILD_TOOLS)
  # systemd-analyze verify checks that every ExecStart can run: the copies it
  # checks start the programs of this build.
  set(UPFLOWD_PATH $<TARGET_FILE:upflowd>)
  set(UPFLOW_FEED_PATH $<TARGET_FILE:upflow-feed>)
  set(UPFLOW_WATCH_PATH $<TARGET_FILE:upflow-watch>)
  foreach(_unit upflowd@.service upflow-feed@.service upflow-watch@.service)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/${_unit}.in ${CMAKE_BINARY_DIR}/packaging/verify/${_unit}.gen @ONLY)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/verify/${_unit}
         INPUT ${CMAKE_BINARY_DIR}/packaging/verify/${_unit}.gen)
  endforeach()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/upflow@.target ${CMAKE_BINARY_DIR}/packaging/verify/upflow@.target
                 COPYONLY)
  add_test(NAME CameraTemplateUnitsVerify
    COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/template_units_test.sh ${CMAKE_BINARY_DIR}/packaging/verify
            ${CMAKE_BINARY_DIR})
  set_tests_properties(CameraTemplateUnitsVerify PROPERTIES SKIP_RETURN_CODE 77 LABELS once)
endif()
