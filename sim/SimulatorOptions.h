// How a simulated reader behaves and how it is reached. A plain value: fill it
// in, hand it to Simulator (or to ReaderCore), and it is copied.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/Fault.h"
#include "sim/LineDelivery.h"
#include "sim/ReceivedRequest.h"
#include "sim/TagSpec.h"

namespace Varendal::Rfid::Sim {

// What the reader does with a request it does not know.
enum class UnknownRequestPolicy {
    // Answer with error InvalidCommand (FFFD), empty payload, under the
    // request's identifier with its first character upper-cased ("xq" -> "Xq").
    InvalidCommand,
    Ignore,  // answer nothing
};

struct SimulatorOptions {
    // --- The reader ---
    std::string FirmwareVersion = "2.07b ";
    std::string SerialNumber = "188A-004411";
    int BatteryLevel = 3;  // 0..4; answered as that digit
    bool ScanButtonEnabled = true;
    bool ContinuousMode = false;

    // The tags in the field. An inventory reports them round-robin.
    std::vector<TagSpec> Tags = DefaultTags();
    // The tag that memory operations address (index into Tags); none: no tag in range.
    std::optional<std::size_t> NearestTag = 0;
    // Tag reads per second during an inventory; 0 reports none.
    double TagReadsPerSecond = 20.0;
    // When set, an inventory stops by itself (sending "As") after this long.
    std::optional<std::chrono::milliseconds> AutoStopAfter;
    // Time between a memory operation's start event and its result.
    std::chrono::milliseconds MemoryOperationTime{20};
    UnknownRequestPolicy UnknownRequests = UnknownRequestPolicy::InvalidCommand;
    // Faults armed from the start, in order.
    std::vector<Fault> Faults;

    // --- The line ---
    // Output pace in bytes per second: 115200 baud with 8N1 framing carries 11520.
    double BytesPerSecond = 11520.0;
    // How the paced bytes reach the client's reads (see LineDelivery).
    LineDelivery Delivery = LineDelivery::Uart;
    // Unthrottled output: as fast as the client reads.
    bool Flood = false;
    // When set, a symbolic link to the port is made there and removed when the
    // simulator stops or hangs up. Only an existing symbolic link is replaced:
    // anything else there makes Start() fail and is left alone.
    std::string LinkPath;

    // --- Notifications, called on the simulator's thread without its lock held ---
    // They must return quickly; Stop() and Start() from inside them fail with
    // InvalidOperationError. Each request is announced before its answer is sent.
    std::function<void(const ReceivedRequest&)> RequestReceived;
    // Called once the line has been hung up (by a fault or HangUp()).
    std::function<void()> HungUp;
};

}  // namespace Varendal::Rfid::Sim
