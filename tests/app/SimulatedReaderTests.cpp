// The whole application against the simulated reader on a real
// pseudo-terminal: the real driver, facade and serial port underneath.
#include <gtest/gtest.h>

#ifdef TAGPROBE_HAVE_SIM

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/OptionsDialog.h"
#include "app/ReadMemoryDialog.h"
#include "app/WriteMemoryDialog.h"
#include "sim/Simulator.h"
#include "sim/TagSpec.h"

namespace Varendal::Rfid::Testing {
namespace {

// Runs the application against a simulated reader that sits at the other end of a pseudo-terminal,
// and compares both sides: what the page and its dialogs show, and what the simulator received or
// now holds in memory. A test starts the simulator first, since the port name typed into the
// connection dialog comes from it. The simulator works on its own time, so tests wait for a log
// line, a widget or a request count before they compare. At the end the reader is disconnected and
// the application torn down before the simulator goes.
class SimulatedReaderTest : public AppFixture {
  protected:
    // Must run before Port() or RequestIds(), which dereference _sim. Options that the caller does
    // not pass are the simulator's defaults.
    void StartSimulator(Sim::SimulatorOptions options = {}) {
        _sim = std::make_unique<Sim::Simulator>(std::move(options));
        _sim->Start();
    }

    // The order matters: the reader disconnects while the simulator can still answer, and the
    // simulator goes last so that the port stays open under the application. _app is tested first
    // because a test may have destroyed it already.
    void TearDown() override {
        if (_app && Page() != nullptr && Reader().IsConnected()) {
            Reader().Disconnect();
        }
        AppFixture::TearDown();
        _sim.reset();
    }

    QString Port() const { return QString::fromStdString(_sim->PortName()); }

    // Reduces the recorded requests to their identifiers, in the order of the record, so that a
    // test can compare a whole exchange with a short list.
    std::vector<std::string> RequestIds() const {
        std::vector<std::string> ids;
        for (const auto& request : _sim->Requests()) {
            ids.push_back(request.Identifier);
        }
        return ids;
    }

    std::unique_ptr<Sim::Simulator> _sim;
};

TEST_F(SimulatedReaderTest, AWrongPortKeepsTheDialogOpenAndTheRightOneConnects) {
    StartSimulator();
    Click("_connectButton");
    QPointer<UI::ConnectionDialog> dialog = WaitForDialog<UI::ConnectionDialog>();
    ASSERT_FALSE(dialog.isNull());
    auto* port = ControlOf<QLineEdit>(dialog, "_portNameTextBox");
    auto* primary = ControlOf<QPushButton>(dialog, "_primaryButton");

    Type(port, "/dev/tagprobe-no-such-port");
    Click(primary);
    ASSERT_TRUE(WaitForErrorLine("/dev/tagprobe-no-such-port"));
    // The button is awaited separately, as the log line does not prove that the dialog has
    // finished handling the failure.
    EXPECT_TRUE(WaitUntil([&] { return primary->isEnabled(); }));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(Control<QLabel>("_statusTextBlock")->text(), Q("<Déconnecté>"));

    Type(port, Port());
    Click(primary);
    ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));
    // The blank before the full stop belongs to the version: the reader answers with "2.07b ", and
    // the page shows it untrimmed.
    ASSERT_TRUE(WaitUntil([&] {
        return Control<QLabel>("_statusTextBlock")->text() ==
               Q("Connecté à AT188 n°188A-004411 version 2.07b .");
    }));
    EXPECT_EQ(Control<QProgressBar>("_remainingBatteryProgressBar")->value(), 75);
    EXPECT_EQ(Control<QPushButton>("_connectButton")->text(), Q("Se déconnecter"));
}

