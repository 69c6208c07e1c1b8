// The main page's log over a long session: the limit on its size with the
// marker of removed lines, the clear button starting the count afresh, and
// saving the log through the page's button.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <QFile>
#include <QFileDialog>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>

#include "AppTestSupport.h"
#include "app/LogAppender.h"
#include "devices/TraceSources.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::Testing {
namespace {

class LogViewPageTest : public FakeAppFixture {
  protected:
    UI::LogView* View() const { return Control<UI::LogView>("_logRichTextBlock"); }

    QString LastParagraph() const {
        const UI::LogView* view = View();
        return view->ParagraphCount() == 0 ? QString()
                                           : view->ParagraphAt(view->ParagraphCount() - 1).Text;
    }

    // Traces lines `first` to `first + count - 1` from a library thread and waits until
    // the last one is shown.
    void TraceLines(int first, int count) {
        std::thread library([first, count] {
            auto& source = Devices::TraceSources::Default();
            for (int i = first; i < first + count; ++i) {
                source.TraceEvent(Platform::TraceEventType::Information, 0,
                                  "line " + std::to_string(i));
            }
        });
        const QString last = QString::fromStdString("line " + std::to_string(first + count - 1));
        bool shown = WaitUntil([&] { return LastParagraph() == last; }, std::chrono::seconds(100));
        library.join();
        ASSERT_TRUE(shown) << "the last line did not arrive";
    }

    // Checks that the log shows the marker, then the latest lines up to `total - 1`
    // without a gap, and returns the marker's count.
    long long ExpectMarkerThenLatestLines(int total) {
        std::vector<LogLine> log = Log();
        EXPECT_LE(log.size(), static_cast<std::size_t>(UI::LogAppender::MaximumLines) + 1);
        if (log.size() < 2) {
            ADD_FAILURE() << "no marker";
            return -1;
        }
        static const QRegularExpression marker(
            Q("^… (\\d{1,3}(?:\\x{202F}\\d{3})*) lignes plus anciennes retirées du journal\\.$"));
        QRegularExpressionMatch match = marker.match(log.front().Text);
        EXPECT_TRUE(match.hasMatch()) << log.front().Text.toStdString();
        EXPECT_EQ(log.front().Colour, GrayColour);
        // Grouped as French numbers are, a narrow no-break space between thousands.
        long long removed = match.captured(1).remove(QChar(0x202F)).toLongLong();
        EXPECT_EQ(removed + static_cast<long long>(log.size()) - 1, total);
        EXPECT_EQ(log[1].Text, QString::fromStdString("line " + std::to_string(removed)));
        EXPECT_EQ(log.back().Text, QString::fromStdString("line " + std::to_string(total - 1)));
        EXPECT_EQ(log.back().Colour, InformationColour);
        return removed;
    }
};

TEST_F(LogViewPageTest, ALongSessionKeepsTheLatestLinesBehindAMarkerUntilTheLogIsCleared) {
    constexpr int total = 250000;
    constexpr int read = 100000;
    // The operator reads an older stretch of the log, auto-scroll off, while it fills.
    Control<QCheckBox>("_scrollAutoCheckBox")->setChecked(false);
    ASSERT_NO_FATAL_FAILURE(TraceLines(0, read + 50000));
    QScrollBar* scrollBar = View()->verticalScrollBar();
    scrollBar->setValue(read);
    auto topLine = [&] {
        int top = View()->ParagraphIndexAt(QPoint(1, 5));
        return top < 0 ? QString() : View()->ParagraphAt(top).Text;
    };
    const QString reading = topLine();
    ASSERT_EQ(reading, QString::fromStdString("line " + std::to_string(read)));
    ASSERT_NO_FATAL_FAILURE(TraceLines(read + 50000, total - read - 50000));
    long long removed = ExpectMarkerThenLatestLines(total);
    // Older lines went; the ones on screen stayed there.
    EXPECT_EQ(topLine(), reading);
    EXPECT_GE(removed, total - UI::LogAppender::MaximumLines);

    // The marker is saved with the lines.
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString fileName = directory.filePath(QStringLiteral("journal.txt"));
    Page()->TraceListener()->SaveLog(fileName);
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString firstLine = QString::fromUtf8(file.readLine());
    EXPECT_TRUE(firstLine.endsWith(UI::LogAppender::MarkerText(removed) + u'\n'))
        << firstLine.toStdString();
    file.close();

    // Cleared, the log and its count start from zero: past the limit again, the marker
    // counts only the lines written since.
    Click("_clearLogButton");
    EXPECT_TRUE(Log().empty());
    constexpr int again = UI::LogAppender::MaximumLines + 1;
    ASSERT_NO_FATAL_FAILURE(TraceLines(0, again));
    ExpectMarkerThenLatestLines(again);
}

TEST(LogMarkerTest, TheCountIsGroupedAsAFrenchNumber) {
    struct Case {
        std::int64_t Removed;
        const char16_t* Count;
    };
    const Case cases[] = {{1, u"1"},
                          {999, u"999"},
                          {1000, u"1\u202F000"},
                          {80000, u"80\u202F000"},
                          {1234567, u"1\u202F234\u202F567"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Removed);
        EXPECT_EQ(UI::LogAppender::MarkerText(c.Removed),
                  Q("… ") + QString::fromUtf16(c.Count) +
                      Q(" lignes plus anciennes retirées du journal."));
    }
}

TEST_F(LogViewPageTest, TheSaveButtonWritesTheLogToTheChosenFile) {
    auto& source = Devices::TraceSources::Default();
    source.TraceEvent(Platform::TraceEventType::Information, 0, "Inventaire démarré.");
    source.TraceEvent(Platform::TraceEventType::Warning, 0, "    Tag lu : ERREUR 001A, ABC.");
    auto* button = Control<QPushButton>("_saveLogButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), Q("Enregistrer le journal..."));

    Click("_saveLogButton");
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        dialog = Page()->findChild<QFileDialog*>();
        return dialog != nullptr && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString fileName = directory.filePath(QStringLiteral("session.txt"));
    QPointer<QFileDialog> guarded(dialog);
    dialog->selectFile(fileName);
    static_cast<QDialog*>(dialog)->accept();  // as the dialog's save button does
    ASSERT_TRUE(WaitUntil([&] { return guarded.isNull(); })) << "the dialog stayed";

    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "nothing saved";
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(Q(" Inventaire démarré."))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(Q("     Tag lu : ERREUR 001A, ABC."))) << lines[1].toStdString();
    // Saving writes nothing to the log itself.
    EXPECT_EQ(Log().size(), 2u);
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
