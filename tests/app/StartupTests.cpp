// The application's desktop identity: the names the desktop matches it by, and the
// window icon every window shows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "app/Startup.h"

namespace Varendal::Rfid::Testing {
namespace {

TEST(Startup, NamesTheApplicationAfterItsDesktopEntryAndGivesItsWindowsTheIcon) {
    UI::Startup::SetIdentity();
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("tagprobe"));
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral(TAGPROBE_VERSION));
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("tagprobe"));

    const QIcon icon = QGuiApplication::windowIcon();
    ASSERT_FALSE(icon.isNull());
    // The built-in SVG is readable at the sizes desktops ask for.
    for (int size : {16, 48, 256}) {
        const QPixmap pixmap = icon.pixmap(size, size);
        ASSERT_FALSE(pixmap.isNull()) << size;
        EXPECT_EQ(pixmap.width(), size);
    }
    QWidget window;
    EXPECT_EQ(window.windowIcon().cacheKey(), icon.cacheKey());
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
