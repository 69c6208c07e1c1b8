// The main page on the fake reader: its two display states, the reader's
// events in the log, the trace level switch and failures of its handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/ConnectionDialog.h"
#include "devices/TraceSources.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::Testing {
namespace {

// Drives the main page through its own widgets and checks what the operator would see: button
// states, status texts, the battery bar and the text and colour of log lines. The fixture supplies
// the page and a fake reader; a test that scripts polling or tags does so before Connect(), then
// clicks buttons or makes the fake reader change. Log lines come from the default trace source, to
// which some tests write directly. Effects that arrive later are awaited with WaitUntil,
// WaitForLog or WaitForErrorLine, whereas a plain EXPECT demands that the page has already
// changed.
const char* const OperationButtons[] = {"_optionsButton", "_readMemoryButton",
                                        "_startInventoryButton", "_writeMemoryButton",
                                        "_stopButton"};

class MainPageTest : public FakeAppFixture {
  protected:
    // Reads the widgets at once, without waiting, so a caller must first have waited for whatever
    // ends the connection. Only the connect button stays enabled; the battery bar must be back at
    // 0, not left at its last level.
    void ExpectDisconnectedState() {
        EXPECT_EQ(Control<QPushButton>("_connectButton")->text(), Q("Se connecter..."));
        EXPECT_TRUE(Control<QPushButton>("_connectButton")->isEnabled());
        EXPECT_EQ(Control<QLabel>("_statusTextBlock")->text(), Q("<Déconnecté>"));
        EXPECT_EQ(Control<QProgressBar>("_remainingBatteryProgressBar")->value(), 0);
        EXPECT_EQ(Control<QLabel>("_currentActionTextBlock")->text(), Q("None"));
        for (const char* name : OperationButtons) {
            EXPECT_FALSE(Control<QPushButton>(name)->isEnabled()) << name;
        }
    }

    // The source's level at the moment of the call decides whether the message gets through, so
    // the order of this call and a change of level matters.
    void TraceVerbose(const std::string& message) {
        Devices::TraceSources::Default().TraceEvent(Platform::TraceEventType::Verbose, 0, message);
    }
};

TEST_F(MainPageTest, StartsDisconnectedAtInformationLevel) {
    ExpectDisconnectedState();
    EXPECT_EQ(Devices::TraceSources::Default().Level(), Platform::SourceLevels::Information);
    EXPECT_TRUE(Log().empty());
}

TEST_F(MainPageTest, ConnectingThroughTheDialogShowsTheReaderAndFollowsItsBattery) {
    // Set before connecting, and short, so that a poll picks up the new battery level well within
    // the wait below.
    Script().KeepAliveInterval = 20ms;
    Connect();
    EXPECT_EQ(Control<QLabel>("_statusTextBlock")->text(),
              Q("Connecté à AT188 n°SN-42 version 1.0.7."));
    // The starting level must differ from the 25 set below, or the later wait would succeed
    // without any poll having moved the bar.
    EXPECT_EQ(Control<QProgressBar>("_remainingBatteryProgressBar")->value(), 75);
    EXPECT_EQ(Control<QLabel>("_currentActionTextBlock")->text(), Q("None"));
    for (const char* name : OperationButtons) {
        EXPECT_TRUE(Control<QPushButton>(name)->isEnabled()) << name;
    }
    // The keep-alive poll reports a new level; the bar follows.
    Fake()->SetRemainingBattery(25);
    EXPECT_TRUE(WaitUntil(
        [&] { return Control<QProgressBar>("_remainingBatteryProgressBar")->value() == 25; }));

    // Disconnecting needs no dialog, and the bar stops following.
    Click("_connectButton");
    // No wait here: the page must show the disconnected state as soon as the click has been
    // handled.
    ExpectDisconnectedState();
    EXPECT_TRUE(Page()->findChildren<UI::ConnectionDialog*>().empty());
    EXPECT_FALSE(Reader().IsConnected());
}

TEST_F(MainPageTest, AWrongPortLeavesTheDialogOpenAndLogsTheFailure) {
    Click("_connectButton");
    auto* dialog = WaitForDialog<UI::ConnectionDialog>();
    ASSERT_NE(dialog, nullptr);
    auto* readerType = ControlOf<QComboBox>(dialog, "_readerTypeComboBox");
    auto* port = ControlOf<QLineEdit>(dialog, "_portNameTextBox");
    auto* primary = ControlOf<QPushButton>(dialog, "_primaryButton");
    ASSERT_EQ(readerType->count(), 1);
    EXPECT_EQ(readerType->itemText(0), "AT188");
    EXPECT_EQ(readerType->currentIndex(), 0);

    Type(port, Q(Script().MissingPort.c_str()));
    Click(primary);
    // The error line marks the end of the failed attempt; only then do the checks below tell
    // whether the controls came back for another try.
    ASSERT_TRUE(WaitForErrorLine(Q("[system_error] open /dev/does-not-exist")));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(readerType->isEnabled());
    EXPECT_TRUE(port->isEnabled());
    EXPECT_TRUE(primary->isEnabled());
    // The refused text stays in the box, so the operator can correct it instead of typing it
    // again.
    EXPECT_EQ(port->text(), Q(Script().MissingPort.c_str()));
    ExpectDisconnectedState();

    // The operator corrects the port and tries again in the same dialog.
    QPointer<UI::ConnectionDialog> guarded(dialog);
    Type(port, Q("/dev/fake0"));
    Click(primary);
    // The QPointer turns null when the dialog object is destroyed, so this waits for its deletion,
    // not merely for it to be hidden. The plain pointers dialog, port, primary and readerType must
    // not be used after this.
    ASSERT_TRUE(WaitUntil([&] { return guarded.isNull(); }));
    EXPECT_TRUE(WaitUntil(
        [&] { return Control<QPushButton>("_connectButton")->text() == Q("Se déconnecter"); }));
}

TEST_F(MainPageTest, DismissingTheConnectionDialogLeavesTheDisconnectedState) {
    struct Case {
        const char* How;
        std::function<void(QDialog*)> Dismiss;
    };
    // Three ways out of the dialog which must end alike: the dialog is deleted, the page is
    // unchanged and the reader is not connected.
    const Case cases[] = {
        {"close button", [](QDialog* d) { Click(ControlOf<QPushButton>(d, "_closeButton")); }},
        {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"window close", [](QDialog* d) { d->close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.How);
        Click("_connectButton");
        QPointer<UI::ConnectionDialog> dialog = WaitForDialog<UI::ConnectionDialog>();
        ASSERT_FALSE(dialog.isNull());
        c.Dismiss(dialog);
        // Each pass opens its own dialog, so the previous one must be gone before the loop clicks
        // the connect button again.
        ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));
        ExpectDisconnectedState();
        EXPECT_FALSE(Reader().IsConnected());
    }
}

