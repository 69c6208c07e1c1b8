// The log view on its own: colours, paragraphs, hand-over from other threads,
// auto-scroll, its fixed ground, saving it, and what happens once the page is
// gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QPalette>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include "AppTestSupport.h"
#include "app/LogAppender.h"
#include "app/LogView.h"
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
    // Builds the page first and the listener last, since the listener is given the finished
    // controls. The source is emptied before the listener is added, so this view alone receives
    // the events, and it is opened to all levels so that Verbose events are not filtered out.
    void SetUp() override {
        _page = std::make_unique<QWidget>();
        // The layout belongs to the page, so the widgets added to it become the page's children
        // and are deleted with it. _view and _autoScroll do not own anything and must not be used
        // once _page is reset.
        auto* layout = new QVBoxLayout(_page.get());
        _view = new UI::LogView;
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

    // The listener is taken off the source before the controls go, so that no later event is sent
    // to it. _listener keeps the object itself alive a little longer, until the fixture is
    // destroyed.
    void TearDown() override {
        _source.ClearListeners();
        _page.reset();
    }

    std::vector<LogLine> Lines() const { return LogLinesOf(_view); }
    QScrollBar* ScrollBar() const { return _view->verticalScrollBar(); }
    // An empty log gives an empty string, which spares the callers from asking for paragraph -1
    // while they wait for a first line.
    QString LastParagraph() const {
        return _view->ParagraphCount() == 0 ? QString()
                                            : _view->ParagraphAt(_view->ParagraphCount() - 1).Text;
    }
    // The appender is found as a child of the view, so the reference is good only while the page
    // exists. A test reads the timer's state to learn whether a scroll is still to come.
    const QTimer& ScrollTimer() const {
        return _view->findChild<UI::LogAppender*>()->ScrollTimer();
    }

    Platform::TraceSource _source{"Tagprobe.Devices"};
    std::unique_ptr<QWidget> _page;
    UI::LogView* _view = nullptr;
    QCheckBox* _autoScroll = nullptr;
    std::shared_ptr<TextBoxTraceListener> _listener;
};

struct ColourCase {
    TraceEventType Type;
    QColor Colour;
};

TEST_F(LogViewTest, EachEventIsOneParagraphInTheColourOfItsType) {
    // The cast value 0x20 checks a type given only by its number: it must come out black, the same
    // as Critical and as text written directly.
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
    // The two direct writes make one paragraph each: Write() does not continue the line that
    // WriteLine() wrote before it.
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
    // Each CR LF of the message becomes one line separator, which breaks the line on screen
    // without starting a new paragraph. The whole report thus stays one entry, in one colour.
    const QString separator(QChar::LineSeparator);
    EXPECT_EQ(lines[0].Text, "[runtime_error] outer" + separator + "    [TimeoutError] inner" +
                                 separator + "        [x] last");
    EXPECT_EQ(lines[0].Colour, ErrorColour);
    EXPECT_EQ(lines[1].Text, "next");
    // The plain text of the log shows the breaks as new lines.
    EXPECT_EQ(_view->PlainText(), Q("[runtime_error] outer\n    [TimeoutError] inner\n        [x] "
                                    "last\nnext"));
}

TEST_F(LogViewTest, EventsFromALibraryThreadArriveInOrderEachInItsColour) {
    constexpr int count = 2000;
    const TraceEventType types[] = {TraceEventType::Verbose, TraceEventType::Warning,
                                    TraceEventType::Information, TraceEventType::Error};
    std::thread library([&] {
        // Neighbouring lines differ in type, so a colour handed over apart from its text would
        // show up on the wrong line.
        for (int i = 0; i < count; ++i) {
            _source.TraceEvent(types[i % 4], 0, "line " + std::to_string(i));
        }
    });
    // Joining blocks the GUI thread, so the library thread has to finish without waiting for it.
    // The lines handed over can appear only afterwards, when the wait below lets events run.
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
    // The order of the checks is view, scroll bar, check box. Where several are missing, the first
    // in that order is named: with all three null it is richTextBlock, and with only the view
    // present it is scrollViewer.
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
            // Reached only when the constructor did not throw, which would otherwise let the case
            // pass unnoticed.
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
    // The lines must overflow the view first; with nothing to scroll, a position of 0 below would
    // say nothing.
    ASSERT_GT(ScrollBar()->maximum(), 0);
    // The timer is the only thing that scrolls; nothing started it.
    EXPECT_FALSE(ScrollTimer().isActive());
    EXPECT_EQ(ScrollBar()->value(), 0);
}

