// The tag table beside the log: its batched model, sorting, copying, the CSV
// export, and the page feeding it from the reader's tag reads; the battery
// gauge's history tooltip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/BatteryHistory.h"
#include "app/TagTableModel.h"
#include "app/TagTableView.h"

namespace Varendal::Rfid::Testing {
namespace {

using Row = UI::TagTableModel::Row;

// Reads RFC 4180 text: fields separated by `separator`, records ended by CR LF, a field
// in quotes may hold the separator, CR LF and doubled quotes. Fails the test on anything
// else.
std::vector<std::vector<QString>> ParseCsv(const QString& text, QChar separator) {
    // Each pass of the outer loop reads one field, then looks at what follows it: a separator
    // keeps the record open, CR LF closes it, and anything else fails the test. The loop ends on
    // an exhausted text, so an empty text gives no records and no failure.
    std::vector<std::vector<QString>> records;
    std::vector<QString> record;
    QString field;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            ++i;
            while (true) {
                if (i >= text.size()) {
                    ADD_FAILURE() << "unterminated quoted field";
                    return records;
                }
                // The doubled quote has to be tested before the closing one, or the first half of
                // a pair would end the field. In "say ""hi""" the two pairs each add one quote,
                // the last quote stands alone and closes, and the field is say "hi".
                if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    i += 2;
                } else if (text[i] == '"') {
                    ++i;
                    break;
                } else {
                    field += text[i++];
                }
            }
        } else {
            // An unquoted field stops at a lone CR or LF too, so a bare line end reaches the check
            // below and is reported instead of being taken into the field.
            while (i < text.size() && text[i] != separator && text[i] != '\r' && text[i] != '\n') {
                EXPECT_NE(text[i], '"') << "a quote inside an unquoted field";
                field += text[i++];
            }
        }
        // The exchange hands over the field and leaves an empty one for the next pass. Two
        // separators in a row therefore give an empty field, not a repeat of the last one.
        record.push_back(std::exchange(field, QString()));
        if (i < text.size() && text[i] == separator) {
            ++i;
            continue;
        }
        // The bound on i + 1 comes first so that a text ending in a single CR is reported, not
        // read past its end. A last record without CR LF is reported here as well.
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') {
            i += 2;
        } else {
            ADD_FAILURE() << "a record not ended by CR LF at " << i;
            return records;
        }
        records.push_back(std::exchange(record, {}));
    }
    return records;
}

// A local date-time as the export writes it, for a spreadsheet.
qint64 FromSpreadsheetTime(const QString& text) {
    // The text carries no offset, so it is read as local time. T0 is built from a local date and
    // time too, which lets the values be compared in milliseconds whatever zone the tests run in.
    QDateTime time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    EXPECT_TRUE(time.isValid()) << text.toStdString();
    return time.toMSecsSinceEpoch();
}

// The rows an exported file holds, read back; the byte-order mark and the header row are
// checked here.
std::vector<Row> RowsOfCsv(const QByteArray& bytes, QChar separator = QLatin1Char(',')) {
    const QByteArray bom("\xEF\xBB\xBF");
    EXPECT_TRUE(bytes.startsWith(bom)) << "a UTF-8 byte-order mark first";
    const QByteArray body = bytes.mid(bom.size());
    const QString text = QString::fromUtf8(body);
    // Bytes that are not valid UTF-8 decode to replacement characters, which encode to other
    // bytes. Comparing the round trip with the original catches them.
    EXPECT_EQ(text.toUtf8(), body) << "the file is UTF-8";
    const auto records = ParseCsv(text, separator);
    EXPECT_FALSE(records.empty());
    // EXPECT_FALSE lets the function go on, so this return is what keeps records[0] from being
    // read in an empty list.
    if (records.empty()) {
        return {};
    }
    EXPECT_EQ(records[0], (std::vector<QString>{Q("Code"), Q("Lectures"), Q("Première lecture"),
                                                Q("Dernière lecture")}));
    std::vector<Row> rows;
    // Record 0 is the header, so the data starts at 1. A record with the wrong number of fields
    // fails the test and is left out, since the indexes below need four.
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].size(), 4u);
        if (records[i].size() == 4) {
            bool ok = false;
            rows.push_back({records[i][0], records[i][1].toULongLong(&ok),
                            FromSpreadsheetTime(records[i][2]),
                            FromSpreadsheetTime(records[i][3])});
            EXPECT_TRUE(ok) << records[i][1].toStdString();
        }
    }
    return rows;
}

