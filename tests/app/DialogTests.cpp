// The read, write and options dialogs on the fake reader, opened from the
// main page as the operator opens them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/ConfirmationDialog.h"
#include "app/OptionsDialog.h"
#include "app/ReadMemoryDialog.h"
#include "app/WriteMemoryDialog.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Testing {
namespace {

// The controls of the memory dialogs, which share their field names.
struct MemoryControls {
    // Finds the controls by object name, so one struct serves both the read and the write dialog.
    // The pointers own nothing and are valid only while the dialog exists. Cancel is the button
    // that interrupts a running operation; the one that closes the dialog is looked up separately
    // as "_closeButton".
    explicit MemoryControls(QDialog* dialog)
        : Bank(ControlOf<QComboBox>(dialog, "_bankTypeComboBox")),
          Offset(ControlOf<QLineEdit>(dialog, "_offsetTextBox")),
          Length(ControlOf<QLineEdit>(dialog, "_lengthTextBox")),
          Cancel(ControlOf<QPushButton>(dialog, "_annulerButton")),
          TagCode(ControlOf<QLineEdit>(dialog, "_tagCodeTextBox")),
          Hex(ControlOf<QPlainTextEdit>(dialog, "_hexTextBox")),
          ByteCount(ControlOf<QLabel>(dialog, "_lengthTextBlock")) {}

    QComboBox* Bank;
    QLineEdit* Offset;
    QLineEdit* Length;
    QPushButton* Cancel;
    QLineEdit* TagCode;
    QPlainTextEdit* Hex;
    QLabel* ByteCount;
};

// The order matters as well as the names, because tests choose banks by index: 0 is Reserved and 1
// is EPC. A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectBankList(QComboBox* bank) {
    ASSERT_EQ(bank->count(), 4);
    const char* names[] = {"Reserved", "EPC", "TID", "User"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bank->itemText(i), names[i]);
    }
    EXPECT_EQ(bank->currentText(), "User");
}

class ReadDialogTest : public FakeAppFixture {
  protected:
    void SetUp() override {
        FakeAppFixture::SetUp();
        // The answer is scripted before Connect(); once the reader is connected, tests change it
        // through Fake(). Its eight bytes end in a zero, which lets a test see that the text stops
        // at "Bonjour", seven characters, while the hex and the count cover all eight.
        Script().MemoryAnswer =
            FakeMemoryAnswer{0, "E28011606000", {'B', 'o', 'n', 'j', 'o', 'u', 'r', 0}};
        Connect();
        Click("_readMemoryButton");
        _dialog = WaitForDialog<UI::ReadMemoryDialog>();
        // GoogleTest skips the test body after a fatal failure in SetUp, so the tests use _dialog
        // without checking it again.
        ASSERT_NE(_dialog, nullptr);
        _controls = std::make_unique<MemoryControls>(_dialog);
        _read = ControlOf<QPushButton>(_dialog, "_readButton");
        _memory = ControlOf<QPlainTextEdit>(_dialog, "_memoryTextBox");
    }

    // Idle means that the inputs and the read button are open and Cancel is not; a running read
    // turns each of these round.
    void ExpectIdle() {
        EXPECT_TRUE(_controls->Bank->isEnabled());
        EXPECT_TRUE(_controls->Offset->isEnabled());
        EXPECT_TRUE(_controls->Length->isEnabled());
        EXPECT_TRUE(_read->isEnabled());
        EXPECT_FALSE(_controls->Cancel->isEnabled());
    }

    // What a read that started and then failed or was cancelled leaves on screen. A read refused
    // because of its input leaves the three fields empty instead, with the same "0 octet(s)".
    void ExpectNoResult() {
        EXPECT_EQ(_controls->TagCode->text(), "<erreur>");
        EXPECT_EQ(_memory->toPlainText(), "<erreur>");
        EXPECT_EQ(_controls->Hex->toPlainText(), "<erreur>");
        EXPECT_EQ(_controls->ByteCount->text(), "0 octet(s)");
    }

    // A plain pointer that dangles once the dialog is deleted; a test that closes the dialog
    // watches it through a QPointer.
    UI::ReadMemoryDialog* _dialog = nullptr;
    std::unique_ptr<MemoryControls> _controls;
    QPushButton* _read = nullptr;
    QPlainTextEdit* _memory = nullptr;
};

TEST_F(ReadDialogTest, OpensIdleWithTheFourBanksAndUserSelected) {
    ExpectBankList(_controls->Bank);
    ExpectIdle();
}

TEST_F(ReadDialogTest, AReadShowsTheTagTheTextTheHexAndTheByteCount) {
    _controls->Bank->setCurrentIndex(1);
    // Surrounding blanks and a leading plus sign are accepted: " 2" and "+8 " reach the driver as
    // 2 and 8.
    Type(_controls->Offset, " 2");
    Type(_controls->Length, "+8 ");
    Click(_read);
    ASSERT_TRUE(WaitUntil([&] { return _controls->ByteCount->text() == "8 octet(s)"; }));
    EXPECT_EQ(_controls->TagCode->text(), "E28011606000");
    EXPECT_EQ(_memory->toPlainText(), "Bonjour");
    EXPECT_EQ(_controls->Hex->toPlainText(), "426F6E6A6F757200");
    ExpectIdle();
    EXPECT_EQ(Fake()->CallsStartingWith("StartReadMemory"),
              std::vector<std::string>{"StartReadMemory EPC 2 8"});
}

