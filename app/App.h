// App: the application shell. It owns the GUI thread's task scheduler and
// the main window, shows MainPage in it, and is the last line of defence for
// failures.
//
// Promises:
// - One App at a time, constructed and destroyed on the GUI thread after
//   the QApplication exists. While it lives, its QtTaskScheduler is the GUI
//   thread's TaskScheduler::Current() and its hook receives every
//   unhandled failure of the process (a detached handler's failure, a
//   posted action that threw, a failure routed by a slot).
// - The hook may be called on any thread; the failure is handed to the GUI
//   thread without waiting and written there to the library's trace source
//   as one error event with id 0: one line per failure of the chain formed
//   by std::nested_exception, outermost first, each "[Type] message",
//   indented four spaces per level, lines separated by CR LF. The
//   application runs on. Before the page exists (or after it failed to
//   load) the report also goes to standard error, since no listener is
//   attached yet.
// - A page that cannot be made is reported as "Failed to load Page "
//   followed by the page type's full name, with the cause nested inside.
// - Qt's own texts (standard buttons, context menus, the file dialogs) are
//   French: Qt's translation for the texts' locale (TextLocale) is installed
//   for the App's lifetime when the system has it, and QtTextsTranslator
//   fills the few gaps of that catalogue.
// - The library's trace is shown in the page's log only: the App takes the
//   trace source's default listener (an echo on standard error) away for
//   good, so a terminal is not flooded with the wire traffic.
// - The main window's title is the page's own title and follows it.
// - Destruction first lets the page go (it ends what it started; failures
//   reported meanwhile are only traced), then restores the previous hook;
//   failures reported afterwards go there.
// - QuitOnTerminationSignals() makes SIGTERM, SIGINT and SIGHUP end the
//   application as closing its window does: the event loop ends with status
//   0, and the App's destruction then ends what the page runs (a running
//   inventory or memory operation gets its stop request).
// - A desktop Qt application is neither pre-launched nor suspended, so there
//   is no pre-launch branch and no suspension handler; nothing is saved or
//   restored either way.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include <QMainWindow>
#include <QTranslator>

#include "app/QtTaskScheduler.h"
#include "app/QtTextsTranslator.h"
#include "platform/Errors.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Rfid::UI {

class MainPage;
class TerminationSignals;

class App final {
  public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Creates the main window on first launch, shows MainPage in it unless it shows a
    // page already, and activates the window.
    void OnLaunched();

    // Makes a page of type TPage and shows it in the main window; a page that cannot be
    // made goes through OnNavigationFailed to the unhandled-failure hook. False then.
    template <typename TPage>
    bool Navigate();

    // Fails with "Failed to load Page " + the page type's name, nesting the failure being
    // handled when called from a catch block.
    [[noreturn]] static void OnNavigationFailed(const std::string& pageTypeName);

    // Writes the failure's report to the trace source; GUI thread only.
    void App_UnhandledException(const std::exception_ptr& failure);

    // The report of a failure and its nested causes.
    static std::string FailureReport(const std::exception_ptr& failure);

    // Ends the event loop with status 0 once SIGTERM, SIGINT or SIGHUP arrives; GUI thread,
    // once. The previous handlers come back with the App's destruction. Should the
    // handlers not be set up, the failure is reported and the signals keep their action.
    void QuitOnTerminationSignals();

    // Hides the main window and ends the event loop with status 0.
    void Quit();

    QtTaskScheduler& Scheduler() noexcept { return _scheduler; }
    QMainWindow* MainWindow() const noexcept { return _mainWindow.get(); }
    // The page shown, or nullptr.
    QWidget* Page() const;
    MainPage* GetMainPage() const;

  private:
    struct FailureRelay;

    void ShowPage(QWidget* page);
    void EnsureMainWindow();

    std::shared_ptr<FailureRelay> _relay;
    QtTextsTranslator _qtGapsTranslator;
    QTranslator _qtTranslator;
    QtTaskScheduler _scheduler;
    std::unique_ptr<QMainWindow> _mainWindow;
    Platform::UnhandledFailureHandler _previousHandler;
    std::unique_ptr<TerminationSignals> _terminationSignals;
    bool _closing = false;
};

template <typename TPage>
bool App::Navigate() {
    EnsureMainWindow();
    try {
        ShowPage(new TPage());
        return true;
    } catch (...) {
        try {
            OnNavigationFailed(Platform::FullTypeName(typeid(TPage)));
        } catch (...) {
            Platform::ReportUnhandledFailure(std::current_exception());
        }
        return false;
    }
}

}  // namespace Varendal::Rfid::UI