// Rows are compared position by position, so the same rows in another order count as different.
// The export tests rely on this to check the order as well as the values.
bool SameRows(const std::vector<Row>& a, const std::vector<Row>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Code != b[i].Code || a[i].Reads != b[i].Reads ||
            a[i].FirstSeen != b[i].FirstSeen || a[i].LastSeen != b[i].LastSeen) {
            return false;
        }
    }
    return true;
}

// Local time 09:30:01.005. Expected texts follow by adding the offset: T0 + 70 shows as
// 09:30:01.075 and T0 + 1020 as 09:30:02.025.
const qint64 T0 = QDateTime(QDate(2026, 12, 24), QTime(9, 30, 1, 5)).toMSecsSinceEpoch();

TEST(TagTableModelTest, ReadsWaitForTheirBatchAndEachBatchIsOneChangeAndOneInsertion) {
    UI::TagTableModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy summary(&model, &UI::TagTableModel::SummaryChanged);
    // A is read at +20, +10 and +40. The expected row has 3 reads, first seen at +10 and last seen
    // at +40, so the times are the earliest and latest, not those of the first and last calls.
    model.AddRead("A", T0 + 20);
    model.AddRead("B", T0 + 30);
    model.AddRead("A", T0 + 10);  // reads may reach the table slightly out of order
    model.AddRead("A", T0 + 40);
    EXPECT_EQ(model.rowCount(), 0) << "nothing shows before the batch";
    EXPECT_EQ(model.TotalReads(), 0u);
    model.Flush();
    ASSERT_EQ(model.rowCount(), 2);
    // Two new codes arrive as a single inserted range. No data change is expected, because neither
    // row existed before this batch.
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(summary.count(), 1);
    EXPECT_TRUE(SameRows(model.Rows(), {{"A", 3, T0 + 10, T0 + 40}, {"B", 1, T0 + 30, T0 + 30}}));

    // This batch mixes a known code, read twice, with a new one. B must give one change of row 1
    // and C one insertion, however many reads are behind them.
    model.AddRead("B", T0 + 50);
    model.AddRead("C", T0 + 60);
    model.AddRead("B", T0 + 70);
    model.Flush();
    EXPECT_EQ(inserted.count(), 2);
    // The signal's arguments are indexed next, so a missing signal has to end the test here.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().column(), UI::TagTableModel::LastSeenColumn);
    EXPECT_TRUE(SameRows(
        model.Rows(),
        {{"A", 3, T0 + 10, T0 + 40}, {"B", 3, T0 + 30, T0 + 70}, {"C", 1, T0 + 60, T0 + 60}}));
    // Four reads in the first batch and three in the second: the total counts reads, not rows.
    EXPECT_EQ(model.TotalReads(), 7u);
    EXPECT_EQ(model.data(model.index(1, UI::TagTableModel::ReadsColumn)).toULongLong(), 3u);
    EXPECT_EQ(model.data(model.index(1, UI::TagTableModel::LastSeenColumn)).toString(),
              Q("09:30:01.075"));
    // The sort role gives the raw milliseconds where the display role gives text, so that sorting
    // does not depend on how a time is written.
    EXPECT_EQ(
        model.data(model.index(1, UI::TagTableModel::LastSeenColumn), UI::TagTableModel::SortRole),
        QVariant(T0 + 70));

    // D is still waiting when Clear runs. The Flush after it shows that Clear drops waiting reads
    // too; otherwise D would appear as the first row of the emptied table.
    model.AddRead("D", T0 + 80);
    model.Clear();
    model.Flush();
    EXPECT_EQ(model.rowCount(), 0) << "a waiting read goes with the rest";
    EXPECT_EQ(model.TotalReads(), 0u);
}

