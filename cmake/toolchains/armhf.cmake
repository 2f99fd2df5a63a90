# Cross build for the camera: 32-bit ARMv7-A, hard-float, NEON, tuned for the
# Cortex-A7. Uses Debian's g++-arm-linux-gnueabihf; programs built with it run
# on this machine under qemu-arm (qemu-user), which the tests use.
#
#   cmake --preset armhf     (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPFLOW_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPFLOW_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPFLOW_TARGET_TRIPLE}-g++)

# GCC does not vectorise float arithmetic onto NEON by itself (NEON flushes
# subnormals to zero), and -ffp-contract=off from the project keeps vfma out,
# so results match the x86-64 build bit for bit. The NEON twins of the row
# kernels vectorise by hand, each with a guard for subnormals.
set(_upflow_arm_flags "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -mtune=cortex-a7")
set(CMAKE_C_FLAGS_INIT "${_upflow_arm_flags}")
# -Wno-psabi: GCC notes on every std::pair/std::vector of 64-bit members that
# their parameter passing changed in GCC 7.1. Only code built by an older GCC
# would notice; every object here comes from this one compiler.
set(CMAKE_CXX_FLAGS_INIT "${_upflow_arm_flags} -Wno-psabi")

# Target libraries and headers come from the cross toolchain's sysroot only;
# programs (ffmpeg, qemu) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${UPFLOW_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and test discovery run target programs through this; the preset sets
# the same, this covers a plain -DCMAKE_TOOLCHAIN_FILE configure.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${UPFLOW_TARGET_TRIPLE})
endif()
