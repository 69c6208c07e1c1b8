// The tag table under a steady inventory: how much of a core the GUI thread
// spends on the table when 5,000 tag reads a second reach the application.
//
// Two parts, each alternating its contenders (A B C A B C ...) and printing
// medians; every sample is the GUI thread's CPU time (CLOCK_THREAD_CPUTIME_ID)
// over a measuring window, after a settling time, divided by the wall time.
// The table is shown (700x500), 200 tags are read round-robin.
//  1. direct: a 10 ms GUI timer hands 50 reads per tick (5,000 a second) to
//     the table's model, or to nothing; the difference is the table alone
//     (recording, batches, sorting, painting), with little noise.
//  2. whole road: the simulated reader floods a pseudo-terminal with 5,000
//     tag reads a second, the AT188 driver and the facade deliver them to the
//     GUI thread's scheduler, and the table follows the facade's TagRead
//     events, or is detached; a counter of the reads runs on the GUI thread in
//     both. The "none" figure is what the library's delivery costs the GUI
//     thread by itself.
// Contenders "sorted" sort the table by reads, descending, so rows move at
// every batch. Run: build/<dir>/bench/tagtable_bench (offscreen unless
// QT_QPA_PLATFORM says otherwise); use a Release build for the figures.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTableView>
#include <QTimer>

#include "app/QtTaskScheduler.h"
#include "app/TagTableModel.h"
#include "app/TagTableView.h"
#include "devices/RfidReader.h"
#include "devices/TraceSources.h"
#include "platform/TraceSource.h"
#include "sim/Simulator.h"
#include "sim/TagSpec.h"

namespace {

using namespace Varendal::Rfid;
namespace Platform = Varendal::Platform;
using namespace std::chrono_literals;

constexpr int ReadsPerSecond = 5000;
constexpr int Tags = 200;
constexpr auto Settle = 500ms;
constexpr auto Measure = 2000ms;
constexpr int DirectRounds = 7;
constexpr int RoadRounds = 5;

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void RunEventLoopFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename T>
void WaitFor(Platform::Task<T>& task) {
    while (!task.IsCompleted()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    task.Get();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The GUI thread's share of a core over one window, after settling.
double MeasureCpuPercent() {
    RunEventLoopFor(Settle);
    const double cpuBefore = ThreadCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    RunEventLoopFor(Measure);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    return 100.0 * (ThreadCpuSeconds() - cpuBefore) / wall;
}

struct Contender {
    const char* Name;
    std::function<void()> Prepare;
    std::vector<double> Samples;
};

// Runs the contenders alternately, `rounds` times, and prints their medians against the first.
void RunAlternately(const char* part, std::vector<Contender>& contenders, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (Contender& contender : contenders) {
            contender.Prepare();
            contender.Samples.push_back(MeasureCpuPercent());
        }
    }
    const double floor = Median(contenders.front().Samples);
    for (const Contender& contender : contenders) {
        std::string runs;
        for (double sample : contender.Samples) {
            runs += fmt::format(" {:.2f}", sample);
        }
        std::printf("%-11s %-14s: %5.2f %% of a core, %+5.2f against %s (runs:%s)\n", part,
                    contender.Name, Median(contender.Samples), Median(contender.Samples) - floor,
                    contenders.front().Name, runs.c_str());
    }
}

std::vector<std::string> Codes() {
    std::vector<std::string> codes;
    for (const Sim::TagSpec& tag : Sim::GeneratedTags(Tags)) {
        codes.push_back(tag.Code);
    }
    return codes;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    UI::QtTaskScheduler scheduler;
    Devices::TraceSources::Default().ClearListeners();
    Devices::TraceSources::Default().SetLevel(Platform::SourceLevels::Information);

    UI::TagTableView table;
    table.resize(700, 500);
    table.show();
    auto* view = table.findChild<QTableView*>(QStringLiteral("_tagTableView"));
    auto sortBy = [view](int column, Qt::SortOrder order) { view->sortByColumn(column, order); };
    std::printf("tag table bench (%s, %d tags, %d reads/s, windows of %lld ms)\n",
                qPrintable(QGuiApplication::platformName()), Tags, ReadsPerSecond,
                static_cast<long long>(Measure.count()));

    // 1. Direct: the same 10 ms feeder, handing its reads to the table or to nothing.
    {
        const std::vector<std::string> codes = Codes();
        bool toTable = false;
        std::size_t next = 0;
        std::uint64_t fed = 0;
        QTimer feeder;
        feeder.setTimerType(Qt::PreciseTimer);
        feeder.setInterval(10);
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            for (int i = 0; i < ReadsPerSecond / 100; ++i) {
                const std::string& code = codes[next++ % codes.size()];
                if (toTable) {
                    table.Model().AddRead(code, now);
                } else {
                    fed += code.size();  // the same walk over the codes, kept
                }
            }
        });
        feeder.start();
        std::vector<Contender> contenders{
            {"none", [&] { toTable = false; }, {}},
            {"table",
             [&] {
                 toTable = true;
                 sortBy(UI::TagTableModel::FirstSeenColumn, Qt::AscendingOrder);
             },
             {}},
            {"table sorted",
             [&] {
                 toTable = true;
                 sortBy(UI::TagTableModel::ReadsColumn, Qt::DescendingOrder);
             },
             {}},
        };
        RunAlternately("direct", contenders, DirectRounds);
        feeder.stop();
        table.Model().Clear();
        static_cast<void>(fed);
    }

    // 2. The whole road from the simulated reader.
    Sim::SimulatorOptions options;
    options.Tags = Sim::GeneratedTags(Tags);
    options.TagReadsPerSecond = ReadsPerSecond;
    options.Flood = true;
    Sim::Simulator simulator(options);
    simulator.Start();
    {
        Devices::RfidReader reader(&scheduler);
        std::uint64_t reads = 0;
        auto counter = reader.TagRead().Subscribe(
            [&reads](Devices::RfidReader&, const Devices::TagReadEventArgs&) { ++reads; });
        auto connect = reader.ConnectAsync(Devices::RfidReaderType::AT188, simulator.PortName());
        WaitFor(connect);
        auto start = reader.StartInventoryAsync();
        WaitFor(start);
        const std::uint64_t readsBefore = reads;
        const auto roadStart = std::chrono::steady_clock::now();

        std::vector<Contender> contenders{
            {"none", [&] { table.Detach(); }, {}},
            {"table",
             [&] {
                 table.Attach(reader);
                 sortBy(UI::TagTableModel::FirstSeenColumn, Qt::AscendingOrder);
             },
             {}},
            {"table sorted",
             [&] {
                 table.Attach(reader);
                 sortBy(UI::TagTableModel::ReadsColumn, Qt::DescendingOrder);
             },
             {}},
        };
        RunAlternately("whole road", contenders, RoadRounds);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - roadStart).count();
        std::printf("whole road : %.0f reads/s delivered to the GUI thread\n",
                    static_cast<double>(reads - readsBefore) / seconds);

        auto stop = reader.StopAsync();
        WaitFor(stop);
        table.Detach();
        reader.TagRead().Unsubscribe(counter);
        reader.Disconnect();
    }
    simulator.Stop();
    return 0;
}