TEST(TagTableModelTest, ABatchArrivesByItselfAndTheRateCountsTheLastSecond) {
    UI::TagTableModel model;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    model.AddRead("OLD", now - 1500);
    model.AddRead("A", now - 900);
    model.AddRead("A", now - 10);
    // The rate is asked for before any batch has run, so it has to include waiting reads. Of the
    // ages 1500, 900 and 10 ms, two lie within the last second.
    EXPECT_EQ(model.ReadsInLastSecond(now), 2u);
    // Flush is not called here: the rows can appear only through the model's own timer, while
    // WaitUntil lets events run.
    EXPECT_TRUE(WaitUntil([&] { return model.rowCount() == 2; }));
    EXPECT_EQ(model.TotalReads(), 3u);
    // Once the second has passed, the rate is back to 0 and the timer rests.
    QSignalSpy summary(&model, &UI::TagTableModel::SummaryChanged);
    EXPECT_TRUE(WaitUntil([&] {
        return model.ReadsInLastSecond(QDateTime::currentMSecsSinceEpoch()) == 0 &&
               summary.count() > 0;
    }));
    // After three more batch intervals at most one further summary may come, which allows for a
    // tick already due when the count was taken. A timer still running would give about three.
    const int ticks = summary.count();
    QTest::qWait(3 * static_cast<int>(UI::TagTableModel::BatchInterval.count()));
    EXPECT_LE(summary.count(), ticks + 1);
}

// A table on its own with a few rows: sorting, copying and the CSV text.
class TagTableViewTest : public ::testing::Test {
  protected:
    // A fatal assertion here keeps the test body from running, so the tests can use _table without
    // checking it again.
    void SetUp() override {
        _view.resize(500, 300);
        _view.show();
        _table = ControlOf<QTableView>(&_view, "_tagTableView");
        ASSERT_NE(_table, nullptr);
        auto& model = _view.Model();
        // The read counts 3, 1 and 2 all differ, so sorting by reads has a single right answer.
        // The other two codes hold a comma and quotes, which the CSV tests need.
        for (int i = 0; i < 3; ++i) {
            model.AddRead("E2001", T0 + i);
        }
        model.AddRead("A,B", T0 + 10);
        model.AddRead("say \"hi\"", T0 + 20);
        model.AddRead("say \"hi\"", T0 + 1020);
        model.Flush();
    }

    // Reads through the model the table view shows, so row numbers follow the current sort and not
    // the order in which the codes were first read.
    QString Cell(int row, int column) const {
        return _table->model()->index(row, column).data().toString();
    }

    UI::TagTableView _view;
    QTableView* _table = nullptr;
};

