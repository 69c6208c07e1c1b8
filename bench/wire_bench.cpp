// Throughput of the receive path: splitting received blocks into packets,
// and filing and taking packets through the response queue. The figures are
// shown against the serial line's rate: 115200 baud, 8N1, is 11,520 bytes/s.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devices/internal/at188/Commands.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "devices/internal/at188/ResponsePacketQueue.h"

namespace {

using Varendal::Rfid::Devices::Internal::AT188::Command;
using Varendal::Rfid::Devices::Internal::AT188::Commands;
using Varendal::Rfid::Devices::Internal::AT188::ResponsePacket;
using Varendal::Rfid::Devices::Internal::AT188::ResponsePacketQueue;

constexpr double kLineBytesPerSecond = 11520.0;

void Append(std::vector<std::uint8_t>& stream, const std::string& packet) {
    stream.insert(stream.end(), packet.begin(), packet.end());
}

// An inventory as a reader sends it: started, then tag reads of 24-digit codes
// drawn from a population of 200 tags, a battery answer every 100 packets (the
// keep-alive), and stopped. Packet boundaries are kept for per-packet feeding.
struct InventoryStream {
    std::vector<std::uint8_t> Bytes;
    std::vector<std::span<const std::uint8_t>> Packets;

    explicit InventoryStream(std::size_t tagReads) {
        std::vector<std::size_t> ends;
        auto add = [&](const std::string& packet) {
            Append(Bytes, packet);
            ends.push_back(Bytes.size());
        };
        add("~Af0000\r\n");
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < tagReads; ++i) {
            seed = seed * 1103515245u + 12345u;
            const unsigned tag = (seed >> 16) % 200;
            char code[32];
            std::snprintf(code, sizeof code, "E28011606000020%09X", tag * 7919u);
            add(std::string("~eT") + code + "\r\n");
            if (i % 100 == 99) {
                add("~Re00003\r\n");
            }
        }
        add("~As0000\r\n");
        std::size_t start = 0;
        for (std::size_t end : ends) {
            Packets.push_back(std::span(Bytes).subspan(start, end - start));
            start = end;
        }
    }
};

void SetThroughput(benchmark::State& state, std::size_t bytes, std::size_t packets) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets));
    state.counters["x_line_rate"] =
        benchmark::Counter(static_cast<double>(bytes) / kLineBytesPerSecond,
                           benchmark::Counter::kIsIterationInvariantRate);
}

// The whole inventory as one received block.
void BM_FromBytes_WholeBlock(benchmark::State& state) {
    const InventoryStream stream(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t count = 0;
        ResponsePacket::FromBytes(stream.Bytes, [&](std::shared_ptr<ResponsePacket> packet) {
            benchmark::DoNotOptimize(packet.get());
            ++count;
        });
        benchmark::DoNotOptimize(count);
    }
    SetThroughput(state, stream.Bytes.size(), stream.Packets.size());
}
BENCHMARK(BM_FromBytes_WholeBlock)->Arg(5000);

// One block per packet, as the receiver cuts them when bytes trickle in at line rate.
void BM_FromBytes_PacketPerBlock(benchmark::State& state) {
    const InventoryStream stream(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (auto block : stream.Packets) {
            ResponsePacket::FromBytes(block, [&](std::shared_ptr<ResponsePacket> packet) {
                benchmark::DoNotOptimize(packet.get());
            });
        }
    }
    SetThroughput(state, stream.Bytes.size(), stream.Packets.size());
}
BENCHMARK(BM_FromBytes_PacketPerBlock)->Arg(5000);

// As above, with the RESPONSE trace line composed for each packet (verbose log on).
void BM_FromBytes_WithTraceText(benchmark::State& state) {
    const InventoryStream stream(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ResponsePacket::FromBytes(stream.Bytes, [&](std::shared_ptr<ResponsePacket> packet) {
            std::string line = packet->TraceText();
            benchmark::DoNotOptimize(line.data());
        });
    }
    SetThroughput(state, stream.Bytes.size(), stream.Packets.size());
}
BENCHMARK(BM_FromBytes_WithTraceText)->Arg(5000);

constexpr std::array<Command, 6> kEventCommands{
    Commands::StartedInventoryEvent(),   Commands::StartedReadMemoryEvent(),
    Commands::StartedWriteMemoryEvent(), Commands::TagReadEvent(),
    Commands::MemoryReadEvent(),         Commands::StoppedEvent()};

// The packets of an inventory stream that the event pump takes (every event).
std::vector<std::shared_ptr<ResponsePacket>> EventPackets(std::size_t tagReads) {
    const InventoryStream stream(tagReads);
    std::vector<std::shared_ptr<ResponsePacket>> packets;
    ResponsePacket::FromBytes(stream.Bytes, [&](std::shared_ptr<ResponsePacket> packet) {
        if (packet->Command() != Commands::RemainingBatteryResponse()) {
            packets.push_back(std::move(packet));
        }
    });
    return packets;
}

// One thread files a batch, then takes it back over the six event identifiers.
void BM_Queue_AddThenTakeFromAny(benchmark::State& state) {
    const auto packets = EventPackets(static_cast<std::size_t>(state.range(0)));
    ResponsePacketQueue queue(std::chrono::seconds(30));
    for (auto _ : state) {
        for (const auto& packet : packets) {
            queue.Add(packet);
        }
        for (std::size_t i = 0; i < packets.size(); ++i) {
            benchmark::DoNotOptimize(queue.TakeFromAny(kEventCommands).get());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets.size()));
}
BENCHMARK(BM_Queue_AddThenTakeFromAny)->Arg(1000);

// The receiver files on one thread while the pump takes on another, as in the driver.
void BM_Queue_ReceiverToPump(benchmark::State& state) {
    const auto packets = EventPackets(static_cast<std::size_t>(state.range(0)));
    ResponsePacketQueue queue(std::chrono::seconds(30));
    for (auto _ : state) {
        std::thread receiver([&] {
            for (const auto& packet : packets) {
                queue.Add(packet);
            }
        });
        for (std::size_t i = 0; i < packets.size(); ++i) {
            benchmark::DoNotOptimize(queue.TakeFromAny(kEventCommands).get());
        }
        receiver.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets.size()));
}
BENCHMARK(BM_Queue_ReceiverToPump)->Arg(100000)->UseRealTime();

// A cleanup over a backlog of young reports that it keeps: the time it holds
// the queue (the receiver's filing waits that long).
void BM_Queue_CleanupKeepingABacklog(benchmark::State& state) {
    const auto packets = EventPackets(static_cast<std::size_t>(state.range(0)));
    ResponsePacketQueue queue(
        std::chrono::seconds(30), [] { return std::chrono::steady_clock::now(); }, false);
    for (const auto& packet : packets) {
        queue.Add(packet);
    }
    for (auto _ : state) {
        queue.RunCleanup();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets.size()));
}
BENCHMARK(BM_Queue_CleanupKeepingABacklog)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
