// The log view under load: how many trace lines per second a library thread
// can push into the main page's log, the longest stall of the GUI event loop
// meanwhile, and the memory each retained line costs.
//
// Three phases, each on the real TextBoxTraceListener attached to a trace
// source at level all (verbose on), in a shown QPlainTextEdit with
// auto-scroll checked:
//   1. line rate: a library thread traces one RESPONSE line per tag read at
//      the pace 115200 baud allows for tag-read packets (about 400 a second),
//      plus the main page's "Tag lu" line for the first read of each tag;
//   2. flood: the same thread traces 100,000 lines as fast as it can;
//   3. memory: heap in use and resident size after the 100,000 lines,
//      against the cleared log, per retained line.
// A 1 ms timer on the GUI thread measures the longest gap between two of its
// ticks (the stall). Run: build/<dir>/bench/logview_bench (offscreen unless
// QT_QPA_PLATFORM says otherwise); use a Release build for the figures.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/TextBoxTraceListener.h"
#include "platform/TraceSource.h"

namespace {

using Clock = std::chrono::steady_clock;
using Varendal::Platform::TraceEventType;

constexpr double LineRateBytesPerSecond = 11520.0;  // 115200 baud, 8N1
constexpr int TagCount = 50;
constexpr int FloodLines = 100000;

std::string TagCode(int tag) {
    return fmt::format("E2801160600000{:010X}", tag + 1);
}

std::string ResponseLine(int tag) {
    return "RESPONSE <== [TagReadEvent] (Error=0000, Data=" + TagCode(tag) + ")";
}

// Bytes of one tag-read packet on the wire: prefix, identifier, code, CR LF.
std::size_t TagPacketBytes() {
    return 1 + 2 + TagCode(0).size() + 2;
}

// Heap bytes in use.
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

// Records the longest gap between ticks of a 1 ms timer while armed.
class StallProbe {
  public:
    StallProbe() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            auto now = Clock::now();
            _longest = std::max(_longest, now - _last);
            _last = now;
        });
    }
    void Start() {
        _longest = Clock::duration::zero();
        _last = Clock::now();
        _timer.start();
    }
    double StopMs() {
        _timer.stop();
        return std::chrono::duration<double, std::milli>(_longest).count();
    }

  private:
    QTimer _timer;
    Clock::time_point _last;
    Clock::duration _longest{};
};

// Runs the event loop until the log holds `lines` paragraphs.
void WaitForLines(const QPlainTextEdit& view, int lines) {
    while (view.document()->blockCount() < lines) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);

    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* view = new QPlainTextEdit;
    view->setReadOnly(true);
    view->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 9));
    auto* autoScroll = new QCheckBox(QStringLiteral("Défilement automatique"));
    autoScroll->setChecked(true);
    layout->addWidget(view);
    layout->addWidget(autoScroll);
    page.resize(960, 640);
    page.show();
    QCoreApplication::processEvents();

    Varendal::Platform::TraceSource source("Tagprobe.Devices");
    source.ClearListeners();
    source.AddListener(std::make_shared<Varendal::Rfid::UI::TextBoxTraceListener>(
        view, view->verticalScrollBar(), autoScroll));
    source.SetLevel(Varendal::Platform::SourceLevels::All);
    StallProbe probe;

    // 1. An inventory at the line rate, verbose on.
    const double packetsPerSecond = LineRateBytesPerSecond / static_cast<double>(TagPacketBytes());
    const auto paceSeconds = std::chrono::seconds(3);
    const int paced = static_cast<int>(packetsPerSecond * static_cast<double>(paceSeconds.count()));
    std::atomic<int> pacedLines{0};
    probe.Start();
    auto pacedStart = Clock::now();
    std::thread pacer([&] {
        auto period = std::chrono::duration<double>(1.0 / packetsPerSecond);
        for (int i = 0; i < paced; ++i) {
            std::this_thread::sleep_until(pacedStart +
                                          std::chrono::duration_cast<Clock::duration>(period * i));
            source.TraceEvent(TraceEventType::Verbose, 0, ResponseLine(i % TagCount));
            int lines = 1;
            if (i < TagCount) {
                source.TraceEvent(TraceEventType::Information, 0,
                                  "    Tag lu : " + TagCode(i) + ".");
                ++lines;
            }
            pacedLines.fetch_add(lines);
        }
    });
    std::atomic<bool> pacerDone{false};
    std::thread watcher([&] {
        pacer.join();
        pacerDone = true;
    });
    while (!pacerDone.load() || view->document()->blockCount() < pacedLines.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    watcher.join();
    double pacedSeconds = std::chrono::duration<double>(Clock::now() - pacedStart).count();
    double pacedStall = probe.StopMs();

    // 3 (baseline). The cleared log.
    view->clear();
    QCoreApplication::processEvents();
    std::size_t heapBefore = HeapInUse();
    std::size_t residentBefore = ResidentBytes();

    // 2. A flood: as fast as the library thread can trace.
    probe.Start();
    auto floodStart = Clock::now();
    Clock::time_point floodTraced;
    std::thread flooder([&] {
        for (int i = 0; i < FloodLines; ++i) {
            source.TraceEvent(TraceEventType::Verbose, 0, ResponseLine(i % TagCount));
        }
        floodTraced = Clock::now();
    });
    // The first and the last tenth of the flood, timed apart: appending must not slow
    // down as the log grows.
    QElapsedTimer clock;
    clock.start();
    WaitForLines(*view, FloodLines / 10);
    qint64 firstTenthMs = clock.elapsed();
    WaitForLines(*view, FloodLines * 9 / 10);
    clock.restart();
    WaitForLines(*view, FloodLines);
    qint64 lastTenthMs = clock.elapsed();
    auto floodShown = Clock::now();
    flooder.join();
    double floodStall = probe.StopMs();
    double floodSeconds = std::chrono::duration<double>(floodShown - floodStart).count();
    double traceSeconds = std::chrono::duration<double>(floodTraced - floodStart).count();

    // Let the scroll timer and any layout settle before measuring.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    std::size_t heapAfter = HeapInUse();
    std::size_t residentAfter = ResidentBytes();
    bool atEnd = view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum();

    std::printf("log view bench (%s, %dx%d view, verbose on, auto-scroll on)\n",
                qPrintable(QGuiApplication::platformName()), view->width(), view->height());
    std::printf(
        "line rate  : %d lines in %.2f s (%.0f lines/s offered), longest GUI stall %.1f ms\n",
        pacedLines.load(), pacedSeconds, pacedLines.load() / pacedSeconds, pacedStall);
    std::printf(
        "flood      : %d lines shown in %.2f s = %.0f lines/s (traced in %.2f s), "
        "longest GUI stall %.1f ms\n",
        FloodLines, floodSeconds, FloodLines / floodSeconds, traceSeconds, floodStall);
    std::printf("growth     : first tenth %lld ms, last tenth %lld ms\n",
                static_cast<long long>(firstTenthMs), static_cast<long long>(lastTenthMs));
    std::printf(
        "memory     : %.0f bytes of heap, %.0f bytes resident per retained line "
        "(%d lines, %d paragraphs)\n",
        static_cast<double>(heapAfter - heapBefore) / FloodLines,
        static_cast<double>(static_cast<long long>(residentAfter) -
                            static_cast<long long>(residentBefore)) /
            FloodLines,
        FloodLines, view->document()->blockCount());
    std::printf("scrolled to the end: %s\n", atEnd ? "yes" : "no");
    return 0;
}
