# Debian packages with CPack: tagprobe (component app) and libtagprobe-dev (component
# dev). scripts/package.sh configures a release build for /usr and runs cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tagprobe)
set(CPACK_PACKAGE_VENDOR "Varendal")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAGPROBE_MAINTAINER}")
# Each package's description starts with its own synopsis: CPack prepends the summary
# unless it is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tagprobe)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAGPROBE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_APP_PACKAGE_NAME tagprobe)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_APP_PACKAGE_SHLIBDEPS ON)
# The window icon and the desktop icon are SVG: Qt reads them through its SVG plugins,
# which no linked library brings in.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_COMPONENT_APP_DESCRIPTION
"test application and simulator for the AT188 RFID reader
Tagprobe connects to an AT188 handheld RFID reader on a serial port, shows
its identity and battery level, runs tag inventories, reads and writes tag
memory, changes the reader's options and logs every byte on the line.
.
This package holds the Qt application tagprobe and the simulated reader
at188-sim, which serves the reader's protocol on a pseudo-terminal.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtagprobe-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfmt-dev")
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
