/*
 * Turns button clicks and shortcuts into operations on one RFID reader, and turns the reader's
 * events into log lines and control updates. Operations that wait are coroutines, and each holds a
 * HandlerScope so that shutdown can tell when none is left. What the page shows as connected is
 * not stored: InitializeControls asks the reader again after every connect or disconnect attempt
 * and after a lost line. Log text goes through the process-wide trace source to the listener,
 * which writes it to the log view. The page should be ended with EndRunningHandlers while the
 * event loop still works, then destroyed.
 */
#include "app/MainPage.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QKeySequence>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>

#include "app/ConnectionDialog.h"
#include "app/Handlers.h"
#include "app/LogView.h"
#include "app/ModalDialog.h"
#include "app/OptionsDialog.h"
#include "app/ReadMemoryDialog.h"
#include "app/RecentFolder.h"
#include "app/TagTableView.h"
#include "app/WriteMemoryDialog.h"
#include "devices/ReaderAction.h"
#include "devices/RfidReaderType.h"
#include "devices/TraceSources.h"
#include "platform/TaskScheduler.h"
#include "platform/TraceSource.h"
#include "ui_MainPage.h"

namespace Varendal::Rfid::UI {

namespace {

void Trace(Platform::TraceEventType type, const std::string& message) {
    Devices::TraceSources::Default().TraceEvent(type, 0, message);
}

// The length is passed explicitly, so a zero byte inside the text does not cut it short. The bytes
// are read as UTF-8, which the accented literals joined into these strings need.
QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Longer than a request's time-out, which bounds what a disposed reader still waits for.
constexpr std::chrono::milliseconds HandlerEndDeadline{5000};

}  // namespace

// The order matters: setupUi creates the widgets that everything below uses, and the listener is
// added before the reader is created, so that what the reader traces from its construction on can
// reach the log.
MainPage::MainPage(QWidget* parent) : QWidget(parent), _ui(std::make_unique<Ui::MainPage>()) {
    _ui->setupUi(this);
    setWindowTitle(QStringLiteral("Tagprobe — Déconnecté"));
    _logScrollViewer = _ui->_logRichTextBlock->verticalScrollBar();
    _logScrollViewer->setObjectName(QStringLiteral("_logScrollViewer"));

    // Handlers that may wait return a task and go through StartHandler; those that finish within
    // the click go through RunHandler.
    connect(_ui->_connectButton, &QPushButton::clicked, this,
            [this] { StartHandler(_connectButton_Click()); });
    connect(_ui->_startInventoryButton, &QPushButton::clicked, this,
            [this] { StartHandler(_startInventoryButton_Click()); });
    connect(_ui->_stopButton, &QPushButton::clicked, this,
            [this] { StartHandler(_stopButton_Click()); });
    connect(_ui->_readMemoryButton, &QPushButton::clicked, this,
            [this] { StartHandler(_readMemoryButton_Click()); });
    connect(_ui->_writeMemoryButton, &QPushButton::clicked, this,
            [this] { StartHandler(_writeMemoryButton_Click()); });
    connect(_ui->_optionsButton, &QPushButton::clicked, this,
            [this] { StartHandler(_optionsButton_Click()); });
    connect(_ui->_clearLogButton, &QPushButton::clicked, this,
            [this] { RunHandler([this] { _clearLogButton_Click(); }); });
    connect(_ui->_saveLogButton, &QPushButton::clicked, this,
            [this] { RunHandler([this] { _saveLogButton_Click(); }); });
    // Only the two definite states change the trace level; a partially checked box would leave it
    // as it is.
    connect(_ui->_verboseCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
        RunHandler([this, state] {
            if (state == Qt::Checked) {
                _verboseCheckBox_Checked();
            } else if (state == Qt::Unchecked) {
                _verboseCheckBox_Unchecked();
            }
        });
    });

    AddShortcuts();

    auto& traceSource = Devices::TraceSources::Default();
    traceSource.SetLevel(Platform::SourceLevels::Information);
    // Shared with the trace source. The page keeps its own pointer because it needs the same
    // object again to save the log and to remove the listener.
    _traceListener = std::make_shared<TextBoxTraceListener>(
        _ui->_logRichTextBlock, _logScrollViewer, _ui->_scrollAutoCheckBox);
    traceSource.AddListener(_traceListener);