// The status line names the field and what it expects; the previous result goes; the
// log keeps the library's own text.
TEST_F(ReadDialogTest, TextThatIsNoNumberNamesTheFieldAndClearsThePreviousResult) {
    struct Case {
        const char* Offset;
        const char* Length;
        const char* Status;
    };
    // The offset is named whenever it is wrong, the length when the offset is good. 99999999999
    // consists of digits only but exceeds what a 32-bit int holds, so it is refused just like
    // "huit".
    const Case cases[] = {{"abc", "8", "Position : nombre entier attendu."},
                          {"", "8", "Position : nombre entier attendu."},
                          {"1.5", "8", "Position : nombre entier attendu."},
                          {"0", "huit", "Longueur : nombre entier attendu."},
                          {"0", "", "Longueur : nombre entier attendu."},
                          {"0", "99999999999", "Longueur : nombre entier attendu."}};
    auto* status = ControlOf<QLabel>(_dialog, "_statusTextBlock");
    // The log is not cleared between cases, so the number of error lines expected grows by one
    // with each case.
    int errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Offset) + " / " + c.Length);
        // A good read first: its result is what must not stay on screen.
        Type(_controls->Offset, "0");
        Type(_controls->Length, "8");
        Click(_read);
        ASSERT_TRUE(WaitUntil([&] { return _controls->ByteCount->text() == "8 octet(s)"; }));
        Type(_controls->Offset, Q(c.Offset));
        Type(_controls->Length, Q(c.Length));
        Click(_read);
        ++errors;
        ASSERT_TRUE(WaitUntil([&] {
            // A matching line must not contain " : ", the mark of the status line's field prefix.
            // This shows that the log received the library's own message and not the one written
            // for the operator.
            return CountLines([](const LogLine& l) {
                       return l.Colour == ErrorColour && l.Text.startsWith("[FormatError] ") &&
                              !l.Text.contains(" : ");
                   }) == errors;
        }));
        EXPECT_EQ(status->text(), Q(c.Status));
        EXPECT_EQ(_controls->TagCode->text(), "");
        EXPECT_EQ(_memory->toPlainText(), "");
        EXPECT_EQ(_controls->Hex->toPlainText(), "");
        EXPECT_EQ(_controls->ByteCount->text(), "0 octet(s)");
        ExpectIdle();
    }
    // Each case made one good read and one refused one. Equal numbers therefore prove that refused
    // input never reached the driver.
    EXPECT_EQ(Fake()->CallsStartingWith("StartReadMemory").size(), std::size(cases));
    // The next good read clears the status line.
    Type(_controls->Offset, "0");
    Type(_controls->Length, "8");
    Click(_read);
    ASSERT_TRUE(WaitUntil([&] { return _controls->ByteCount->text() == "8 octet(s)"; }));
    EXPECT_EQ(status->text(), "");
}

TEST_F(ReadDialogTest, CancellingAReadShowsErreurAndLogsTheCancellation) {
    // A complete read first, so that the running read below has an earlier result to keep or to
    // clear.
    Click(_read);
    ASSERT_TRUE(WaitUntil([&] { return _controls->ByteCount->text() == "8 octet(s)"; }));

    Fake()->SetMemoryAnswer(std::nullopt);  // the next read gets no answer until cancelled
    Click(_read);
    ASSERT_TRUE(WaitUntil([&] { return _controls->Cancel->isEnabled(); }));
    // While it runs: inputs locked, tag and text cleared, hex and count still the last result.
    EXPECT_FALSE(_controls->Bank->isEnabled());
    EXPECT_FALSE(_controls->Offset->isEnabled());
    EXPECT_FALSE(_controls->Length->isEnabled());
    EXPECT_FALSE(_read->isEnabled());
    EXPECT_EQ(_controls->TagCode->text(), "");
    EXPECT_EQ(_memory->toPlainText(), "");
    EXPECT_EQ(_controls->Hex->toPlainText(), "426F6E6A6F757200");
    EXPECT_EQ(_controls->ByteCount->text(), "8 octet(s)");

    Click(_controls->Cancel);
    // Cancel goes dark at the click itself, before the read has ended, so it cannot be pressed
    // twice for one read.
    EXPECT_FALSE(_controls->Cancel->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return _read->isEnabled(); }));
    // The hex and the count, kept while the read was running, are now replaced along with the
    // other fields.
    ExpectNoResult();
    ExpectIdle();
    EXPECT_TRUE(WaitForErrorLine("[OperationCanceledError]"));
}

TEST_F(ReadDialogTest, AReadTheTagRefusedShowsErreurAndTheReadersMessage) {
    // The non-zero first value makes the read fail. The answer still carries a tag code, but the
    // dialog shows "<erreur>" in its place.
    Fake()->SetMemoryAnswer(FakeMemoryAnswer{0x0004, "E28011606000", {}});
    Click(_read);
    ASSERT_TRUE(WaitForErrorLine(Q("[InvalidOperationError] La lecture mémoire a échoué")));
    ExpectNoResult();
    ExpectIdle();
    // The log is behind the modal dialog: the dialog shows the message too, until the next read.
    auto* status = ControlOf<QLabel>(_dialog, "_statusTextBlock");
    EXPECT_TRUE(status->text().startsWith(Q("La lecture mémoire a échoué")))
        << status->text().toStdString();
    // A later good read must remove the message. Its two bytes give a count that the refused read
    // could not have left behind.
    Fake()->SetMemoryAnswer(FakeMemoryAnswer{0, "E28011606000", {'O', 'K'}});
    Click(_read);
    ASSERT_TRUE(WaitUntil([&] { return _controls->ByteCount->text() == "2 octet(s)"; }));
    EXPECT_EQ(status->text(), "");
}

