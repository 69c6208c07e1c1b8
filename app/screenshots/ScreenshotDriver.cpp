/*
 * Runs one scripted GUI session as a chain of coroutines driven by the event loop. RunAsync picks
 * the branch for _view; except for the connection view, a connection comes first, then a step
 * presses widgets found by object name, waits for a visible effect and writes the picture to
 * _file. Steps report failure by throwing, which RunAsync turns into an exit code and a dump of
 * the page's log. Object names and French status texts are a contract with the page and dialogs:
 * if one changes there, the step here throws or times out.
 */
#include "app/screenshots/ScreenshotDriver.h"

#include <cstdio>
#include <exception>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include "app/App.h"
#include "app/ConnectionDialog.h"
#include "app/LogView.h"
#include "app/MainPage.h"
#include "app/OptionsDialog.h"
#include "app/ReadMemoryDialog.h"
#include "app/TagTableModel.h"
#include "app/TagTableView.h"
#include "app/WriteMemoryDialog.h"
#include "platform/Delay.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::UI {

namespace {

using namespace std::chrono_literals;

// Limits a single wait, not the whole run: a view with three waits may take nearly 30 s before it
// fails.
constexpr auto StepTimeout = 10s;

// Keep this list in step with the branches in RunAsync: a name present only here passes IsView,
// connects to the reader and then ends as an unknown view.
const char* const Views[] = {"main",        "dark-log",  "connection",    "ports",
                             "read",        "write",     "options",       "read-field",
                             "write-field", "read-lost", "not-responding"};

// The reader's line is lost, or its keep-alive poll fails, only after a few seconds.
constexpr auto FaultTimeout = 40s;

// Searches the whole tree below the parent, not just direct children. A widget of that name but
// another type counts as not found, and throwing spares callers a null check.
template <typename T>
T* Child(QWidget* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr) {
        throw Platform::InvalidOperationError(std::string("no control named ") + name);
    }
    return child;
}

