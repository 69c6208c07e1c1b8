// The AT188 driver on a pseudo-terminal, beside the peers a user could pick
// instead, in one run:
// - request round trips against an unthrottled simulated reader: the driver
//   (iterated by the benchmark library, in-process reader) next to a minimal
//   blocking termios loop; then the same three ways with the reader in its
//   own process, so that the client's CPU per round trip can be read
//   (RoundTrip/<client>);
// - tag reads from a minimal writer that streams tag packets as fast as the
//   client takes them (the simulator's own output would be the limit):
//   reads per second and CPU per read (TagsUnthrottled/<client>);
// - CPU at line rate while the reader in its own process runs an inventory,
//   under each way the line hands bytes to the port (LineRateCpu/<client>/
//   <delivery>, TAGPROBE_CPU_SECONDS each, 20 by default; 0 skips them).
// - what one wake-up costs the woken thread on this machine, the floor under
//   every client's CPU at line rate: a thread sleeping 10 ms on a timer (how a
//   report window ends) and one woken by another thread every 10 ms (how the
//   pump is woken) (WakeCost/<kind>, CPU of the woken thread per wake).
// Clients: driver (AT188Reader, the caller blocking in Get()), driver_scheduler
// (round trips only: the same requests awaited by a coroutine on a
// SerialTaskScheduler), termios (one thread in blocking reads),
// termios_polled (round trips only: the same, each read after a ppoll() with a
// time-out on the port and a stop descriptor, the least a client pays that
// times out and can be stopped at once),
// two_threads (a reader thread handing each read to a second thread, the
// least a reader thread plus an event thread can cost), qt (QSerialPort on
// an event loop; only when Qt Serial Port was found at build time).
// For medians of interleaved runs:
//   driver_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef TAGPROBE_HAVE_QTSERIALPORT
#include <QCoreApplication>
#include <QEventLoop>
#include <QSerialPort>
#include <QTimer>
#endif

#include "devices/internal/at188/AT188Reader.h"
#include "platform/SerialTaskScheduler.h"
#include "sim/Simulator.h"
#include "sim/TagSpec.h"
#include "sim/Wire.h"

extern char** environ;

namespace {

using namespace Varendal;
using namespace std::chrono_literals;
using Rfid::Devices::Internal::AT188::AT188Reader;

Rfid::Sim::SimulatorOptions FloodingReader() {
    Rfid::Sim::SimulatorOptions options;
    options.Flood = true;
    return options;
}

void BM_DriverRoundTrip(benchmark::State& state) {
    Rfid::Sim::Simulator sim(FloodingReader());
    sim.Start();
    auto reader = AT188Reader::Create();
    reader->ConnectAsync(sim.PortName()).Get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader->GetRemainingBatteryAsync().Get());
    }
    state.SetItemsProcessed(state.iterations());
    reader->Dispose();
}
BENCHMARK(BM_DriverRoundTrip)->UseRealTime()->MinTime(3);

