# Windows console programs built by clang for the MinGW-w64 target, included
# by windows-i686.cmake and windows-x86_64.cmake once they have set
# VEMLA_MINGW_TRIPLE. Unlike MinGW-w64's GCC, which reaches a thread_local
# variable through libgcc's emulation (a call of __emutls_get_address per
# access), clang reaches it natively through the thread environment block.
# MinGW-w64's headers, C runtime and GNU linker and GCC's libstdc++ come from
# Debian's mingw-w64 packages. Everything is linked statically but the Windows
# C runtime itself (msvcrt.dll), so no MinGW DLL has to be found at run time.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${VEMLA_MINGW_TRIPLE})
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${VEMLA_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VEMLA_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${VEMLA_MINGW_TRIPLE}-windres)
# The sysroot keeps the build host's own /usr/include off the search path.
set(CMAKE_SYSROOT /usr/${VEMLA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${VEMLA_MINGW_TRIPLE})
include(${CMAKE_CURRENT_LIST_DIR}/search-target-root.cmake)

# clang does not look for GCC's C++ library of a MinGW cross compiler: its
# headers and archives are named here, from the posix flavour (std::thread).
file(GLOB gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${VEMLA_MINGW_TRIPLE}/*-posix)
list(SORT gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET gcc_dirs 0 gcc_dir)
set(cxx_headers ${gcc_dir}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    ${cxx_headers} ${cxx_headers}/${VEMLA_MINGW_TRIPLE} ${cxx_headers}/backward)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${gcc_dir}")
# clang's driver adds -lstdc++ at the end but not, as GCC's posix flavour
# does, the winpthread library that libstdc++'s threads need behind it; nor
# does it put winpthread behind libgcc_eh, which it adds last, and whose
# unwinder (i686) and emulated thread-locals (x86_64) call pthread_once and
# pthread_key_create: libgcc_eh is named here first, ahead of winpthread,
# for std::string's and every throw's sake.
# Windows-GNU's platform file sets the _INIT value itself; the cache entry
# set here first is kept, and set again at each configure, so that a build
# configured before the list changed links as a fresh one does.
set(CMAKE_CXX_STANDARD_LIBRARIES
    "-lstdc++ -lgcc_eh -lpthread -lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 -ladvapi32"
    CACHE STRING "Libraries linked into every C++ executable" FORCE)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-clang-rules.cmake)
