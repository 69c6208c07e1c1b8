// What the operator sees and types on the main page: the window title that
// tells the state, and the keys that drive the page.
#include <gtest/gtest.h>

#include <functional>

#include <QFile>
#include <QTemporaryDir>

#include "AppTestSupport.h"
#include "app/ConnectionDialog.h"
#include "devices/TraceSources.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::Testing {
namespace {

class OperatorTest : public FakeAppFixture {
  protected:
    QString Title() const { return _app->MainWindow()->windowTitle(); }

    // Makes the window the one that receives the keyboard, as a click on it would.
    static bool Activate(QWidget* window) {
        window->activateWindow();
        return WaitUntil([window] { return QApplication::activeWindow() == window; });
    }

    void Key(QKeyCombination keys) {
        QTest::keyClick(_app->MainWindow(), keys.key(), keys.keyboardModifiers());
    }
};

TEST_F(OperatorTest, TheWindowTitleTellsTheConnectionState) {
    EXPECT_EQ(Title(), Q("Tagprobe — Déconnecté"));
    Connect();
    EXPECT_EQ(Title(), Q("Tagprobe — AT188 n°SN-42 (/dev/fake0)"));
    Click("_connectButton");  // disconnect
    EXPECT_EQ(Title(), Q("Tagprobe — Déconnecté"));
}

TEST_F(OperatorTest, KeysStartAndStopAnInventoryAndClearTheLog) {
    ASSERT_TRUE(Activate(_app->MainWindow()));
    // Disconnected, the inventory keys do what the disabled buttons do: nothing.
    Key(Qt::Key_F5);
    Key(Qt::Key_F6);
    QTest::qWait(0);
    EXPECT_TRUE(Log().empty());

    Script().InventoryTags = {{0, "E200001"}};
    Connect();
    ASSERT_TRUE(Activate(_app->MainWindow()));
    Key(Qt::Key_F5);
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Inventaire démarré."); }));
    Key(Qt::Key_F6);
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Arrêté."); }));
    EXPECT_EQ(Fake()->CallsStartingWith("StartInventory").size(), 1u);
    EXPECT_EQ(Fake()->CallsStartingWith("Stop").size(), 1u);

    Key(Qt::CTRL | Qt::Key_L);
    EXPECT_TRUE(Log().empty());
}

TEST_F(OperatorTest, MnemonicsReachTheButtonsAndTheDialogFields) {
    ASSERT_TRUE(Activate(_app->MainWindow()));
    Key(Qt::ALT | Qt::Key_S);
    QPointer<UI::ConnectionDialog> dialog = WaitForDialog<UI::ConnectionDialog>();
    ASSERT_FALSE(dialog.isNull());
    ASSERT_TRUE(Activate(dialog));
    // Keys go where the operator's keystrokes go: to the widget with the focus.
    QTest::keyClick(dialog->focusWidget(), Qt::Key_M, Qt::AltModifier);
    EXPECT_EQ(dialog->focusWidget(), ControlOf<QComboBox>(dialog, "_readerTypeComboBox"));
    QTest::keyClick(dialog->focusWidget(), Qt::Key_P, Qt::AltModifier);
    EXPECT_EQ(dialog->focusWidget(), dialog->PortNameBox());
    QTest::keyClicks(dialog->PortNameEdit(), "/dev/fake0");
    QTest::keyClick(dialog->focusWidget(), Qt::Key_C, Qt::AltModifier);
    ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));
    EXPECT_TRUE(Reader().IsConnected());

    ASSERT_TRUE(Activate(_app->MainWindow()));
    Key(Qt::ALT | Qt::Key_S);  // "Se déconnecter"
    EXPECT_TRUE(WaitUntil([&] { return !Reader().IsConnected(); }));
}

// A keyboard connect leaves the focus on the start button: F5 then Space does not
// disconnect mid-inventory. The connection's start and end are logged, and saved.
TEST_F(OperatorTest, AfterAKeyboardConnectSpaceDoesNotDisconnectAndTheLogTellsTheConnection) {
    Script().InventoryTags = {{0, "E200001"}};
    ASSERT_TRUE(Activate(_app->MainWindow()));
    Key(Qt::ALT | Qt::Key_S);
    QPointer<UI::ConnectionDialog> dialog = WaitForDialog<UI::ConnectionDialog>();
    ASSERT_FALSE(dialog.isNull());
    ASSERT_TRUE(Activate(dialog));
    QTest::keyClicks(dialog->PortNameEdit(), "/dev/fake0");
    QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));
    ASSERT_TRUE(Reader().IsConnected());
    ASSERT_TRUE(Activate(_app->MainWindow()));
    EXPECT_EQ(QApplication::focusWidget(), Control<QPushButton>("_startInventoryButton"));
    EXPECT_TRUE(WaitForLog([](const LogLine& l) {
        return l.Text == Q("Connecté à AT188 n°SN-42 sur /dev/fake0.") &&
               l.Colour == InformationColour;
    }));

    Key(Qt::Key_F5);
    ASSERT_TRUE(WaitUntil(
        [&] { return Control<QLabel>("_currentActionTextBlock")->text() == "Inventory"; }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Space pressed the start button again, which the reader refuses; still connected.
    ASSERT_TRUE(WaitForErrorLine(Q("Une autre action est déjà en cours.")));
    EXPECT_TRUE(Reader().IsConnected());

    Click("_connectButton");  // the operator disconnects on purpose
    EXPECT_TRUE(WaitForLog([](const LogLine& l) {
        return l.Text == Q("Déconnecté de /dev/fake0.") && l.Colour == InformationColour;
    }));
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("journal.txt"));
    Page()->TraceListener()->SaveLog(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(saved.contains(Q("Connecté à AT188 n°SN-42 sur /dev/fake0.")));
    EXPECT_TRUE(saved.contains(Q("Déconnecté de /dev/fake0.")));
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