TEST_F(ReadDialogTest, ARunningReadKeepsTheDialogOpenUntilItEnds) {
    Fake()->SetMemoryAnswer(std::nullopt);
    Click(_read);
    ASSERT_TRUE(WaitUntil([&] { return _controls->Cancel->isEnabled(); }));
    // "Fermer" would do nothing: it is disabled, and the status line says what runs.
    auto* close = ControlOf<QPushButton>(_dialog, "_closeButton");
    EXPECT_FALSE(close->isEnabled());
    EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(),
              Q("Lecture en cours… « Annuler » l'interrompt."));
    // The button, the Escape key and the window's own close request reach the dialog by different
    // paths, and each must be refused while the read runs.
    const std::function<void()> dismissals[] = {
        [this] { Click(ControlOf<QPushButton>(_dialog, "_closeButton")); },
        [this] { QTest::keyClick(_dialog, Qt::Key_Escape); },
        [this] { _dialog->close(); },
    };
    for (const auto& dismiss : dismissals) {
        dismiss();
        EXPECT_TRUE(_dialog->isVisible());
    }
    // The reader answers late: the read ends, and the dialog can go.
    Fake()->AnswerMemory(FakeMemoryAnswer{0, "E28011606000", {1, 2}});
    // The read button coming back is the sign that the late answer has been handled; the result
    // and the status line are checked only after that.
    ASSERT_TRUE(WaitUntil([&] { return _read->isEnabled(); }));
    EXPECT_EQ(_controls->ByteCount->text(), "2 octet(s)");
    EXPECT_TRUE(close->isEnabled());
    EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(), "");
    // Becomes null when Qt deletes the dialog, so the wait below proves that it was destroyed and
    // not merely hidden.
    QPointer<UI::ReadMemoryDialog> guarded(_dialog);
    Click(ControlOf<QPushButton>(_dialog, "_closeButton"));
    ASSERT_TRUE(WaitUntil([&] { return guarded.isNull(); }));
}

class WriteDialogTest : public FakeAppFixture {
  protected:
    void SetUp() override {
        FakeAppFixture::SetUp();
        // For a write only the status and the tag code of the answer matter, so it carries no
        // memory bytes.
        Script().MemoryAnswer = FakeMemoryAnswer{0, "E28011606000", {}};
        Connect();
        Click("_writeMemoryButton");
        _dialog = WaitForDialog<UI::WriteMemoryDialog>();
        ASSERT_NE(_dialog, nullptr);
        _controls = std::make_unique<MemoryControls>(_dialog);
        _write = ControlOf<QPushButton>(_dialog, "_writeButton");
        // Here "_memoryTextBox" is a single-line edit, whereas the read dialog has a
        // QPlainTextEdit under that name. That is why MemoryControls leaves this control out.
        _text = ControlOf<QLineEdit>(_dialog, "_memoryTextBox");
    }

    void ExpectIdle() {
        EXPECT_TRUE(_controls->Bank->isEnabled());
        EXPECT_TRUE(_controls->Offset->isEnabled());
        EXPECT_TRUE(_write->isEnabled());
        EXPECT_FALSE(_controls->Cancel->isEnabled());
        EXPECT_TRUE(_controls->Length->isEnabled());
        EXPECT_TRUE(_text->isEnabled());
    }

    // Counts over the whole log, so callers compare with an earlier count. Failure reports begin
    // with their type in brackets, so the prefix "[" counts failures of every type.
    int ErrorLines(const QString& prefix) const {
        return CountLines(
            [&](const LogLine& l) { return l.Colour == ErrorColour && l.Text.startsWith(prefix); });
    }

    UI::WriteMemoryDialog* _dialog = nullptr;
    std::unique_ptr<MemoryControls> _controls;
    QPushButton* _write = nullptr;
    QLineEdit* _text = nullptr;
};

TEST_F(WriteDialogTest, OpensIdleWithTheFourBanksAndUserSelected) {
    ExpectBankList(_controls->Bank);
    ExpectIdle();
}