TEST_F(LogViewTest, ABurstScrollsToTheEndOnce) {
    _autoScroll->setChecked(true);
    // Counts each move of the bar, so a view that followed every line would give far more than the
    // single move expected at the end.
    QSignalSpy scrolls(ScrollBar(), &QScrollBar::valueChanged);
    for (int i = 0; i < 300; ++i) {
        _source.TraceEvent(TraceEventType::Information, 0, "line " + std::to_string(i));
    }
    // Nothing moves while the burst is appended; the scroll comes after it.
    EXPECT_EQ(ScrollBar()->value(), 0);
    // The first append started the timer, but its timeout needs the event loop, which has not run
    // since.
    EXPECT_TRUE(ScrollTimer().isActive());
    // The timer at rest means that the one scroll for the whole burst has been made.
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
    // The maximum is tested too, because an empty or short log has both position and maximum at 0
    // and would count as scrolled to the end.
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
    // Unchecked after the appends but before the timer has fired. The box is consulted when a line
    // is added, not when the scroll happens, so the scroll already asked for still takes place.
    _autoScroll->setChecked(false);
    ASSERT_TRUE(WaitUntil([&] { return !ScrollTimer().isActive(); }));
    EXPECT_EQ(ScrollBar()->value(), ScrollBar()->maximum());
}

TEST_F(LogViewTest, ALineAfterClearingStartsTheLogAfresh) {
    _source.TraceEvent(TraceEventType::Information, 0, "before");
    _view->Clear();
    EXPECT_TRUE(Lines().empty());
    _source.TraceEvent(TraceEventType::Warning, 0, "after");
    std::vector<LogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "after");
    EXPECT_EQ(lines[0].Colour, WarningColour);
    // Clearing leaves no blank paragraph ahead of the first new line.
    EXPECT_EQ(_view->ParagraphCount(), 1);
}

TEST_F(LogViewTest, AnEmptyMessageIsAParagraphOfItsOwn) {
    // An empty message must not be mistaken for an empty log: if it were, the next line would take
    // its place instead of coming after it.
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
    // The thread captures the fixture by reference, so it has to end before the test returns.
    library.join();
    // The same case without a hand-over: this event and the direct write come from the thread the
    // controls lived on.
    _source.TraceEvent(TraceEventType::Information, 0, "on the GUI thread");
    _listener->Write("direct");
    // Gives the event loop a turn, so that anything still queued from the library thread is dealt
    // with now that its target is gone.
    QTest::qWait(0);
    // There is nothing left to compare; getting here without a crash is the result.
    SUCCEED();
}

TEST_F(LogViewTest, AStreamFromALibraryThreadIsFollowedAtLeastEveryTwoHundredMilliseconds) {
    using Clock = std::chrono::steady_clock;
    // A low page, so that the 100 lines below surely overflow it and every line of the stream then
    // moves the end further down.
    _page->resize(400, 120);
    _autoScroll->setChecked(true);
    for (int i = 0; i < 100; ++i) {
        _source.TraceEvent(TraceEventType::Information, 0, "before " + std::to_string(i));
    }
    // Starts the measurement from a settled view: no scroll pending and the position already at
    // the end. Otherwise a scroll for these lines could be taken for one of the stream's.
    ASSERT_TRUE(WaitUntil([&] {
        return !ScrollTimer().isActive() && ScrollBar()->maximum() > 0 &&
               ScrollBar()->value() == ScrollBar()->maximum();
    }));

    std::vector<Clock::time_point> scrolls;
    // Notes the moment of each move. The view is the context object, so the connection ends with
    // it.
    QObject::connect(ScrollBar(), &QScrollBar::valueChanged, _view,
                     [&scrolls] { scrolls.push_back(Clock::now()); });
    // A line every 20 ms for a second, as an inventory at a few tags a second produces.
    constexpr int count = 50;
    const auto start = Clock::now();
    // Written by the library thread and read here only after the join, which is what makes it safe
    // to share without a lock.
    Clock::time_point lastTraced;
    std::thread library([&] {
        for (int i = 0; i < count; ++i) {
            // Each line has its own fixed moment, counted from the start, so a late wake-up does
            // not push the later ones back. The last of the 50 is due at 980 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
            _source.TraceEvent(TraceEventType::Information, 0, "stream " + std::to_string(i));
        }
        lastTraced = Clock::now();
    });
    const QString lastLine = QString::fromStdString("stream " + std::to_string(count - 1));
    // Kept in a variable and asserted only after the join: a failing ASSERT returns from the test,
    // and destroying a thread that has not been joined ends the whole program.
    bool followed = WaitUntil([&] {
        return LastParagraph() == lastLine && ScrollBar()->value() == ScrollBar()->maximum();
    });
    library.join();
    ASSERT_TRUE(followed);

    // From the first line of the stream to the last, the view never stood still for more
    // than 200 ms (it used to wait for the stream to pause).
    auto previous = start;
    // Each scroll is measured against the one before it, and the first against the start of the
    // stream. The loop ends at the first scroll after the last line, since later ones no longer
    // belong to the stream.
    for (Clock::time_point scroll : scrolls) {
        EXPECT_LE(scroll - previous, std::chrono::milliseconds(200))
            << "at " << std::chrono::duration<double, std::milli>(scroll - start).count()
            << " ms into the stream";
        previous = scroll;
        if (scroll > lastTraced) {
            break;
        }
    }
    // If no scroll came after the last line, previous would still be an earlier one, and the gaps
    // checked above would not have shown it.
    EXPECT_GT(previous, lastTraced) << "the last line was not followed";
}