TEST_F(MainPageTest, AnInventoryLogsItsStartEachDistinctTagAndItsEnd) {
    // Six reads that give three tag lines. The second E200001 is a repeat, and the reads with
    // codes 0x1A and 0x12345 are erroneous. ABC is first read with an error and later without; the
    // failed read must not use up its place, so the last read is still logged.
    Script().InventoryTags = {{0, "E200001"}, {0, "E200002"},   {0, "E200001"},
                              {0x1A, "ABC"},  {0x12345, "DEF"}, {0, "ABC"}};
    Connect();
    Click("_startInventoryButton");
    // ABC without an error is the last scripted read, so its line shows that the five before it
    // have been dealt with. Stopping earlier could cut the list short.
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == "    Tag lu : ABC."; }));
    EXPECT_TRUE(WaitUntil(
        [&] { return Control<QLabel>("_currentActionTextBlock")->text() == "Inventory"; }));
    Click("_stopButton");
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Arrêté."); }));
    EXPECT_TRUE(
        WaitUntil([&] { return Control<QLabel>("_currentActionTextBlock")->text() == "None"; }));

    // Erroneous reads are not distinct reads: the facade raises no DistinctTagRead for them.
    std::vector<LogLine> expected = {
        {Q("Connecté à AT188 n°SN-42 sur /dev/fake0."), InformationColour},
        {Q("Inventaire démarré."), InformationColour},
        {Q("    Tag lu : E200001."), InformationColour},
        {Q("    Tag lu : E200002."), InformationColour},
        {Q("    Tag lu : ABC."), InformationColour},
        {Q("Arrêté."), InformationColour},
    };
    std::vector<LogLine> log = Log();
    // The exact count is what rules out extra lines for the repeat and the erroneous reads; it
    // also guards the indexing below.
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log[i].Text, expected[i].Text) << i;
        EXPECT_EQ(log[i].Colour, expected[i].Colour) << i;
    }
}

