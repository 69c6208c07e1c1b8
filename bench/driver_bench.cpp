// The AT188 driver on a pseudo-terminal against the simulated reader:
// request round trips next to a minimal blocking termios loop, tags per second
// from an unthrottled reader, and the driver's CPU time during a line-rate
// inventory (TAGPROBE_CPU_SECONDS, 60 by default; 0 skips it).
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

// The simulator runs as its own process here, so the process's CPU time is the driver's alone.
void BM_DriverCpuDuringLineRateInventory(benchmark::State& state) {
    const char* seconds_text = std::getenv("TAGPROBE_CPU_SECONDS");
    const int seconds = seconds_text ? std::atoi(seconds_text) : 60;
    if (seconds <= 0) {
        state.SkipWithError("skipped (TAGPROBE_CPU_SECONDS=0)");
        return;
    }
    int out[2];
    if (pipe(out) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = TAGPROBE_SIM_EXE;
    // A line-rate inventory: the reader sends tag reads as fast as 115200 baud carries them.
    char* argv[] = {exe.data(),
                    const_cast<char*>("--tags"),
                    const_cast<char*>("50"),
                    const_cast<char*>("--rate"),
                    const_cast<char*>("1000"),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) {
        state.SkipWithError("cannot start at188-sim");
        return;
    }
    close(out[1]);
    FILE* output = fdopen(out[0], "r");
    char line[256] = {};
    std::string port;
    if (std::fgets(line, sizeof line, output) && std::strncmp(line, "PORT ", 5) == 0) {
        port = std::string(line + 5);
        port.erase(port.find_last_not_of("\r\n") + 1);
    }
    if (port.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        state.SkipWithError("at188-sim printed no port");
        return;
    }
    auto reader = AT188Reader::Create();
    std::atomic<std::int64_t> tags{0};
    reader->TagRead().Subscribe(
        [&](Rfid::Devices::Internal::IReader&, const auto&) { tags.fetch_add(1); });
    reader->ConnectAsync(port).Get();
    for (auto _ : state) {
        reader->StartInventoryAsync().Get();
        const double cpuBefore = ProcessCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        const std::int64_t tagsBefore = tags.load();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
        state.counters["tags_per_s"] = static_cast<double>(tags.load() - tagsBefore) / wall;
        reader->StopAsync().Get();
    }
    reader->Dispose();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fclose(output);
}
BENCHMARK(BM_DriverCpuDuringLineRateInventory)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
