# Packages made by CPack: a .deb on Linux, a .zip for Windows.
set(CPACK_PACKAGE_NAME vemla)
set(CPACK_PACKAGE_VENDOR "vemla developers")
set(CPACK_PACKAGE_CONTACT "vemla developers <maintainers@vemla.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # The library links only with programs of the compiler family that built
    # it: clang's native thread-local slots and GCC's emulated ones are
    # reached by different symbols.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set(family clang)
    else()
        set(family gcc)
    endif()
    set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR}-mingw-${family})
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
    # CPack puts each line as it is, and Debian's lines are read at 80 columns.
    string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "A runtime library of console routines, each exactly one call of printf,\n"
        "scanf or fgets with a fixed conversion string, with its header, CMake\n"
        "package and pkg-config file, and four example programs on it in\n"
        "/usr/libexec/vemla.")
    if(VEMLA_ROAD_INSTALLED)
        # vemla-road runs under Python and reads the programs by the recorder
        # or gdb; its page is drawn by Jinja, and a user's source is built
        # with CMake and the C and C++ compilers.
        string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", python3 (>= 3.11), gdb")
        set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-jinja2, cmake, g++")
        string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "\n.\n"
            "The command vemla-road shows the road of every byte of the kit's\n"
            "programs, or of a program of the user's built from its source against\n"
            "the kit: each C library call that made it and each write(2) that took\n"
            "it out, read by a recorder inside the running program or by gdb.")
    endif()
    # Debian's own files of a package: its copyright, its changelog (of a
    # native package), and why lintian's remaining findings stay.
    set(debian_doc ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
    string(TIMESTAMP VEMLA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
    file(ARCHIVE_CREATE OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
        PATHS ${PROJECT_BINARY_DIR}/debian/changelog FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${debian_doc})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CPACK_PACKAGE_NAME})
endif()
include(CPack)