// A raw 115200-baud line whose reads wait for at least one byte.
int OpenRaw(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// The least a client can do: one blocking write, blocking reads up to CR LF.
void BM_TermiosLoopRoundTrip(benchmark::State& state) {
    Rfid::Sim::Simulator sim(FloodingReader());
    sim.Start();
    int fd = OpenRaw(sim.PortName());
    if (fd < 0) {
        state.SkipWithError("cannot open the port");
        return;
    }
    const char request[] = "~re\r\n";
    char buffer[256];
    for (auto _ : state) {
        if (write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
            state.SkipWithError("write failed");
            break;
        }
        std::size_t have = 0;
        for (;;) {
            ssize_t n = read(fd, buffer + have, sizeof buffer - have);
            if (n <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            have += static_cast<std::size_t>(n);
            if (have >= 2 && buffer[have - 2] == '\r' && buffer[have - 1] == '\n') {
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
BENCHMARK(BM_TermiosLoopRoundTrip)->UseRealTime()->MinTime(3);

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int CpuSeconds() {
    const char* text = std::getenv("TAGPROBE_CPU_SECONDS");
    return text ? std::atoi(text) : 20;
}

// at188-sim in a process of its own: its CPU time is not this process's, so
// getrusage() measures the client alone.
class SimulatorProcess {
  public:
    explicit SimulatorProcess(std::vector<std::string> arguments) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string exe = TAGPROBE_SIM_EXE;
        std::vector<char*> argv{exe.data()};
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const bool started =
            posix_spawn(&_pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        _output = fdopen(out[0], "r");
        char line[256] = {};
        if (started && std::fgets(line, sizeof line, _output) &&
            std::strncmp(line, "PORT ", 5) == 0) {
            _port = std::string(line + 5);
            _port.erase(_port.find_last_not_of("\r\n") + 1);
        }
    }
    ~SimulatorProcess() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
        if (_output) {
            std::fclose(_output);
        }
    }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    const std::string& Port() const { return _port; }

  private:
    pid_t _pid = 0;
    FILE* _output = nullptr;
    std::string _port;
};

// The least a reader's side can do: a child process that writes tag packets to
// a pseudo-terminal as fast as the client reads them, and nothing else.
class TagWriterProcess {
  public:
    TagWriterProcess() {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            return;
        }
        _port = name;
        // Raw before anyone writes: the line discipline must not echo or cook.
        // Held for the writer's life so the line never hangs up between clients.
        _slave = OpenRaw(_port);
        Rfid::Sim::Bytes block;
        for (const auto& tag : Rfid::Sim::GeneratedTags(100)) {
            auto packet = Rfid::Sim::Wire::TagRead(tag.Code);
            block.insert(block.end(), packet.begin(), packet.end());
        }
        _pid = fork();
        if (_pid == 0) {
            // Only async-signal-safe calls from here on.
            for (;;) {
                if (write(master, block.data(), block.size()) < 0 && errno != EINTR) {
                    _exit(0);
                }
            }
        }
        close(master);
    }
    ~TagWriterProcess() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_slave >= 0) {
            close(_slave);
        }
    }
    TagWriterProcess(const TagWriterProcess&) = delete;
    TagWriterProcess& operator=(const TagWriterProcess&) = delete;

    std::string Port() const { return _pid > 0 ? _port : std::string(); }

  private:
    pid_t _pid = -1;
    int _slave = -1;
    std::string _port;
};

struct Usage {
    double WallSeconds = 0;
    double CpuSeconds = 0;
    std::int64_t Count = 0;  // round trips or tag reads
};

template <typename Work>
Usage Measure(Work work) {
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    Usage usage;
    usage.Count = work();
    usage.CpuSeconds = ProcessCpuSeconds() - cpuBefore;
    usage.WallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    return usage;
}

enum class Client { Driver, DriverOnScheduler, Termios, TermiosPolled, TwoThreads, Qt };

const char* ClientName(Client client) {
    switch (client) {
        case Client::Driver:
            return "driver";
        case Client::DriverOnScheduler:
            return "driver_scheduler";
        case Client::Termios:
            return "termios";
        case Client::TermiosPolled:
            return "termios_polled";
        case Client::TwoThreads:
            return "two_threads";
        case Client::Qt:
            return "qt";
    }
    return "?";
}

constexpr int RoundTrips = 20000;
const std::string BatteryRequest = "~re\r\n";
const std::string StartRequest = "~af\r\n";
const std::string StopRequest = "~as\r\n";

// --- the driver ---

std::int64_t DriverRoundTrips(const std::string& port, int count) {
    auto reader = AT188Reader::Create();
    reader->ConnectAsync(port).Get();
    auto usage = Measure([&] {
        for (int i = 0; i < count; ++i) {
            benchmark::DoNotOptimize(reader->GetRemainingBatteryAsync().Get());
        }
        return std::int64_t{count};
    });
    reader->Dispose();
    return usage.Count;
}

Platform::Task<> ReportRoundTrips(Platform::Task<std::int64_t> rounds,
                                  std::promise<std::int64_t> done) {
    try {
        done.set_value(co_await std::move(rounds));
    } catch (...) {
        done.set_value(0);
    }
}

// The requests of a program that lives on a scheduler's thread (an event loop).
Platform::Task<std::int64_t> AwaitRoundTrips(std::shared_ptr<AT188Reader> reader, int count) {
    for (int i = 0; i < count; ++i) {
        auto request = reader->GetRemainingBatteryAsync();
        benchmark::DoNotOptimize(co_await std::move(request));
    }
    co_return std::int64_t{count};
}

std::int64_t DriverOnSchedulerRoundTrips(const std::string& port, int count) {
    auto reader = AT188Reader::Create();
    reader->ConnectAsync(port).Get();
    Platform::SerialTaskScheduler scheduler("bench-scheduler");
    auto usage = Measure([&] {
        // This thread only waits for the end, through a future (not a task).
        std::promise<std::int64_t> done;
        auto result = done.get_future();
        scheduler.Post([&] {
            auto rounds = AwaitRoundTrips(reader, count);
            auto reported = ReportRoundTrips(std::move(rounds), std::move(done));
            std::move(reported).Detach();
        });
        return result.get();
    });
    scheduler.Dispose();
    reader->Dispose();
    return usage.Count;
}

Usage DriverTags(const std::string& port, std::chrono::seconds duration, bool startInventory) {
    auto reader = AT188Reader::Create();
    std::atomic<std::int64_t> tags{0};
    reader->TagRead().Subscribe(
        [&](Rfid::Devices::Internal::IReader&, const auto&) { tags.fetch_add(1); });
    reader->ConnectAsync(port).Get();
    if (startInventory) {
        reader->StartInventoryAsync().Get();
    }
    auto usage = Measure([&] {
        const std::int64_t before = tags.load();
        std::this_thread::sleep_for(duration);
        return tags.load() - before;
    });
    if (startInventory) {
        reader->StopAsync().Get();
    }
    reader->Dispose();
    return usage;
}

// --- blocking termios clients ---

bool WriteAll(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// With `polled`, each read waits first in ppoll() with a time-out, on the port
// and on a descriptor another thread could signal: what a client must do that
// times out and can be stopped at once, without a signal.
std::int64_t TermiosRoundTrips(const std::string& port, int count, bool polled) {
    int fd = OpenRaw(port);
    if (fd < 0) {
        return 0;
    }
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    char buffer[256];
    std::int64_t done = 0;
    for (; done < count; ++done) {
        if (!WriteAll(fd, BatteryRequest)) {
            break;
        }
        std::size_t have = 0;
        while (have < 2 || buffer[have - 2] != '\r' || buffer[have - 1] != '\n') {
            if (polled) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                const timespec timeout{3, 0};
                if (ppoll(fds, 2, &timeout, nullptr) <= 0) {
                    break;
                }
            }
            ssize_t n = read(fd, buffer + have, sizeof buffer - have);
            if (n <= 0) {
                break;
            }
            have += static_cast<std::size_t>(n);
        }
        if (have < 2 || buffer[have - 1] != '\n') {
            break;
        }
    }
    close(stopFd);
    close(fd);
    return done;
}

// One thread in blocking reads counting packet ends; with `handOff`, each read
// is handed to a second thread that does the counting.
Usage TermiosTags(const std::string& port, std::chrono::seconds duration, bool startInventory,
                  bool handOff) {
    int fd = OpenRaw(port);
    if (fd < 0) {
        return {};
    }
    std::mutex lock;
    std::condition_variable signal;
    std::int64_t pending = 0;
    std::atomic<std::int64_t> tags{0};
    std::atomic<bool> stopping{false};
    std::thread eventThread;
    if (handOff) {
        eventThread = std::thread([&] {
            std::unique_lock guard(lock);
            while (!stopping) {
                signal.wait(guard, [&] { return stopping || pending > 0; });
                tags += std::exchange(pending, 0);
            }
        });
    }
    std::thread readerThread([&] {
        char buffer[4096];
        while (!stopping) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            std::int64_t ends = std::count(buffer, buffer + n, '\n');
            if (handOff) {
                {
                    std::lock_guard guard(lock);
                    pending += ends;
                }
                signal.notify_one();
            } else {
                tags += ends;
            }
        }
    });
    if (startInventory) {
        WriteAll(fd, StartRequest);
    }
    auto usage = Measure([&] {
        const std::int64_t before = tags.load();
        std::this_thread::sleep_for(duration);
        return tags.load() - before;
    });
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    signal.notify_all();
    // The reader may sit in read(): the next bytes release it (the writer never
    // pauses; the simulator sends the stop's answer).
    WriteAll(fd, StopRequest);
    readerThread.join();
    if (eventThread.joinable()) {
        eventThread.join();
    }
    close(fd);
    return usage;
}

// --- QSerialPort on an event loop (this thread's, under the QCoreApplication) ---

#ifdef TAGPROBE_HAVE_QTSERIALPORT
bool OpenQt(QSerialPort& port, const std::string& path) {
    port.setPortName(QString::fromStdString(path));
    port.setBaudRate(QSerialPort::Baud115200);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    return port.open(QIODevice::ReadWrite);
}

std::int64_t QtRoundTrips(const std::string& path, int count) {
    QSerialPort port;
    if (!OpenQt(port, path)) {
        return 0;
    }
    QByteArray answer;
    std::int64_t done = 0;
    QEventLoop loop;
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        answer += port.readAll();
        if (!answer.endsWith("\r\n")) {
            return;
        }
        answer.clear();
        if (++done == count) {
            loop.quit();
        } else {
            port.write(BatteryRequest.data(), static_cast<qint64>(BatteryRequest.size()));
        }
    });
    QObject::connect(&port, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::NoError) {
            loop.quit();
        }
    });
    port.write(BatteryRequest.data(), static_cast<qint64>(BatteryRequest.size()));
    loop.exec();
    return done;
}

