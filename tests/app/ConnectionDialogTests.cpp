// The connection dialog in the operator's hands: where the focus is, what an
// attempt locks, and that an attempt never outlives the application.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "AppTestSupport.h"
#include "app/ConnectionDialog.h"

namespace Varendal::Rfid::Testing {
namespace {

class ConnectionDialogTest : public FakeAppFixture {
  protected:
    // Opens the dialog from the page.
    void Open() {
        Click("_connectButton");
        _dialog = WaitForDialog<UI::ConnectionDialog>();
        ASSERT_FALSE(_dialog.isNull());
        _port = _dialog->PortNameEdit();
        _primary = ControlOf<QPushButton>(_dialog, "_primaryButton");
        _close = ControlOf<QPushButton>(_dialog, "_closeButton");
    }

    // Starts an attempt on the port and waits until the fake holds it.
    void StartHeldAttempt() {
        Script().HoldConnect = true;
        Type(_port, Q("/dev/fake0"));
        Click(_primary);
        ASSERT_TRUE(WaitUntil([&] { return Fake() && Fake()->IsConnectHeld(); }));
    }

    QPointer<UI::ConnectionDialog> _dialog;
    QLineEdit* _port = nullptr;
    QPushButton* _primary = nullptr;
    QPushButton* _close = nullptr;
};

TEST_F(ConnectionDialogTest, OpensWithTheFocusInThePortNameBox) {
    Open();
    EXPECT_EQ(_dialog->focusWidget(), _dialog->PortNameBox());
    // Typing goes straight into the box.
    QTest::keyClicks(_dialog->focusWidget(), "/dev/ttyS0");
    EXPECT_EQ(_port->text(), Q("/dev/ttyS0"));
}

TEST_F(ConnectionDialogTest, AFailedAttemptPutsTheFocusBackInThePortNameBoxWithItsTextSelected) {
    Open();
    Type(_port, Q(Script().MissingPort.c_str()));
    _primary->setFocus();
    Click(_primary);
    ASSERT_TRUE(WaitForErrorLine(Q("[system_error] open /dev/does-not-exist")));
    ASSERT_TRUE(WaitUntil([&] { return _primary->isEnabled(); }));
    EXPECT_EQ(_dialog->focusWidget(), _dialog->PortNameBox());
    EXPECT_EQ(_port->selectedText(), _port->text());
    // The next keystrokes replace the wrong name; none of them closes the dialog.
    QTest::keyClicks(_dialog->focusWidget(), " /dev/fake0");
    EXPECT_EQ(_port->text(), Q(" /dev/fake0"));
    EXPECT_TRUE(_dialog->isVisible());
}

TEST_F(ConnectionDialogTest, AnAttemptCannotBeDismissedAndTheDialogClosesWhenItSucceeds) {
    Open();
    StartHeldAttempt();
    EXPECT_FALSE(_close->isEnabled());
    EXPECT_FALSE(_primary->isEnabled());
    EXPECT_FALSE(_port->isEnabled());
    const std::function<void()> dismissals[] = {
        [this] { _close->click(); },
        [this] { QTest::keyClick(_dialog, Qt::Key_Escape); },
        [this] { _dialog->close(); },
        [this] { _dialog->reject(); },
    };
    for (const auto& dismiss : dismissals) {
        dismiss();
        QTest::qWait(0);
        ASSERT_FALSE(_dialog.isNull());
        EXPECT_TRUE(_dialog->isVisible());
    }
    // The page stays behind its dialog: its connect button does not disconnect meanwhile.
    EXPECT_EQ(Control<QPushButton>("_connectButton")->text(), Q("Se connecter..."));

    Fake()->CompleteConnect();
    ASSERT_TRUE(WaitUntil([&] { return _dialog.isNull(); }));
    EXPECT_TRUE(WaitUntil(
        [&] { return Control<QPushButton>("_connectButton")->text() == Q("Se déconnecter"); }));
}

TEST_F(ConnectionDialogTest, AfterAnAttemptTheDialogCanBeDismissedAgain) {
    Open();
    Type(_port, Q(Script().MissingPort.c_str()));
    Click(_primary);
    ASSERT_TRUE(WaitUntil([&] { return _close->isEnabled(); }));
    QTest::keyClick(_dialog, Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([&] { return _dialog.isNull(); }));
    EXPECT_FALSE(Reader().IsConnected());
}

TEST_F(ConnectionDialogTest, ClosingTheApplicationDuringAnAttemptReleasesTheDriver) {
    Open();
    StartHeldAttempt();
    std::weak_ptr<FakeReader> driver = _factory.ForgetLast();
    ASSERT_FALSE(driver.expired());
    _app.reset();
    // Nothing the page started is left waiting: the attempt, the dialog and the page's
    // handler have ended, and with them the last owner of the driver.
    EXPECT_TRUE(driver.expired());
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
