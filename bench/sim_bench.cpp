// The simulated reader's line and the serial port underneath the driver:
// - how closely paced output follows 115200 baud 8N1 (11,520 bytes/s),
// - unthrottled (flood) throughput to a plain termios client,
// - a request round trip through SerialPort (write, watcher wake-up, Read),
// - CPU used while idle: the host with no client, an open SerialPort with no
//   traffic (both must sleep, not spin).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/SerialPort.h"
#include "sim/Simulator.h"

namespace {

using namespace std::chrono_literals;
using namespace Varendal;
using Rfid::Sim::Simulator;
using Rfid::Sim::SimulatorOptions;

int OpenRaw(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios attributes{};
    ::tcgetattr(fd, &attributes);
    ::cfmakeraw(&attributes);
    ::tcsetattr(fd, TCSANOW, &attributes);
    return fd;
}

// Reads `count` bytes (blocking); returns how many came.
std::size_t Drain(int fd, std::size_t count) {
    std::size_t got = 0;
    char chunk[65536];
    while (got < count) {
        ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An inventory that wants more than the line carries: the output rate is the line's.
void BM_PacedInventoryRate(benchmark::State& state) {
    SimulatorOptions options;
    options.TagReadsPerSecond = 5000;
    Simulator sim(options);
    sim.Start();
    int fd = OpenRaw(sim.PortName());
    const std::string start = "~af\r\n";
    [[maybe_unused]] auto written = ::write(fd, start.data(), start.size());
    Drain(fd, 2000);  // settle into the steady state
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Drain(fd, bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
    ::close(fd);
}
BENCHMARK(BM_PacedInventoryRate)
    ->Arg(11520)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FloodInventoryRate(benchmark::State& state) {
    SimulatorOptions options;
    options.Flood = true;
    options.TagReadsPerSecond = 1e7;
    Simulator sim(options);
    sim.Start();
    int fd = OpenRaw(sim.PortName());
    const std::string start = "~af\r\n";
    [[maybe_unused]] auto written = ::write(fd, start.data(), start.size());
    const std::size_t bytes = 1 << 20;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Drain(fd, bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
    state.counters["tag_reads_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (1 << 20) / 29.0,
                           benchmark::Counter::kIsRate);  // "~eT", 24 digits, CR LF
    ::close(fd);
}
BENCHMARK(BM_FloodInventoryRate)->UseRealTime()->Unit(benchmark::kMillisecond);

// One "rv" -> "Rv" exchange through the platform serial port. Paced (0) with
// the default UART delivery, the 15 answer bytes take their line time (1.30
// ms) and the last 7 wait for the FIFO's 4-character time-out (0.35 ms): about
// 1.65 ms. (Chunk delivery would hand a short answer to an idle line at once:
// its pacer lets 10 ms of line time go ahead.) Flood (1) shows the software's
// own latency.
void BM_SerialPortRoundTrip(benchmark::State& state) {
    SimulatorOptions options;
    options.Flood = state.range(0) == 1;
    Simulator sim(options);
    sim.Start();
    Platform::SerialPort port(Platform::SerialPortSettings{sim.PortName()});
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t received = 0;
    Platform::SerialPortHandlers handlers;
    handlers.DataReceived = [&] {
        std::uint8_t chunk[256];
        std::size_t count;
        while ((count = port.Read(chunk)) > 0) {
            std::lock_guard lock(mutex);
            received += count;
            arrived.notify_all();
        }
    };
    port.SetHandlers(handlers);
    port.Open();
    const std::vector<std::uint8_t> request{0x7E, 'r', 'v', 0x0D, 0x0A};
    const std::size_t answer = std::string("~Rv00002.07b \r\n").size();
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        std::size_t before = received;
        lock.unlock();
        port.WriteAsync(request, std::chrono::seconds(3)).Get();
        lock.lock();
        arrived.wait(lock, [&] { return received >= before + answer; });
    }
}
BENCHMARK(BM_SerialPortRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU spent by the whole process while it waits for one second.
void BM_IdleCpu(benchmark::State& state) {
    const bool withPort = state.range(0) == 1;
    Simulator sim;
    sim.Start();
    {
        int fd = OpenRaw(sim.PortName());  // one client session that ends
        ::close(fd);
    }
    std::optional<Platform::SerialPort> port;
    if (withPort) {
        port.emplace(Platform::SerialPortSettings{sim.PortName()});
        port->Open();
    }
    double cpu = 0;
    for (auto _ : state) {
        double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(1s);
        cpu += ProcessCpuSeconds() - before;
    }
    state.counters["cpu_ms_per_s"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
