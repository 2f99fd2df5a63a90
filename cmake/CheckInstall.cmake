# What `cmake --install` puts in place, used as an integrator would: installs
# the build into a folder of its own, checks the programs and the contract
# header are there, and compiles a C11 file against the header with the flags
# `pkg-config --cflags upflow` gives.
#
#   cmake -DBUILD_DIR=<build> -DPROGRAMS="a;b" -DC_COMPILER=<cc> -DSOURCE=<file.c>
#         -P cmake/CheckInstall.cmake
cmake_minimum_required(VERSION 3.25)

foreach(_var BUILD_DIR PROGRAMS C_COMPILER SOURCE)
  if(NOT ${_var})
    message(FATAL_ERROR "CheckInstall: -D${_var}=... is needed")
  endif()
endforeach()

set(_prefix ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${_prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix}
                RESULT_VARIABLE _status OUTPUT_QUIET ERROR_VARIABLE _error)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${_error}")
endif()

set(_expected include/upflow/frame_exchange.h share/pkgconfig/upflow.pc)
foreach(_program IN LISTS PROGRAMS)
  list(APPEND _expected bin/${_program})
endforeach()
foreach(_file IN LISTS _expected)
  if(NOT EXISTS ${_prefix}/${_file})
    message(FATAL_ERROR "cmake --install left out ${_file}")
  endif()
endforeach()

find_program(_pkg_config pkg-config)
if(NOT _pkg_config)
  message(FATAL_ERROR "pkg-config not found (apt-get install pkgconf)")
endif()
set(ENV{PKG_CONFIG_PATH} ${_prefix}/share/pkgconfig)
execute_process(COMMAND ${_pkg_config} --cflags upflow OUTPUT_VARIABLE _cflags
                RESULT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know the installed upflow.pc")
endif()
separate_arguments(_cflags UNIX_COMMAND "${_cflags}")
execute_process(COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${_cflags} -c ${SOURCE}
                        -o ${_prefix}/contract.o
                RESULT_VARIABLE _status ERROR_VARIABLE _error)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "a C file does not compile with `pkg-config --cflags upflow` (${_cflags}): ${_error}")
endif()
message("installed and usable from C: ${_expected} (pkg-config --cflags upflow: ${_cflags})")