Usage QtTags(const std::string& path, std::chrono::seconds duration, bool startInventory) {
    QSerialPort port;
    if (!OpenQt(port, path)) {
        return {};
    }
    std::int64_t tags = 0;
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        const QByteArray bytes = port.readAll();
        tags += bytes.count('\n');
    });
    if (startInventory) {
        port.write(StartRequest.data(), static_cast<qint64>(StartRequest.size()));
    }
    auto usage = Measure([&] {
        QEventLoop loop;
        QTimer::singleShot(duration, &loop, &QEventLoop::quit);
        const std::int64_t before = tags;
        loop.exec();
        return tags - before;
    });
    if (startInventory) {
        port.write(StopRequest.data(), static_cast<qint64>(StopRequest.size()));
        port.waitForBytesWritten(1000);
    }
    return usage;
}
#endif

// --- the comparisons ---

void RoundTrip(benchmark::State& state, Client client) {
    SimulatorProcess sim({"--flood"});
    if (sim.Port().empty()) {
        state.SkipWithError("cannot start at188-sim");
        return;
    }
    for (auto _ : state) {
        auto usage = Measure([&]() -> std::int64_t {
            switch (client) {
                case Client::Driver:
                    return DriverRoundTrips(sim.Port(), RoundTrips);
                case Client::DriverOnScheduler:
                    return DriverOnSchedulerRoundTrips(sim.Port(), RoundTrips);
                case Client::Termios:
                case Client::TermiosPolled:
                    return TermiosRoundTrips(sim.Port(), RoundTrips,
                                             client == Client::TermiosPolled);
                case Client::Qt:
#ifdef TAGPROBE_HAVE_QTSERIALPORT
                    return QtRoundTrips(sim.Port(), RoundTrips);
#else
                    break;
#endif
                case Client::TwoThreads:
                    break;
            }
            return 0;
        });
        if (usage.Count < RoundTrips) {
            state.SkipWithError("round trips failed");
            return;
        }
        const double count = static_cast<double>(usage.Count);
        state.counters["round_trip_us"] = 1e6 * usage.WallSeconds / count;
        state.counters["cpu_us_per_round_trip"] = 1e6 * usage.CpuSeconds / count;
    }
}

