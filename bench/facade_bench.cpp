// Costs of the reader facade: how many tag reads per second it hands from the
// driver's event thread to a subscriber on a SerialTaskScheduler, and how
// long a memory operation takes to end once the reader's result is reported.
//
// Both run against a minimal in-process driver so that only the facade's own
// work and hand-overs are measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devices/MemoryData.h"
#include "devices/MemoryReadEventArgs.h"
#include "devices/RfidReader.h"
#include "devices/TagData.h"
#include "devices/TagReadEventArgs.h"
#include "devices/internal/IReader.h"
#include "devices/internal/ReaderFactory.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "platform/SerialTaskScheduler.h"
#include "platform/Task.h"

namespace {

using namespace Varendal::Rfid;
namespace Platform = Varendal::Platform;
using Devices::Internal::IReader;
using Varendal::Platform::Task;

// Answers every request at once; the benchmark raises its events directly.
class InstantReader final : public IReader {
  public:
    void Dispose() override {}
    std::chrono::milliseconds KeepAliveInterval() const override { return std::chrono::hours(1); }
    ReaderEvent<Platform::EventArgs>& StartedInventory() override { return _startedInventory; }
    ReaderEvent<Platform::EventArgs>& StartedReadMemory() override { return _startedReadMemory; }
    ReaderEvent<Platform::EventArgs>& StartedWriteMemory() override { return _startedWriteMemory; }
    ReaderEvent<Devices::TagReadEventArgs>& TagRead() override { return _tagRead; }
    ReaderEvent<Devices::MemoryReadEventArgs>& MemoryRead() override { return _memoryRead; }
    ReaderEvent<Platform::EventArgs>& Stopped() override { return _stopped; }
    ReaderEvent<Devices::ConnectionLostEventArgs>& ConnectionLost() override {
        return _connectionLost;
    }
    Task<> ConnectAsync(std::string) override { return Platform::CompletedTask(); }
    Task<std::string> GetFirmwareVersionAsync() override {
        return Platform::FromResult(std::string("bench"));
    }
    Task<std::string> GetSerialNumberAsync() override {
        return Platform::FromResult(std::string("bench"));
    }
    Task<int> GetRemainingBatteryAsync() override { return Platform::FromResult(100); }
    Task<bool> GetIsScanButtonEnabledAsync() override { return Platform::FromResult(true); }
    Task<> SetIsScanButtonEnabledAsync(bool) override { return Platform::CompletedTask(); }
    Task<bool> GetIsContinuousModeAsync() override { return Platform::FromResult(false); }
    Task<> SetIsContinuousModeAsync(bool) override { return Platform::CompletedTask(); }
    Task<> StartInventoryAsync() override { return Platform::CompletedTask(); }
    Task<> StartReadMemoryAsync(Devices::BankType, int, int) override {
        return Platform::CompletedTask();
    }
    Task<> StartWriteMemoryAsync(Devices::BankType, int, std::vector<std::uint8_t>) override {
        return Platform::CompletedTask();
    }
    Task<> StopAsync() override { return Platform::CompletedTask(); }

    ReaderEvent<Platform::EventArgs> _startedInventory;
    ReaderEvent<Platform::EventArgs> _startedReadMemory;
    ReaderEvent<Platform::EventArgs> _startedWriteMemory;
    ReaderEvent<Devices::TagReadEventArgs> _tagRead;
    ReaderEvent<Devices::MemoryReadEventArgs> _memoryRead;
    ReaderEvent<Platform::EventArgs> _stopped;
    ReaderEvent<Devices::ConnectionLostEventArgs> _connectionLost;
};

// A connected facade on its own scheduler, over an InstantReader.
struct Bench {
    Bench() {
        Devices::Internal::ReaderFactory::SetCreateHookForTests(
            [this](Devices::RfidReaderType) { return Driver; });
        Reader = std::make_unique<Devices::RfidReader>(&Scheduler);
        OnScheduler(
            [this] { Reader->ConnectAsync(Devices::RfidReaderType::AT188, "bench").Get(); });
    }
    ~Bench() {
        OnScheduler([this] { Reader.reset(); });
        Devices::Internal::ReaderFactory::SetCreateHookForTests({});
    }

