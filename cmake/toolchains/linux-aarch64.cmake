# 64-bit ARM Linux (ARM64), run under qemu's user-mode emulation.
set(VEMLA_LINUX_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
