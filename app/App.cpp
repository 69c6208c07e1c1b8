#include "app/App.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

#include "app/MainPage.h"
#include "app/TerminationSignals.h"
#include "app/TextLocale.h"
#include "devices/TraceSources.h"
#include "platform/Errors.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::UI {

namespace {

constexpr const char* MainWindowTitle = "Tagprobe";

std::exception_ptr InnerFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::nested_exception& nested) {
        return nested.nested_ptr();
    } catch (...) {
        return nullptr;
    }
}

// The application shows the library's trace in its log view; the default listener would
// copy every event, wire traffic included, to standard error.
void RemoveDefaultTraceListener() {
    auto& source = Devices::TraceSources::Default();
    for (const auto& listener : source.Listeners()) {
        if (std::dynamic_pointer_cast<Platform::DefaultTraceListener>(listener)) {
            source.RemoveListener(listener);
        }
    }
}

void WriteToStandardError(const std::string& report) {
    std::string text = report + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// Shared with the hook, which may run on any thread and after the App is gone.
struct App::FailureRelay {
    std::mutex Lock;
    App* Target = nullptr;
    std::thread::id GuiThread;

    void Report(const std::exception_ptr& failure, const std::shared_ptr<FailureRelay>& self) {
        std::unique_lock guard(Lock);
        if (Target == nullptr) {
            guard.unlock();
            WriteToStandardError(FailureReport(failure));
            return;
        }
        if (std::this_thread::get_id() == GuiThread) {
            // The App only goes on this thread, so it stays while the report is written.
            App* app = Target;
            guard.unlock();
            app->App_UnhandledException(failure);
            return;
        }
        // Posted under the lock: the App (and its scheduler) cannot go meanwhile.
        Target->_scheduler.Post([self, failure] {
            App* app = nullptr;
            {
                std::lock_guard lock(self->Lock);
                app = self->Target;
            }
            if (app != nullptr) {
                app->App_UnhandledException(failure);
            }
        });
    }
};

App::App() : _relay(std::make_shared<FailureRelay>()) {
    _relay->Target = this;
    _relay->GuiThread = std::this_thread::get_id();
    _previousHandler = Platform::SetUnhandledFailureHandler(
        [relay = _relay](const std::exception_ptr& failure) { relay->Report(failure, relay); });
    RemoveDefaultTraceListener();
    // Translators installed later are asked first: Qt's catalogue, then its gaps.
    QCoreApplication::installTranslator(&_qtGapsTranslator);
    if (_qtTranslator.load(TextLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&_qtTranslator);
    }
}

App::~App() {
    // The window and its page go first, while the scheduler they post to still runs: the
    // page ends what it started, and what that reports is only traced.
    _closing = true;
    if (MainPage* page = GetMainPage()) {
        page->EndRunningHandlers();
    }
    _mainWindow.reset();
    _terminationSignals.reset();
    {
        std::lock_guard guard(_relay->Lock);
        _relay->Target = nullptr;
    }
    Platform::SetUnhandledFailureHandler(std::move(_previousHandler));
    QCoreApplication::removeTranslator(&_qtTranslator);
    QCoreApplication::removeTranslator(&_qtGapsTranslator);
}

void App::EnsureMainWindow() {
    if (!_mainWindow) {
        _mainWindow = std::make_unique<QMainWindow>();
        _mainWindow->setWindowTitle(QString::fromUtf8(MainWindowTitle));
        _mainWindow->resize(1120, 680);
    }
}

void App::OnLaunched() {
    EnsureMainWindow();
    if (Page() == nullptr) {
        Navigate<MainPage>();
    }
    _mainWindow->show();
    _mainWindow->raise();
    _mainWindow->activateWindow();
}

void App::QuitOnTerminationSignals() {
    if (_terminationSignals) {
        return;
    }
    try {
        _terminationSignals = std::make_unique<TerminationSignals>();
    } catch (...) {
        // The application runs on; the signals keep their default action.
        Platform::ReportUnhandledFailure(std::current_exception());
        return;
    }
    QObject::connect(_terminationSignals.get(), &TerminationSignals::Received,
                     _terminationSignals.get(), [this](int /*signalNumber*/) { Quit(); });
}

void App::Quit() {
    if (_mainWindow) {
        // Hidden, not closed: a close would post a second quit, for a later loop to find.
        _mainWindow->hide();
    }
    QCoreApplication::exit(0);
}

void App::ShowPage(QWidget* page) {
    _mainWindow->setCentralWidget(page);
    _mainWindow->setWindowTitle(page->windowTitle());
    QObject::connect(page, &QWidget::windowTitleChanged, _mainWindow.get(),
                     &QWidget::setWindowTitle);
}

QWidget* App::Page() const {
    return _mainWindow ? _mainWindow->centralWidget() : nullptr;
}

MainPage* App::GetMainPage() const {
    return qobject_cast<MainPage*>(Page());
}

void App::OnNavigationFailed(const std::string& pageTypeName) {
    std::throw_with_nested(std::runtime_error("Failed to load Page " + pageTypeName));
}

void App::App_UnhandledException(const std::exception_ptr& failure) {
    std::string report = FailureReport(failure);
    Devices::TraceSources::Default().TraceEvent(Platform::TraceEventType::Error, 0, report);
    if (!_closing && GetMainPage() == nullptr) {
        WriteToStandardError(report);
    }
}

std::string App::FailureReport(const std::exception_ptr& failure) {
    std::string report;
    int level = 0;
    for (std::exception_ptr current = failure; current; current = InnerFailure(current)) {
        if (level > 0) {
            report += "\r\n";
        }
        report += std::string(static_cast<std::size_t>(4 * level), ' ');
        report += "[" + Platform::ErrorTypeName(current) + "] " + Platform::ErrorMessage(current);
        ++level;
    }
    return report;
}

}  // namespace Varendal::Rfid::UI
