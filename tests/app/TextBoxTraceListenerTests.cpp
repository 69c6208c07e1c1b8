// The log view on its own: colours, paragraphs, hand-over from other threads,
// auto-scroll, and what happens once the page is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWidget>

#include "AppTestSupport.h"
#include "app/LogAppender.h"
#include "app/TextBoxTraceListener.h"
#include "platform/Errors.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::Testing {
namespace {

using Platform::TraceEventType;
using UI::TextBoxTraceListener;

// A stand-in page: the three controls the listener works with, shown offscreen.
class LogViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _page = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(_page.get());
        _view = new QPlainTextEdit;
        _view->setReadOnly(true);
        _autoScroll = new QCheckBox;
        layout->addWidget(_view);
        layout->addWidget(_autoScroll);
        _page->resize(400, 200);
        _page->show();
        _listener =
            std::make_shared<TextBoxTraceListener>(_view, _view->verticalScrollBar(), _autoScroll);
        _source.ClearListeners();
        _source.AddListener(_listener);
        _source.SetLevel(Platform::SourceLevels::All);
    }

    void TearDown() override {
        _source.ClearListeners();
        _page.reset();
    }

    std::vector<LogLine> Lines() const { return LogLinesOf(_view); }
    QScrollBar* ScrollBar() const { return _view->verticalScrollBar(); }
    const QTimer& ScrollTimer() const {
        return _view->findChild<UI::LogAppender*>()->ScrollTimer();
    }

    Platform::TraceSource _source{"Tagprobe.Devices"};
    std::unique_ptr<QWidget> _page;
    QPlainTextEdit* _view = nullptr;
    QCheckBox* _autoScroll = nullptr;
    std::shared_ptr<TextBoxTraceListener> _listener;
};

struct ColourCase {
    TraceEventType Type;
    QColor Colour;
};

TEST_F(LogViewTest, EachEventIsOneParagraphInTheColourOfItsType) {
    const std::vector<ColourCase> cases = {
        {TraceEventType::Verbose, GrayColour},    {TraceEventType::Information, InformationColour},
        {TraceEventType::Warning, WarningColour}, {TraceEventType::Error, ErrorColour},
        {TraceEventType::Critical, BlackColour},  {static_cast<TraceEventType>(0x20), BlackColour},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        _source.TraceEvent(cases[i].Type, 0, "message " + std::to_string(i));
    }
    // Direct writes never take an event's colour, not even right after one.
    _listener->WriteLine("written line");
    _listener->Write("written text");

    std::vector<LogLine> lines = Lines();
    ASSERT_EQ(lines.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].Text, QString::fromStdString("message " + std::to_string(i)));
        EXPECT_EQ(lines[i].Colour, cases[i].Colour);
    }
    EXPECT_EQ(lines[cases.size()].Text, "written line");
    EXPECT_EQ(lines[cases.size()].Colour, BlackColour);
    EXPECT_EQ(lines[cases.size() + 1].Text, "written text");
    EXPECT_EQ(lines[cases.size() + 1].Colour, BlackColour);
}

TEST_F(LogViewTest, AMessageWithLineBreaksStaysOneParagraph) {
    _source.TraceEvent(TraceEventType::Error, 0,
                       "[runtime_error] outer\r\n    [TimeoutError] inner\r\n        [x] last");
    _source.TraceEvent(TraceEventType::Information, 0, "next");

    std::vector<LogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const QString separator(QChar::LineSeparator);
    EXPECT_EQ(lines[0].Text, "[runtime_error] outer" + separator + "    [TimeoutError] inner" +
                                 separator + "        [x] last");
    EXPECT_EQ(lines[0].Colour, ErrorColour);
    EXPECT_EQ(lines[1].Text, "next");
    // The plain text of the log shows the breaks as new lines.
    EXPECT_EQ(_view->toPlainText(),
              Q("[runtime_error] outer\n    [TimeoutError] inner\n        [x] "
                "last\nnext"));
}

TEST_F(LogViewTest, EventsFromALibraryThreadArriveInOrderEachInItsColour) {
    constexpr int count = 2000;
    const TraceEventType types[] = {TraceEventType::Verbose, TraceEventType::Warning,
                                    TraceEventType::Information, TraceEventType::Error};
    std::thread library([&] {
        for (int i = 0; i < count; ++i) {
            _source.TraceEvent(types[i % 4], 0, "line " + std::to_string(i));
        }
    });
    library.join();
    ASSERT_TRUE(WaitUntil([&] { return Lines().size() == count; })) << Lines().size();

    std::vector<LogLine> lines = Lines();
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(lines[i].Text, QString::fromStdString("line " + std::to_string(i)));
        ASSERT_EQ(lines[i].Colour, TextBoxTraceListener::ColourOf(types[i % 4])) << i;
    }
}