    _rfidReader = std::make_unique<Devices::RfidReader>(Platform::TaskScheduler::Current());
    // The callbacks capture the page, so each token is kept for the destructor to unsubscribe
    // with.
    _startedInventoryToken = _rfidReader->StartedInventory().Subscribe(
        [this](Devices::RfidReader& sender, const Platform::EventArgs& e) {
            _rfidReader_StartedInventory(sender, e);
        });
    _distinctTagReadToken = _rfidReader->DistinctTagRead().Subscribe(
        [this](Devices::RfidReader& sender, const Devices::TagReadEventArgs& e) {
            _rfidReader_DistinctTagRead(sender, e);
        });
    _stoppedToken = _rfidReader->Stopped().Subscribe(
        [this](Devices::RfidReader& sender, const Platform::EventArgs& e) {
            _rfidReader_Stopped(sender, e);
        });
    _ui->_logSplitter->setSizes({560, 540});  // the table's four columns fit in its share
    _ui->_tagTable->Attach(*_rfidReader);
    _connectionLostToken = _rfidReader->ConnectionLost().Subscribe(
        [this](Devices::RfidReader& sender, const Devices::ConnectionLostEventArgs& e) {
            _rfidReader_ConnectionLost(sender, e);
        });
    _keepAlivePolledToken = _rfidReader->KeepAlivePolled().Subscribe(
        [this](Devices::RfidReader& sender, const Devices::KeepAliveEventArgs& e) {
            _rfidReader_KeepAlivePolled(sender, e);
        });
}

// Callbacks are cut before the reader is disposed, so an event raised by the disposal cannot run a
// handler on a page that is being torn down. UnbindReaderProperties does nothing when the page was
// not bound.
MainPage::~MainPage() {
    if (_rfidReader) {
        _ui->_tagTable->Detach();
        UnbindReaderProperties();
        _rfidReader->StartedInventory().Unsubscribe(_startedInventoryToken);
        _rfidReader->DistinctTagRead().Unsubscribe(_distinctTagReadToken);
        _rfidReader->Stopped().Unsubscribe(_stoppedToken);
        _rfidReader->ConnectionLost().Unsubscribe(_connectionLostToken);
        _rfidReader->KeepAlivePolled().Unsubscribe(_keepAlivePolledToken);
        _rfidReader->Dispose();
        // A dialog still here watches the reader, which goes before the page's children.
        for (ModalDialog* dialog : findChildren<ModalDialog*>(Qt::FindDirectChildrenOnly)) {
            delete dialog;
        }
    }
    if (_traceListener) {
        // The source lives for the whole process; the page's controls do not.
        Devices::TraceSources::Default().RemoveListener(_traceListener);
    }
}

