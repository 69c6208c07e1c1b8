// The tag table under a steady inventory: how much of a core the GUI thread
// spends when 5,000 tag reads a second reach the application, with the table
// beside the log and without it.
//
// The whole road is real: the simulated reader floods a pseudo-terminal with
// tag reads (200 tags round-robin, 5,000 reads a second), the AT188 driver and
// the facade deliver them to the GUI thread's scheduler, and the table view
// (shown, 700x500) follows the facade's TagRead events. Three contenders,
// alternated (none, table, table sorted by reads) three times over; each
// measures 3 s of GUI-thread CPU time (CLOCK_THREAD_CPUTIME_ID) after 0.5 s of
// settling. The "none" contender still counts the reads on the GUI thread, so
// the difference to it is what the table costs. Medians are printed.
// Run: build/<dir>/bench/tagtable_bench (offscreen unless QT_QPA_PLATFORM
// says otherwise); use a Release build for the figures.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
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

constexpr double ReadsPerSecond = 5000.0;
constexpr int Tags = 200;
constexpr auto Settle = 500ms;
constexpr auto Measure = 3s;
constexpr int Rounds = 3;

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

struct Sample {
    double CpuPercent;
    double ReadsPerSecond;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    UI::QtTaskScheduler scheduler;
    Devices::TraceSources::Default().ClearListeners();
    Devices::TraceSources::Default().SetLevel(Platform::SourceLevels::Information);

    Sim::SimulatorOptions options;
    options.Tags = Sim::GeneratedTags(Tags);
    options.TagReadsPerSecond = ReadsPerSecond;
    options.Flood = true;
    Sim::Simulator simulator(options);
    simulator.Start();

    UI::TagTableView table;
    table.resize(700, 500);
    table.show();
    auto* view = table.findChild<QTableView*>(QStringLiteral("_tagTableView"));

    {
        Devices::RfidReader reader(&scheduler);
        std::uint64_t reads = 0;
        auto counter = reader.TagRead().Subscribe(
            [&reads](Devices::RfidReader&, const Devices::TagReadEventArgs&) { ++reads; });
        auto connect = reader.ConnectAsync(Devices::RfidReaderType::AT188, simulator.PortName());
        WaitFor(connect);
        auto start = reader.StartInventoryAsync();
        WaitFor(start);

        const char* names[] = {"none", "table", "table sorted by reads"};
        std::vector<Sample> samples[3];
        for (int round = 0; round < Rounds; ++round) {
            for (int contender = 0; contender < 3; ++contender) {
                if (contender == 0) {
                    table.Detach();
                } else {
                    table.Attach(reader);
                    view->sortByColumn(contender == 1 ? UI::TagTableModel::FirstSeenColumn
                                                      : UI::TagTableModel::ReadsColumn,
                                       contender == 1 ? Qt::AscendingOrder : Qt::DescendingOrder);
                }
                RunEventLoopFor(Settle);
                const std::uint64_t readsBefore = reads;
                const double cpuBefore = ThreadCpuSeconds();
                const auto wallBefore = std::chrono::steady_clock::now();
                RunEventLoopFor(std::chrono::duration_cast<std::chrono::milliseconds>(Measure));
                const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore)
                        .count();
                samples[contender].push_back({100.0 * (ThreadCpuSeconds() - cpuBefore) / wall,
                                              static_cast<double>(reads - readsBefore) / wall});
            }
        }
        auto stop = reader.StopAsync();
        WaitFor(stop);
        table.Detach();
        reader.TagRead().Unsubscribe(counter);
        reader.Disconnect();

        std::printf("tag table bench (%s, %d tags, %.0f reads/s offered, %d rounds of %lld ms)\n",
                    qPrintable(QGuiApplication::platformName()), Tags, ReadsPerSecond, Rounds,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Measure).count()));
        double medianCpu[3] = {};
        for (int contender = 0; contender < 3; ++contender) {
            std::vector<double> cpu, rate;
            std::string runs;
            for (const Sample& sample : samples[contender]) {
                cpu.push_back(sample.CpuPercent);
                rate.push_back(sample.ReadsPerSecond);
                char text[16];
                std::snprintf(text, sizeof text, " %.2f", sample.CpuPercent);
                runs += text;
            }
            medianCpu[contender] = Median(cpu);
            std::printf("%-22s: GUI thread %5.2f %% of a core (median; runs:%s), %5.0f reads/s\n",
                        names[contender], medianCpu[contender], runs.c_str(), Median(rate));
        }
        std::printf("table's own cost      : %5.2f %% of a core (sorted by reads: %.2f %%)\n",
                    medianCpu[1] - medianCpu[0], medianCpu[2] - medianCpu[0]);
    }
    simulator.Stop();
    return 0;
}