TEST_F(LogViewTest, TheConstructorNamesTheFirstMissingControl) {
    struct Case {
        bool View, ScrollBar, CheckBox;
        const char* ParamName;
    };
    const Case cases[] = {
        {false, false, false, "richTextBlock"},    {false, true, true, "richTextBlock"},
        {true, false, false, "scrollViewer"},      {true, false, true, "scrollViewer"},
        {true, true, false, "scrollAutoCheckBox"},
    };
    for (const Case& c : cases) {
        try {
            TextBoxTraceListener listener(c.View ? _view : nullptr,
                                          c.ScrollBar ? _view->verticalScrollBar() : nullptr,
                                          c.CheckBox ? _autoScroll : nullptr);
            ADD_FAILURE() << "no failure for " << c.ParamName;
        } catch (const Platform::ArgumentNullError& e) {
            EXPECT_EQ(e.ParamName(), c.ParamName);
        }
    }
}

TEST_F(LogViewTest, WithoutAutoScrollTheViewStaysWhereItIs) {
    _autoScroll->setChecked(false);
    for (int i = 0; i < 300; ++i) {
        _source.TraceEvent(TraceEventType::Information, 0, "line " + std::to_string(i));
    }
    ASSERT_GT(ScrollBar()->maximum(), 0);
    // The timer is the only thing that scrolls; nothing started it.
    EXPECT_FALSE(ScrollTimer().isActive());
    EXPECT_EQ(ScrollBar()->value(), 0);
}

TEST_F(LogViewTest, ABurstScrollsToTheEndOnceAfterItsLastLine) {
    _autoScroll->setChecked(true);
    QSignalSpy scrolls(ScrollBar(), &QScrollBar::valueChanged);
    for (int i = 0; i < 300; ++i) {
        _source.TraceEvent(TraceEventType::Information, 0, "line " + std::to_string(i));
    }
    // Nothing moves while the burst is appended; the scroll comes after it.
    EXPECT_EQ(ScrollBar()->value(), 0);
    EXPECT_TRUE(ScrollTimer().isActive());
    ASSERT_TRUE(WaitUntil([&] { return !ScrollTimer().isActive(); }));
    EXPECT_GT(ScrollBar()->maximum(), 0);
    EXPECT_EQ(ScrollBar()->value(), ScrollBar()->maximum());
    EXPECT_EQ(scrolls.count(), 1);
}

TEST_F(LogViewTest, LinesFromAnotherThreadAlsoScrollWhileAutoScrollIsOn) {
    _autoScroll->setChecked(true);
    std::thread library([&] {
        for (int i = 0; i < 300; ++i) {
            _source.TraceEvent(TraceEventType::Verbose, 0, "line " + std::to_string(i));
        }
    });
    library.join();
    ASSERT_TRUE(WaitUntil([&] {
        return Lines().size() == 300 && ScrollBar()->maximum() > 0 &&
               ScrollBar()->value() == ScrollBar()->maximum();
    }));
}

TEST_F(LogViewTest, AnAppendWhileCheckedStillScrollsAfterTheBoxIsUnchecked) {
    _autoScroll->setChecked(true);
    for (int i = 0; i < 300; ++i) {
        _source.TraceEvent(TraceEventType::Information, 0, "line " + std::to_string(i));
    }
    _autoScroll->setChecked(false);
    ASSERT_TRUE(WaitUntil([&] { return !ScrollTimer().isActive(); }));
    EXPECT_EQ(ScrollBar()->value(), ScrollBar()->maximum());
}

TEST_F(LogViewTest, ALineAfterClearingStartsTheLogAfresh) {
    _source.TraceEvent(TraceEventType::Information, 0, "before");
    _view->clear();
    EXPECT_TRUE(Lines().empty());
    _source.TraceEvent(TraceEventType::Warning, 0, "after");
    std::vector<LogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "after");
    EXPECT_EQ(lines[0].Colour, WarningColour);
    EXPECT_EQ(_view->document()->blockCount(), 1);
}

TEST_F(LogViewTest, AnEmptyMessageIsAParagraphOfItsOwn) {
    _source.TraceEvent(TraceEventType::Information, 0, "");
    _source.TraceEvent(TraceEventType::Information, 0, "second");
    std::vector<LogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "");
    EXPECT_EQ(lines[1].Text, "second");
}

TEST_F(LogViewTest, TracingAfterThePageIsGoneIsDropped) {
    std::thread library([&] {
        for (int i = 0; i < 1000; ++i) {
            _source.TraceEvent(TraceEventType::Verbose, 0, "racing " + std::to_string(i));
        }
    });
    _page.reset();  // the controls and the listener's GUI half go, lines still arriving
    library.join();
    _source.TraceEvent(TraceEventType::Information, 0, "on the GUI thread");
    _listener->Write("direct");
    QTest::qWait(0);
    SUCCEED();
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