// The application under a dark style: a dark ground and light text for every widget.
class DarkPaletteLogViewTest : public LogViewTest {
  protected:
    void SetUp() override {
        // The palette belongs to the whole application, so it is kept here and put back in
        // TearDown() for the tests that follow.
        _previous = QApplication::palette();
        QPalette dark;
        // A widget takes its colours from the group that fits its state, so all three are
        // darkened; otherwise the result would depend on whether the window is active.
        for (QPalette::ColorGroup group :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            dark.setColor(group, QPalette::Window, QColor(0x30, 0x30, 0x30));
            dark.setColor(group, QPalette::WindowText, QColor(0xE0, 0xE0, 0xE0));
            dark.setColor(group, QPalette::Base, QColor(0x20, 0x20, 0x20));
            dark.setColor(group, QPalette::Text, QColor(0xE0, 0xE0, 0xE0));
        }
        QApplication::setPalette(dark);
        // Called after the palette is set, so that the page and its controls are created under the
        // dark style.
        LogViewTest::SetUp();
    }

    void TearDown() override {
        // The page goes first, so its widgets never see the palette change back.
        LogViewTest::TearDown();
        QApplication::setPalette(_previous);
    }

    // The darkest pixel of the view's rendering within the given paragraph.
    QColor DarkestPixelOf(const QImage& image, int paragraph) const {
        QRect line = _view->ParagraphRect(paragraph);
        EXPECT_FALSE(line.isEmpty()) << "paragraph " << paragraph << " not shown";
        // White is the lightest start possible, so any drawn pixel replaces it. A paragraph in
        // which nothing was drawn gives white back and fails the callers' limits.
        QColor darkest(Qt::white);
        // The paragraph may reach beyond the picture, so its rows are cut to those the image has.
        // The full width is searched, whatever the length of the text.
        for (int y = std::max(0, line.top()); y <= std::min(image.height() - 1, line.bottom());
             ++y) {
            for (int x = 0; x < image.width(); ++x) {
                QColor pixel = image.pixelColor(x, y);
                if (pixel.lightness() < darkest.lightness()) {
                    darkest = pixel;
                }
            }
        }
        return darkest;
    }

    QPalette _previous;
};

TEST_F(DarkPaletteLogViewTest, TheLogKeepsAWhiteGroundSoThatItsColoursRead) {
    _source.TraceEvent(TraceEventType::Information, 0, "    Tag lu : E2801160600000.");
    _source.TraceEvent(TraceEventType::Error, 0, "[TimeoutError] Pas de réponse du lecteur.");
    _listener->WriteLine("written text");
    // The view's own palette must win over the application's, where Base is 0x20 grey and Text is
    // light.
    EXPECT_EQ(_view->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(_view->palette().color(QPalette::Text), QColor(Qt::black));

    // Taken from the viewport, the area the text is drawn on, so the corner tested below is log
    // ground and not a scroll bar or a frame.
    QImage image = _view->viewport()->grab().toImage();
    ASSERT_FALSE(image.isNull());
    // Below the lines, the ground.
    EXPECT_EQ(image.pixelColor(image.width() - 4, image.height() - 4), QColor(Qt::white));
    // Each line is drawn in its own colour, dark on the white ground.
    QColor information = DarkestPixelOf(image, 0);
    // Smoothed text is mixed with the white ground at its edges, so limits are used instead of
    // exact colours. The darkest pixel is the one closest to the pure colour: here little red and
    // green, and clearly some blue.
    EXPECT_LT(information.red(), 0x50) << information.name().toStdString();
    EXPECT_LT(information.green(), 0x50) << information.name().toStdString();
    EXPECT_GT(information.blue(), 0x60) << information.name().toStdString();
    QColor error = DarkestPixelOf(image, 1);
    EXPECT_GT(error.red(), 0x60) << error.name().toStdString();
    EXPECT_LT(error.green(), 0x50) << error.name().toStdString();
    EXPECT_LT(error.blue(), 0x50) << error.name().toStdString();
    QColor written = DarkestPixelOf(image, 2);
    // Black has no leading channel, so its lightness alone is tested.
    EXPECT_LT(written.lightness(), 0x50) << written.name().toStdString();
}

// One line of a saved log: its time and its text.
struct SavedLine {
    QString Time;
    QString Text;
};

// Splits each line of the file into time and text. A file that cannot be opened fails the test and
// gives an empty list, so a caller that expects an empty log still fails.
std::vector<SavedLine> ReadSavedLog(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << fileName.toStdString();
        return {};
    }
    QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    // The decoder is used because it records invalid bytes, where a plain conversion would replace
    // them silently.
    EXPECT_FALSE(decoder.hasError()) << "not UTF-8";
    EXPECT_TRUE(text.isEmpty() || text.endsWith(u'\n'));
    std::vector<SavedLine> lines;
    // Skipping empty parts drops the empty text after the final line feed. A line with an empty
    // message still counts, since it begins with its time.
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        // The time holds no space, so the first one is the separator. Later spaces belong to the
        // text, and the indent of "    Tag lu" survives. A line with no space at all becomes a
        // time with empty text.
        qsizetype space = line.indexOf(u' ');
        lines.push_back({line.left(space), space < 0 ? QString() : line.mid(space + 1)});
    }
    return lines;
}

