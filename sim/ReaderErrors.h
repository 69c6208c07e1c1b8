// The error codes the simulated reader puts in the four-digit error field of
// its answers and events. Plain constants, usable from any thread.
#pragma once

namespace Varendal::Rfid::Sim::ReaderErrors {

constexpr int NoError = 0x0000;
constexpr int OtherError = 0x0001;
constexpr int MemoryOverrun = 0x0003;  // the range runs past the end of the bank
constexpr int MemoryLocked = 0x0004;   // the bank's lock refuses the access
constexpr int ParameterError = 0xFFFB;
constexpr int BusyDevice = 0xFFFC;  // an inventory or a memory operation is running
constexpr int InvalidCommand = 0xFFFD;
constexpr int LowBattery = 0xFFFE;
constexpr int OperationFailed = 0xFFFF;

}  // namespace Varendal::Rfid::Sim::ReaderErrors
