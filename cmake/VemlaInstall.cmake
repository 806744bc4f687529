# Installs the runtime as a CMake package (find_package(vemla CONFIG) gives
# vemla::vemla) and a pkg-config file, both relocatable, and the programs. The
# build tree exports the same targets, so that a project can take the kit
# from a build without installing it (-Dvemla_DIR=build/default).
include(CMakePackageConfigHelpers)

set(VEMLA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemla)
set(VEMLA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vemla EXPORT vemla-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vemla-targets NAMESPACE vemla:: DESTINATION ${VEMLA_CMAKE_DIR})
export(EXPORT vemla-targets NAMESPACE vemla:: FILE ${PROJECT_BINARY_DIR}/vemla-targets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vemla-config.cmake.in
    ${PROJECT_BINARY_DIR}/vemla-config.cmake
    INSTALL_DESTINATION ${VEMLA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vemla-config-version.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vemla-config.cmake ${PROJECT_BINARY_DIR}/vemla-config-version.cmake
    DESTINATION ${VEMLA_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so the tree can move.
file(RELATIVE_PATH VEMLA_PC_PREFIX_FROM_PCDIR
    /prefix/${VEMLA_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" VEMLA_PC_PREFIX_FROM_PCDIR "${VEMLA_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vemla.pc.in ${PROJECT_BINARY_DIR}/vemla.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vemla.pc DESTINATION ${VEMLA_PKGCONFIG_DIR})

# The programs are examples, not commands: they go beside the library's
# other files, where a program named hello does not shadow another.
if(VEMLA_BUILD_PROGRAMS)
    install(TARGETS ${VEMLA_PROGRAMS}
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vemla)
endif()

# The main job as an installed command, for this machine: it runs the
# programs here, loads the recorder into them and builds a user's sources
# with this machine's compiler. Without Python its page cannot be made.
if(VEMLA_BUILD_PROGRAMS AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING
        AND TARGET road-recorder)
    find_package(Python3 COMPONENTS Interpreter)
    if(Python3_Interpreter_FOUND)
        include(VemlaInstallRoad)
    else()
        message(STATUS "No Python 3: the package is made without vemla-road")
    endif()
endif()
