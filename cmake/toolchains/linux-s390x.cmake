# Big-endian 64-bit Linux on IBM Z, run under qemu's user-mode emulation.
set(VEMLA_LINUX_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
