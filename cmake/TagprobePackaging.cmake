# Debian packages with CPack, one per install component:
#   tagprobe         (app)    the Qt application
#   tagprobe-tools   (tools)  every program without Qt: tagprobe-cli, tagprobe-bridge, at188-sim
#   libtagprobe-dev  (dev)    the development files
# scripts/package.sh configures a release build for /usr, runs cpack, then finishes each
# package (strips .comment, marks etc/ files as conffiles, adds the maintainer scripts of
# packaging/debian/<package>/ and the fields CPack cannot write) and checks them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tagprobe)
set(CPACK_PACKAGE_VENDOR "${TAGPROBE_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAGPROBE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TAGPROBE_HOMEPAGE}")
# Each package's description starts with its own synopsis: CPack prepends the summary
# unless it is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Absolute destinations (a unit's or a configuration file's /etc/...) land in the
# package's tree, not on the build machine.
set(CPACK_SET_DESTDIR ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
if(TARGET tagprobe)
    list(PREPEND CPACK_COMPONENTS_ALL app)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tagprobe)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAGPROBE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TAGPROBE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Extra dependencies of a package: one per line in packaging/debian/<package>/depends
# (for what a maintainer script uses), added to what dpkg-shlibdeps finds.
function(tagprobe_extra_depends package out)
    set(file ${PROJECT_SOURCE_DIR}/packaging/debian/${package}/depends)
    set(depends "")
    if(EXISTS ${file})
        file(STRINGS ${file} depends REGEX "^[^#]")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endif()
    set(${out} ${depends} PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_APP_PACKAGE_NAME tagprobe)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_APP_PACKAGE_SHLIBDEPS ON)
# The window icon and the desktop icon are SVG: Qt reads them through its SVG plugins,
# which no linked library brings in.
tagprobe_extra_depends(tagprobe app_depends)
list(PREPEND app_depends libqt6svg6)
list(JOIN app_depends ", " CPACK_DEBIAN_APP_PACKAGE_DEPENDS)
# The simulated reader, to try the application without a reader.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "qt6-translations-l10n, tagprobe-tools")
set(CPACK_COMPONENT_APP_DESCRIPTION
"test application for the AT188 RFID reader
Tagprobe connects to an AT188 handheld RFID reader on a serial port, shows
its identity and battery level, runs tag inventories, reads and writes tag
memory, changes the reader's options and logs every byte on the line.
.
This package holds the Qt application tagprobe. The command-line tool and
the simulated reader are in tagprobe-tools.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tagprobe-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
tagprobe_extra_depends(tagprobe-tools tools_depends)
list(JOIN tools_depends ", " CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS)
# Up to 0.1.0 the tools were in the application's package.
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES "tagprobe (<= 0.1.0)")
if(PROJECT_VERSION VERSION_GREATER 0.1.0)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_BREAKS "tagprobe (<= 0.1.0)")
endif()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"command-line tools and simulator for the AT188 RFID reader
Tagprobe's programs without a graphical interface, for scripts, CI jobs,
production-line stations and servers: tagprobe-cli drives an AT188 handheld
RFID reader on a serial port from a terminal (identity, battery, inventories,
tag memory, options, pass/fail checks, text or JSON output), tagprobe-bridge
publishes a reader's state and tag reads on an MQTT broker and takes its
commands from there (systemd unit tagprobe-bridge@NAME, one per reader), and
at188-sim serves the reader's protocol on a pseudo-terminal. None of them
needs Qt.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtagprobe-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
tagprobe_extra_depends(libtagprobe-dev dev_depends)
list(PREPEND dev_depends libfmt-dev)
list(JOIN dev_depends ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"device library for the AT188 RFID reader (development files)
Tagprobe's C++20 device library talks to the AT188 handheld RFID reader on
a serial port: connection, identity, battery, tag inventories, tag memory
reads and writes, reader options and a trace of the line.
.
This package holds the static libraries, the headers, the CMake package
Tagprobe (targets Tagprobe::devices and Tagprobe::platform) and the
pkg-config file tagprobe-devices.")

include(CPack)
