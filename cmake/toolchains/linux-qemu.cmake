# Linux on another instruction set, built with Debian's cross compiler for
# it and run under qemu's user-mode emulation with the target's own C
# library. Included by linux-s390x.cmake, linux-aarch64.cmake and
# linux-riscv64.cmake once they have set VEMLA_LINUX_ARCH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VEMLA_LINUX_ARCH})
set(CMAKE_C_COMPILER ${VEMLA_LINUX_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${VEMLA_LINUX_ARCH}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VEMLA_LINUX_ARCH}-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/search-target-root.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VEMLA_LINUX_ARCH} -L /usr/${VEMLA_LINUX_ARCH}-linux-gnu)
