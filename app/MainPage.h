// MainPage: the application's only page. It owns the application's one
// RfidReader and the log listener, shows the connection status, battery and
// current action, and offers the reader operations and the dialogs.
//
// Promises:
// - GUI thread only; construct it on a thread whose TaskScheduler::Current()
//   is the GUI thread's scheduler (the application's QtTaskScheduler), which
//   must outlive the page. Without one, construction fails with
//   ArgumentNullError("taskScheduler").
// - Construction sets the library's trace level to information, adds the
//   log listener and creates the reader; the page shows the disconnected
//   state until the first connect or disconnect attempt.
// - Handlers never let a failure cross the event loop: it goes to the
//   unhandled-failure hook, which the application writes to the log; the
//   controls keep the state they had before the failing step.
// - Destruction unsubscribes, disposes the reader and removes the listener,
//   so nothing the library does afterwards reaches the page.
#pragma once

#include <memory>
#include <optional>

#include <QWidget>

#include "app/TextBoxTraceListener.h"
#include "devices/PropertyChangedEventArgs.h"
#include "devices/RfidReader.h"
#include "devices/TagReadEventArgs.h"
#include "platform/EventArgs.h"
#include "platform/Task.h"

class QScrollBar;

namespace Ui {
class MainPage;
}

namespace Varendal::Rfid::UI {

class MainPage final : public QWidget {
    Q_OBJECT

  public:
    explicit MainPage(QWidget* parent = nullptr);
    ~MainPage() override;

    Devices::RfidReader& RfidReader() const noexcept { return *_rfidReader; }
    const std::shared_ptr<TextBoxTraceListener>& TraceListener() const noexcept {
        return _traceListener;
    }

  private:
    using Token = Devices::RfidReader::ReaderEvent<Platform::EventArgs>::Token;

    void InitializeControls();
    void ShowDisconnected();
    void ShowConnected();

    Platform::Task<> _connectButton_Click();
    Platform::Task<> _startInventoryButton_Click();
    Platform::Task<> _stopButton_Click();
    Platform::Task<> _readMemoryButton_Click();
    Platform::Task<> _writeMemoryButton_Click();
    Platform::Task<> _optionsButton_Click();
    void _clearLogButton_Click();
    void _saveLogButton_Click();
    void _verboseCheckBox_Checked();
    void _verboseCheckBox_Unchecked();

    void _rfidReader_StartedInventory(Devices::RfidReader& sender, const Platform::EventArgs& e);
    void _rfidReader_DistinctTagRead(Devices::RfidReader& sender,
                                     const Devices::TagReadEventArgs& e);
    void _rfidReader_Stopped(Devices::RfidReader& sender, const Platform::EventArgs& e);

    // The one-way displays of RemainingBattery and CurrentAction.
    void BindReaderProperties();
    void UnbindReaderProperties();
    void _rfidReader_PropertyChanged(const Devices::PropertyChangedEventArgs& e);

    // Shows a dialog for the reader, waits until it has finished, then deletes it.
    template <typename TDialog>
    Platform::Task<> ShowDialogAsync();

    std::unique_ptr<Ui::MainPage> _ui;
    std::unique_ptr<Devices::RfidReader> _rfidReader;
    QScrollBar* _logScrollViewer = nullptr;
    std::shared_ptr<TextBoxTraceListener> _traceListener;
    Token _startedInventoryToken = 0;
    Token _distinctTagReadToken = 0;
    Token _stoppedToken = 0;
    std::optional<Token> _propertyBindingToken;
};

}  // namespace Varendal::Rfid::UI