Usage Tags(Client client, const std::string& port, std::chrono::seconds duration,
           bool startInventory) {
    switch (client) {
        case Client::Driver:
        case Client::DriverOnScheduler:
            return DriverTags(port, duration, startInventory);
        case Client::Termios:
        case Client::TermiosPolled:
            return TermiosTags(port, duration, startInventory, false);
        case Client::TwoThreads:
            return TermiosTags(port, duration, startInventory, true);
        case Client::Qt:
#ifdef TAGPROBE_HAVE_QTSERIALPORT
            return QtTags(port, duration, startInventory);
#else
            break;
#endif
    }
    return {};
}

void TagsUnthrottled(benchmark::State& state, Client client) {
    TagWriterProcess writer;
    if (writer.Port().empty()) {
        state.SkipWithError("cannot start the tag writer");
        return;
    }
    for (auto _ : state) {
        auto usage = Tags(client, writer.Port(), std::chrono::seconds(3), false);
        if (usage.Count == 0) {
            state.SkipWithError("no tag read arrived");
            return;
        }
        state.counters["tags_per_s"] = static_cast<double>(usage.Count) / usage.WallSeconds;
        state.counters["cpu_us_per_tag"] =
            1e6 * usage.CpuSeconds / static_cast<double>(usage.Count);
    }
}

