# 64-bit Windows console programs, built by clang for MinGW-w64 and run under
# Wine (wine64).
set(VEMLA_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)