// Skips hidden dialogs, since one closed earlier may still be a child of the page. The null result
// doubles as "not yet" in the conditions given to WaitUntilAsync, so callers look the dialog up
// again once the wait is over.
template <typename TDialog>
TDialog* VisibleDialog(QWidget* page) {
    for (TDialog* dialog : page->findChildren<TDialog*>()) {
        if (dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

// Counts paragraphs, not occurrences: one that holds the text twice adds 1. Each call recounts
// from the start of the log.
int LogLinesContaining(QWidget* page, const QString& text) {
    int count = 0;
    auto* log = Child<LogView>(page, "_logRichTextBlock");
    for (int i = 0; i < log->ParagraphCount(); ++i) {
        if (log->ParagraphAt(i).Text.contains(text)) {
            ++count;
        }
    }
    return count;
}

}  // namespace

bool ScreenshotDriver::IsView(const std::string& view) {
    for (const char* known : Views) {
        if (view == known) {
            return true;
        }
    }
    return false;
}

// The posted lambda keeps this, and the coroutine goes on using the members and the App, so both
// objects must outlive the event loop's run. Detaching is possible because RunAsync reports its
// own failures.
ScreenshotDriver::ScreenshotDriver(App& app, std::string view, std::string file, std::string port)
    : _app(app), _view(std::move(view)), _file(std::move(file)), _port(std::move(port)) {
    // Started from the event loop, once the window is on screen.
    _app.Scheduler().Post([this] { std::move(RunAsync()).Detach(); });
}

Platform::Task<> ScreenshotDriver::RunAsync() {
    int exitCode = 0;
    try {
        MainPage* page = _app.GetMainPage();
        if (page == nullptr) {
            throw Platform::InvalidOperationError("the main page did not load");
        }
        // The one view that needs no reader: the port is only typed in, never opened.
        if (_view == "connection") {
            Child<QPushButton>(page, "_connectButton")->click();
            auto waiting1 = WaitUntilAsync([page] { return VisibleDialog<ConnectionDialog>(page); },
                                           StepTimeout, "the connection dialog");
            co_await std::move(waiting1);
            auto* dialog = VisibleDialog<ConnectionDialog>(page);
            // With no port given, a sample name fills the field so that the picture does not show
            // it empty.
            dialog->PortNameEdit()->setText(
                QString::fromStdString(_port.empty() ? "/dev/ttyUSB0" : _port));
            co_await Platform::Delay(200ms);
            Save(dialog);
            dialog->reject();
        } else if (_view == "ports") {
            // Kept apart from the branch below because ShowPortsAsync makes its own connection;
            // connecting here as well would make its click on the connect button a disconnect.
            co_await ShowPortsAsync(page);
        } else {
            co_await ConnectAsync(page);
            if (_view == "main" || _view == "dark-log") {
                co_await ShowMainAsync(page);
            } else if (_view == "read") {
                co_await ShowReadAsync(page);
            } else if (_view == "write") {
                co_await ShowWriteAsync(page);
            } else if (_view == "options") {
                co_await ShowOptionsAsync(page);
            } else if (_view == "read-field" || _view == "read-lost") {
                co_await ShowReadFailureAsync(page);
            } else if (_view == "write-field") {
                co_await ShowWriteFieldAsync(page);
            } else if (_view == "not-responding") {
                co_await ShowNotRespondingAsync(page);
            } else {
                throw Platform::ArgumentOutOfRangeError("view", "unknown view " + _view);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "screenshot %s failed: %s\n", _view.c_str(), e.what());
        // The page's log says why a step did not come (a failed connection, say).
        if (MainPage* page = _app.GetMainPage()) {
            // Uses findChild directly, as Child would throw from inside this handler and the exit
            // call below would never be reached.
            if (auto* log = page->findChild<LogView*>("_logRichTextBlock")) {
                std::fprintf(stderr, "log:\n%s\n", log->PlainText().toStdString().c_str());
            }
        }
        exitCode = 2;
    }
    // Success and failure both end here; without this call the event loop would go on running
    // after the picture is taken.
    QApplication::exit(exitCode);
}

// Expects a page that is not connected, because the same button disconnects when it is. Returns
// once the status label reports the connection, so the steps that follow can use the reader at
// once.
Platform::Task<> ScreenshotDriver::ConnectAsync(MainPage* page) {
    if (_port.empty()) {
        throw Platform::ArgumentNullError("port");
    }
    Child<QPushButton>(page, "_connectButton")->click();
    auto waiting2 = WaitUntilAsync([page] { return VisibleDialog<ConnectionDialog>(page); },
                                   StepTimeout, "the connection dialog");
    co_await std::move(waiting2);
    auto* dialog = VisibleDialog<ConnectionDialog>(page);
    dialog->PortNameEdit()->setText(QString::fromStdString(_port));
    Child<QPushButton>(dialog, "_primaryButton")->click();
    QLabel* status = Child<QLabel>(page, "_statusTextBlock");
    // Matches the start of the label only, so any text after the word does not matter.
    auto waiting3 = WaitUntilAsync([status] { return status->text().startsWith("Connecté"); },
                                   StepTimeout, "the connection");
    co_await std::move(waiting3);
}

// Waits for two separate signs of progress, log lines and then the table's total, since either
// alone could leave the other half of the picture nearly empty.
Platform::Task<> ScreenshotDriver::ShowMainAsync(MainPage* page) {
    // Set before the inventory starts, so that the log is verbose from its first tag.
    Child<QCheckBox>(page, "_verboseCheckBox")->setChecked(true);
    Child<QPushButton>(page, "_startInventoryButton")->click();
    // Four matching log lines are enough, whether or not they come from different tags.
    auto waiting4 =
        WaitUntilAsync([page] { return LogLinesContaining(page, QStringLiteral("Tag lu")) >= 4; },
                       StepTimeout, "four tags");
    co_await std::move(waiting4);
    // A few reads per tag, so that the tag table shows counts.
    TagTableModel& tags = Child<TagTableView>(page, "_tagTable")->Model();
    // The total is summed over the table, not per tag: 20 could be 5 reads of 4 tags or 20 of a
    // single one. The reference stays valid only while the page's table lives.
    auto waitingReads = WaitUntilAsync([&tags] { return tags.TotalReads() >= 20; }, StepTimeout,
                                       "twenty tag reads");
    co_await std::move(waitingReads);
    co_await Platform::Delay(400ms);
    Save(_app.MainWindow());
    // Pressed after the picture, which must show the inventory still running.
    Child<QPushButton>(page, "_stopButton")->click();
}

Platform::Task<> ScreenshotDriver::ShowReadAsync(MainPage* page) {
    Child<QPushButton>(page, "_readMemoryButton")->click();
    auto waiting5 = WaitUntilAsync([page] { return VisibleDialog<ReadMemoryDialog>(page); },
                                   StepTimeout, "the read dialog");
    co_await std::move(waiting5);
    auto* dialog = VisibleDialog<ReadMemoryDialog>(page);
    Child<QLineEdit>(dialog, "_offsetTextBox")->setText(QStringLiteral("0"));
    Child<QLineEdit>(dialog, "_lengthTextBox")->setText(QStringLiteral("12"));
    QPushButton* read = Child<QPushButton>(dialog, "_readButton");
    read->click();
    QLineEdit* tagCode = Child<QLineEdit>(dialog, "_tagCodeTextBox");
    // Both halves are needed: an enabled button alone could be the state before the read began,
    // and a tag code shows that a result has come.
    auto waiting6 =
        WaitUntilAsync([read, tagCode] { return read->isEnabled() && !tagCode->text().isEmpty(); },
                       StepTimeout, "the memory read");
    co_await std::move(waiting6);
    co_await Platform::Delay(200ms);
    Save(dialog);
    dialog->reject();
}

Platform::Task<> ScreenshotDriver::ShowWriteAsync(MainPage* page) {
    Child<QPushButton>(page, "_writeMemoryButton")->click();
    auto waiting7 = WaitUntilAsync([page] { return VisibleDialog<WriteMemoryDialog>(page); },
                                   StepTimeout, "the write dialog");
    co_await std::move(waiting7);
    auto* dialog = VisibleDialog<WriteMemoryDialog>(page);
    Child<QLineEdit>(dialog, "_lengthTextBox")->setText(QStringLiteral("12"));
    // Seven characters, fewer than the length of 12 set above.
    Child<QLineEdit>(dialog, "_memoryTextBox")->setText(QStringLiteral("Bonjour"));
    QPushButton* write = Child<QPushButton>(dialog, "_writeButton");
    write->click();
    QLineEdit* tagCode = Child<QLineEdit>(dialog, "_tagCodeTextBox");
    auto waiting8 = WaitUntilAsync(
        [write, tagCode] { return write->isEnabled() && !tagCode->text().isEmpty(); }, StepTimeout,
        "the memory write");
    co_await std::move(waiting8);
    co_await Platform::Delay(200ms);
    Save(dialog);
    dialog->reject();
}

Platform::Task<> ScreenshotDriver::ShowOptionsAsync(MainPage* page) {
    Child<QPushButton>(page, "_optionsButton")->click();
    auto waiting9 = WaitUntilAsync([page] { return VisibleDialog<OptionsDialog>(page); },
                                   StepTimeout, "the options dialog");
    co_await std::move(waiting9);
    auto* dialog = VisibleDialog<OptionsDialog>(page);
    // The dialog is visible before its values are in, so a second wait holds the picture back
    // until the reads are done.
    auto waiting10 =
        WaitUntilAsync([dialog] { return !dialog->IsBusy(); }, StepTimeout, "the option reads");
    co_await std::move(waiting10);
    co_await Platform::Delay(200ms);
    Save(dialog);
    dialog->reject();
}

// Serves two views that share the dialog and the length of 12 but fail differently: "read-field"
// spoils the offset after a good read, while "read-lost" makes one valid request and waits for the
// line to drop.
Platform::Task<> ScreenshotDriver::ShowReadFailureAsync(MainPage* page) {
    Child<QPushButton>(page, "_readMemoryButton")->click();
    auto waiting = WaitUntilAsync([page] { return VisibleDialog<ReadMemoryDialog>(page); },
                                  StepTimeout, "the read dialog");
    co_await std::move(waiting);
    auto* dialog = VisibleDialog<ReadMemoryDialog>(page);
    auto* status = Child<QLabel>(dialog, "_statusTextBlock");
    QPushButton* read = Child<QPushButton>(dialog, "_readButton");
    Child<QLineEdit>(dialog, "_lengthTextBox")->setText(QStringLiteral("12"));
    if (_view == "read-field") {
        // A good read first: its result is what the refused one clears.
        read->click();
        QLineEdit* tagCode = Child<QLineEdit>(dialog, "_tagCodeTextBox");
        auto reading = WaitUntilAsync(
            [read, tagCode] { return read->isEnabled() && !tagCode->text().isEmpty(); },
            StepTimeout, "the memory read");
        co_await std::move(reading);
        Child<QLineEdit>(dialog, "_offsetTextBox")->setText(QStringLiteral("abc"));
        read->click();
        // The message is recognised only by its " : " separator, so a status text containing that
        // for another reason would end the wait too.
        auto refused = WaitUntilAsync([status] { return status->text().contains(" : "); },
                                      StepTimeout, "the field's message");
        co_await std::move(refused);
    } else {
        // The simulated reader takes its time over the read and hangs up meanwhile.
        read->click();
        // Needs the longer limit, since the loss is noticed well after the click and StepTimeout
        // could expire first.
        auto lost = WaitUntilAsync(
            [status] { return status->text().startsWith(QStringLiteral("Liaison perdue")); },
            FaultTimeout, "the lost line");
        co_await std::move(lost);
    }
    co_await Platform::Delay(200ms);
    Save(dialog);
    dialog->reject();
}

Platform::Task<> ScreenshotDriver::ShowWriteFieldAsync(MainPage* page) {
    Child<QPushButton>(page, "_writeMemoryButton")->click();
    auto waiting = WaitUntilAsync([page] { return VisibleDialog<WriteMemoryDialog>(page); },
                                  StepTimeout, "the write dialog");
    co_await std::move(waiting);
    auto* dialog = VisibleDialog<WriteMemoryDialog>(page);
    Child<QLineEdit>(dialog, "_memoryTextBox")->setText(QStringLiteral("Bonjour"));
    // The write button is never pressed: the message has to come from the text change itself. The
    // bad length is entered last, so the status reflects it and not the memory text.
    Child<QLineEdit>(dialog, "_lengthTextBox")->setText(QStringLiteral("x"));
    auto* status = Child<QLabel>(dialog, "_statusTextBlock");
    auto refused = WaitUntilAsync([status] { return status->text().contains(" : "); }, StepTimeout,
                                  "the field's message");
    co_await std::move(refused);
    co_await Platform::Delay(200ms);
    Save(dialog);
    dialog->reject();
}

Platform::Task<> ScreenshotDriver::ShowNotRespondingAsync(MainPage* page) {
    Child<QPushButton>(page, "_startInventoryButton")->click();
    // The simulated reader answers the first keep-alive poll too late.
    auto* warning = Child<QLabel>(page, "_keepAliveTextBlock");
    // isVisible() is true only when the label and all its parents are shown, so the page must be
    // on screen as well. The inventory is left running when the step ends.
    auto waiting = WaitUntilAsync([warning] { return warning->isVisible(); }, FaultTimeout,
                                  "the keep-alive warning");
    co_await std::move(waiting);
    co_await Platform::Delay(400ms);
    Save(_app.MainWindow());
}

// Presses the connect button three times in all: once inside ConnectAsync, once to disconnect and
// once to reopen the dialog. The last two follow each other without a wait, which relies on the
// disconnect taking effect within its click.
Platform::Task<> ScreenshotDriver::ShowPortsAsync(MainPage* page) {
    // A connection first, so that the list offers the last port too.
    co_await ConnectAsync(page);
    QPushButton* connect = Child<QPushButton>(page, "_connectButton");
    connect->click();  // disconnects at once
    connect->click();  // opens the dialog again
    auto waiting = WaitUntilAsync([page] { return VisibleDialog<ConnectionDialog>(page); },
                                  StepTimeout, "the connection dialog");
    co_await std::move(waiting);
    auto* dialog = VisibleDialog<ConnectionDialog>(page);
    auto* box = Child<QComboBox>(dialog, "_portNameComboBox");
    box->showPopup();
    co_await Platform::Delay(300ms);
    // The open list is a window of its own: grab the screen around both.
    QRect area = dialog->frameGeometry().united(box->view()->window()->frameGeometry());
    // Copies pixels from the screen, unlike Save, so both windows must really be displayed and
    // anything covering them appears in the picture.
    QPixmap picture =
        dialog->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    // The pixmap already holds the picture, so the list can close before the file is written, even
    // if writing then fails.
    box->hidePopup();
    if (!picture.save(QString::fromStdString(_file), "PNG")) {
        throw Platform::InvalidOperationError("cannot write " + _file);
    }
    std::fprintf(stderr, "screenshot %s saved to %s\n", _view.c_str(), _file.c_str());
    dialog->reject();
}

// Renders the widget itself, so other windows in front of it do not show. The format is PNG
// whatever the file's extension, and a failed write throws, which ends the run with an error.
void ScreenshotDriver::Save(QWidget* widget) {
    if (!widget->grab().save(QString::fromStdString(_file), "PNG")) {
        throw Platform::InvalidOperationError("cannot write " + _file);
    }
    std::fprintf(stderr, "screenshot %s saved to %s\n", _view.c_str(), _file.c_str());
}

// The condition is tested before the clock, so one that already holds returns without a delay, and
// one that comes true during the last pause still succeeds. With 10 s, that means up to about 200
// looks before the error. The parameters are taken by value because they must survive in the
// coroutine across its suspensions.
Platform::Task<> ScreenshotDriver::WaitUntilAsync(std::function<bool()> condition,
                                                  std::chrono::milliseconds timeout,
                                                  std::string what) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw Platform::TimeoutError("timed out waiting for " + what);
        }
        // Suspends instead of sleeping: the GUI runs on this same thread, and blocking it would
        // stop the very change being waited for.
        co_await Platform::Delay(50ms);
    }
}

}  // namespace Varendal::Rfid::UI