TEST_F(MainPageTest, ADistinctTagIsLoggedWithItsErrorCodeAsAWarning) {
    struct Case {
        std::int32_t ErrorCode;
        const char* Line;
        QColor Colour;
    };
    // The code is shown in hexadecimal, padded to at least four digits and never cut: 0x1A gives
    // 001A, while 0x12345 keeps its five digits. A negative code appears as its unsigned 32-bit
    // pattern, so -1 gives FFFFFFFF. Zero means no error: no code in the text, and the information
    // colour.
    const Case cases[] = {
        {0, "    Tag lu : ABC.", InformationColour},
        {0x1A, "    Tag lu : ERREUR 001A, ABC.", WarningColour},
        {0xFFFF, "    Tag lu : ERREUR FFFF, ABC.", WarningColour},
        {0x12345, "    Tag lu : ERREUR 12345, ABC.", WarningColour},
        {-1, "    Tag lu : ERREUR FFFFFFFF, ABC.", WarningColour},
    };
    for (const Case& c : cases) {
        Devices::TagReadEventArgs args(std::make_shared<Devices::TagData>(c.ErrorCode, "ABC"));
        // Raised directly on the reader because an inventory raises no such event for an erroneous
        // read, so the warning cases could not be reached that way.
        Reader().DistinctTagRead().Raise(Reader(), args);
        ASSERT_FALSE(Log().empty());
        EXPECT_EQ(Log().back().Text, Q(c.Line));
        EXPECT_EQ(Log().back().Colour, c.Colour) << c.Line;
    }
}

TEST_F(MainPageTest, VerboseShowsLaterVerboseMessagesUntilUncheckedAndKeepsShownOnes) {
    auto* verbose = Control<QCheckBox>("_verboseCheckBox");
    TraceVerbose("hidden 1");
    verbose->setChecked(true);
    EXPECT_EQ(Devices::TraceSources::Default().Level(), Platform::SourceLevels::All);
    TraceVerbose("shown");
    verbose->setChecked(false);
    EXPECT_EQ(Devices::TraceSources::Default().Level(), Platform::SourceLevels::Information);
    TraceVerbose("hidden 2");

    std::vector<LogLine> log = Log();
    // One line proves two things: messages traced while the box was unchecked are dropped rather
    // than held back until it is checked, and unchecking it does not remove a line already shown.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Text, "shown");
    EXPECT_EQ(log[0].Colour, GrayColour);
}

TEST_F(MainPageTest, ClearingTheLogEmptiesItAndLaterMessagesAppear) {
    auto& source = Devices::TraceSources::Default();
    source.TraceEvent(Platform::TraceEventType::Information, 0, "one");
    source.TraceEvent(Platform::TraceEventType::Warning, 0, "two");
    ASSERT_EQ(Log().size(), 2u);
    Click("_clearLogButton");
    EXPECT_TRUE(Log().empty());
    source.TraceEvent(Platform::TraceEventType::Warning, 0, "three");
    // A count of one, not three, shows that the cleared lines do not come back with the next
    // message.
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].Text, "three");
    EXPECT_EQ(Log()[0].Colour, WarningColour);
}

TEST_F(MainPageTest, AStartWhileAnotherActionRunsIsLoggedAsAnErrorAndChangesNothing) {
    Script().InventoryTags = {{0, "E200001"}};
    Connect();
    Click("_startInventoryButton");
    // The first inventory must be running before the second click, otherwise there would be
    // nothing for the reader to refuse.
    ASSERT_TRUE(WaitUntil(
        [&] { return Control<QLabel>("_currentActionTextBlock")->text() == "Inventory"; }));
    Click("_startInventoryButton");
    ASSERT_TRUE(WaitForErrorLine(Q("[InvalidOperationError] Une autre action est déjà en cours.")));
    // One call in total: the second start was refused before it reached the fake device.
    EXPECT_EQ(Fake()->CallsStartingWith("StartInventory").size(), 1u);
    EXPECT_EQ(Control<QLabel>("_currentActionTextBlock")->text(), "Inventory");
    EXPECT_EQ(Control<QPushButton>("_connectButton")->text(), Q("Se déconnecter"));
    // Stopping still works after the refusal, so the running inventory was left intact.
    Click("_stopButton");
    EXPECT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Arrêté."); }));
}

TEST_F(MainPageTest, ADisconnectBehindThePagesBackIsReportedOnTheNextClick) {
    Connect();
    Reader().Disconnect();  // not through the page: it keeps its appearance
    EXPECT_EQ(Control<QPushButton>("_connectButton")->text(), Q("Se déconnecter"));
    Click("_startInventoryButton");
    EXPECT_TRUE(WaitForErrorLine(Q("Le lecteur RFID n'est pas connecté.")));
    // The connect button tests the state afresh: the reader is not connected, so a dialog.
    Click("_connectButton");
    EXPECT_NE(WaitForDialog<UI::ConnectionDialog>(), nullptr);
}