// The real driver, serial port and facade: under LeakSanitizer this shows that
// nothing of an attempt still waiting for the reader's answer outlives the application.
TEST_F(SimulatedReaderTest, ClosingTheApplicationWhileTheReaderHasNotAnsweredEndsTheAttempt) {
    Sim::SimulatorOptions options;
    Sim::Fault late = Sim::MakeFault(Sim::FaultKind::Withhold);
    // Withheld answers keep the connection attempt pending, so the application can be closed in
    // the middle of it.
    options.Faults = {late, late, late};
    StartSimulator(options);
    Click("_connectButton");
    QPointer<UI::ConnectionDialog> dialog = WaitForDialog<UI::ConnectionDialog>();
    ASSERT_FALSE(dialog.isNull());
    Type(dialog->PortNameEdit(), Port());
    Click(ControlOf<QPushButton>(dialog, "_primaryButton"));
    // The event loop runs meanwhile: the attempt opens the port and asks for the firmware.
    ASSERT_TRUE(WaitUntil([&] { return !_sim->Requests().empty(); }));
    // A request has gone out but the dialog is still there, so the attempt is neither finished nor
    // given up when the application is destroyed.
    ASSERT_FALSE(dialog.isNull());

    // Destroying the application must take the open dialog with it, which the QPointer then shows.
    // _app stays null afterwards, and TearDown() allows for that.
    _app.reset();
    EXPECT_TRUE(dialog.isNull());
}

TEST_F(SimulatedReaderTest, AnInventoryLogsEachDistinctTagOnceBetweenStartAndStop) {
    Sim::SimulatorOptions options;
    options.Tags = Sim::GeneratedTags(4);
    // At 200 reads a second over four tags, each tag comes by about every 20 ms, so repeats are
    // plentiful and a missing filter would soon show as extra lines.
    options.TagReadsPerSecond = 200;
    StartSimulator(options);
    ConnectThroughDialog(Port());

    Click("_startInventoryButton");
    // Round-robin over four tags: after a dozen reads every tag has been seen several times.
    ASSERT_TRUE(_sim->WaitForRequestCount(4, 10s));
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Inventaire démarré."); }));
    ASSERT_TRUE(WaitUntil([&] {
        return CountLines([](const LogLine& l) { return l.Text.startsWith("    Tag lu : "); }) == 4;
    }));
    EXPECT_TRUE(WaitUntil(
        [&] { return Control<QLabel>("_currentActionTextBlock")->text() == "Inventory"; }));
    Click("_stopButton");
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Arrêté."); }));
    EXPECT_TRUE(
        WaitUntil([&] { return Control<QLabel>("_currentActionTextBlock")->text() == "None"; }));

    std::vector<LogLine> log = Log();
    std::vector<QString> tagLines;
    // The starting values make a missing line fail the test. Without a start line, started stays
    // at log.size() and no index is greater; without a stop line, stopped stays 0 and cannot
    // exceed started.
    std::size_t started = log.size(), stopped = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].Text == Q("Inventaire démarré.")) {
            started = std::min(started, i);
        } else if (log[i].Text == Q("Arrêté.")) {
            stopped = i;
        } else if (log[i].Text.startsWith("    Tag lu : ")) {
            tagLines.push_back(log[i].Text);
            EXPECT_EQ(log[i].Colour, InformationColour);
            EXPECT_GT(i, started);
        }
    }
    EXPECT_GT(stopped, started);
    std::vector<QString> expected;
    for (const std::string& code : _sim->TagCodes()) {
        expected.push_back(QString::fromStdString("    Tag lu : " + code + "."));
    }
    // The order in which tags are first seen is not part of the check, so both lists are sorted. A
    // tag logged twice would still show as a longer list.
    std::sort(tagLines.begin(), tagLines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tagLines, expected);
}

// Closing the application during an inventory stops the reader on the way out.
TEST_F(SimulatedReaderTest, ClosingTheApplicationDuringAnInventoryLeavesTheReaderStopped) {
    Sim::SimulatorOptions options;
    options.TagReadsPerSecond = 200;
    StartSimulator(options);
    ConnectThroughDialog(Port());
    Click("_startInventoryButton");
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Inventaire démarré."); }));
    // Confirms that the reader is really busy, so that the idle state found after closing is a
    // change and not where it stood all along.
    ASSERT_EQ(_sim->CurrentActivity(), Sim::Activity::Inventory);

    // Counted before the application closes, so that the wait below asks for a request sent on the
    // way out.
    const std::size_t requests = _sim->Requests().size();
    _app.reset();
    ASSERT_TRUE(_sim->WaitForRequestCount(requests + 1, 10s));
    // The stop request has to be the last one: nothing may follow it on the line.
    EXPECT_EQ(RequestIds().back(), "as");
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);

    // A fresh application for the fixture's own ending.
    _app = std::make_unique<UI::App>();
    _app->OnLaunched();
}

