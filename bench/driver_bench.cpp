// The AT188 driver on a pseudo-terminal against the simulated reader:
// request round trips next to a minimal blocking termios loop, tags per second
// from an unthrottled reader, and the driver's CPU time during a line-rate
// inventory (TAGPROBE_CPU_SECONDS, 60 by default; 0 skips it), next to what
// the same stream costs a minimal blocking reader.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "devices/internal/at188/AT188Reader.h"
#include "sim/Simulator.h"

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

// The least a client can do: one blocking write, blocking reads up to CR LF.
void BM_TermiosLoopRoundTrip(benchmark::State& state) {
    Rfid::Sim::Simulator sim(FloodingReader());
    sim.Start();
    int fd = open(sim.PortName().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        state.SkipWithError("cannot open the port");
        return;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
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

void BM_DriverTagsPerSecond(benchmark::State& state) {
    auto options = FloodingReader();
    options.Tags = Rfid::Sim::GeneratedTags(100);
    options.TagReadsPerSecond = 1e6;
    Rfid::Sim::Simulator sim(options);
    sim.Start();
    auto reader = AT188Reader::Create();
    std::mutex lock;
    std::condition_variable signal;
    std::int64_t tags = 0;
    reader->TagRead().Subscribe([&](Rfid::Devices::Internal::IReader&, const auto&) {
        std::lock_guard guard(lock);
        ++tags;
        signal.notify_all();
    });
    reader->ConnectAsync(sim.PortName()).Get();
    const std::int64_t batch = 100000;
    std::int64_t total = 0;
    for (auto _ : state) {
        {
            std::lock_guard guard(lock);
            tags = 0;
        }
        reader->StartInventoryAsync().Get();
        std::unique_lock wait(lock);
        signal.wait(wait, [&] { return tags >= batch; });
        total += tags;
        wait.unlock();
        state.PauseTiming();
        reader->StopAsync().Get();
        std::this_thread::sleep_for(50ms);  // let the stop report and stragglers drain
        state.ResumeTiming();
    }
    state.SetItemsProcessed(total);
    state.counters["x_line_rate"] =
        benchmark::Counter(static_cast<double>(total) / 400.0, benchmark::Counter::kIsRate);
    reader->Dispose();
}
BENCHMARK(BM_DriverTagsPerSecond)->UseRealTime()->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int CpuSeconds() {
    const char* text = std::getenv("TAGPROBE_CPU_SECONDS");
    return text ? std::atoi(text) : 60;
}

// at188-sim in a process of its own, running a line-rate inventory source: its
// CPU time is not this process's, so getrusage() measures the client alone.
class SimulatorProcess {
  public:
    SimulatorProcess() {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string exe = TAGPROBE_SIM_EXE;
        // The reader sends tag reads as fast as 115200 baud carries them.
        char* argv[] = {exe.data(),
                        const_cast<char*>("--tags"),
                        const_cast<char*>("50"),
                        const_cast<char*>("--rate"),
                        const_cast<char*>("1000"),
                        nullptr};
        const bool started = posix_spawn(&_pid, exe.c_str(), &actions, nullptr, argv, environ) == 0;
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

// Runs `seconds` of a line-rate inventory already started and reports this process's CPU.
template <typename CountTags>
void MeasureCpu(benchmark::State& state, int seconds, CountTags countTags) {
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    const std::int64_t tagsBefore = countTags();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["reads_per_s"] = static_cast<double>(countTags() - tagsBefore) / wall;
}

void BM_DriverCpuDuringLineRateInventory(benchmark::State& state) {
    const int seconds = CpuSeconds();
    if (seconds <= 0) {
        state.SkipWithError("skipped (TAGPROBE_CPU_SECONDS=0)");
        return;
    }
    SimulatorProcess sim;
    if (sim.Port().empty()) {
        state.SkipWithError("cannot start at188-sim");
        return;
    }
    auto reader = AT188Reader::Create();
    std::atomic<std::int64_t> tags{0};
    reader->TagRead().Subscribe(
        [&](Rfid::Devices::Internal::IReader&, const auto&) { tags.fetch_add(1); });
    reader->ConnectAsync(sim.Port()).Get();
    for (auto _ : state) {
        reader->StartInventoryAsync().Get();
        MeasureCpu(state, seconds, [&] { return tags.load(); });
        reader->StopAsync().Get();
    }
    reader->Dispose();
}
BENCHMARK(BM_DriverCpuDuringLineRateInventory)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// What the same stream costs a client that does nothing with it: one thread in a
// blocking read() (`pump` false), or that thread handing each read to a second
// thread through a condition variable, the least a reader thread plus an event
// thread can cost (`pump` true). The driver's figure sits next to these floors.
void BaselineCpu(benchmark::State& state, bool pump) {
    const int seconds = CpuSeconds();
    if (seconds <= 0) {
        state.SkipWithError("skipped (TAGPROBE_CPU_SECONDS=0)");
        return;
    }
    SimulatorProcess sim;
    int fd = sim.Port().empty() ? -1 : open(sim.Port().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        state.SkipWithError("cannot open the simulator's port");
        return;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    std::mutex lock;
    std::condition_variable signal;
    std::int64_t pending = 0;
    std::atomic<std::int64_t> reads{0};
    std::atomic<bool> stopping{false};
    std::thread eventThread;
    if (pump) {
        eventThread = std::thread([&] {
            std::unique_lock guard(lock);
            while (!stopping) {
                signal.wait(guard, [&] { return stopping || pending > 0; });
                reads += std::exchange(pending, 0);
            }
        });
    }
    std::thread readerThread([&] {
        char buffer[4096];
        while (!stopping) {
            if (read(fd, buffer, sizeof buffer) <= 0) {
                return;
            }
            if (pump) {
                {
                    std::lock_guard guard(lock);
                    ++pending;
                }
                signal.notify_one();
            } else {
                ++reads;
            }
        }
    });
    if (write(fd, "~af\r\n", 5) != 5) {
        state.SkipWithError("write failed");
    }
    for (auto _ : state) {
        MeasureCpu(state, seconds, [&] { return reads.load(); });
    }
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    signal.notify_all();
    [[maybe_unused]] auto stopWritten = write(fd, "~as\r\n", 5);
    // The reader may sit in read(): the simulator's next bytes (or its end) release it.
    readerThread.join();
    if (eventThread.joinable()) {
        eventThread.join();
    }
    close(fd);
}

void BM_BaselineBlockingReaderCpu(benchmark::State& state) {
    BaselineCpu(state, false);
}
BENCHMARK(BM_BaselineBlockingReaderCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_BaselineReaderAndEventThreadCpu(benchmark::State& state) {
    BaselineCpu(state, true);
}
BENCHMARK(BM_BaselineReaderAndEventThreadCpu)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
