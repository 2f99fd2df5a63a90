# Run by `cmake --install` (and so by CPack) in the camera packages: copies
# into lib/upflow/ every shared library the installed programs load that a
# bare device root cannot be counted on to have, found by walking the ELF
# NEEDED entries from the programs down. Each lands under its soname; the
# programs find them through their rpath ($ORIGIN/../lib/upflow). glibc's
# own libraries are the device's.
#
# Set before include(): UPFLOW_SHIP_OBJDUMP, UPFLOW_SHIP_PROGRAMS (installed
# paths relative to the prefix), UPFLOW_SHIP_SEARCH (folders holding the
# target's libraries).
# The install script that includes this sets no policies of its own.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
set(_ship_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_ship_system libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2
                 ld-linux-armhf.so.3 ld-linux.so.3)
set(_ship_queue)
foreach(_program IN LISTS UPFLOW_SHIP_PROGRAMS)
  list(APPEND _ship_queue ${_ship_root}/${_program})
endforeach()
set(_ship_done)
while(_ship_queue)
  list(POP_FRONT _ship_queue _file)
  execute_process(COMMAND ${UPFLOW_SHIP_OBJDUMP} -p ${_file} OUTPUT_VARIABLE _headers
                  RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${UPFLOW_SHIP_OBJDUMP} -p ${_file} failed: ${_error}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" _needed "${_headers}")
  foreach(_entry IN LISTS _needed)
    string(REGEX REPLACE "NEEDED +" "" _soname "${_entry}")
    string(STRIP "${_soname}" _soname)
    if(_soname IN_LIST _ship_system OR _soname IN_LIST _ship_done)
      continue()
    endif()
    set(_found)
    foreach(_dir IN LISTS UPFLOW_SHIP_SEARCH)
      if(EXISTS ${_dir}/${_soname})
        set(_found ${_dir}/${_soname})
        break()
      endif()
    endforeach()
    if(NOT _found)
      message(FATAL_ERROR "${_file} needs ${_soname}, found in none of: ${UPFLOW_SHIP_SEARCH}")
    endif()
    file(REAL_PATH ${_found} _real)
    file(MAKE_DIRECTORY ${_ship_root}/lib/upflow)
    file(COPY_FILE ${_real} ${_ship_root}/lib/upflow/${_soname})
    file(CHMOD ${_ship_root}/lib/upflow/${_soname} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "Shipping: lib/upflow/${_soname}")
    list(APPEND _ship_done ${_soname})
    list(APPEND _ship_queue ${_ship_root}/lib/upflow/${_soname})
  endforeach()
endwhile()
cmake_policy(POP)
