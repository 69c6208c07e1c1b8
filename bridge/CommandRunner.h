// Runs the commands received from the broker on the reader and gives each its
// response payload.
//
// Threads: made, used and destroyed on the bridge's scheduler thread, where
// the reader lives; it takes no lock.
//
// Rules: the caller runs one command at a time, except "stop", which may run
// beside another (it also cancels a memory operation that waits for its tag).
// A start, a memory operation or an option change while the reader is busy
// (an inventory, a memory operation) is answered Busy without reaching the
// reader. Writes and option changes are answered WritesNotAllowed unless
// allowed. The reader's own failures come back with their class name and the
// library's French message.
//
// Lifetime: the reader must outlive the runner and every RunAsync task; the
// tasks end once the reader answered, failed or was disconnected.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/Command.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"

namespace Varendal::Rfid::Bridge {

class CommandRunner {
  public:
    // How long a memory operation may wait for a tag before it is cancelled.
    static constexpr std::chrono::milliseconds MemoryTimeout{10000};

    CommandRunner(Devices::RfidReader& reader, bool allowWrites);

    // The response; never fails.
    Platform::Task<nlohmann::ordered_json> RunAsync(ParsedCommand parsed);

    // Cancels a memory operation in progress (shutdown).
    void Cancel();

  private:
    Platform::Task<nlohmann::ordered_json> ExecuteAsync(Command command);
    Platform::Task<nlohmann::ordered_json> InfoAsync();
    Platform::Task<nlohmann::ordered_json> MemoryAsync(Command command);
    Platform::Task<nlohmann::ordered_json> OptionsAsync(Command command);
    std::optional<CommandError> Refusal(const Command& command) const;
    static Platform::Task<> CancelAfter(std::chrono::milliseconds delay, std::stop_token token,
                                        std::shared_ptr<std::stop_source> target);

    Devices::RfidReader& _reader;
    const bool _allowWrites;
    std::shared_ptr<std::stop_source> _memoryCancel;
};

}  // namespace Varendal::Rfid::Bridge
