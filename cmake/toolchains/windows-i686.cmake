# 32-bit Windows console programs, built by clang for MinGW-w64 and run under
# Wine (wine32).
set(VEMLA_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)
