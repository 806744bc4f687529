# Options every target of the kit carries: C++20, the warnings we hold the code
# to, and for the runtime and the programs neither exceptions nor RTTI, which
# would bring in start-up and unwinding machinery that plain C does not pay.
function(vemla_target_options target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "WITH_EXCEPTIONS" "" "")
    target_compile_features(${target} PRIVATE cxx_std_20)
    set_target_properties(${target} PROPERTIES
        CXX_EXTENSIONS OFF
        COMPILE_WARNING_AS_ERROR ${VEMLA_WARNINGS_AS_ERRORS})
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
        # The main job names the source line of each call from the line
        # table; debug information changes no instruction of the code.
        target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-g>)
        if(NOT arg_WITH_EXCEPTIONS)
            target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
        endif()
        if(VEMLA_SANITIZE)
            list(JOIN VEMLA_SANITIZE "," sanitizers)
            target_compile_options(${target} PRIVATE -fsanitize=${sanitizers}
                -fno-sanitize-recover=all -fno-omit-frame-pointer)
            target_link_options(${target} PRIVATE -fsanitize=${sanitizers})
        endif()
    elseif(MSVC)
        target_compile_options(${target} PRIVATE /W4)
    endif()
endfunction()

# An example program: one main, linked statically with the runtime.
function(vemla_add_program name)
    add_executable(${name} ${ARGN})
    vemla_target_options(${name})
    target_link_libraries(${name} PRIVATE vemla::vemla)
    if(VEMLA_STATIC_PROGRAMS)
        target_link_options(${name} PRIVATE -static)
    endif()
endfunction()

# On Windows the routines call the C runtime's own printf, scanf and fgets
# (msvcrt.dll). MinGW's C++ headers switch stdio.h to MinGW's replacements
# (__USE_MINGW_ANSI_STDIO); stdio.h is therefore read first, before any C++
# header, with the switch off. Code that is measured beside the routines
# calls the same functions.
function(vemla_use_c_runtime_stdio target)
    if(WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -D__USE_MINGW_ANSI_STDIO=0 -include stdio.h)
    endif()
endfunction()
