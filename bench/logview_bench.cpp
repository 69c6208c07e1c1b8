// The log view under load, in one run, on the real TextBoxTraceListener in a
// shown window (offscreen platform unless QT_QPA_PLATFORM says otherwise,
// real widgets, the main page's font) with auto-scroll checked:
//   1. verbose at line rate: a library thread traces 800 lines a second,
//      evenly spaced, as a reader at 115200 baud produces with verbose on;
//      the GUI thread's CPU (getrusage of the thread) and the whole
//      process's (/proc/self/stat) over that stretch;
//   2. the same inventory without verbose: 400 tag reads a second whose
//      wire lines do not pass the source's level, and the "Tag lu" line of
//      each of the 50 tags;
//   3. flood: 1,000,000 lines as fast as the library thread can trace them;
//      lines shown per second (over the first 100,000, the figure earlier
//      versions printed, and over the whole million), and the heap in use
//      and resident size after 200,000 and after 1,000,000 lines, against
//      the cleared log.
// The longest stall of the GUI event loop is the longest gap between two
// ticks of a probe timer (25 ms in phases 1 and 2, so that the probe costs
// little; 1 ms in the flood). A first idle phase shows what the probe and
// the checks cost by themselves. The GUI thread runs a real, blocking event
// loop throughout; repaints of the view are counted.
// Run: build/release/bench/logview_bench
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/LogView.h"
#include "app/TextBoxTraceListener.h"
#include "platform/TraceSource.h"

namespace {

using Clock = std::chrono::steady_clock;
using Varendal::Platform::SourceLevels;
using Varendal::Platform::TraceEventType;
using Varendal::Platform::TraceSource;

constexpr int TagCount = 50;
constexpr double VerboseLinesPerSecond = 800.0;
constexpr double ReadsPerSecond = 400.0;
constexpr auto RatePhase = std::chrono::seconds(6);
constexpr int FloodLines = 1000000;
constexpr int FloodCheckpoint = 200000;
constexpr int FloodFigureLines = 100000;

std::string TagCode(int tag) {
    return fmt::format("E2801160600000{:010X}", tag + 1);
}

// Line i of a stream: unique, so the last paragraph tells how far the view has come.
std::string ResponseLine(int i) {
    return fmt::format("RESPONSE <== [TagReadEvent] (Error=0000, Data={}) #{}",
                       TagCode(i % TagCount), i);
}

std::size_t HeapInUse() {
    malloc_trim(0);
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of the whole process, from /proc/self/stat.
double ProcessCpuSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = content.rfind(')');
    std::string rest = content.substr(close + 2);
    // Fields after the name: state(3) ... utime(14) stime(15).
    unsigned long utime = 0, stime = 0;
    std::sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Records the longest gap between ticks of a timer while armed.
class StallProbe {
  public:
    StallProbe() {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            auto now = Clock::now();
            _longest = std::max(_longest, now - _last);
            _last = now;
        });
    }
    void Start(int intervalMs) {
        _longest = Clock::duration::zero();
        _last = Clock::now();
        _timer.start(intervalMs);
    }
    double StopMs() {
        _timer.stop();
        _longest = std::max(_longest, Clock::now() - _last);
        return std::chrono::duration<double, std::milli>(_longest).count();
    }

  private:
    QTimer _timer;
    Clock::time_point _last;
    Clock::duration _longest{};
};

// Runs the GUI thread's event loop (blocking, as the application does) until the condition
// holds, looking every 100 ms.
void RunUntil(const std::function<bool()>& condition) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (condition()) {
            loop.quit();
        }
    });
    check.start(100);
    if (!condition()) {
        loop.exec();
    }
}

using Varendal::Rfid::UI::LogView;

QString LastParagraph(const LogView& view) {
    return view.ParagraphCount() == 0 ? QString()
                                      : view.ParagraphAt(view.ParagraphCount() - 1).Text;
}

bool LastLineIs(const LogView& view, int i) {
    return LastParagraph(view) == QString::fromStdString(ResponseLine(i));
}

// Counts the paint events of a widget.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int Count = 0;

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++Count;
        }
        return false;
    }
};

