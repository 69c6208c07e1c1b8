# Install rules and the exported CMake package, included only when TAGPROBE_INSTALL is
# on. Every install() call of the project is behind TAGPROBE_INSTALL (here, or in an
# `if(TAGPROBE_INSTALL)` of a program's folder), so that a parent project
# (add_subdirectory, FetchContent) installs nothing of ours. Components, one Debian
# package each:
#   app    the Qt application, its desktop entry, icon, AppStream metainfo and manual
#          page (tagprobe; only with TAGPROBE_APP)
#   tools  the programs without Qt: tagprobe-cli and its bash completion, at188-sim,
#          their manual pages, and whatever else installs into it (tagprobe-tools)
#   dev    static libraries, public headers, CMake package, pkg-config file
#          (libtagprobe-dev)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/TagprobeMetadata.cmake)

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

# The programs: the application alone needs Qt, everything else is a tool.
if(TARGET tagprobe)
    install(TARGETS tagprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
    install(FILES ${PROJECT_SOURCE_DIR}/data/tagprobe.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
    install(FILES ${PROJECT_SOURCE_DIR}/data/tagprobe.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT app)
endif()
# (tagprobe-bridge installs its program, unit and configuration from bridge/, into the
# same component and behind TAGPROBE_INSTALL too.)
foreach(program at188-sim tagprobe-cli)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    endif()
endforeach()
if(TARGET tagprobe-cli)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/tagprobe-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tagprobe-cli COMPONENT tools)
endif()

# Licence and history for each package's documentation folder, in Debian's formats;
# this also sets TAGPROBE_APPSTREAM_RELEASES from NEWS.md.
include(${PROJECT_SOURCE_DIR}/cmake/DebianDocs.cmake)
set(doc_packages tools:tagprobe-tools dev:libtagprobe-dev)
if(TARGET tagprobe)
    list(APPEND doc_packages app:tagprobe)
endif()
foreach(component_package IN LISTS doc_packages)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${TAGPROBE_DEBIAN_COPYRIGHT} ${TAGPROBE_DEBIAN_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# AppStream metadata of the application, named after its component id.
if(TARGET tagprobe)
    set(TAGPROBE_METAINFO ${PROJECT_BINARY_DIR}/data/${TAGPROBE_APPSTREAM_ID}.metainfo.xml)
    configure_file(${PROJECT_SOURCE_DIR}/data/tagprobe.metainfo.xml.in ${TAGPROBE_METAINFO} @ONLY)
    install(FILES ${TAGPROBE_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
endif()

# Manual pages, compressed as Debian wants them: man/NAME.S in English to
# share/man/manS, man/LANG/NAME.S translated to share/man/LANG/manS. A page of a
# program (section 1 or 8) is installed only when the program is built; the
# application's page goes with the application, every other page with the tools.
find_program(TAGPROBE_GZIP gzip REQUIRED)
file(GLOB TAGPROBE_MAN_PAGES CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/man/*.[1-8] ${PROJECT_SOURCE_DIR}/man/*/*.[1-8])
set(compressed_pages)
foreach(page IN LISTS TAGPROBE_MAN_PAGES)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/man ${page})
    get_filename_component(name ${page} NAME)
    get_filename_component(locale ${relative} DIRECTORY)
    string(REGEX REPLACE "^(.*)\\.([1-8])$" "\\1;\\2" name_section ${name})
    list(GET name_section 0 program)
    list(GET name_section 1 section)
    if(section MATCHES "^[18]$" AND NOT TARGET ${program})
        continue()
    endif()
    set(component tools)
    if(program STREQUAL "tagprobe")
        set(component app)
    endif()
    set(destination ${CMAKE_INSTALL_MANDIR}/man${section})
    if(locale)
        set(destination ${CMAKE_INSTALL_MANDIR}/${locale}/man${section})
    endif()
    set(compressed ${PROJECT_BINARY_DIR}/man/${relative}.gz)
    get_filename_component(compressed_dir ${compressed} DIRECTORY)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed_dir}
        COMMAND ${TAGPROBE_GZIP} -9nc ${page} > ${compressed}
        DEPENDS ${page} VERBATIM)
    list(APPEND compressed_pages ${compressed})
    install(FILES ${compressed} DESTINATION ${destination} COMPONENT ${component})
endforeach()
add_custom_target(tagprobe_man_pages ALL DEPENDS ${compressed_pages})
