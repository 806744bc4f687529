# The main job installed as the command vemla-road: the package road and the
# tree's files it reads, at their places in the tree, under the package's
# private data folder; the recorder beside the runtime; the command, its man
# page and its bash completion, both made here from the command's own
# options. installed.json tells the job it is installed, the kit's version,
# and where its other files lie, each relative to itself, so that a root
# unpacked anywhere (dpkg -x) works as /usr does.
set(VEMLA_ROAD_COMMAND vemla-road)
set(VEMLA_ROAD_ROOT ${CMAKE_INSTALL_DATADIR}/vemla)
set(VEMLA_ROAD_KIT ${VEMLA_ROAD_ROOT}/tools/road/kit)
set(VEMLA_ROAD_RECORDER ${CMAKE_INSTALL_LIBDIR}/vemla)
set(VEMLA_ROAD_OUT ${PROJECT_BINARY_DIR}/vemla-road)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/road DESTINATION ${VEMLA_ROAD_ROOT}/tools
    FILES_MATCHING PATTERN "*.py" PATTERN "*.js" PATTERN "*.css" PATTERN "*.j2" PATTERN "*.json"
    PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/programs.txt ${PROJECT_SOURCE_DIR}/CMakePresets.json
    DESTINATION ${VEMLA_ROAD_ROOT})
install(FILES ${PROJECT_SOURCE_DIR}/data-block/layout.def DESTINATION ${VEMLA_ROAD_ROOT}/data-block)
file(GLOB recorder_tables ${PROJECT_SOURCE_DIR}/recorder/core/*.def)
install(FILES ${recorder_tables} DESTINATION ${VEMLA_ROAD_ROOT}/recorder/core)
# The job finds the library as recorder/road-recorder.so of its folder, as in a build.
install(TARGETS road-recorder LIBRARY DESTINATION ${VEMLA_ROAD_RECORDER}/recorder)
# The job reads nothing of the recorder's own symbols: its table goes, as
# Debian has a shared object's.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VEMLA_ROAD_RECORDER}/recorder/road-recorder.so\"
    COMMAND_ERROR_IS_FATAL ANY)")

file(RELATIVE_PATH prefix_from_kit /prefix/${VEMLA_ROAD_KIT} /prefix)
file(RELATIVE_PATH root_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${VEMLA_ROAD_ROOT}/tools)
string(REGEX REPLACE "/$" "" prefix_from_kit "${prefix_from_kit}")
set(layout [=[{
  "version": "@PROJECT_VERSION@",
  "prefix": "@prefix_from_kit@",
  "programs": "@CMAKE_INSTALL_LIBEXECDIR@/vemla",
  "recorder": "@VEMLA_ROAD_RECORDER@",
  "cmake_package": "@VEMLA_CMAKE_DIR@",
  "header": "@CMAKE_INSTALL_INCLUDEDIR@/vemla/vemla.hpp"
}
]=])
string(CONFIGURE "${layout}" layout @ONLY)
file(WRITE ${VEMLA_ROAD_OUT}/installed.json "${layout}")
install(FILES ${VEMLA_ROAD_OUT}/installed.json DESTINATION ${VEMLA_ROAD_KIT})

configure_file(${PROJECT_SOURCE_DIR}/tools/vemla-road.in ${VEMLA_ROAD_OUT}/${VEMLA_ROAD_COMMAND} @ONLY)
install(PROGRAMS ${VEMLA_ROAD_OUT}/${VEMLA_ROAD_COMMAND} DESTINATION ${CMAKE_INSTALL_BINDIR})

# Made from the parser at build time: a new option is in the page and the
# completion with the next build.
file(GLOB_RECURSE command_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/road/*.py)
set(man_page ${VEMLA_ROAD_OUT}/${VEMLA_ROAD_COMMAND}.1.gz)
set(completion ${VEMLA_ROAD_OUT}/completion/${VEMLA_ROAD_COMMAND})
add_custom_command(OUTPUT ${man_page} ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEMLA_ROAD_OUT}/completion
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tools PYTHONDONTWRITEBYTECODE=1
        ${Python3_EXECUTABLE} -m road.cli.manual --version ${PROJECT_VERSION}
        --man ${man_page} --completion ${completion}
    DEPENDS ${command_sources} ${PROJECT_SOURCE_DIR}/CMakePresets.json
    COMMENT "Making ${VEMLA_ROAD_COMMAND}'s man page and bash completion from its options"
    VERBATIM)
add_custom_target(vemla-road-manual ALL DEPENDS ${man_page} ${completion})
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(VEMLA_ROAD_INSTALLED ON)