TEST_F(WriteDialogTest, ThePreviewShowsThePaddedBytesAndNeverCutsTheText) {
    struct Case {
        const char* Text;
        const char* Length;
        const char* Hex;
        const char* ByteCount;
    };
    // The length is a minimum, not a limit: "AB" with 4 gains two zero bytes, while ten characters
    // with 4 stay ten bytes. A character outside ASCII becomes one question mark, so "é!" with 3
    // gives 3F, 21 and one zero.
    const Case cases[] = {
        {"AB", "4", "41420000", "4 octets(s)"},
        {"ABCDEFGHIJ", "4", "4142434445464748494A", "10 octets(s)"},
        {"", "0", "", "0 octets(s)"},
        {"é!", "3", "3F2100", "3 octets(s)"},
        {"A", " +2 ", "4100", "2 octets(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Type(_controls->Length, Q(c.Length));
        Type(_text, Q(c.Text));
        EXPECT_EQ(_controls->Hex->toPlainText(), Q(c.Hex));
        EXPECT_EQ(_controls->ByteCount->text(), Q(c.ByteCount));
    }
    EXPECT_EQ(ErrorLines("["), 0);
}

TEST_F(WriteDialogTest, ALengthThatIsNoNumberOrTooLargeEmptiesThePreviewAndNamesTheField) {
    // Starts from a valid preview, so that an empty one later is known to have been cleared.
    Type(_controls->Length, "4");
    Type(_text, "AB");
    ASSERT_EQ(_controls->Hex->toPlainText(), "41420000");
    auto* status = ControlOf<QLabel>(_dialog, "_statusTextBlock");

    struct Case {
        const char* Length;
        const char* Failure;
        const char* Status;
    };
    // Text that does not parse as an int and an int outside the range are different failures with
    // different status texts. 70000 parses and is out of range; 99999999999 does not fit an int,
    // so it counts as a format failure although it is a number.
    const char* const outOfRange =
        "[ArgumentOutOfRangeError] La longueur doit être comprise entre 0 et 65536";
    const char* const rangeStatus = "Longueur minimale : nombre entier de 0 à 65536 attendu.";
    const Case cases[] = {
        {"x", "[FormatError]", "Longueur minimale : nombre entier attendu."},
        {"70000", outOfRange, rangeStatus},
        {"-1", outOfRange, rangeStatus},
        {"99999999999", "[FormatError]", "Longueur minimale : nombre entier attendu."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        // Taken anew for each case, because cases share a prefix: 70000 and -1 both add lines
        // starting with the same range message. Each case then adds exactly three: one for the
        // length, one for the text and one for the click.
        const int before = ErrorLines(Q(c.Failure));
        // setText gives a single change signal, hence a single failure line. Entering the value
        // character by character could try several intermediate lengths.
        _controls->Length->setText(Q(c.Length));
        ASSERT_TRUE(WaitUntil([&] { return ErrorLines(Q(c.Failure)) == before + 1; }));
        EXPECT_EQ(_controls->Hex->toPlainText(), "") << "no bytes that would not be written";
        EXPECT_EQ(_controls->ByteCount->text(), "");
        EXPECT_EQ(status->text(), Q(c.Status));
        // The new text must differ from "AB", since Qt signals no change when the same text is set
        // again.
        _text->setText("ABC");  // every change of either box tries again
        ASSERT_TRUE(WaitUntil([&] { return ErrorLines(Q(c.Failure)) == before + 2; }));
        Click(_write);
        ASSERT_TRUE(WaitUntil([&] { return ErrorLines(Q(c.Failure)) == before + 3; }));
        EXPECT_EQ(status->text(), Q(c.Status));
        ExpectIdle();
        // A good length brings the preview back and clears the status line.
        _controls->Length->setText("4");
        _text->setText("AB");
        EXPECT_EQ(_controls->Hex->toPlainText(), "41420000");
        EXPECT_EQ(status->text(), "");
    }
    // Twelve refused entries, typed or clicked, and not one write reached the driver.
    EXPECT_TRUE(Fake()->CallsStartingWith("StartWriteMemory").empty());
}

TEST_F(WriteDialogTest, AnOffsetThatIsNoNumberNamesTheFieldAndClearsThePreviousTag) {
    // One successful write first, so that there is a tag code for the refused one to clear.
    Type(_controls->Length, "2");
    Type(_text, "AB");
    Click(_write);
    ASSERT_TRUE(WaitUntil([&] { return _controls->TagCode->text() == "E28011606000"; }));
    Type(_controls->Offset, "deux");
    Click(_write);
    ASSERT_TRUE(WaitForErrorLine(Q("[FormatError]")));
    EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(),
              Q("Position : nombre entier attendu."));
    EXPECT_EQ(_controls->TagCode->text(), "");
    EXPECT_EQ(_controls->Hex->toPlainText(), "4142") << "the preview is the text's, still good";
    ExpectIdle();
    // The count of one belongs to the good write; the refused offset stopped the second before the
    // driver was called.
    EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory").size(), 1u);
}

TEST(WriteLength, AcceptsZeroTo65536BytesOnly) {
    struct Case {
        const char* Text;
        int Length;  // -1: refused as out of range
    };
    // Both ends of the range are included. The lowest 32-bit int is still a number that parses, so
    // it must be refused for its range and not for its format. -1 can mark refusal because no
    // accepted length is negative.
    const Case cases[] = {{"0", 0},      {" 65536", 65536}, {"+12", 12},
                          {"65537", -1}, {"-1", -1},        {"-2147483648", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        if (c.Length >= 0) {
            EXPECT_EQ(UI::WriteMemoryDialog::ParseLength(c.Text), c.Length);
        } else {
            EXPECT_THROW(UI::WriteMemoryDialog::ParseLength(c.Text),
                         Platform::ArgumentOutOfRangeError);
        }
    }
    // The largest length accepted is also one that can be built: two characters padded to 65536
    // bytes.
    EXPECT_EQ(UI::WriteMemoryDialog::BuildBuffer("AB", 65536).size(), 65536u);
}

TEST_F(WriteDialogTest, AWriteSendsTheWholeBufferAndShowsTheTag) {
    _controls->Bank->setCurrentIndex(1);
    Type(_controls->Offset, "2");
    // Shorter than the ten characters on purpose: the write must send all of them, just as the
    // preview shows them. The fake records the bytes in decimal, each followed by a comma.
    Type(_controls->Length, "4");
    Type(_text, "ABCDEFGHIJ");
    Click(_write);
    ASSERT_TRUE(WaitUntil([&] { return _controls->TagCode->text() == "E28011606000"; }));
    ExpectIdle();
    EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory"),
              std::vector<std::string>{"StartWriteMemory EPC 2 [65,66,67,68,69,70,71,72,73,74,]"});
    // A short text is padded with zeros up to the length.
    Type(_controls->Length, "6");
    Type(_text, "AB");
    // Both writes answer with the same tag code. Emptying the field makes the wait below depend on
    // the second write and not on what the first one left.
    _controls->TagCode->setText("");
    Click(_write);
    ASSERT_TRUE(
        WaitUntil([&] { return _write->isEnabled() && !_controls->TagCode->text().isEmpty(); }));
    ASSERT_TRUE(
        WaitUntil([&] { return Fake()->CallsStartingWith("StartWriteMemory").size() == 2; }));
    EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory")[1],
              "StartWriteMemory EPC 2 [65,66,0,0,0,0,]");
}

TEST_F(WriteDialogTest, CancellingAWriteShowsErreurWhileTheTextStaysEditable) {
    // With no answer set, the write stays pending until it is cancelled, which gives time to look
    // at the locked controls.
    Fake()->SetMemoryAnswer(std::nullopt);
    Type(_controls->Length, "2");
    Type(_text, "AB");
    Click(_write);
    ASSERT_TRUE(WaitUntil([&] { return _controls->Cancel->isEnabled(); }));
    EXPECT_FALSE(_controls->Bank->isEnabled());
    EXPECT_FALSE(_controls->Offset->isEnabled());
    EXPECT_FALSE(_write->isEnabled());
    EXPECT_EQ(_controls->TagCode->text(), "");
    // "Fermer" would do nothing: it is disabled, and the status line says what runs.
    auto* close = ControlOf<QPushButton>(_dialog, "_closeButton");
    EXPECT_FALSE(close->isEnabled());
    EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(),
              Q("Écriture en cours… « Annuler » l'interrompt."));
    // Editing meanwhile only refreshes the preview.
    ASSERT_TRUE(_text->isEnabled());
    // The length is still 2, so the three characters are shown whole, as 58595A.
    Type(_text, "XYZ");
    EXPECT_EQ(_controls->Hex->toPlainText(), "58595A");

    QTest::keyClick(_dialog, Qt::Key_Escape);  // refused while the write runs
    EXPECT_TRUE(_dialog->isVisible());
    Click(_controls->Cancel);
    ASSERT_TRUE(WaitUntil([&] { return _write->isEnabled(); }));
    EXPECT_EQ(_controls->TagCode->text(), "<erreur>");
    ExpectIdle();
    EXPECT_TRUE(WaitForErrorLine("[OperationCanceledError]"));
    // Compared with the message of a default-constructed error, so the test follows the library's
    // wording.
    EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(),
              QString::fromStdString(Platform::OperationCanceledError().what()));
    EXPECT_TRUE(close->isEnabled());
    // The bytes were fixed when the write began: the record shows 65 and 66 although the box now
    // reads "XYZ". User and 0 are what the dialog starts with, since this test sets neither.
    EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory"),
              std::vector<std::string>{"StartWriteMemory User 0 [65,66,]"});
}

