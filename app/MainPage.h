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
// - The page's own window title follows its display state: "Tagprobe —
//   Déconnecté", or "Tagprobe — AT188 n°<serial> (<port>)" once connected.
// - Keyboard: F5 starts an inventory, F6 stops, Ctrl+L clears the log, and
//   Alt+S presses the connect button; each only when its button is enabled.
// - EndRunningHandlers() disposes the reader, closes the dialogs
//   (cancelling what they run) and runs the event loop until every handler
//   the page or a dialog started has ended, for at most a few seconds. Its
//   owner calls it before letting the page go, while the window and the
//   scheduler are whole, so that nothing the page started outlives it.
// - The page logs one line when a connection is made ("Connecté à AT188
//   n°<serial> sur <port>.") and one when it ends ("Déconnecté de <port>.",
//   or the lost-line error). After a connect the keyboard focus rests on the
//   start-inventory button, so that Space does not disconnect.
// - A keep-alive poll the reader does not answer shows "Le lecteur ne répond
//   pas." beside the connection status, in the warning colour, and logs one
//   warning; the next answered poll clears it and logs that the reader answers
//   again. A disconnect clears it too.
// - Beside the log, the tag table (TagTableView) follows the reader's tag
//   reads; the battery gauge's tooltip lists the levels of the connection.
// - Destruction unsubscribes, disposes the reader and removes the listener,
//   so nothing the library does afterwards reaches the page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QWidget>

#include "app/BatteryHistory.h"
#include "app/TextBoxTraceListener.h"
#include "devices/ConnectionLostEventArgs.h"
#include "devices/KeepAliveEventArgs.h"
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

    // Ends everything the page started; see above. The page shows the disconnected state
    // afterwards.
    void EndRunningHandlers();

  private:
    // Marks a page handler as running for the scope's lifetime. Every handler the page
    // starts holds one for its whole body, so none is left waiting once the count is zero.
    class HandlerScope {
      public:
        explicit HandlerScope(MainPage* page) noexcept : _page(page) { ++_page->_runningHandlers; }
        HandlerScope(HandlerScope&& other) noexcept : _page(std::exchange(other._page, nullptr)) {}
        HandlerScope& operator=(HandlerScope&&) = delete;
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;
        ~HandlerScope() {
            if (_page != nullptr) {
                --_page->_runningHandlers;
            }
        }

      private:
        MainPage* _page;
    };

    using Token = Devices::RfidReader::ReaderEvent<Platform::EventArgs>::Token;

    void InitializeControls();
    void ShowDisconnected();
    void ShowConnected();
    void AddShortcuts();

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
    // The reader lost its line and disconnected itself: logged, and the disconnected state shown.
    void _rfidReader_ConnectionLost(Devices::RfidReader& sender,
                                    const Devices::ConnectionLostEventArgs& e);

    // A keep-alive poll ended: shows or clears the warning that the reader does not answer.
    void _rfidReader_KeepAlivePolled(Devices::RfidReader& sender,
                                     const Devices::KeepAliveEventArgs& e);
    void ShowResponding(bool responding);

    // The one-way displays of RemainingBattery and CurrentAction.
    void BindReaderProperties();
    void UnbindReaderProperties();
    void _rfidReader_PropertyChanged(const Devices::PropertyChangedEventArgs& e);
    // Shows the battery level and keeps it in the gauge's tooltip history.
    void ShowRemainingBattery();

    // Shows a dialog for the reader, waits until it has finished, then deletes it.
    // `finished`, when given, sees the dialog once it has finished, before it goes.
    template <typename TDialog>
    Platform::Task<> ShowDialogAsync(std::function<void(TDialog&)> finished = {});

    std::unique_ptr<Ui::MainPage> _ui;
    std::unique_ptr<Devices::RfidReader> _rfidReader;
    QScrollBar* _logScrollViewer = nullptr;
    std::shared_ptr<TextBoxTraceListener> _traceListener;
    Token _startedInventoryToken = 0;
    Token _distinctTagReadToken = 0;
    Token _stoppedToken = 0;
    Token _connectionLostToken = 0;
    Token _keepAlivePolledToken = 0;
    std::optional<Token> _propertyBindingToken;
    // The port of the current connection, for the window title.
    QString _connectedPortName;
    int _runningHandlers = 0;
    BatteryHistory _batteryHistory;
};

}  // namespace Varendal::Rfid::UI
