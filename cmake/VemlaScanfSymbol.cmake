# The symbol that a program's call of scanf reaches. glibc's headers redirect
# scanf to __isoc99_scanf, and from glibc 2.38 on to __isoc23_scanf wherever
# _GNU_SOURCE is defined, which g++ always defines; msvcrt's is scanf itself.
# One call is compiled with the runtime's own flags and the object's
# undefined symbol read; stdio.h comes first, as for the runtime on Windows
# (vemla_use_c_runtime_stdio). Set VEMLA_SCANF_SYMBOL to name it instead.
function(vemla_find_scanf_symbol)
    if(VEMLA_SCANF_SYMBOL)
        return()
    endif()
    set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/vemla-scanf-probe)
    file(WRITE ${probe_dir}/probe.cpp
        "#include <stdio.h>\n#include <cstdio>\nint vemla_scanf_probe(int* value) { return std::scanf(\"%d\", value); }\n")
    set(flags -fno-builtin-scanf)
    if(WIN32)
        list(APPEND flags -D__USE_MINGW_ANSI_STDIO=0)
    endif()
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    try_compile(compiled ${probe_dir}/build SOURCES ${probe_dir}/probe.cpp
        COMPILE_DEFINITIONS ${flags}
        CXX_STANDARD 20
        COPY_FILE ${probe_dir}/probe.a
        OUTPUT_VARIABLE log)
    if(NOT compiled)
        message(FATAL_ERROR "a call of scanf did not compile:\n${log}")
    endif()
    execute_process(COMMAND ${CMAKE_NM} -u ${probe_dir}/probe.a
        OUTPUT_VARIABLE undefined RESULT_VARIABLE failed ERROR_VARIABLE nm_error)
    string(REGEX MATCH "[A-Za-z0-9_]*scanf[A-Za-z0-9_]*" symbol "${undefined}")
    if(failed OR NOT symbol)
        message(FATAL_ERROR "no scanf symbol in ${CMAKE_NM} -u of a call of scanf:\n${undefined}${nm_error}")
    endif()
    # An import is __imp_NAME; 32-bit Windows puts an underscore before a C name.
    string(REGEX REPLACE "^__imp_" "" symbol ${symbol})
    if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
        string(REGEX REPLACE "^_" "" symbol ${symbol})
    endif()
    set(VEMLA_SCANF_SYMBOL ${symbol} CACHE STRING "The C library symbol that a call of scanf reaches")
    message(STATUS "scanf reaches the C library as ${symbol}")
endfunction()

vemla_find_scanf_symbol()