struct CpuFigure {
    double Seconds = 0;
    double PaintsPerSecond = 0;
    double GuiPercent = 0;
    double ProcessPercent = 0;
    double StallMs = 0;
};

// Runs `produce` on a library thread, the event loop until it has ended and `shown` holds.
CpuFigure MeasureCpu(StallProbe& probe, PaintCounter& paints, const std::function<void()>& produce,
                     const std::function<bool()>& shown) {
    std::atomic<bool> done{false};
    paints.Count = 0;
    probe.Start(25);
    auto start = Clock::now();
    double guiStart = ThreadCpuSeconds();
    double processStart = ProcessCpuSeconds();
    std::thread library([&] {
        produce();
        done = true;
    });
    RunUntil([&] { return done.load() && shown(); });
    library.join();
    CpuFigure figure;
    figure.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.GuiPercent = 100.0 * (ThreadCpuSeconds() - guiStart) / figure.Seconds;
    figure.ProcessPercent = 100.0 * (ProcessCpuSeconds() - processStart) / figure.Seconds;
    figure.StallMs = probe.StopMs();
    figure.PaintsPerSecond = paints.Count / figure.Seconds;
    return figure;
}

void Settle() {
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);

    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* view = new LogView;
    view->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 9));
    auto* autoScroll = new QCheckBox(QStringLiteral("Défilement automatique"));
    autoScroll->setChecked(true);
    layout->addWidget(view);
    layout->addWidget(autoScroll);
    page.resize(960, 640);
    page.show();
    Settle();

    TraceSource source("Tagprobe.Devices");
    source.ClearListeners();
    source.AddListener(std::make_shared<Varendal::Rfid::UI::TextBoxTraceListener>(
        view, view->verticalScrollBar(), autoScroll));
    StallProbe probe;
    PaintCounter paints(view->viewport());

    // 0. Nothing to show: what the probe and the checks cost by themselves.
    CpuFigure idle = MeasureCpu(
        probe, paints, [] { std::this_thread::sleep_for(RatePhase); }, [] { return true; });

    // 1. Verbose at line rate.
    source.SetLevel(SourceLevels::All);
    const int verboseLines =
        static_cast<int>(VerboseLinesPerSecond * std::chrono::duration<double>(RatePhase).count());
    CpuFigure verbose = MeasureCpu(
        probe, paints,
        [&] {
            auto start = Clock::now();
            auto period = std::chrono::duration<double>(1.0 / VerboseLinesPerSecond);
            for (int i = 0; i < verboseLines; ++i) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<Clock::duration>(period * i));
                source.TraceEvent(TraceEventType::Verbose, 0, ResponseLine(i));
            }
        },
        [&] { return LastLineIs(*view, verboseLines - 1); });
    Settle();
    bool verboseAtEnd = view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum();

    // 2. Without verbose: the wire lines stop at the source's level.
    view->Clear();
    source.SetLevel(SourceLevels::Information);
    const int reads =
        static_cast<int>(ReadsPerSecond * std::chrono::duration<double>(RatePhase).count());
    const QString lastTagLine =
        QString::fromStdString("    Tag lu : " + TagCode(TagCount - 1) + ".");
    CpuFigure quiet = MeasureCpu(
        probe, paints,
        [&] {
            auto start = Clock::now();
            auto period = std::chrono::duration<double>(1.0 / ReadsPerSecond);
            for (int i = 0; i < reads; ++i) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<Clock::duration>(period * i));
                source.TraceEvent(TraceEventType::Verbose, 0, ResponseLine(i));
                if (i < TagCount) {
                    source.TraceEvent(TraceEventType::Information, 0,
                                      "    Tag lu : " + TagCode(i) + ".");
                }
            }
        },
        [&] { return LastParagraph(*view) == lastTagLine; });

    // 3. Flood, from the cleared log.
    view->Clear();
    source.SetLevel(SourceLevels::All);
    Settle();
    std::size_t heapBase = HeapInUse();
    std::size_t residentBase = ResidentBytes();

    std::mutex gate;
    std::condition_variable gateChanged;
    bool resume = false;
    std::thread flooder([&] {
        for (int i = 0; i < FloodLines; ++i) {
            if (i == FloodCheckpoint) {
                std::unique_lock lock(gate);
                gateChanged.wait(lock, [&] { return resume; });
            }
            source.TraceEvent(TraceEventType::Verbose, 0, ResponseLine(i));
        }
    });
    probe.Start(1);
    auto floodStart = Clock::now();
    // Below the log's limit, so one paragraph per line in every version.
    RunUntil([&] { return view->ParagraphCount() >= FloodFigureLines; });
    double figureSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    RunUntil([&] { return LastLineIs(*view, FloodCheckpoint - 1); });
    double checkpointSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    double stallToCheckpoint = probe.StopMs();
    Settle();
    std::size_t heapCheckpoint = HeapInUse();
    std::size_t residentCheckpoint = ResidentBytes();
    int paragraphsCheckpoint = view->ParagraphCount();

    probe.Start(1);
    auto secondStart = Clock::now();
    {
        std::lock_guard lock(gate);
        resume = true;
    }
    gateChanged.notify_all();
    RunUntil([&] { return LastLineIs(*view, FloodLines - 1); });
    double secondSeconds = std::chrono::duration<double>(Clock::now() - secondStart).count();
    double stallAfterCheckpoint = probe.StopMs();
    flooder.join();
    Settle();
    std::size_t heapEnd = HeapInUse();
    std::size_t residentEnd = ResidentBytes();
    int paragraphsEnd = view->ParagraphCount();
    bool floodAtEnd = view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum();

    auto mib = [](std::size_t now, std::size_t base) {
        return (static_cast<double>(now) - static_cast<double>(base)) / (1024.0 * 1024.0);
    };
    std::printf("log view bench (%s, %dx%d view, auto-scroll on)\n",
                qPrintable(QGuiApplication::platformName()), view->width(), view->height());
    std::printf(
        "idle               : GUI thread %5.2f %% of a core, process %5.2f %% (probe and checks)\n",
        idle.GuiPercent, idle.ProcessPercent);
    std::printf(
        "verbose %4.0f lines/s : GUI thread %5.2f %% of a core, process %5.2f %%, %.1f s, "
        "longest stall %.1f ms, %.0f repaints/s, at the end: %s\n",
        VerboseLinesPerSecond, verbose.GuiPercent, verbose.ProcessPercent, verbose.Seconds,
        verbose.StallMs, verbose.PaintsPerSecond, verboseAtEnd ? "yes" : "no");
    std::printf(
        "quiet   %4.0f reads/s : GUI thread %5.2f %% of a core, process %5.2f %%, %.1f s, "
        "longest stall %.1f ms, %.0f repaints/s\n",
        ReadsPerSecond, quiet.GuiPercent, quiet.ProcessPercent, quiet.Seconds, quiet.StallMs,
        quiet.PaintsPerSecond);
    std::printf(
        "flood   : first %d lines shown at %.0f lines/s; %d at %.0f lines/s; "
        "the rest at %.0f lines/s\n",
        FloodFigureLines, FloodFigureLines / figureSeconds, FloodCheckpoint,
        FloodCheckpoint / checkpointSeconds, (FloodLines - FloodCheckpoint) / secondSeconds);
    std::printf("flood   : longest stall %.1f ms up to %d lines, %.1f ms after\n",
                stallToCheckpoint, FloodCheckpoint, stallAfterCheckpoint);
    std::printf("memory  : after %d lines heap %+.1f MiB, resident %+.1f MiB (%d paragraphs)\n",
                FloodCheckpoint, mib(heapCheckpoint, heapBase),
                mib(residentCheckpoint, residentBase), paragraphsCheckpoint);
    std::printf(
        "memory  : after %d lines heap %+.1f MiB, resident %+.1f MiB (%d paragraphs), "
        "at the end: %s\n",
        FloodLines, mib(heapEnd, heapBase), mib(residentEnd, residentBase), paragraphsEnd,
        floodAtEnd ? "yes" : "no");
    return 0;
}