// Runs a nested event loop, because waiting handlers can only resume while events are processed.
// The reader is disposed first, then each pass abandons the dialogs still present and checks what
// is left.
void MainPage::EndRunningHandlers() {
    // A handler left waiting would keep its frame, and the driver it holds, for ever:
    // the disposed reader ends the waits for answers, the dialogs their own operations.
    _rfidReader->Dispose();
    // One deadline covers the whole loop, not each pass; when it expires the method returns even
    // if a handler is still waiting.
    QDeadlineTimer deadline(HandlerEndDeadline);
    QTimer heartbeat;
    // WaitForMoreEvents sleeps until something happens. The 20 ms timer guarantees an event, so
    // the count and the deadline are checked again even when nothing else arrives.
    heartbeat.start(20);
    while (true) {
        bool busyDialog = false;
        // Looked up afresh on every pass, since the events processed in between may delete or open
        // dialogs. Unlike in the destructor the search is recursive, so nested dialogs are
        // abandoned too.
        for (ModalDialog* dialog : findChildren<ModalDialog*>()) {
            dialog->Abandon();
            busyDialog = busyDialog || dialog->IsBusy();
        }
        // Both tests are needed: the count covers only the page's own handlers, while IsBusy
        // covers what a dialog runs itself.
        if ((_runningHandlers == 0 && !busyDialog) || deadline.hasExpired()) {
            break;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void MainPage::AddShortcuts() {
    struct Binding {
        QKeySequence Keys;
        QPushButton* Button;
    };
    const Binding bindings[] = {
        {QKeySequence(Qt::Key_F5), _ui->_startInventoryButton},
        {QKeySequence(Qt::Key_F6), _ui->_stopButton},
        {QKeySequence(Qt::CTRL | Qt::Key_L), _ui->_clearLogButton},
        // The connect button's caption is set by code, so it carries no mnemonic of its own.
        {QKeySequence(Qt::ALT | Qt::Key_S), _ui->_connectButton},
    };
    for (const Binding& binding : bindings) {
        auto* shortcut = new QShortcut(binding.Keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        // Copied out of the loop variable because the lambda outlives the local table. The button
        // is also the connection's context, so the connection ends with it.
        QPushButton* button = binding.Button;
        // click() does nothing on a disabled button.
        connect(shortcut, &QShortcut::activated, button, [button] { button->click(); });
    }
}

// Asks the reader rather than taking the outcome from the caller, so a connection dialog that ends
// without a connection leads back to the disconnected display.
void MainPage::InitializeControls() {
    if (_rfidReader->IsConnected()) {
        ShowConnected();
    } else {
        ShowDisconnected();
    }
}

void MainPage::ShowDisconnected() {
    _ui->_connectButton->setEnabled(true);
    _ui->_connectButton->setText(QStringLiteral("Se connecter..."));
    _ui->_statusTextBlock->setText(QStringLiteral("<Déconnecté>"));
    ShowResponding(true);
    // Unbound before the gauge is set to 0, so that no later property change can overwrite the
    // cleared display. The battery history is kept until the next ShowConnected.
    UnbindReaderProperties();
    _ui->_remainingBatteryProgressBar->setValue(0);
    _ui->_optionsButton->setEnabled(false);
    _ui->_readMemoryButton->setEnabled(false);
    _ui->_startInventoryButton->setEnabled(false);
    _ui->_writeMemoryButton->setEnabled(false);
    _ui->_stopButton->setEnabled(false);
    _ui->_currentActionTextBlock->setText(QStringLiteral("None"));
    setWindowTitle(QStringLiteral("Tagprobe — Déconnecté"));
}

void MainPage::ShowConnected() {
    _ui->_connectButton->setEnabled(true);
    _ui->_connectButton->setText(QStringLiteral("Se déconnecter"));
    // A serial number or firmware version the reader does not have is shown as empty text.
    std::string status = "Connecté à " + Devices::ToString(_rfidReader->ReaderType()) + " n°" +
                         _rfidReader->SerialNumber().value_or(std::string()) + " version " +
                         _rfidReader->FirmwareVersion().value_or(std::string()) + ".";
    _ui->_statusTextBlock->setText(ToQString(status));
    // The subscription reports only later changes, so the current battery level and action are
    // also read once below.
    BindReaderProperties();
    // Cleared before the first level is recorded, so that the history starts with this
    // connection's own level.
    _batteryHistory.Clear();
    ShowRemainingBattery();
    _ui->_optionsButton->setEnabled(true);
    _ui->_readMemoryButton->setEnabled(true);
    _ui->_writeMemoryButton->setEnabled(true);
    _ui->_startInventoryButton->setEnabled(true);
    _ui->_stopButton->setEnabled(true);
    _ui->_currentActionTextBlock->setText(
        ToQString(Devices::ToString(_rfidReader->CurrentAction())));
    setWindowTitle(ToQString("Tagprobe — " + Devices::ToString(_rfidReader->ReaderType()) + " n°" +
                             _rfidReader->SerialNumber().value_or(std::string()) + " (") +
                   _connectedPortName + QStringLiteral(")"));
}

// The token doubles as the "bound" flag. Without the check, a second ShowConnected would subscribe
// twice, and each battery change would be recorded twice.
void MainPage::BindReaderProperties() {
    if (_propertyBindingToken) {
        return;
    }
    _propertyBindingToken = _rfidReader->PropertyChanged().Subscribe(
        [this](Devices::RfidReader& /*sender*/, const Devices::PropertyChangedEventArgs& e) {
            _rfidReader_PropertyChanged(e);
        });
}

void MainPage::UnbindReaderProperties() {
    if (_propertyBindingToken) {
        _rfidReader->PropertyChanged().Unsubscribe(*_propertyBindingToken);
        // Emptying the token makes a repeated call harmless and lets the next BindReaderProperties
        // subscribe again.
        _propertyBindingToken.reset();
    }
}

void MainPage::_rfidReader_PropertyChanged(const Devices::PropertyChangedEventArgs& e) {
    if (e.PropertyName() == "RemainingBattery") {
        ShowRemainingBattery();
    } else if (e.PropertyName() == "CurrentAction") {
        _ui->_currentActionTextBlock->setText(
            ToQString(Devices::ToString(_rfidReader->CurrentAction())));
    }
}

void MainPage::ShowRemainingBattery() {
    const int level = _rfidReader->RemainingBattery();
    _ui->_remainingBatteryProgressBar->setValue(level);
    // Recorded before the tooltip is built, so the tooltip already includes this level.
    _batteryHistory.Record(QDateTime::currentMSecsSinceEpoch(), level);
    _ui->_remainingBatteryProgressBar->setToolTip(_batteryHistory.ToolTip());
}

template <typename TDialog>
Platform::Task<> MainPage::ShowDialogAsync(std::function<void(TDialog&)> finished) {
    // The page may be destroyed, and the dialog with it, while this coroutine waits. QPointer then
    // becomes null, where a plain pointer would dangle.
    QPointer<TDialog> dialog = new TDialog(*_rfidReader, this);
    // The dialog finishes only once its own handlers have ended, so it can go as soon as
    // the wait is over; should the page go first, the dialog goes with it.
    struct DeleteWhenDone {
        QPointer<TDialog>& Dialog;
        // Runs on a normal end and on an exception alike; deleting null does nothing if the dialog
        // has already gone.
        ~DeleteWhenDone() { delete Dialog.data(); }
    } deleteWhenDone{dialog};
    co_await dialog->ShowAsync();
    // The callback may be empty, which is the default, and the dialog may have been deleted during
    // the wait.
    if (finished && dialog) {
        finished(*dialog);
    }
}

// One button serves both directions, chosen by the reader's state at the click. The scope lives in
// the coroutine frame, so the handler counts as running while it is suspended. If a step throws,
// InitializeControls is not reached and the controls stay as they were.
Platform::Task<> MainPage::_connectButton_Click() {
    HandlerScope handler(this);
    if (_rfidReader->IsConnected()) {
        _rfidReader->Disconnect();
        Trace(Platform::TraceEventType::Information,
              "Déconnecté de " + _connectedPortName.toStdString() + ".");
    } else {
        // The port name has to be copied here, because ShowDialogAsync deletes the dialog before
        // control returns to this handler.
        std::function<void(ConnectionDialog&)> keepPort = [this](ConnectionDialog& dialog) {
            _connectedPortName = dialog.ConnectedPortName();
        };
        Platform::Task<> showing = ShowDialogAsync<ConnectionDialog>(std::move(keepPort));
        co_await std::move(showing);
        // The end of the dialog does not prove a connection, so the reader is asked before the
        // line is logged.
        if (_rfidReader->IsConnected()) {
            Trace(Platform::TraceEventType::Information,
                  "Connecté à " + Devices::ToString(_rfidReader->ReaderType()) + " n°" +
                      _rfidReader->SerialNumber().value_or(std::string()) + " sur " +
                      _connectedPortName.toStdString() + ".");
        }
    }
    InitializeControls();
    if (_rfidReader->IsConnected()) {
        // The connect button under the focus would disconnect at the next Space.
        _ui->_startInventoryButton->setFocus(Qt::OtherFocusReason);
    }
}

Platform::Task<> MainPage::_startInventoryButton_Click() {
    HandlerScope handler(this);
    // Nothing is logged here; the log line comes from the StartedInventory event.
    co_await _rfidReader->StartInventoryAsync();
}

Platform::Task<> MainPage::_stopButton_Click() {
    HandlerScope handler(this);
    // As with the start, the log line comes from the reader's Stopped event.
    co_await _rfidReader->StopAsync();
}

Platform::Task<> MainPage::_readMemoryButton_Click() {
    HandlerScope handler(this);
    co_await ShowDialogAsync<ReadMemoryDialog>();
}

Platform::Task<> MainPage::_writeMemoryButton_Click() {
    HandlerScope handler(this);
    co_await ShowDialogAsync<WriteMemoryDialog>();
}

Platform::Task<> MainPage::_optionsButton_Click() {
    HandlerScope handler(this);
    co_await ShowDialogAsync<OptionsDialog>();
}

void MainPage::_clearLogButton_Click() {
    _ui->_logRichTextBlock->Clear();
}

void MainPage::_saveLogButton_Click() {
    auto* dialog =
        new QFileDialog(this, QStringLiteral("Enregistrer le journal"), RecentFolder::Folder(),
                        QStringLiteral("Journal (*.txt *.log);;Tous les fichiers (*)"));
    // The quotes keep letters of the fixed parts from being read as date fields, such as the t of
    // ".txt", which stands for the time zone. The time has no colons, which Windows does not allow
    // in file names.
    dialog->selectFile(
        QDateTime::currentDateTime().toString(QStringLiteral("'journal-'yyyy-MM-dd-HHmmss'.txt'")));
    dialog->setObjectName(QStringLiteral("_saveLogFileDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without an extension gets one: "essai" is saved as "essai.txt".
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The log as it stands when the operator chooses the file.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& fileName) {
        RunHandler([this, &fileName] {
            // Done before saving, so the folder is remembered even when SaveLog throws.
            RecentFolder::Remember(fileName);
            _traceListener->SaveLog(fileName);
        });
    });
    // open() returns at once, so the dialog must live on the heap; WA_DeleteOnClose frees it when
    // it closes.
    dialog->open();
}

void MainPage::_verboseCheckBox_Checked() {
    Devices::TraceSources::Default().SetLevel(Platform::SourceLevels::All);
}

// Returns to the level the constructor sets.
void MainPage::_verboseCheckBox_Unchecked() {
    Devices::TraceSources::Default().SetLevel(Platform::SourceLevels::Information);
}

void MainPage::_rfidReader_StartedInventory(Devices::RfidReader& /*sender*/,
                                            const Platform::EventArgs& /*e*/) {
    Trace(Platform::TraceEventType::Information, "Inventaire démarré.");
}

void MainPage::_rfidReader_DistinctTagRead(Devices::RfidReader& /*sender*/,
                                           const Devices::TagReadEventArgs& e) {
    const Devices::TagData& tag = e.TagData();
    if (tag.ErrorCode() == 0) {
        Trace(Platform::TraceEventType::Information, "    Tag lu : " + tag.TagCode() + ".");
    } else {
        // The code is printed as at least four upper-case hexadecimal digits, so 10 reads "000A".
        // The cast to unsigned keeps a minus sign out of the text.
        Trace(Platform::TraceEventType::Warning,
              fmt::format("    Tag lu : ERREUR {:04X}, {}.",
                          static_cast<std::uint32_t>(tag.ErrorCode()), tag.TagCode()));
    }
}

void MainPage::_rfidReader_Stopped(Devices::RfidReader& /*sender*/,
                                   const Platform::EventArgs& /*e*/) {
    Trace(Platform::TraceEventType::Information, "Arrêté.");
}

void MainPage::_rfidReader_KeepAlivePolled(Devices::RfidReader& /*sender*/,
                                           const Devices::KeepAliveEventArgs& e) {
    // The label itself remembers the last poll's result, so it is read before ShowResponding
    // changes it. Only changes are logged: for answered, missed, missed, answered, the second poll
    // logs the warning, the third nothing and the fourth the recovery. isHidden() is used because
    // isVisible() would also be false whenever the window itself is not shown.
    const bool wasResponding = _ui->_keepAliveTextBlock->isHidden();
    if (!e.Answered() && wasResponding) {
        Trace(Platform::TraceEventType::Warning,
              "Le lecteur ne répond pas au contrôle de liaison : " + e.Failure());
    } else if (e.Answered() && !wasResponding) {
        Trace(Platform::TraceEventType::Information, "Le lecteur répond de nouveau.");
    }
    ShowResponding(e.Answered());
}

void MainPage::ShowResponding(bool responding) {
    _ui->_keepAliveTextBlock->setVisible(!responding);
}

void MainPage::_rfidReader_ConnectionLost(Devices::RfidReader& /*sender*/,
                                          const Devices::ConnectionLostEventArgs& e) {
    Trace(Platform::TraceEventType::Error, "Liaison perdue avec le lecteur : " + e.Reason());
    // Since the reader has already disconnected, this shows the disconnected state, which also
    // removes a pending keep-alive warning.
    InitializeControls();
}

}  // namespace Varendal::Rfid::UI
