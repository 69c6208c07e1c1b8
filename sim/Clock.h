// The simulator's notion of time: a steady clock, so that schedules never jump.
// The protocol core takes the current time as a parameter and never reads the
// clock itself, so that tests can drive it with made-up instants.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace Varendal::Rfid::Sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Bytes = std::vector<std::uint8_t>;

}  // namespace Varendal::Rfid::Sim