TEST_F(TagTableViewTest, SortsByAnyColumnAndCopiesTheSelectedRowsAsShown) {
    EXPECT_EQ(Cell(0, 0), "E2001") << "in order of first reading at first";
    EXPECT_EQ(Cell(2, 0), "say \"hi\"");
    // The operator clicks the reads column's header, twice: most read first.
    QHeaderView* header = _table->horizontalHeader();
    // The position is where the section starts in the viewport; five pixels more puts the click
    // inside the section and off its border. The click goes to the viewport because that is the
    // widget receiving the header's mouse events.
    const int x = header->sectionViewportPosition(UI::TagTableModel::ReadsColumn) + 5;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    const bool descending = header->sortIndicatorOrder() == Qt::DescendingOrder;
    // A second click is made only when the first one sorted ascending, so the test does not depend
    // on which order a first click gives.
    if (!descending) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    }
    EXPECT_EQ(Cell(0, 0), "E2001");
    EXPECT_EQ(Cell(1, 0), "say \"hi\"");
    EXPECT_EQ(Cell(2, 0), "A,B");
    // Times sort by value, not by text.
    _table->sortByColumn(UI::TagTableModel::LastSeenColumn, Qt::DescendingOrder);
    EXPECT_EQ(Cell(0, 0), "say \"hi\"");

    _table->selectRow(0);
    // Last seen descending gives say "hi" (+1020), A,B (+10), E2001 (+2), so row 2 is E2001.
    // Select without a clear keeps row 0 selected, and Rows widens the single index to its whole
    // row. The unselected row between them must not be copied.
    _table->selectionModel()->select(_table->model()->index(2, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QGuiApplication::clipboard()->clear();
    _table->setFocus();
    QTest::keyClick(_table, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(
        QGuiApplication::clipboard()->text(),
        Q("say \"hi\"\t2\t09:30:01.025\t09:30:02.025\nE2001\t3\t09:30:01.005\t09:30:01.007\n"));
}

// Under every style the system offers, and with a larger font, each title fits where the
// style draws it beside the sort indicator, in bold as a highlighted section draws it.
TEST_F(TagTableViewTest, EachTitleFitsBesideTheSortIndicatorUnderEveryStyle) {
    // The style belongs to the whole application and would carry over into later tests, so its
    // name is kept to set it back at the end.
    const QString previousStyle = QApplication::style()->name();
    const QFont previousFont = _view.font();
    QHeaderView* header = _table->horizontalHeader();
    auto expectTitlesFit = [&] {
        for (int column = 0; column < header->count(); ++column) {
            const QString title = _table->model()->headerData(column, Qt::Horizontal).toString();
            SCOPED_TRACE(title.toStdString());
            QStyleOptionHeader option;
            option.initFrom(header);
            option.state |= QStyle::State_Horizontal | QStyle::State_On;
            option.orientation = Qt::Horizontal;
            option.section = column;
            option.text = title;
            option.sortIndicator = QStyleOptionHeader::SortUp;
            option.rect = QRect(0, 0, header->sectionSize(column), header->height());
            QFont bold = header->font();
            bold.setBold(true);
            // The width is measured in bold, the widest form the title takes, while the option
            // below holds the section's real size. A column sized for the normal weight would fail
            // here.
            const int needed = QFontMetrics(bold).horizontalAdvance(title);
            const QRect label =
                header->style()->subElementRect(QStyle::SE_HeaderLabel, &option, header);
            EXPECT_GE(label.width(), needed) << "section " << header->sectionSize(column);
            // Centred in its label, the title does not run under the arrow.
            const QRect arrow =
                header->style()->subElementRect(QStyle::SE_HeaderArrow, &option, header);
            const QRect text(label.center().x() - needed / 2, label.top(), needed, label.height());
            // Some styles place the arrow above or below the title, and some give no valid
            // rectangle for it. The sideways check matters only when arrow and text share some
            // height.
            if (arrow.isValid() && arrow.top() < text.bottom() && arrow.bottom() > text.top()) {
                EXPECT_TRUE(arrow.left() >= text.right() || arrow.right() <= text.left())
                    << "arrow " << arrow.left() << "-" << arrow.right() << ", text " << text.left()
                    << "-" << text.right();
            }
        }
    };
    for (const QString& style : QStyleFactory::keys()) {
        SCOPED_TRACE(style.toStdString());
        // The application takes ownership of the style passed in and deletes the one it replaces,
        // so a fresh style is created each time and no pointer to an old one is kept.
        QApplication::setStyle(QStyleFactory::create(style));
        // The measurements ask the header for its style, so they wait until it has the new one.
        // Case is ignored because a factory key and a style's name may differ in it.
        ASSERT_TRUE(WaitUntil(
            [&] { return header->style()->name().compare(style, Qt::CaseInsensitive) == 0; }));
        expectTitlesFit();
        QFont large = previousFont;
        large.setPointSizeF(previousFont.pointSizeF() * 1.6);
        _view.setFont(large);
        expectTitlesFit();
        // Back to the normal font, so that the next style is also measured first at the usual
        // size.
        _view.setFont(previousFont);
    }
    QApplication::setStyle(QStyleFactory::create(previousStyle));
}

TEST_F(TagTableViewTest, TheCsvQuotesWhatNeedsItAndReadsBackToTheSameRows) {
    // The export follows the order shown. Sorting by code puts A,B before E2001 although E2001 was
    // read first, which the expected rows below depend on.
    _table->sortByColumn(UI::TagTableModel::CodeColumn, Qt::AscendingOrder);
    const QByteArray csv = _view.RowsAsCsv(QLatin1Char(','));
    // The fields that need it are quoted; every record ends with CR LF.
    EXPECT_TRUE(csv.contains("\r\n\"A,B\",1,"));
    // The field is wrapped in quotes and each quote inside it is doubled, so say "hi" ends in
    // three quotes: a doubled one and the closing one.
    EXPECT_TRUE(csv.contains("\r\n\"say \"\"hi\"\"\",2,"));
    EXPECT_TRUE(csv.endsWith("\r\n"));
    const std::vector<Row> expected{{"A,B", 1, T0 + 10, T0 + 10},
                                    {"E2001", 3, T0, T0 + 2},
                                    {"say \"hi\"", 2, T0 + 20, T0 + 1020}};
    EXPECT_TRUE(SameRows(RowsOfCsv(csv), expected));
    // A date and a time with milliseconds, as a spreadsheet reads a date-time: no "T", no offset.
    EXPECT_TRUE(csv.contains(",2026-12-24 09:30:01.015,2026-12-24 09:30:01.015\r\n"));

    // With semicolons, the comma needs no quotes, the semicolon does.
    _view.Model().AddRead("C;D", T0 + 30);
    // Without this the new read would still be waiting for its batch and be absent from the
    // export.
    _view.Model().Flush();
    const QByteArray semicolons = _view.RowsAsCsv(QLatin1Char(';'));
    EXPECT_TRUE(semicolons.contains("\r\nA,B;1;"));
    EXPECT_TRUE(semicolons.contains("\r\n\"C;D\";1;"));
    EXPECT_EQ(RowsOfCsv(semicolons, QLatin1Char(';')).size(), 4u);
}

// The semicolon cases are locales that write decimals with a comma, where a comma between fields
// would be ambiguous; the other two use a decimal point.
TEST(TagTableCsvTest, TheLocaleChoosesTheSeparator) {
    const struct {
        QLocale::Language Language;
        QLocale::Territory Territory;
        char Separator;
    } cases[] = {{QLocale::French, QLocale::France, ';'},
                 {QLocale::German, QLocale::Germany, ';'},
                 {QLocale::English, QLocale::UnitedStates, ','},
                 {QLocale::C, QLocale::AnyTerritory, ','}};
    for (const auto& c : cases) {
        const QLocale locale(c.Language, c.Territory);
        EXPECT_EQ(UI::TagTableView::LocaleSeparator(locale), QLatin1Char(c.Separator))
            << locale.name().toStdString();
    }
}

TEST(TagTableCsvTest, CodesThatASpreadsheetWouldRunAsFormulasAreWrittenAsText) {
    UI::TagTableView view;
    const std::string codes[] = {"=HYPERLINK(\"http://x\",\"y\")", "+1+cmd|' /C calc'!A0", "-2",
                                 "@SUM(A1)", "E2=00"};
    // Rising times and one common batch keep the codes in the order of the array, so code i is
    // found in record i + 1, after the header.
    for (int i = 0; i < 5; ++i) {
        view.Model().AddRead(codes[i], T0 + i);
    }
    view.Model().Flush();
    // ParseCsv does not know the byte-order mark, so its three bytes are dropped first; left in,
    // they would become part of the first header field.
    const auto records =
        ParseCsv(QString::fromUtf8(view.RowsAsCsv(QLatin1Char(',')).mid(3)), QLatin1Char(','));
    ASSERT_EQ(records.size(), 6u);
    // The apostrophe is part of the written field and comes back when the text is parsed. This
    // code also holds a comma and quotes, so the prefix and the quoting have to work together.
    EXPECT_EQ(records[1][0], Q("'=HYPERLINK(\"http://x\",\"y\")"));
    EXPECT_EQ(records[2][0], Q("'+1+cmd|' /C calc'!A0"));
    EXPECT_EQ(records[3][0], Q("'-2"));
    EXPECT_EQ(records[4][0], Q("'@SUM(A1)"));
    EXPECT_EQ(records[5][0], Q("E2=00")) << "only the first character matters";
}

// Python's csv module, as a script reading an export would, in both forms.
TEST(TagTableCsvTest, PythonsCsvModuleReadsBothForms) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        GTEST_SKIP() << "no python3";
    }
    UI::TagTableView view;
    // The code holds both separators, so it needs quotes in either form and the two files must
    // read back to the same rows.
    view.Model().AddRead("A,B;C", T0);
    view.Model().AddRead("say \"hi\"", T0 + 1);
    view.Model().AddRead("say \"hi\"", T0 + 1001);
    view.Model().Flush();
    QTemporaryDir directory;
    // utf-8-sig removes the byte-order mark and newline='' leaves the line ends to the csv module.
    // strptime raises on a malformed date, which shows as a non-zero exit code. json.dumps escapes
    // accented letters, so the output does not depend on the console's encoding.
    const char* script =
        "import csv, datetime, json, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
        "    rows = list(csv.reader(f, delimiter=sys.argv[2]))\n"
        "for row in rows[1:]:\n"
        "    datetime.datetime.strptime(row[2], '%Y-%m-%d %H:%M:%S.%f')\n"
        "print(json.dumps(rows))\n";
    for (const char separator : {',', ';'}) {
        const QString path = directory.filePath(QStringLiteral("tags%1.csv").arg(separator));
        view.ExportCsv(path, QLatin1Char(separator));
        QProcess process;
        process.start(python, {QStringLiteral("-c"), QString::fromLatin1(script), path,
                               QString(QLatin1Char(separator))});
        ASSERT_TRUE(process.waitForFinished(60'000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        const QString out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        // One expected text serves both separators, as the separator must leave no trace in the
        // parsed rows. The second code's times are T0 + 1 and T0 + 1001, hence 01.006 and 02.006.
        EXPECT_EQ(out, Q("[[\"Code\", \"Lectures\", \"Premi\\u00e8re lecture\", "
                         "\"Derni\\u00e8re lecture\"], "
                         "[\"A,B;C\", \"1\", \"2026-12-24 09:30:01.005\", "
                         "\"2026-12-24 09:30:01.005\"], "
                         "[\"say \\\"hi\\\"\", \"2\", \"2026-12-24 09:30:01.006\", "
                         "\"2026-12-24 09:30:02.006\"]]"))
            << "separator " << separator;
    }
}

// The page's table, fed by the fake reader.
class PageTagTableTest : public FakeAppFixture {
  protected:
    UI::TagTableView* Table() const { return Control<UI::TagTableView>("_tagTable"); }

    // Opens the export's file dialog.
    QFileDialog* OpenExportDialog() {
        Click(ControlOf<QPushButton>(Table(), "_exportTagsButton"));
        QFileDialog* dialog = nullptr;
        EXPECT_TRUE(WaitUntil([&] {
            dialog = Page()->findChild<QFileDialog*>(Q("_exportTagsFileDialog"));
            return dialog != nullptr && dialog->isVisible();
        }));
        // Null when no dialog was found in time: the EXPECT above records the failure but does not
        // stop the caller, which has to check the pointer.
        return dialog;
    }

    // Saves the table through its button and the file dialog, with the dialog's file type
    // `filter` (index in its list) when given; `inspect` sees the dialog first. Returns the
    // file's bytes.
    QByteArray ExportThroughTheButton(const QString& path, int filter = -1,
                                      const std::function<void(QFileDialog&)>& inspect = {}) {
        QFileDialog* dialog = OpenExportDialog();
        if (dialog == nullptr) {
            return {};
        }
        if (inspect) {
            inspect(*dialog);
        }
        // With a filter, the dialog's signal is emitted by hand and the dialog then closed by
        // reject, so what is tested is the page's answer to fileSelected. Without one, the dialog
        // goes through its own accept.
        if (filter >= 0) {
            dialog->selectNameFilter(dialog->nameFilters().value(filter));
            EXPECT_EQ(dialog->selectedNameFilter(), dialog->nameFilters().value(filter));
            emit dialog->fileSelected(path);  // what the dialog announces when accepted
            dialog->reject();
        } else {
            dialog->setDirectory(QFileInfo(path).absolutePath());
            dialog->selectFile(QFileInfo(path).fileName());
            EXPECT_EQ(dialog->selectedFiles(), QStringList{path});
            // QFileDialog declares accept as protected while it is public in QDialog, hence the
            // cast. The call is virtual, so QFileDialog's own version still runs.
            static_cast<QDialog*>(dialog)->accept();  // as the Save button does
        }
        QFile file(path);
        EXPECT_TRUE(WaitUntil([&] { return file.exists(); }));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
};

TEST_F(PageTagTableTest, CountsTheErrorFreeReadsOfAnInventoryAndANewInventoryStartsAfresh) {
    // Six reads, of which the one with a non-zero first value must not count: the total is 5, and
    // ABC ends with 1 read instead of 2.
    Script().InventoryTags = {{0, "E200001"}, {0, "E200002"}, {0, "E200001"},
                              {0x1A, "ABC"},  {0, "E200001"}, {0, "ABC"}};
    Connect();
    Click("_startInventoryButton");
    ASSERT_TRUE(WaitUntil([&] { return Table()->Model().TotalReads() == 5; }));
    std::map<QString, std::uint64_t> counts;
    for (const Row& row : Table()->Model().Rows()) {
        counts[row.Code] = row.Reads;
        EXPECT_LE(row.FirstSeen, row.LastSeen);
    }
    EXPECT_EQ(counts,
              (std::map<QString, std::uint64_t>{{"E200001", 3}, {"E200002", 1}, {"ABC", 1}}));
    // Only the start of the text is compared, because the rate after it changes with time.
    EXPECT_TRUE(ControlOf<QLabel>(Table(), "_tagSummaryTextBlock")
                    ->text()
                    .startsWith(Q("Tags distincts : 3   Lectures : 5   Débit : ")));
    Click("_stopButton");
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Arrêté."); }));
    EXPECT_EQ(Table()->Model().rowCount(), 3) << "the rows stay after the stop";

    // The same reads again: the table holds them alone, not added to the first ones.
    const qint64 secondStart = QDateTime::currentMSecsSinceEpoch();
    Click("_startInventoryButton");
    // The first inventory already left 5 reads in 3 rows, so those numbers alone would be true
    // before the second one began. Requiring first readings no earlier than secondStart tells the
    // new rows from the old ones.
    EXPECT_TRUE(WaitUntil([&] {
        const auto& rows = Table()->Model().Rows();
        return Table()->Model().TotalReads() == 5 && rows.size() == 3 &&
               std::all_of(rows.begin(), rows.end(),
                           [&](const Row& row) { return row.FirstSeen >= secondStart; });
    }));
}

TEST_F(PageTagTableTest, ExportsThroughTheButtonAndAFileThatCannotBeWrittenIsReported) {
    Script().InventoryTags = {{0, "E200001"}, {0, "E200002"}, {0, "E200001"}};
    Connect();
    Click("_startInventoryButton");
    ASSERT_TRUE(WaitUntil([&] { return Table()->Model().TotalReads() == 3; }));
    QTemporaryDir directory;
    const QByteArray csv = ExportThroughTheButton(directory.filePath(Q("tags.csv")));
    EXPECT_TRUE(
        SameRows(RowsOfCsv(csv, UI::TagTableView::LocaleSeparator()), Table()->Model().Rows()));

    // The parent folder does not exist, so opening the file fails.
    const QString nowhere = directory.filePath(Q("no-such-folder/tags.csv"));
    Table()->ExportCsv(directory.filePath(Q("ok.csv")));  // the direct call works too
    Click(ControlOf<QPushButton>(Table(), "_exportTagsButton"));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        dialog = Page()->findChild<QFileDialog*>(Q("_exportTagsFileDialog"));
        return dialog != nullptr && dialog->isVisible();
    }));
    emit dialog->fileSelected(nowhere);  // what the dialog announces when accepted
    dialog->reject();
    EXPECT_TRUE(WaitForErrorLine(Q("Impossible d'enregistrer les tags dans « ") + nowhere));
}

