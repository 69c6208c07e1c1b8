// The application shell: the failure report, where failures go from any
// thread, and a page that cannot be made.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QMenu>
#include <QTemporaryDir>

#include "AppTestSupport.h"
#include "app/App.h"
#include "app/QtTextsTranslator.h"
#include "devices/TraceSources.h"
#include "platform/Errors.h"
#include "platform/Task.h"
#include "platform/TraceListener.h"
#include "platform/TraceSource.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Rfid::Testing {
namespace {

using UI::App;

// Builds a failure with the given number of levels by letting one TimeoutError rise through nested
// handlers. Depth 1 gives it bare, depth 2 wraps it in an InvalidOperationError, depth 3 puts a
// runtime_error around both. Each std::throw_with_nested runs inside a catch block, which is what
// makes it pick up the exception being handled as its cause.
std::exception_ptr Chain(int depth) {
    try {
        try {
            try {
                throw Platform::TimeoutError("le lecteur ne répond pas");
            } catch (...) {
                if (depth < 2) {
                    throw;
                }
                std::throw_with_nested(Platform::InvalidOperationError("lecture impossible"));
            }
        } catch (...) {
            if (depth < 3) {
                throw;
            }
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (...) {
        return std::current_exception();
    }
    // The innermost block always throws, so control leaves through the return in the last handler;
    // this line only gives the function a value on every path.
    return nullptr;
}

TEST(FailureReport, OneLinePerFailureOfTheChainOutermostFirst) {
    struct Case {
        std::exception_ptr Failure;
        std::string Report;
    };
    // Report lines are joined by "\r\n", and each cause is indented four spaces deeper than the
    // failure it explains, so the third level starts with eight. A thrown int carries neither a
    // known type nor a message: what remains is "[exception] " with its trailing space.
    const Case cases[] = {
        {Chain(1), "[TimeoutError] le lecteur ne répond pas"},
        {Chain(2),
         "[InvalidOperationError] lecture impossible\r\n"
         "    [TimeoutError] le lecteur ne répond pas"},
        {Chain(3),
         "[runtime_error] outer\r\n"
         "    [InvalidOperationError] lecture impossible\r\n"
         "        [TimeoutError] le lecteur ne répond pas"},
        {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")),
         "[system_error] open: No such file or directory"},
        {std::make_exception_ptr(Platform::ArgumentNullError("portName")),
         "[ArgumentNullError] La valeur ne peut pas être absente. (Paramètre 'portName')"},
        {std::make_exception_ptr(42), "[exception] "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(App::FailureReport(c.Failure), c.Report);
    }
}

TEST(FailureReport, ANestedFailureWithoutCauseEndsTheChain) {
    std::exception_ptr failure;
    try {
        // Outside a handler there is no current exception, so the object thrown is a
        // nested_exception whose stored pointer is null. Calling rethrow_nested on it would end
        // the process through std::terminate, so the report has to stop here instead of following
        // the chain.
        std::throw_with_nested(Platform::FormatError("pas un nombre"));  // nothing being handled
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_EQ(App::FailureReport(failure), "[FormatError] pas un nombre");
}

// Fails after an await, inside the coroutine body. The test below detaches the task, so no awaiter
// is there to receive the exception and the log is where it must show up.
Platform::Task<> FailingTask() {
    co_await Platform::CompletedTask();
    throw Platform::OperationCanceledError("tâche détachée");
}

struct BrokenPage : QWidget {
    // The QWidget base is already built when this body throws, so the language destroys it again
    // and Navigate never gets a page object.
    BrokenPage() { throw Platform::InvalidOperationError("pas de contrôles"); }
};

class ShellTest : public AppFixture {};

TEST_F(ShellTest, APageThatCannotBeMadeIsReportedAndTheApplicationRunsOn) {
    // Navigate answers false and does not let the constructor's exception out to its caller.
    EXPECT_FALSE(_app->Navigate<BrokenPage>());
    ASSERT_TRUE(WaitForErrorLine(Q("[runtime_error] Failed to load Page ")));
    std::vector<LogLine> lines = Log();
    ASSERT_FALSE(lines.empty());
    // FailureReport separates its lines with "\r\n", but in the log one entry holds the whole
    // chain with Unicode line separators, so the expected text is put together with that
    // character.
    const QString separator(QChar::LineSeparator);
    EXPECT_EQ(lines.back().Text,
              Q("[runtime_error] Failed to load Page Varendal::Rfid::Testing::(anonymous "
                "namespace)::BrokenPage") +
                  separator + Q("    [InvalidOperationError] pas de contrôles"));
    // The page shown before stays.
    EXPECT_NE(Page(), nullptr);
}

TEST_F(ShellTest, FailuresFromAnyThreadReachTheLogInTheErrorColour) {
    struct Case {
        const char* Where;
        std::function<void()> Report;
        QString Line;
    };
    // Four routes into the same log: a direct report on the GUI thread, one from another thread, a
    // detached coroutine, and an action that throws when the scheduler runs it.
    const Case cases[] = {
        {"GUI thread",
         [] {
             Platform::ReportUnhandledFailure(
                 std::make_exception_ptr(Platform::TimeoutError("sur le fil de l'interface")));
         },
         Q("[TimeoutError] sur le fil de l'interface")},
        {"library thread",
         [] {
             // The join ends the reporting thread before the wait begins, so the line must reach
             // the log without that thread still being alive.
             std::thread([] {
                 Platform::ReportUnhandledFailure(
                     std::make_exception_ptr(Platform::NotSupportedError("depuis un autre fil")));
             }).join();
         },
         Q("[NotSupportedError] depuis un autre fil")},
        {"detached task", [] { FailingTask().Detach(); },
         Q("[OperationCanceledError] tâche détachée")},
        {"posted action",
         [this] { _app->Scheduler().Post([] { throw std::out_of_range("action postée"); }); },
         Q("[out_of_range] action postée")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Where);
        c.Report();
        EXPECT_TRUE(WaitForLog([&](const LogLine& line) {
            return line.Text == c.Line && line.Colour == ErrorColour;
        }));
    }
    // Still running: a click is still handled.
    Click("_connectButton");
    EXPECT_NE(WaitForDialog<UI::ConnectionDialog>(), nullptr);
}

TEST_F(ShellTest, ASecondLaunchKeepsThePageAndItsLog) {
    UI::MainPage* page = Page();
    // A marker line: if the second launch replaced the page or emptied its log, "avant" would no
    // longer be the last entry.
    Devices::TraceSources::Default().TraceEvent(Platform::TraceEventType::Information, 0, "avant");
    _app->OnLaunched();
    EXPECT_EQ(Page(), page);
    ASSERT_FALSE(Log().empty());
    EXPECT_EQ(Log().back().Text, "avant");
}

TEST(Shell, QtsOwnTextsAreFrenchWhileTheApplicationRuns) {
    // Qt looks the button's text up when the button is made, so each call builds a new box and
    // shows the translation installed at that moment.
    auto cancelText = [] {
        QDialogButtonBox buttons(QDialogButtonBox::Cancel);
        return buttons.button(QDialogButtonBox::Cancel)->text();
    };
    // A text box's context menu: "Copy" and its shortcut.
    auto copyText = [] {
        QLineEdit edit;
        // Qt hands this menu over to the caller, hence the unique_ptr.
        std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        for (QAction* action : menu->actions()) {
            // The shortcut identifies the action in either language. The label before the tab is
            // what gets compared: "Cop&ier\tCtrl+C" gives "Cop&ier".
            if (action->text().endsWith(Q("\tCtrl+C"))) {
                return action->text().section(QChar('\t'), 0, 0);
            }
        }
        return QString();
    };
    // The file dialogs: a label of theirs, and the type their list gives a folder (a text
    // Qt's own French catalogue lacks).
    auto fileNameLabel = [] { return QCoreApplication::translate("QFileDialog", "File &name:"); };
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    ASSERT_TRUE(QDir(directory.path()).mkdir(Q("sous-dossier")));
    auto folderType = [&] {
        // A new model for each call, so that a type text obtained in one language is not reused in
        // the other. QFileSystemModel gathers file details in the background, which is why column
        // 2, the type, is polled until it has text.
        QFileSystemModel model;
        model.setRootPath(directory.path());
        const QString folder = directory.filePath(Q("sous-dossier"));
        QModelIndex index;
        WaitUntil([&] {
            index = model.index(folder);
            return index.isValid() && !model.data(index.siblingAtColumn(2)).toString().isEmpty();
        });
        return model.data(index.siblingAtColumn(2)).toString();
    };
    {
        // The inner scope destroys the application before the English texts are checked below.
        App app;
        EXPECT_EQ(cancelText(), Q("Annuler"));
        EXPECT_EQ(copyText(), Q("Cop&ier"));
        EXPECT_EQ(fileNameLabel(), Q("&Nom de fichier :"));
        EXPECT_EQ(folderType(), Q("Dossier"));
        EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", "Unknown"),
                  Q("Inconnu"));
    }
    // The translation goes with the application.
    EXPECT_EQ(cancelText(), Q("Cancel"));
    EXPECT_EQ(copyText(), Q("&Copy"));
    EXPECT_EQ(fileNameLabel(), Q("File &name:"));
    EXPECT_EQ(folderType(), Q("Folder"));
}

TEST(Shell, QtTextsTranslatorFillsOnlyTheGapsOfQtsCatalogue) {
    UI::QtTextsTranslator translator;
    struct Case {
        const char* Context;
        const char* Source;
        const char* French;  // empty: left to Qt's catalogue
    };
    // A text is answered only when context and source both match exactly: "Folder" is translated
    // for the icon provider but not for QFileDialog, and "Folders" not at all. A null context must
    // be accepted and give no translation.
    const Case cases[] = {
        {"QAbstractFileIconProvider", "Folder", "Dossier"},
        {"QAbstractFileIconProvider", "Drive", "Lecteur"},
        {"QFileDialog", "Folder", ""},
        {"QAbstractFileIconProvider", "Folders", ""},
        {nullptr, "Folder", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Source);
        EXPECT_EQ(translator.translate(c.Context, c.Source), Q(c.French));
    }
}

TEST(Shell, TheTraceIsNotEchoedOnStandardError) {
    auto& source = Devices::TraceSources::Default();
    // The default trace source is shared by the tests of this process, so its listeners are noted
    // before the clear and put back at the end.
    const auto previous = source.Listeners();
    source.ClearListeners();
    source.AddListener(std::make_shared<Platform::DefaultTraceListener>());
    {
        App app;
        // The source held a DefaultTraceListener before the application started; while the
        // application lives, none of that type may be left among the listeners.
        for (const auto& listener : source.Listeners()) {
            EXPECT_EQ(std::dynamic_pointer_cast<Platform::DefaultTraceListener>(listener), nullptr);
        }
    }
    // Cleared once more before restoring, so that nothing added during the test stays beside the
    // previous listeners.
    source.ClearListeners();
    for (const auto& listener : previous) {
        source.AddListener(listener);
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
