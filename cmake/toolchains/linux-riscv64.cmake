# 64-bit RISC-V Linux, run under qemu's user-mode emulation.
set(VEMLA_LINUX_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
