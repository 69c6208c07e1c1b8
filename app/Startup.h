// Startup: what the test application does before its window, around the
// QApplication: the command line, the desktop identity and the display.
//
// Promises:
// - The command line takes --help (-h), --help-all and --version (-v), plus
//   Qt's own options (-platform, -style, ...); anything else is refused with
//   one message on standard error and exit status 1. Help and the version
//   ("tagprobe 0.1.0") go to standard output with status 0, and need no
//   display.
// - Without a usable display, one line on standard error says so and the
//   process ends with status 1 (at once, from inside Qt's start-up), instead
//   of Qt's abort; Qt's own messages about it are not shown. Messages Qt
//   logs while starting successfully are passed on unchanged.
// - The identity: application name "tagprobe", the project version, desktop
//   file name "tagprobe" (tagprobe.desktop) and the window icon, taken from
//   the icon theme when it has one named "tagprobe", else the built-in one.
//
// Thread: the GUI thread (the process's main thread), once per process.
#pragma once

#include <memory>

#include <QApplication>

namespace Varendal::Rfid::UI {

class Startup {
  public:
    Startup() = delete;

    // Makes the application and gives it its identity. Does not return when the command
    // line asks for help or the version (status 0), is refused, or when there is no
    // display (status 1). `argc` and `argv` must outlive the application.
    static std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv);

    // Sets the application name, version, desktop file name and window icon. Done by
    // CreateApplication; callable on its own once a QApplication exists.
    static void SetIdentity();
};

}  // namespace Varendal::Rfid::UI