TEST_F(SimulatedReaderTest, VerboseShowsTheWireTrafficInGray) {
    StartSimulator();
    // Checked before connecting, because the firmware exchange takes place during the connection
    // and verbose messages sent earlier are not shown later.
    Control<QCheckBox>("_verboseCheckBox")->setChecked(true);
    ConnectThroughDialog(Port());
    ASSERT_TRUE(WaitForLog([](const LogLine& l) {
        return l.Text == "REQUEST  ==> [FirmwareVersionRequest] (Data=)" && l.Colour == GrayColour;
    }));
    EXPECT_TRUE(WaitForLog([](const LogLine& l) {
        return l.Text == "RESPONSE <== [FirmwareVersionResponse] (Error=0000, Data=2.07b )" &&
               l.Colour == GrayColour;
    }));
}

TEST_F(SimulatedReaderTest, TheReadDialogShowsATagsMemoryAndItsCancelShowsErreur) {
    StartSimulator();
    ConnectThroughDialog(Port());
    Click("_readMemoryButton");
    UI::ReadMemoryDialog* dialog = WaitForDialog<UI::ReadMemoryDialog>();
    ASSERT_NE(dialog, nullptr);
    auto* bank = ControlOf<QComboBox>(dialog, "_bankTypeComboBox");
    auto* read = ControlOf<QPushButton>(dialog, "_readButton");
    auto* count = ControlOf<QLabel>(dialog, "_lengthTextBlock");
    bank->setCurrentIndex(1);  // EPC: CRC, PC, then the 12-byte tag code; offsets in bytes
    // Offset 4 skips the CRC and the PC, two bytes each, and the length 12 then covers exactly the
    // tag code. That is why the hexadecimal box must equal the code itself.
    Type(ControlOf<QLineEdit>(dialog, "_offsetTextBox"), "4");
    Type(ControlOf<QLineEdit>(dialog, "_lengthTextBox"), "12");
    Click(read);
    ASSERT_TRUE(WaitUntil([&] { return count->text() == "12 octet(s)"; }));
    const std::string code = _sim->TagCodes()[0];
    EXPECT_EQ(ControlOf<QLineEdit>(dialog, "_tagCodeTextBox")->text(),
              QString::fromStdString(code));
    EXPECT_EQ(ControlOf<QPlainTextEdit>(dialog, "_hexTextBox")->toPlainText(),
              QString::fromStdString(code));
    // Builds the expected text from the simulator's own memory, starting at the same offset 4 as
    // the read.
    Sim::Bytes epc = _sim->TagMemory(0, Sim::Bank::EPC);
    std::string text;
    for (std::size_t i = 4; i < epc.size(); ++i) {
        // Bytes outside ASCII are shown as a question mark: 0xE2 gives '?', while 0x41 gives 'A'.
        text += epc[i] > 0x7F ? '?' : static_cast<char>(epc[i]);
    }
    // Only zero bytes at the end are dropped; one between other characters stays in the text,
    // which is why the comparison below passes an explicit size.
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    EXPECT_EQ(ControlOf<QPlainTextEdit>(dialog, "_memoryTextBox")->toPlainText(),
              QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));

    // No tag in range: the reader never reports a result, and the operator cancels.
    _sim->SetNearestTag(std::nullopt);
    Click(read);
    auto* cancel = ControlOf<QPushButton>(dialog, "_annulerButton");
    // With no tag in range the read stays pending, and the cancel button becoming enabled shows
    // that it is under way.
    ASSERT_TRUE(WaitUntil([&] { return cancel->isEnabled(); }));
    Click(cancel);
    ASSERT_TRUE(WaitUntil([&] { return read->isEnabled(); }));
    // All three boxes are overwritten, so the data of the tag read before cannot be taken for the
    // result of the cancelled read.
    EXPECT_EQ(ControlOf<QLineEdit>(dialog, "_tagCodeTextBox")->text(), "<erreur>");
    EXPECT_EQ(ControlOf<QPlainTextEdit>(dialog, "_memoryTextBox")->toPlainText(), "<erreur>");
    EXPECT_EQ(ControlOf<QPlainTextEdit>(dialog, "_hexTextBox")->toPlainText(), "<erreur>");
    EXPECT_EQ(count->text(), "0 octet(s)");
    EXPECT_TRUE(WaitForErrorLine("[OperationCanceledError]"));
}

