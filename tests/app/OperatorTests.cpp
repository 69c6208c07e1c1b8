// What the operator sees and types on the main page: the window title that
// tells the state, and the keys that drive the page.
#include <gtest/gtest.h>

#include <functional>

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
    Key(Qt::ALT | Qt::Key_E);  // "Effacer le journal"
    EXPECT_TRUE(Log().empty());
    Key(Qt::ALT | Qt::Key_S);  // "Se déconnecter"
    EXPECT_TRUE(WaitUntil([&] { return !Reader().IsConnected(); }));
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