void LineRateCpu(benchmark::State& state, Client client, const std::string& delivery) {
    const int seconds = CpuSeconds();
    if (seconds <= 0) {
        state.SkipWithError("skipped (TAGPROBE_CPU_SECONDS=0)");
        return;
    }
    // Asks for more tag reads than 115200 baud carries: the line is the limit.
    SimulatorProcess sim({"--tags", "50", "--rate", "1000", "--delivery", delivery});
    if (sim.Port().empty()) {
        state.SkipWithError("cannot start at188-sim");
        return;
    }
    for (auto _ : state) {
        auto usage = Tags(client, sim.Port(), std::chrono::seconds(seconds), true);
        state.counters["cpu_percent_of_core"] = 100.0 * usage.CpuSeconds / usage.WallSeconds;
        state.counters["reads_per_s"] = static_cast<double>(usage.Count) / usage.WallSeconds;
    }
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The woken thread's CPU per wake, for 200 wakes 10 ms apart.
void WakeCost(benchmark::State& state, bool timed) {
    constexpr int Wakes = 200;
    const int eventFd = eventfd(0, EFD_CLOEXEC);
    for (auto _ : state) {
        double cpu = 0;
        std::thread sleeper([&] {
            const double before = ThreadCpuSeconds();
            for (int i = 0; i < Wakes; ++i) {
                pollfd fd{eventFd, POLLIN, 0};
                if (timed) {
                    const timespec window{0, 10'000'000};
                    ppoll(&fd, 1, &window, nullptr);
                } else {
                    poll(&fd, 1, -1);
                    std::uint64_t count = 0;
                    benchmark::DoNotOptimize(read(eventFd, &count, sizeof count));
                }
            }
            cpu = ThreadCpuSeconds() - before;
        });
        if (!timed) {
            for (int i = 0; i < Wakes; ++i) {
                std::this_thread::sleep_for(10ms);
                const std::uint64_t one = 1;
                benchmark::DoNotOptimize(write(eventFd, &one, sizeof one));
            }
        }
        sleeper.join();
        state.counters["cpu_us_per_wake"] = 1e6 * cpu / Wakes;
    }
    close(eventFd);
}

void RegisterComparisons() {
    benchmark::RegisterBenchmark("WakeCost/timed_sleep_10ms", WakeCost, true)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WakeCost/woken_every_10ms", WakeCost, false)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    std::vector<Client> clients{Client::Driver, Client::Termios};
#ifdef TAGPROBE_HAVE_QTSERIALPORT
    clients.push_back(Client::Qt);
#else
    std::fprintf(stderr, "driver_bench: built without Qt Serial Port; the qt client is left out\n");
#endif
    auto roundTripClients = clients;
    roundTripClients.insert(roundTripClients.begin() + 1, Client::DriverOnScheduler);
    roundTripClients.insert(roundTripClients.begin() + 3, Client::TermiosPolled);
    for (Client client : roundTripClients) {
        benchmark::RegisterBenchmark((std::string("RoundTrip/") + ClientName(client)).c_str(),
                                     RoundTrip, client)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    auto withFloor = clients;
    withFloor.insert(withFloor.begin() + 2, Client::TwoThreads);
    for (Client client : withFloor) {
        benchmark::RegisterBenchmark((std::string("TagsUnthrottled/") + ClientName(client)).c_str(),
                                     TagsUnthrottled, client)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const char* delivery : {"uart", "byte", "chunk"}) {
        for (Client client : withFloor) {
            benchmark::RegisterBenchmark(
                (std::string("LineRateCpu/") + ClientName(client) + "/" + delivery).c_str(),
                LineRateCpu, client, std::string(delivery))
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kSecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TAGPROBE_HAVE_QTSERIALPORT
    // QSerialPort needs an application object for its event loop; it is never shown.
    QCoreApplication application(argc, argv);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RegisterComparisons();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
