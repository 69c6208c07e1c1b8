// tagprobe-screenshots: takes one documentation screenshot of the test
// application and quits. A developer's tool, not installed.
//
// Usage: tagprobe-screenshots VIEW FILE [PORT]
//   VIEW  main, dark-log, connection, ports, read, write, options, read-field,
//         write-field, read-lost or not-responding
//   FILE  the PNG to write
//   PORT  the serial port of a (simulated) reader; for the connection view,
//         the port name shown typed in
#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>

#include "app/App.h"
#include "app/screenshots/ScreenshotDriver.h"

namespace {

// A dark palette of the kind desktop themes use, on the Fusion style.
void UseDarkPalette() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    const QColor window(0x35, 0x35, 0x35);
    const QColor base(0x23, 0x23, 0x23);
    const QColor text(0xE0, 0xE0, 0xE0);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Link, QColor(0x2A, 0x82, 0xDA));
    palette.setColor(QPalette::Highlight, QColor(0x2A, 0x82, 0xDA));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(palette);
}

}  // namespace

int main(int argc, char** argv) {
    using Varendal::Rfid::UI::App;
    using Varendal::Rfid::UI::ScreenshotDriver;

    QApplication application(argc, argv);
    if (argc < 3 || argc > 4 || !ScreenshotDriver::IsView(argv[1])) {
        std::fprintf(stderr,
                     "Usage: %s VIEW FILE [PORT]\n"
                     "VIEW: main, dark-log, connection, ports, read, write, options, "
                     "read-field, write-field, read-lost or not-responding\n",
                     argv[0]);
        return 2;
    }
    std::string view = argv[1];
    if (view == "dark-log") {
        UseDarkPalette();
    }
    App app;
    app.OnLaunched();
    ScreenshotDriver driver(app, view, argv[2], argc == 4 ? argv[3] : std::string());
    return application.exec();
}