TEST_F(SimulatedReaderTest, TheWriteDialogPreviewsAndWritesTheText) {
    StartSimulator();
    ConnectThroughDialog(Port());
    Click("_writeMemoryButton");
    UI::WriteMemoryDialog* dialog = WaitForDialog<UI::WriteMemoryDialog>();
    ASSERT_NE(dialog, nullptr);
    Type(ControlOf<QLineEdit>(dialog, "_lengthTextBox"), "8");
    Type(ControlOf<QLineEdit>(dialog, "_memoryTextBox"), "HELLO!");
    // The six characters give 48 45 4C 4C 4F 21, and two zero bytes fill up the length of 8. The
    // preview is there before the write button is clicked.
    EXPECT_EQ(ControlOf<QPlainTextEdit>(dialog, "_hexTextBox")->toPlainText(), "48454C4C4F210000");
    EXPECT_EQ(ControlOf<QLabel>(dialog, "_lengthTextBlock")->text(), "8 octets(s)");
    Click(ControlOf<QPushButton>(dialog, "_writeButton"));
    auto* tagCode = ControlOf<QLineEdit>(dialog, "_tagCodeTextBox");
    // The tag code is empty until the write has completed, so its arrival tells when the
    // simulator's memory can be compared.
    ASSERT_TRUE(WaitUntil([&] { return !tagCode->text().isEmpty(); }));
    EXPECT_EQ(tagCode->text(), QString::fromStdString(_sim->TagCodes()[0]));
    Sim::Bytes user = _sim->TagMemory(0, Sim::Bank::User);
    // Stops the test if the bank is shorter than 8 bytes, since begin() + 8 would then lie past
    // its end.
    ASSERT_GE(user.size(), 8u);
    EXPECT_EQ(Sim::Bytes(user.begin(), user.begin() + 8),
              (Sim::Bytes{'H', 'E', 'L', 'L', 'O', '!', 0, 0}));
}

TEST_F(SimulatedReaderTest, TheOptionsDialogReadsOnOpeningAndWritesBothOnlyWhenConfirmed) {
    StartSimulator();
    ConnectThroughDialog(Port());
    // The dismissed round has to come first. It leaves the reader's options as they were, so the
    // second round finds the same starting values; a confirmed round would have changed them.
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "dismissed");
        // Drops the requests of the connection and of the previous round, so that the lists below
        // hold this dialog's exchange alone.
        _sim->ClearRequests();
        Click("_optionsButton");
        QPointer<UI::OptionsDialog> dialog = WaitForDialog<UI::OptionsDialog>();
        ASSERT_FALSE(dialog.isNull());
        // The boxes show the reader's values only once both reads have finished, so comparing or
        // clicking them earlier would be premature.
        ASSERT_TRUE(WaitUntil([&] { return !dialog->IsBusy(); }));
        auto* scan = ControlOf<QCheckBox>(dialog, "_isScanButtonEnabledCheckBox");
        auto* continuous = ControlOf<QCheckBox>(dialog, "_isContinuousModeCheckBox");
        EXPECT_TRUE(scan->isChecked());
        EXPECT_FALSE(continuous->isChecked());
        // Both boxes are flipped, so a write that was skipped, or sent after a dismissal, shows in
        // the simulator's state.
        scan->click();
        continuous->click();
        Click(ControlOf<QPushButton>(dialog, confirm ? "_primaryButton" : "_closeButton"));
        ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));
        std::vector<std::string> ids = RequestIds();
        // The poll runs on its own timer and can fall between any two requests, so it is taken out
        // before the exact comparison.
        ids.erase(std::remove(ids.begin(), ids.end(), "re"), ids.end());  // the keep-alive poll
        if (confirm) {
            // Both reads come from opening the dialog and both writes from confirming it. The list
            // is compared right after the dialog is deleted, so the writes must be finished before
            // it goes.
            EXPECT_EQ(ids, (std::vector<std::string>{"rk", "rc", "wk", "wc"}));
            EXPECT_FALSE(_sim->ScanButtonEnabled());
            EXPECT_TRUE(_sim->ContinuousMode());
        } else {
            EXPECT_EQ(ids, (std::vector<std::string>{"rk", "rc"}));
            EXPECT_TRUE(_sim->ScanButtonEnabled());
            EXPECT_FALSE(_sim->ContinuousMode());
        }
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Testing

#endif  // TAGPROBE_HAVE_SIM