// A lost line during an inventory: the reader disconnects itself, the page
// logs why at error level and shows the disconnected state at once.
TEST_F(MainPageTest, ALostLineIsLoggedAsAnErrorAndShowsTheDisconnectedState) {
    Script().InventoryTags = {{0, "E200001"}};
    Connect();
    Click("_startInventoryButton");
    ASSERT_TRUE(WaitUntil(
        [&] { return Control<QLabel>("_currentActionTextBlock")->text() == "Inventory"; }));
    Fake()->LoseLine("La liaison série avec le lecteur AT188 a été perdue.");
    ASSERT_TRUE(WaitForLog([](const LogLine& l) {
        return l.Text == Q("Liaison perdue avec le lecteur : La liaison série avec le lecteur "
                           "AT188 a été perdue.") &&
               l.Colour == ErrorColour;
    }));
    // Checked without another wait: once the error line is visible, the reader and the page must
    // both be disconnected already.
    EXPECT_FALSE(Reader().IsConnected());
    ExpectDisconnectedState();
    // The next click connects again, through the dialog.
    Click("_connectButton");
    EXPECT_NE(WaitForDialog<UI::ConnectionDialog>(), nullptr);
}

// A reader that stops answering the keep-alive poll: a warning beside the status and
// one warning line, however many polls fail; the next answered poll clears it.
TEST_F(MainPageTest, AnUnansweredKeepAlivePollShowsThatTheReaderDoesNotAnswer) {
    Script().KeepAliveInterval = 20ms;
    Connect();
    auto* warning = Control<QLabel>("_keepAliveTextBlock");
    EXPECT_TRUE(warning->isHidden());
    int failedPolls = 0;
    int answeredPolls = 0;
    // The handler holds references to the two local counters, so the token is kept to unsubscribe
    // it before they go out of scope.
    const auto token = Reader().KeepAlivePolled().Subscribe(
        [&](Devices::RfidReader&, const Devices::KeepAliveEventArgs& e) {
            // The conditional yields the counter itself, not a copy, so the increment lands on the
            // one chosen.
            ++(e.Answered() ? answeredPolls : failedPolls);
        });
    const auto notAnswering = [](const LogLine& l) {
        return l.Text.startsWith(Q("Le lecteur ne répond pas")) && l.Colour == WarningColour;
    };
    Fake()->SetBatteryReadsFail(true);
    // Several failures are needed for the single-line check below to mean anything; after one
    // failed poll, a page that logged each failure would pass too.
    ASSERT_TRUE(WaitUntil([&] { return failedPolls >= 3; }));
    EXPECT_FALSE(warning->isHidden());
    EXPECT_EQ(warning->text(), Q("Le lecteur ne répond pas."));
    EXPECT_EQ(CountLines(notAnswering), 1);
    EXPECT_TRUE(WaitForLog([](const LogLine& l) {
        return l.Text == Q("Le lecteur ne répond pas au contrôle de liaison : Le délai imparti à "
                           "l'opération a expiré.");
    }));
    // The status line and the rest of the page stay as they were: the poll goes on.
    EXPECT_EQ(Control<QLabel>("_statusTextBlock")->text(),
              Q("Connecté à AT188 n°SN-42 version 1.0.7."));

    Fake()->SetBatteryReadsFail(false);
    const int answeredBefore = answeredPolls;
    // Polls answered before the failures are already in the counter, so the wait is for a count
    // above the one taken just now.
    ASSERT_TRUE(WaitUntil([&] { return answeredPolls > answeredBefore; }));
    EXPECT_TRUE(warning->isHidden());
    EXPECT_EQ(
        CountLines([](const LogLine& l) { return l.Text == Q("Le lecteur répond de nouveau."); }),
        1);

    // A disconnect while it does not answer clears the warning too.
    Fake()->SetBatteryReadsFail(true);
    // The warning was hidden after the recovery, so seeing it again proves that the reader has
    // gone silent a second time before the disconnect is tried.
    ASSERT_TRUE(WaitUntil([&] { return !warning->isHidden(); }));
    Click("_connectButton");
    EXPECT_TRUE(warning->isHidden());
    Reader().KeepAlivePolled().Unsubscribe(token);
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
