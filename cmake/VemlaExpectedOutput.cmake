# The program tests' cases, one row a program, written to output as C++
# initialisers {name, path, bytes}: each program of programs.txt with the
# bytes expected-output.txt gives it, that table's string pasted as it is,
# which its narrow escapes make a C++ literal of the same bytes. The two
# tables must name the same programs in the same order.
function(vemla_write_program_cases output)
    set(table ${PROJECT_SOURCE_DIR}/expected-output.txt)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
    file(STRINGS ${table} lines REGEX "^[^#]")
    set(named "")
    set(rows "")
    foreach(line IN LISTS lines)
        if(NOT line MATCHES [[^([a-z0-9-]+) +("([^"\$]|\\[rnt\])*")$]])
            message(FATAL_ERROR "${table}: '${line}' is no row: a program's name, then its bytes in "
                "double quotes, with \\r, \\n, \\t and \\\\ the only escapes, and no $")
        endif()
        list(APPEND named ${CMAKE_MATCH_1})
        string(MAKE_C_IDENTIFIER ${CMAKE_MATCH_1} case)
        string(APPEND rows "{\"${case}\", \"$<TARGET_FILE:${CMAKE_MATCH_1}>\", ${CMAKE_MATCH_2}},\n")
    endforeach()
    if(NOT named STREQUAL VEMLA_PROGRAMS)
        message(FATAL_ERROR "${table} names ${named}; programs.txt names ${VEMLA_PROGRAMS}: "
            "each program must have its row, in the same order")
    endif()
    file(GENERATE OUTPUT ${output} CONTENT "// Generated from ${table}.\n${rows}")
endfunction()