TEST_F(PageTagTableTest, TheSaveDialogOffersBothSeparatorsAndOpensInTheLastFolderUsed) {
    Script().InventoryTags = {{0, "E200001"}, {0, "E200002"}};
    Connect();
    Click("_startInventoryButton");
    ASSERT_TRUE(WaitUntil([&] { return Table()->Model().TotalReads() == 2; }));
    QTemporaryDir first;
    QTemporaryDir second;
    // The locale's separator is offered first; the other one is a choice away.
    const bool semicolonFirst = UI::TagTableView::LocaleSeparator() == QLatin1Char(';');
    // Passed as the inspect step, so it sees the dialog before a filter is chosen. A failed ASSERT
    // leaves just this lambda, not the test around it.
    const auto offersBoth = [&](QFileDialog& dialog) {
        const QStringList filters = dialog.nameFilters();
        ASSERT_GE(filters.size(), 2);
        EXPECT_TRUE(filters[0].contains(semicolonFirst ? Q("point-virgule") : Q("virgule")));
        EXPECT_TRUE(filters[1].contains(semicolonFirst ? Q("virgule") : Q("point-virgule")));
        EXPECT_NE(QDir(dialog.directory()).absolutePath(), QDir::current().absolutePath())
            << "not the working directory";
    };
    for (const int filter : {0, 1}) {
        // If the semicolon comes first, filter 0 means semicolon and filter 1 comma; if the comma
        // comes first, it is the reverse. Comparing the two conditions covers both.
        const bool semicolons = (filter == 0) == semicolonFirst;
        // Each pass saves into its own folder. The wait for the file cannot be met by the earlier
        // export, and second becomes the last folder used, which the checks after the loop expect.
        const QByteArray csv = ExportThroughTheButton(
            (filter == 0 ? first : second).filePath(Q("tags.csv")), filter, offersBoth);
        EXPECT_TRUE(SameRows(RowsOfCsv(csv, semicolons ? QLatin1Char(';') : QLatin1Char(',')),
                             Table()->Model().Rows()))
            << "filter " << filter;
    }
    // Both file dialogs open in the folder used last, even after a restart (the settings).
    QFileDialog* dialog = OpenExportDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(second.path()).absolutePath());
    dialog->reject();
    // The log's save dialog has not been used in this test, so opening in second shows that it
    // shares the remembered folder with the tag export.
    Click("_saveLogButton");
    QFileDialog* logDialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        logDialog = Page()->findChild<QFileDialog*>(Q("_saveLogFileDialog"));
        return logDialog != nullptr && logDialog->isVisible();
    }));
    EXPECT_EQ(QDir(logDialog->directory()).absolutePath(), QDir(second.path()).absolutePath());
    logDialog->reject();
}