// The question a write to the Reserved bank puts first, once it is open.
UI::ConfirmationDialog* WaitForQuestion(QDialog* dialog) {
    // Stays null when the wait runs out, so callers check the result before using it.
    UI::ConfirmationDialog* found = nullptr;
    WaitUntil([&] {
        for (auto* question : dialog->findChildren<UI::ConfirmationDialog*>()) {
            // Hidden questions are passed over: one answered earlier may still be a child of the
            // dialog.
            if (question->isVisible()) {
                found = question;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The Reserved bank holds the tag's passwords: a write there is confirmed first, "Non"
// being the default; only "Oui" writes.
TEST_F(WriteDialogTest, AWriteToTheReservedBankIsConfirmedFirstAndOnlyOuiWrites) {
    _controls->Bank->setCurrentIndex(0);
    ASSERT_EQ(_controls->Bank->currentText(), "Reserved");
    Type(_controls->Offset, "2");
    Type(_controls->Length, "4");
    Type(_text, "AB");
    // Enter is pressed twice over in different states: alone it meets the default "Non", after a
    // move of the focus it meets "Oui".
    enum class Answer { Oui, Non, Enter, Escape, CloseBox, TabThenEnter };
    struct Case {
        const char* Name;
        Answer Given;
        bool Writes;
    };
    const Case cases[] = {
        {"Non", Answer::Non, false},       {"Enter", Answer::Enter, false},
        {"Escape", Answer::Escape, false}, {"close box", Answer::CloseBox, false},
        {"Oui", Answer::Oui, true},        {"Enter on Oui", Answer::TabThenEnter, true}};
    // The fake's record is never emptied, so the expected number of writes is a running total: it
    // ends at two after six questions.
    std::size_t writes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A marker in the tag field: a refusal must leave it alone, a write must replace it with
        // the tag's code.
        _controls->TagCode->setText("avant");
        Click(_write);
        QPointer<UI::ConfirmationDialog> question = WaitForQuestion(_dialog);
        ASSERT_FALSE(question.isNull());
        EXPECT_EQ(ControlOf<QLabel>(question, "_questionTextBlock")->text(),
                  Q("Écrire dans la banque Reserved modifie les mots de passe du tag. "
                    "Continuer ?"));
        auto* no = ControlOf<QPushButton>(question, "_noButton");
        EXPECT_TRUE(no->isDefault());
        // The focus can arrive after the question becomes visible, so it is waited for. The
        // keyboard cases below depend on starting from "Non".
        EXPECT_TRUE(WaitUntil([&] { return no->hasFocus(); }));
        EXPECT_FALSE(_write->isEnabled()) << "no second write while the question is open";
        // Checked while the question is open: asking must come before the driver is called, not
        // alongside it.
        EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory").size(), writes);
        switch (c.Given) {
            case Answer::Oui:
                Click(ControlOf<QPushButton>(question, "_yesButton"));
                break;
            case Answer::Non:
                Click(no);
                break;
            case Answer::Enter:
                QTest::keyClick(question, Qt::Key_Return);
                break;
            case Answer::Escape:
                QTest::keyClick(question, Qt::Key_Escape);
                break;
            case Answer::CloseBox:
                question->close();
                break;
            case Answer::TabThenEnter:
                // Backtab moves the focus from "Non" to "Oui". The test waits for that before
                // pressing Enter, or the key could still answer no.
                QTest::keyClick(question, Qt::Key_Backtab);
                ASSERT_TRUE(WaitUntil(
                    [&] { return ControlOf<QPushButton>(question, "_yesButton")->hasFocus(); }));
                // Sent to the widget that has the focus, as a real key press would be.
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                break;
        }
        ASSERT_TRUE(WaitUntil([&] { return question.isNull(); })) << "the question stayed";
        if (c.Writes) {
            ASSERT_TRUE(WaitUntil([&] { return _controls->TagCode->text() == "E28011606000"; }));
            ++writes;
            ASSERT_EQ(Fake()->CallsStartingWith("StartWriteMemory").size(), writes);
            EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory").back(),
                      "StartWriteMemory Reserved 2 [65,66,0,0,]");
        } else {
            // The question may be gone before the write handler has finished, so the test waits
            // until the dialog is no longer busy and only then checks that nothing was written.
            ASSERT_TRUE(WaitUntil([&] { return !_dialog->IsBusy(); }));
            EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory").size(), writes);
            EXPECT_EQ(_controls->TagCode->text(), "avant") << "a no leaves the dialog as it was";
            EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(), "");
        }
        ExpectIdle();
        EXPECT_TRUE(_dialog->isVisible());
    }
    // Saying no is an ordinary answer and puts no failure in the log, not even a cancellation.
    EXPECT_EQ(ErrorLines("["), 0);
}

TEST_F(WriteDialogTest, OtherBanksAreWrittenWithoutAQuestion) {
    const char* const banks[] = {"EPC", "TID", "User"};
    Type(_controls->Length, "2");
    Type(_text, "AB");
    for (const char* bank : banks) {
        SCOPED_TRACE(bank);
        _controls->Bank->setCurrentText(bank);
        // Emptied each time, because the previous bank's write left the same tag code that the
        // wait looks for.
        _controls->TagCode->clear();
        const std::size_t before = Fake()->CallsStartingWith("StartWriteMemory").size();
        Click(_write);
        ASSERT_TRUE(WaitUntil([&] { return _controls->TagCode->text() == "E28011606000"; }));
        // Hidden children are included here, unlike in WaitForQuestion, so a question that opened
        // and closed quickly but was not yet deleted would also be noticed.
        EXPECT_TRUE(_dialog->findChildren<UI::ConfirmationDialog*>().empty());
        ASSERT_EQ(Fake()->CallsStartingWith("StartWriteMemory").size(), before + 1);
        EXPECT_EQ(Fake()->CallsStartingWith("StartWriteMemory").back(),
                  std::string("StartWriteMemory ") + bank + " 0 [65,66,]");
    }
}

// The application closes while the question is open: nothing is written and no handler
// is left waiting.
TEST_F(WriteDialogTest, ClosingTheApplicationWhileTheQuestionIsOpenWritesNothing) {
    _controls->Bank->setCurrentIndex(0);
    Type(_controls->Length, "2");
    Type(_text, "AB");
    Click(_write);
    QPointer<UI::ConfirmationDialog> question = WaitForQuestion(_dialog);
    ASSERT_FALSE(question.isNull());
    // _dialog itself cannot tell that its object is gone; the QPointer can be asked after the
    // application is destroyed.
    QPointer<UI::WriteMemoryDialog> dialog(_dialog);
    _app.reset();
    EXPECT_TRUE(question.isNull());
    EXPECT_TRUE(dialog.isNull());
    // Fake() can still be asked after the application has gone, so its record shows whether
    // closing let the write through.
    EXPECT_TRUE(Fake()->CallsStartingWith("StartWriteMemory").empty());
}

class OptionsDialogTest : public FakeAppFixture {
  protected:
    // The reader must be connected first, since the page opens this dialog only then. Tests may
    // call this repeatedly; each call replaces all the pointers with those of the new dialog.
    void Open() {
        Click("_optionsButton");
        _dialog = WaitForDialog<UI::OptionsDialog>();
        ASSERT_NE(_dialog, nullptr);
        // _dialog gives access to the controls, _guarded tells when the dialog has been deleted.
        _guarded = _dialog;
        _scan = ControlOf<QCheckBox>(_dialog, "_isScanButtonEnabledCheckBox");
        _continuous = ControlOf<QCheckBox>(_dialog, "_isContinuousModeCheckBox");
        _primary = ControlOf<QPushButton>(_dialog, "_primaryButton");
    }

    // Keeps the reads and writes of the two options in the order the driver got them and drops
    // calls such as connecting, so tests can compare whole sequences.
    std::vector<std::string> OptionCalls() const {
        std::vector<std::string> calls;
        for (const std::string& call : Fake()->Calls()) {
            if (call.find("IsScanButton") != std::string::npos ||
                call.find("IsContinuous") != std::string::npos) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    bool WaitUntilClosed() {
        return WaitUntil([&] { return _guarded.isNull(); });
    }

    UI::OptionsDialog* _dialog = nullptr;
    QPointer<UI::OptionsDialog> _guarded;
    QCheckBox* _scan = nullptr;
    QCheckBox* _continuous = nullptr;
    QPushButton* _primary = nullptr;
};

TEST_F(OptionsDialogTest, OpeningReadsBothOptionsAndConfirmingWritesBothScanButtonFirst) {
    struct Case {
        bool Scan, Continuous;  // what the reader has
        bool ToggleScan;        // what the operator changes
        std::vector<std::string> Writes;
    };
    // Both options are written even when nothing was changed, with 1 for on and 0 for off. In the
    // last case the click turns the scan button from 0 to 1 and the other option keeps its 1.
    const Case cases[] = {
        {true, false, false, {"SetIsScanButtonEnabled 1", "SetIsContinuousMode 0"}},
        {false, true, false, {"SetIsScanButtonEnabled 0", "SetIsContinuousMode 1"}},
        {false, true, true, {"SetIsScanButtonEnabled 1", "SetIsContinuousMode 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Writes[0] + (c.ToggleScan ? " toggled" : ""));
        Script().ScanButtonEnabled = c.Scan;
        Script().ContinuousMode = c.Continuous;
        Connect();
        Open();
        // Both conditions are needed: the second call being recorded does not yet mean that its
        // answer has reached the check box.
        ASSERT_TRUE(WaitUntil([&] { return OptionCalls().size() == 2 && !_dialog->IsBusy(); }));
        EXPECT_EQ(OptionCalls(),
                  (std::vector<std::string>{"GetIsScanButtonEnabled", "GetIsContinuousMode"}));
        EXPECT_EQ(_scan->isChecked(), c.Scan);
        EXPECT_EQ(_continuous->isChecked(), c.Continuous);
        if (c.ToggleScan) {
            _scan->click();
        }
        Click(_primary);
        ASSERT_TRUE(WaitUntilClosed());
        std::vector<std::string> calls = OptionCalls();
        // The first two calls are the reads made on opening, which the wait above has made
        // certain; the rest are the writes.
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), c.Writes);
        Click("_connectButton");  // disconnect; the next case gets a new driver
    }
}

TEST_F(OptionsDialogTest, DismissingWritesNothingEvenAfterAChange) {
    Connect();
    const std::function<void()> dismissals[] = {
        [this] { Click(ControlOf<QPushButton>(_dialog, "_closeButton")); },
        [this] { QTest::keyClick(_dialog, Qt::Key_Escape); },
        [this] { _dialog->close(); },
    };
    for (const auto& dismiss : dismissals) {
        Open();
        ASSERT_TRUE(WaitUntil([&] { return !_dialog->IsBusy(); }));
        // Both boxes are changed, so anything that saved on closing would show up as a write.
        _scan->click();
        _continuous->click();
        dismiss();
        ASSERT_TRUE(WaitUntilClosed());
    }
    // One connection serves all three rounds, so this record covers every opening. rfind with
    // position 0 tests whether the call starts with "Get".
    for (const std::string& call : OptionCalls()) {
        EXPECT_EQ(call.rfind("Get", 0), 0u) << call;
    }
}

TEST_F(OptionsDialogTest, BoxesStayDisabledUntilReadAndConfirmingEarlyWritesNoUnreadOption) {
    Script().HoldOptionReads = true;
    Script().ScanButtonEnabled = true;
    Script().ContinuousMode = true;
    Connect();
    Open();
    // Only one call so far: the second option is not asked for until the first has been answered.
    ASSERT_TRUE(WaitUntil([&] { return OptionCalls().size() == 1; }));
    EXPECT_FALSE(_scan->isEnabled());
    EXPECT_FALSE(_continuous->isEnabled());
    // Lets the first read answer. The second read then starts and is held in its turn, so one box
    // is known and the other is not.
    Fake()->ReleaseOptionReads();
    ASSERT_TRUE(WaitUntil([&] { return _scan->isEnabled(); }));
    EXPECT_TRUE(_scan->isChecked());
    ASSERT_TRUE(WaitUntil([&] { return OptionCalls().size() == 2; }));
    EXPECT_FALSE(_continuous->isEnabled());  // its read has not answered yet

    Click(_primary);
    // Only the option the reader reported is written back; the other keeps its setting.
    ASSERT_TRUE(WaitUntil([&] { return !_dialog->isVisible(); }));
    EXPECT_EQ(OptionCalls(),
              (std::vector<std::string>{"GetIsScanButtonEnabled", "GetIsContinuousMode",
                                        "SetIsScanButtonEnabled 1"}));
    // The dialog is hidden but still exists, because its pending read has not ended. Releasing
    // that read lets it be deleted, and the late answer must cause no further call.
    Fake()->ReleaseOptionReads();
    EXPECT_TRUE(WaitUntilClosed());
    EXPECT_EQ(OptionCalls().size(), 3u);
}

TEST_F(OptionsDialogTest, AFailedWriteIsLoggedAndLeavesTheDialogOpenAndUsable) {
    Script().FailOptionWrites = true;
    Connect();
    Open();
    ASSERT_TRUE(WaitUntil([&] { return !_dialog->IsBusy(); }));
    Click(_primary);
    ASSERT_TRUE(WaitForErrorLine("[TimeoutError]"));
    EXPECT_TRUE(_dialog->isVisible());
    // The log is behind the modal dialog: the dialog shows the message too.
    EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(),
              Q("Le délai imparti à l'opération a expiré."));
    EXPECT_TRUE(WaitUntil([&] { return _primary->isEnabled(); }));
    // The remaining option was not written.
    EXPECT_EQ(Fake()->CallsStartingWith("SetIsContinuousMode").size(), 0u);
    EXPECT_EQ(Fake()->CallsStartingWith("SetIsScanButtonEnabled").size(), 1u);
    Click(ControlOf<QPushButton>(_dialog, "_closeButton"));
    EXPECT_TRUE(WaitUntilClosed());
}

TEST_F(OptionsDialogTest, AnOptionThatCouldNotBeReadIsShownUndeterminedAndNeverWritten) {
    struct Case {
        const char* What;
        bool FailScan, FailContinuous;
        std::vector<std::string> Calls;  // reads, then the writes of "Enregistrer"
    };
    // With only continuous mode unread, the scan button is written back as 0. With the scan button
    // unread, nothing is known, so "Enregistrer" writes nothing and still closes the dialog.
    const Case cases[] = {
        {"continuous mode read fails",
         false,
         true,
         {"GetIsScanButtonEnabled", "GetIsContinuousMode", "SetIsScanButtonEnabled 0"}},
        // The first failure ends the reads: the later option is not read either.
        {"scan button read fails", true, false, {"GetIsScanButtonEnabled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Script().ScanButtonEnabled = false;
        Script().ContinuousMode = true;
        Script().FailScanButtonRead = c.FailScan;
        Script().FailContinuousModeRead = c.FailContinuous;
        Connect();
        Open();
        ASSERT_TRUE(WaitForErrorLine("[TimeoutError]"));
        ASSERT_TRUE(WaitUntil([&] { return !_dialog->IsBusy(); }));
        EXPECT_EQ(ControlOf<QLabel>(_dialog, "_statusTextBlock")->text(),
                  Q("Le délai imparti à l'opération a expiré."));
        for (QCheckBox* box : {_scan, _continuous}) {
            // Continuous mode is unread in both cases: either its own read fails or the failure
            // before it ends the reads. The scan button is unread only when its own read fails.
            bool unread = box == _continuous || c.FailScan;
            EXPECT_EQ(box->checkState(), unread ? Qt::PartiallyChecked : Qt::Unchecked)
                << box->objectName().toStdString();
            EXPECT_EQ(box->isEnabled(), !unread) << box->objectName().toStdString();
        }
        Click(_primary);
        ASSERT_TRUE(WaitUntilClosed());
        EXPECT_EQ(OptionCalls(), c.Calls);
        Click("_connectButton");  // disconnect; the next case gets a new driver
        // Without this the next case would find the old TimeoutError line and stop waiting before
        // its own failure had happened.
        Click("_clearLogButton");
    }
}

TEST_F(OptionsDialogTest, AReaderThatIsNotConnectedLeavesBothBoxesUndetermined) {
    // The page only opens the dialog while connected; open one for a reader that is not.
    UI::OptionsDialog dialog(Reader(), Page());
    // Detached because showing ends only when the dialog is closed, and the test has to look at it
    // while it is open.
    dialog.ShowAsync().Detach();
    ASSERT_TRUE(WaitForErrorLine(Q("Le lecteur RFID n'est pas connecté.")));
    for (const char* name : {"_isScanButtonEnabledCheckBox", "_isContinuousModeCheckBox"}) {
        auto* box = ControlOf<QCheckBox>(&dialog, name);
        EXPECT_EQ(box->checkState(), Qt::PartiallyChecked) << name;
        EXPECT_FALSE(box->isEnabled()) << name;
    }
    EXPECT_EQ(ControlOf<QLabel>(&dialog, "_statusTextBlock")->text(),
              Q("Le lecteur RFID n'est pas connecté."));
    // Closes the dialog before the local object is destroyed at the end of the test.
    dialog.reject();
}

// The line to the reader is lost while a dialog is open.
class LostLineTest : public FakeAppFixture {
  protected:
    static constexpr const char* Reason = "La liaison série avec le lecteur AT188 a été perdue.";

    static QString LostText() {
        // The log and the dialogs' status line show the same sentence: this prefix followed by the
        // reason given to LoseLine.
        return Q("Liaison perdue avec le lecteur : ") + QString::fromUtf8(Reason);
    }

    bool WaitForTheLostLineInTheLog() const { return WaitForErrorLine(LostText()); }
};

// A read waiting for its tag ends because the line is lost: the dialog says so, not that
// the operator cancelled; the log holds the page's lost-line error, not a cancellation.
TEST_F(LostLineTest, AReadTheLostLineEndedSaysSoAndNotThatItWasCancelled) {
    Script().MemoryAnswer = std::nullopt;
    Connect();
    Click("_readMemoryButton");
    auto* dialog = WaitForDialog<UI::ReadMemoryDialog>();
    ASSERT_NE(dialog, nullptr);
    auto* read = ControlOf<QPushButton>(dialog, "_readButton");
    Click(read);
    // An enabled Cancel button shows that the read is running; losing the line earlier would test
    // an idle dialog instead.
    ASSERT_TRUE(
        WaitUntil([&] { return ControlOf<QPushButton>(dialog, "_annulerButton")->isEnabled(); }));
    Fake()->LoseLine(Reason);
    // The close button comes back when the read has ended, which is the moment from which the
    // outcome can be checked.
    ASSERT_TRUE(
        WaitUntil([&] { return ControlOf<QPushButton>(dialog, "_closeButton")->isEnabled(); }));
    ASSERT_TRUE(WaitForTheLostLineInTheLog());
    auto* status = ControlOf<QLabel>(dialog, "_statusTextBlock");
    EXPECT_TRUE(WaitUntil([&] { return status->text() == LostText(); }))
        << status->text().toStdString();
    EXPECT_FALSE(read->isEnabled()) << "nothing can be read any more";
    EXPECT_EQ(ControlOf<QLineEdit>(dialog, "_tagCodeTextBox")->text(), "<erreur>");
    // Lets events already queued run first, so that a cancellation line on its way would be in the
    // log before the count is taken.
    QTest::qWait(0);
    EXPECT_EQ(
        CountLines([](const LogLine& l) { return l.Text.contains("OperationCanceledError"); }), 0);
}

// An idle dialog left open when the line drops: the status line says so and the primary
// button is disabled; the dialog can still be closed.
TEST_F(LostLineTest, AnIdleDialogShowsTheLostLineAndDisablesItsPrimaryButton) {
    struct Case {
        const char* Button;
        const char* Primary;
    };
    // The button that opens each dialog, paired with the one that starts its work. The loop
    // handles all three through their common type ModalDialog.
    const Case cases[] = {{"_readMemoryButton", "_readButton"},
                          {"_writeMemoryButton", "_writeButton"},
                          {"_optionsButton", "_primaryButton"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Button);
        Connect();
        Click(c.Button);
        QPointer<UI::ModalDialog> dialog = WaitForDialog<UI::ModalDialog>();
        ASSERT_FALSE(dialog.isNull());
        // The options dialog reads from the reader as it opens, so each dialog is given time to
        // become idle before the line is lost.
        ASSERT_TRUE(WaitUntil([&] { return !dialog->IsBusy(); }));
        auto* primary = ControlOf<QPushButton>(dialog, c.Primary);
        ASSERT_TRUE(primary->isEnabled());
        Fake()->LoseLine(Reason);
        auto* status = ControlOf<QLabel>(dialog, "_statusTextBlock");
        ASSERT_TRUE(WaitUntil([&] { return status->text() == LostText(); }))
            << status->text().toStdString();
        EXPECT_FALSE(primary->isEnabled());
        QTest::keyClick(dialog, Qt::Key_Return);  // the default button is disabled too
        // Had Enter started the operation, the dialog would now be busy.
        EXPECT_FALSE(dialog->IsBusy());
        Click(ControlOf<QPushButton>(dialog, "_closeButton"));
        ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));
        Click("_clearLogButton");
    }
}

class ClosingTest : public FakeAppFixture {};

// Under LeakSanitizer: the page handler that showed a dialog, its resumption still queued
// when the application closes, is not dropped with the scheduler.
TEST_F(ClosingTest, ClosingTheApplicationRightAfterADialogFinishedLeavesNoHandlerWaiting) {
    const char* const buttons[] = {"_readMemoryButton", "_writeMemoryButton", "_optionsButton"};
    for (const char* button : buttons) {
        SCOPED_TRACE(button);
        // The fixture supplies the application for the first round only. Each round destroys it,
        // so the later ones create and launch a new one.
        if (!_app) {
            _app = std::make_unique<UI::App>();
            _app->OnLaunched();
        }
        Connect();
        Click(button);
        QPointer<UI::ModalDialog> dialog = WaitForDialog<UI::ModalDialog>();
        ASSERT_FALSE(dialog.isNull());
        ASSERT_TRUE(WaitUntil([&] { return !dialog->IsBusy(); }));
        // No wait may be added between this and the reset. reject() hides the dialog at once, but
        // the page handler resumes only when events are processed, and the application has to
        // close while that is still queued.
        dialog->reject();
        ASSERT_TRUE(dialog->isHidden());
        _app.reset();
        EXPECT_TRUE(dialog.isNull());
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
