// The GUI tests' entry point: one QApplication for the whole run, offscreen
// unless the environment asks for another platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

namespace {

QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform warns about window operations it cannot do; nothing else is hidden.
void FilterPlatformNoise(QtMsgType type, const QMessageLogContext& context,
                         const QString& message) {
    if (message.startsWith(QStringLiteral("This plugin does not support"))) {
        return;
    }
    g_defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    g_defaultHandler = qInstallMessageHandler(FilterPlatformNoise);
    QApplication application(argc, argv);
    // What the application remembers (the last port) stays out of the user's own settings.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
