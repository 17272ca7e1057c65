# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain; the test
# binaries run under qemu-aarch64.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(bthw_target aarch64-linux-gnu)
set(bthw_target_root /usr/${bthw_target})

set(CMAKE_C_COMPILER ${bthw_target}-gcc)
set(CMAKE_CXX_COMPILER ${bthw_target}-g++)

# Libraries, headers and packages come from the target's tree only, so that none of the
# build machine's (such as its GoogleTest) is taken; programs come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${bthw_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs the target's programs (tests, test discovery) with the target's dynamic loader and
# libraries. The build tree's absolute RUNPATHs are not under the prefix and resolve as given.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L ${bthw_target_root})
