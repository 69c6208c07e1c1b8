# Install rules and the exported CMake package. Components: "app" (the programs, desktop
# entry, icon, manual pages; Debian package tagprobe) and "dev" (static libraries, public
# headers, CMake package, pkg-config file; Debian package libtagprobe-dev).
include(CMakePackageConfigHelpers)

set(TAGPROBE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tagprobe)
set(TAGPROBE_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tagprobe)

# The public surface: every devices/*.h, the platform headers they include (followed
# to the end), and the scheduler a program without an event loop of its own needs.
# Nothing under devices/internal/, app/ or sim/.
function(tagprobe_public_headers out)
    file(GLOB pending RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
        ${PROJECT_SOURCE_DIR}/devices/*.h)
    list(APPEND pending platform/SerialTaskScheduler.h)
    set(found)
    while(pending)
        list(POP_FRONT pending header)
        if(header IN_LIST found)
            continue()
        endif()
        list(APPEND found ${header})
        file(STRINGS ${PROJECT_SOURCE_DIR}/${header} private REGEX "^#include <fmt/")
        if(private)
            message(FATAL_ERROR "${header} includes {fmt}, a private dependency: ${private}")
        endif()
        file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^#include \"")
        foreach(line IN LISTS lines)
            if(line MATCHES "^#include \"([^\"]+)\"")
                set(included ${CMAKE_MATCH_1})
                if(NOT included MATCHES "^(devices|platform)/[^/]+\\.h$")
                    message(FATAL_ERROR "${header} includes ${included}, which is not public")
                endif()
                list(APPEND pending ${included})
            endif()
        endforeach()
    endwhile()
    list(SORT found)
    set(${out} ${found} PARENT_SCOPE)
endfunction()

tagprobe_public_headers(TAGPROBE_PUBLIC_HEADERS)
foreach(header IN LISTS TAGPROBE_PUBLIC_HEADERS)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${TAGPROBE_INCLUDE_DIR}/${folder} COMPONENT dev)
endforeach()

install(TARGETS tagprobe_platform tagprobe_devices EXPORT TagprobeTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT TagprobeTargets NAMESPACE Tagprobe:: FILE TagprobeTargets.cmake
    DESTINATION ${TAGPROBE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TagprobeConfig.cmake.in
    ${PROJECT_BINARY_DIR}/TagprobeConfig.cmake INSTALL_DESTINATION ${TAGPROBE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TagprobeConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TagprobeConfig.cmake
    ${PROJECT_BINARY_DIR}/TagprobeConfigVersion.cmake
    DESTINATION ${TAGPROBE_CMAKE_DIR} COMPONENT dev)

# pkg-config, relocatable: the prefix is found from the file's own place.
file(RELATIVE_PATH TAGPROBE_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TAGPROBE_PC_TO_PREFIX "${TAGPROBE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tagprobe-devices.pc.in
    ${PROJECT_BINARY_DIR}/tagprobe-devices.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tagprobe-devices.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The programs.
foreach(program tagprobe at188-sim)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
    endif()
endforeach()
if(TARGET tagprobe)
    install(FILES ${PROJECT_SOURCE_DIR}/data/tagprobe.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
    install(FILES ${PROJECT_SOURCE_DIR}/data/tagprobe.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT app)
endif()

# Manual pages: every man/<program>.<section>, compressed as Debian wants them.
find_program(TAGPROBE_GZIP gzip REQUIRED)
file(GLOB TAGPROBE_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-8])
set(compressed_pages)
foreach(page IN LISTS TAGPROBE_MAN_PAGES)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\." "" section ${name})
    set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${TAGPROBE_GZIP} -9nc ${page} > ${compressed}
        DEPENDS ${page} VERBATIM)
    list(APPEND compressed_pages ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT app)
endforeach()
add_custom_target(tagprobe_man_pages ALL DEPENDS ${compressed_pages})

# Licence and history for each package's documentation folder, in Debian's formats.
include(${PROJECT_SOURCE_DIR}/cmake/DebianDocs.cmake)
foreach(component_package app:tagprobe dev:libtagprobe-dev)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${TAGPROBE_DEBIAN_COPYRIGHT} ${TAGPROBE_DEBIAN_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