TEST_F(LogViewTest, TheSavedLogReadsBackLineForLineEachWithTheTimeItWasWritten) {
    // Together with the value taken after the last write, this brackets the times the file may
    // hold.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    _source.TraceEvent(TraceEventType::Information, 0, "Inventaire démarré.");
    std::thread library([&] {
        _source.TraceEvent(TraceEventType::Verbose, 0,
                           "RESPONSE <== [TagReadEvent] (Error=0000, Data=E200001)");
        _source.TraceEvent(TraceEventType::Warning, 0, "    Tag lu : ERREUR 001A, ABC.");
    });
    library.join();
    // The two lines from the other thread must be in the view before the next event is traced
    // here, so that the positions 3 and 4 checked below are certain.
    ASSERT_TRUE(WaitUntil([&] { return Lines().size() == 3; }));
    _source.TraceEvent(TraceEventType::Error, 0, "[runtime_error] outer\r\n    [x] inner");
    _listener->Write("Arrêté.");
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString fileName = directory.filePath(QStringLiteral("journal.txt"));
    _listener->SaveLog(fileName);

    std::vector<LogLine> shown = Lines();
    std::vector<SavedLine> saved = ReadSavedLog(fileName);
    ASSERT_EQ(saved.size(), shown.size());
    const QRegularExpression iso8601(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)"));
    // Moves on with each line, so the times may repeat but never go back, and the first may not
    // lie before the test began.
    qint64 previous = before;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(saved[i].Text, shown[i].Text);
        EXPECT_TRUE(iso8601.match(saved[i].Time).hasMatch()) << saved[i].Time.toStdString();
        QDateTime time = QDateTime::fromString(saved[i].Time, Qt::ISODateWithMs);
        ASSERT_TRUE(time.isValid());
        // The saved time is the one the paragraph was given when written, not the moment of
        // saving. The text keeps milliseconds, so nothing is lost on the way back.
        EXPECT_EQ(time.toMSecsSinceEpoch(), _view->ParagraphAt(static_cast<int>(i)).Time);
        EXPECT_GE(time.toMSecsSinceEpoch(), previous);
        EXPECT_LE(time.toMSecsSinceEpoch(), after);
        previous = time.toMSecsSinceEpoch();
    }
    // The multi-line report stays one line of the file, its breaks as in the view.
    EXPECT_EQ(saved[3].Text,
              "[runtime_error] outer" + QString(QChar::LineSeparator) + "    [x] inner");
    EXPECT_EQ(saved[4].Text, Q("Arrêté."));

    // An empty log saves as an empty file.
    _view->Clear();
    // Saved over the file written above, so this also shows that the old lines are replaced and
    // not kept or added to.
    _listener->SaveLog(fileName);
    EXPECT_TRUE(ReadSavedLog(fileName).empty());
}

TEST_F(LogViewTest, ALogThatCannotBeSavedFailsNamingTheFile) {
    _source.TraceEvent(TraceEventType::Information, 0, "one line");
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // The folder named missing is not created in the new temporary directory, so the file cannot
    // be opened for writing.
    const QString fileName = directory.filePath(QStringLiteral("missing/journal.txt"));
    try {
        _listener->SaveLog(fileName);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The message must hold both the full path and the French sentence, so that the operator
        // learns what failed and where.
        EXPECT_NE(std::string(e.what()).find(fileName.toStdString()), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("Le journal n'a pas pu être enregistré"),
                  std::string::npos)
            << e.what();
    }
    // The failed save must not create the file.
    EXPECT_FALSE(QFile::exists(fileName));
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
