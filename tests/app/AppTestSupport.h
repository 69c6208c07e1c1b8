// Shared pieces of the GUI tests: waiting on the event loop, reading the log,
// finding controls by their field names, and a fixture that runs the whole
// application (App + MainPage) with the fake reader installed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "FakeReader.h"
#include "app/App.h"
#include "app/ConnectionDialog.h"
#include "app/LogAppender.h"
#include "app/LogView.h"
#include "app/MainPage.h"
#include "app/ModalDialog.h"
#include "devices/TraceSources.h"
#include "platform/TraceSource.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace Varendal::Rfid::Testing {

using namespace std::chrono_literals;

// Runs the event loop until the condition holds; false after the deadline.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = 10s) {
    return QTest::qWaitFor(condition, static_cast<int>(deadline.count()));
}

struct LogLine {
    QString Text;
    QColor Colour;
};

inline std::vector<LogLine> LogLinesOf(const UI::LogView* view) {
    std::vector<LogLine> lines;
    for (int i = 0; i < view->ParagraphCount(); ++i) {
        const UI::LogView::Paragraph& paragraph = view->ParagraphAt(i);
        lines.push_back({paragraph.Text, QColor::fromRgba(paragraph.Colour)});
    }
    return lines;
}

template <typename T>
T* ControlOf(const QObject* parent, const char* name) {
    T* control = parent->findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr) {
        ADD_FAILURE() << "no control named " << name;
    }
    return control;
}

inline QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

inline const QColor GrayColour{0x80, 0x80, 0x80};
inline const QColor InformationColour{0x00, 0x00, 0x8B};
inline const QColor WarningColour{0xFF, 0x8C, 0x00};
inline const QColor ErrorColour{0x8B, 0x00, 0x00};
inline const QColor BlackColour{0x00, 0x00, 0x00};

// The application with its main page, on the fake reader.
class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The source's default listener would echo every line on standard error.
        auto& source = Devices::TraceSources::Default();
        _previousListeners = source.Listeners();
        source.ClearListeners();
        _app = std::make_unique<UI::App>();
        _app->OnLaunched();
        ASSERT_NE(Page(), nullptr);
    }

    void TearDown() override {
        // Let every dialog and handler end, so no coroutine is left waiting on a loop
        // that will not run again. A test may have closed the application itself.
        const auto dialogs =
            _app ? Page()->findChildren<UI::ModalDialog*>() : QList<UI::ModalDialog*>();
        for (UI::ModalDialog* dialog : dialogs) {
            QPointer<UI::ModalDialog> guarded(dialog);
            // A dialog may refuse to close while its operation runs: ask until it goes.
            EXPECT_TRUE(WaitUntil([&guarded] {
                if (!guarded.isNull() && guarded->isVisible()) {
                    guarded->reject();
                }
                return guarded.isNull();
            })) << "a dialog did not finish";
        }
        QTest::qWait(0);
        _app.reset();
        auto& source = Devices::TraceSources::Default();
        source.ClearListeners();
        for (auto& listener : _previousListeners) {
            source.AddListener(listener);
        }
        source.SetLevel(Platform::SourceLevels::Off);
    }

    std::vector<std::shared_ptr<Platform::TraceListener>> _previousListeners;

    UI::MainPage* Page() const { return _app->GetMainPage(); }
    Devices::RfidReader& Reader() const { return Page()->RfidReader(); }

    template <typename T>
    T* Control(const char* name) const {
        return ControlOf<T>(Page(), name);
    }

    std::vector<LogLine> Log() const {
        return LogLinesOf(Control<UI::LogView>("_logRichTextBlock"));
    }

    // True once a log line satisfies the predicate.
    bool WaitForLog(const std::function<bool(const LogLine&)>& predicate,
                    std::chrono::milliseconds deadline = 10s) const {
        return WaitUntil(
            [&] {
                for (const LogLine& line : Log()) {
                    if (predicate(line)) {
                        return true;
                    }
                }
                return false;
            },
            deadline);
    }

    bool WaitForErrorLine(const QString& containing,
                          std::chrono::milliseconds deadline = 10s) const {
        return WaitForLog(
            [&](const LogLine& line) {
                return line.Colour == ErrorColour && line.Text.contains(containing);
            },
            deadline);
    }

    int CountLines(const std::function<bool(const LogLine&)>& predicate) const {
        int count = 0;
        for (const LogLine& line : Log()) {
            count += predicate(line) ? 1 : 0;
        }
        return count;
    }

    // The visible dialog of type TDialog, waiting for it to appear.
    template <typename TDialog>
    TDialog* WaitForDialog() const {
        TDialog* found = nullptr;
        WaitUntil([&] {
            for (TDialog* dialog : Page()->findChildren<TDialog*>()) {
                if (dialog->isVisible()) {
                    found = dialog;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    void Click(const char* name) const {
        QPushButton* button = Control<QPushButton>(name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << name << " is disabled";
        QTest::mouseClick(button, Qt::LeftButton);
    }

    static void Click(QPushButton* button) {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Replaces the box's text in one change, as a paste does.
    static void Type(QLineEdit* box, const QString& text) {
        box->selectAll();
        box->insert(text);
    }

    // Connects through the connection dialog to `port`; returns once the dialog has closed.
    void ConnectThroughDialog(const QString& port) {
        Click("_connectButton");
        UI::ConnectionDialog* dialog = WaitForDialog<UI::ConnectionDialog>();
        ASSERT_NE(dialog, nullptr);
        QPointer<UI::ConnectionDialog> guarded(dialog);
        Type(ControlOf<QLineEdit>(dialog, "_portNameTextBox"), port);
        Click(ControlOf<QPushButton>(dialog, "_primaryButton"));
        ASSERT_TRUE(WaitUntil([&] { return guarded.isNull(); })) << "the dialog stayed open";
        ASSERT_TRUE(WaitUntil(
            [&] { return Control<QPushButton>("_connectButton")->text() == Q("Se déconnecter"); }));
    }

    std::unique_ptr<UI::App> _app;
};

// The application on the fake reader.
class FakeAppFixture : public AppFixture {
  protected:
    FakeReaderScript& Script() { return _factory.Script(); }
    std::shared_ptr<FakeReader> Fake() const { return _factory.Last(); }

    void Connect() { ConnectThroughDialog(QStringLiteral("/dev/fake0")); }

    FakeReaderFactory _factory;
};

}  // namespace Varendal::Rfid::Testing
