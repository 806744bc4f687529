# 32-bit Windows console programs, built with MinGW-w64 GCC and run under
# Wine. GCC has no native thread-local storage for this target: every access
# to a slot is a call of libgcc's __emutls_get_address. The posix flavour of
# the compiler, for std::thread in the tests; everything is linked statically
# but the Windows C runtime itself (msvcrt.dll), so no MinGW DLL has to be
# found at run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/search-target-root.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
