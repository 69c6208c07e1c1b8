// The tag table against the simulated reader on a real pseudo-terminal: every
// read the reader sends is counted once, and the export holds the same rows.
#include <gtest/gtest.h>

#ifdef TAGPROBE_HAVE_SIM

#include <memory>
#include <numeric>
#include <set>
#include <string>

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>

#include "AppTestSupport.h"
#include "app/TagTableModel.h"
#include "app/TagTableView.h"
#include "sim/Simulator.h"
#include "sim/TagSpec.h"

namespace Varendal::Rfid::Testing {
namespace {

// Runs one inventory from end to end against a simulated reader: the simulator sends reads over
// its port, the application counts them in the tag table's model, and the export button writes the
// rows to a CSV file. The simulator's own count of reads sent is the reference for the model's
// total, the sum of its rows and the summary label, and the file is then compared with the rows.
// The fixture holds the simulator, which has to be started before the connection and to outlive
// it.
class TagTableSimulatedTest : public AppFixture {
  protected:
    // The order matters: the reader is disconnected while the simulator still answers at the other
    // end of the port, the application is taken down next, and the simulator goes last.
    void TearDown() override {
        if (Page() != nullptr && Reader().IsConnected()) {
            Reader().Disconnect();
        }
        AppFixture::TearDown();
        _sim.reset();
    }

    std::unique_ptr<Sim::Simulator> _sim;
};

TEST_F(TagTableSimulatedTest, FiftyTagsFillFiftyRowsWhoseCountsAddUpToTheReadsSent) {
    Sim::SimulatorOptions options;
    options.Tags = Sim::GeneratedTags(50);
    options.TagReadsPerSecond = 300;  // within what 115200 baud carries
    // 300 reads a second for 800 ms make about 240 reads, well above the 50 tags that must each be
    // seen.
    options.AutoStopAfter = std::chrono::milliseconds(800);
    _sim = std::make_unique<Sim::Simulator>(options);
    _sim->Start();
    ConnectThroughDialog(QString::fromStdString(_sim->PortName()));
    auto* table = Control<UI::TagTableView>("_tagTable");
    ASSERT_NE(table, nullptr);
    const UI::TagTableModel& model = table->Model();

    Click("_startInventoryButton");
    // The reader stops by itself; its tag reads all came before its "As".
    ASSERT_TRUE(WaitForLog([](const LogLine& l) { return l.Text == Q("Arrêté."); }));
    // Taken once the reader has stopped, so the count no longer grows. The table may still lag
    // behind it, which is why its total is waited for below.
    const std::size_t sent = _sim->TagReadsSent();
    EXPECT_GE(sent, 50u) << "every tag read at least once";
    EXPECT_EQ(_sim->DroppedBytes(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return model.TotalReads() == sent; }))
        << model.TotalReads() << " reads shown, " << sent << " sent";

    ASSERT_EQ(model.rowCount(), 50);
    // A set drops duplicates, so a code that had been given two rows would leave fewer than 50
    // entries here.
    std::set<std::string> codes;
    std::uint64_t sum = 0;
    for (const auto& row : model.Rows()) {
        codes.insert(row.Code.toStdString());
        sum += row.Reads;
        EXPECT_LE(row.FirstSeen, row.LastSeen);
    }
    EXPECT_EQ(sum, sent);
    const auto simulated = _sim->TagCodes();
    EXPECT_EQ(codes, std::set<std::string>(simulated.begin(), simulated.end()));
    EXPECT_TRUE(ControlOf<QLabel>(table, "_tagSummaryTextBlock")
                    ->text()
                    .startsWith(QStringLiteral("Tags distincts : 50   Lectures : %1   ")
                                    .arg(static_cast<qulonglong>(sent))));

    // Saved through the button, the file reads back to the very rows, in the order shown.
    QTemporaryDir directory;
    const QString path = directory.filePath(Q("inventaire.csv"));
    Click(ControlOf<QPushButton>(table, "_exportTagsButton"));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        dialog = Page()->findChild<QFileDialog*>(Q("_exportTagsFileDialog"));
        return dialog != nullptr && dialog->isVisible();
    }));
    dialog->selectFile(path);
    // QFileDialog makes accept() protected while QDialog has it public; the call is virtual, so
    // the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
    QFile file(path);
    ASSERT_TRUE(WaitUntil([&] { return file.exists(); }));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(Q("\r\n"));
    ASSERT_EQ(lines.size(), 52) << "header, 50 rows, and the empty text after the last CR LF";
    EXPECT_EQ(lines[0], Q("Code,Lectures,Première lecture,Dernière lecture"));
    EXPECT_EQ(lines[51], "");
    for (int i = 0; i < 50; ++i) {
        const auto& row = model.Rows()[static_cast<std::size_t>(i)];  // shown by first read
        // A plain split is enough as long as no code holds a comma; one that did would give more
        // than 4 fields and stop the test here.
        const QStringList fields = lines[i + 1].split(',');
        ASSERT_EQ(fields.size(), 4) << lines[i + 1].toStdString();
        EXPECT_EQ(fields[0], row.Code);
        EXPECT_EQ(fields[1].toULongLong(), row.Reads);
        // Compared as instants in milliseconds, so the offset written in the text plays no part.
        EXPECT_EQ(QDateTime::fromString(fields[2], Qt::ISODateWithMs).toMSecsSinceEpoch(),
                  row.FirstSeen);
        EXPECT_EQ(QDateTime::fromString(fields[3], Qt::ISODateWithMs).toMSecsSinceEpoch(),
                  row.LastSeen);
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Testing

#endif  // TAGPROBE_HAVE_SIM