TEST(BatteryHistoryTest, KeepsEachChangeWithItsTimeAndShowsTheLatest) {
    UI::BatteryHistory history;
    EXPECT_EQ(history.ToolTip(), "");
    history.Record(T0, 75);
    // The level is the same as before, so this reading must add no line: the tooltip goes from 75
    // % at 09:30:01 straight to 50 % at 09:30:21.
    history.Record(T0 + 10'000, 75);
    history.Record(T0 + 20'000, 50);
    EXPECT_EQ(history.ToolTip(),
              Q("Niveau de batterie depuis la connexion :\n09:30:01   75 %\n09:30:21   50 %"));
    // The levels alternate from 25, which differs from the 50 before it, so all 40 are changes and
    // the history has seen 42. With 12 reported as not shown, 30 remain, plus the heading and the
    // note about the older ones.
    for (int i = 0; i < 40; ++i) {
        history.Record(T0 + 30'000 + i * 1000, i % 2 == 0 ? 25 : 0);
    }
    const QStringList lines = history.ToolTip().split('\n');
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(UI::BatteryHistory::MaxLines + 2));
    EXPECT_EQ(lines[1], Q("(12 changements plus anciens non affichés)"));
    // The last reading is at T0 + 69 s, which is 09:31:10. The single digit has one more space
    // before it, so the percentages stay aligned.
    EXPECT_EQ(lines.back(), Q("09:31:10    0 %"));
}

TEST_F(PageTagTableTest, TheBatteryGaugeListsTheLevelsOfTheConnection) {
    Script().KeepAliveInterval = 20ms;
    Connect();
    auto* gauge = Control<QProgressBar>("_remainingBatteryProgressBar");
    EXPECT_TRUE(gauge->toolTip().endsWith(Q("  75 %")));
    Fake()->SetRemainingBattery(25);
    ASSERT_TRUE(WaitUntil([&] { return gauge->toolTip().endsWith(Q("  25 %")); }));
    // The heading and two levels. Repeated reports of an unchanged level must not add lines while
    // the connection lasts.
    EXPECT_EQ(gauge->toolTip().split('\n').size(), 3);
    // A new connection starts a new history.
    Click("_connectButton");
    Connect();
    // The heading and one level: the 75 % and 25 % of the first connection are gone.
    EXPECT_EQ(gauge->toolTip().split('\n').size(), 2);
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
