# Read after CMake's platform files (CMAKE_USER_MAKE_RULES_OVERRIDE): CMake
# names the libraries of a clang for Windows as MSVC's (vemla.lib). This is a
# MinGW-w64 toolchain, and its archives keep MinGW's names (libvemla.a), so
# that -lvemla finds them as with MinGW's GCC.
set(MINGW 1)
set(CMAKE_STATIC_LIBRARY_PREFIX lib)
set(CMAKE_STATIC_LIBRARY_SUFFIX .a)
set(CMAKE_IMPORT_LIBRARY_PREFIX lib)
set(CMAKE_IMPORT_LIBRARY_SUFFIX .dll.a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib "")
set(CMAKE_FIND_LIBRARY_SUFFIXES .dll.a .a .lib)