    template <typename F>
    void OnScheduler(F fn) {
        std::promise<void> done;
        Scheduler.Post([&] {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }

    Platform::SerialTaskScheduler Scheduler{"facade-bench"};
    std::shared_ptr<InstantReader> Driver = std::make_shared<InstantReader>();
    std::unique_ptr<Devices::RfidReader> Reader;
};

std::shared_ptr<const Devices::MemoryData> MemoryResult() {
    const std::string block = "~eA00000,0,E2801160,30001234\r\n";
    const std::vector<std::uint8_t> bytes(block.begin(), block.end());
    std::shared_ptr<Devices::Internal::AT188::ResponsePacket> packet;
    Devices::Internal::AT188::ResponsePacket::FromBytes(
        bytes, [&](std::shared_ptr<Devices::Internal::AT188::ResponsePacket> p) {
            packet = std::move(p);
        });
    return std::make_shared<const Devices::MemoryData>(
        Devices::MemoryData::FromResponsePacket(packet.get()));
}

// 1,000,000 tag reads over 10,000 distinct codes, raised on a thread of their
// own and followed by a stop report; the time runs until the scheduler's
// subscriber has received the stop, which comes after every read that was
// delivered. Items are the reads delivered; reads the facade dropped because
// too many were waiting are counted apart ("dropped", per iteration).
void BM_TagReadsToSchedulerSubscriber(benchmark::State& state) {
    constexpr int reads = 1'000'000;
    constexpr int codes = 10'000;
    Bench bench;
    std::vector<Devices::TagReadEventArgs> args;
    args.reserve(codes);
    for (int i = 0; i < codes; ++i) {
        args.emplace_back(
            std::make_shared<const Devices::TagData>(0, fmt::format("E28011600000{:08X}", i)));
    }

    // Touched only on the scheduler's thread.
    std::int64_t received = 0;
    int distinct = 0;
    std::promise<void>* stopped = nullptr;
    bench.Reader->TagRead().Subscribe(
        [&](Devices::RfidReader&, const Devices::TagReadEventArgs&) { ++received; });
    bench.Reader->DistinctTagRead().Subscribe(
        [&](Devices::RfidReader&, const Devices::TagReadEventArgs&) { ++distinct; });
    bench.Reader->Stopped().Subscribe(
        [&](Devices::RfidReader&, const Platform::EventArgs&) { stopped->set_value(); });

    std::int64_t delivered = 0;
    for (auto _ : state) {
        std::promise<void> done;
        bench.OnScheduler([&] {
            received = 0;
            distinct = 0;
            stopped = &done;
        });
        std::thread events([&] {
            bench.Driver->_startedInventory.Raise(*bench.Driver, Platform::EventArgs::Empty());
            for (int i = 0; i < reads; ++i) {
                bench.Driver->_tagRead.Raise(*bench.Driver, args[i % codes]);
            }
            bench.Driver->_stopped.Raise(*bench.Driver, Platform::EventArgs::Empty());
        });
        done.get_future().wait();
        events.join();
        bench.OnScheduler([&] { delivered += received; });
    }
    bench.OnScheduler([&] {
        if (distinct != codes) {
            state.SkipWithError("wrong number of distinct reads");
        }
    });
    state.SetItemsProcessed(delivered);
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(state.iterations() * reads - delivered),
                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TagReadsToSchedulerSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the driver's MemoryRead report (raised on the benchmark's thread) to
// the end of the ReadMemoryAsync started on the scheduler's thread.
void BM_MemoryResultToCompletion(benchmark::State& state) {
    Bench bench;
    const std::shared_ptr<const Devices::MemoryData> result = MemoryResult();
    const Devices::MemoryReadEventArgs report(result);
    std::vector<double> latencies;
    latencies.reserve(1 << 16);

    for (auto _ : state) {
        Task<Devices::MemoryData> operation;
        // Every driver call answers at once, so the operation is waiting for
        // the report when this returns.
        bench.OnScheduler(
            [&] { operation = bench.Reader->ReadMemoryAsync(Devices::BankType::EPC, 0, 4); });
        const auto start = std::chrono::steady_clock::now();
        bench.Driver->_memoryRead.Raise(*bench.Driver, report);
        Devices::MemoryData data = operation.Get();
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(data);
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e6);
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}
BENCHMARK(BM_MemoryResultToCompletion)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
