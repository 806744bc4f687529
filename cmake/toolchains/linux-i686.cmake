# 32-bit x86 Linux. Debian's i686 cross compiler rather than g++ -m32: the
# multilib packages conflict with the s390x cross compiler, and both are
# needed side by side. The programs run on the 64-bit kernel's native 32-bit
# mode with the i386 C library (libc6:i386, libstdc++6:i386); setarch makes
# them see an i686 machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/search-target-root.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR setarch i686)
