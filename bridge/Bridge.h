// The bridge: one reader on its serial port, seen and driven through a broker.
//
// Threads: a Bridge is made, used and destroyed on its scheduler's thread
// (the process's SerialTaskScheduler), where the reader's events arrive too;
// it takes no lock. The MQTT session's network thread only posts to that
// scheduler: each posted action holds a weak_ptr to the bridge and does
// nothing once it is gone.
//
// What it owns: the reader (RfidReader), the MQTT session (MqttSession and
// its network thread), the tag queue, the command runner, and three kinds of
// coroutines: the reader's link (connect, wait for a lost line, retry every
// 2 s), the state refresh (every 2 s while the counters change) and the
// commands' (in order of arrival, one at a time; "stop" and refused commands
// are answered at once). Each coroutine holds a shared_ptr to the bridge;
// ShutdownAsync waits for every one of them to end before it completes.
//
// Faults: a lost line is published at once (state "line_lost", retained) and
// the port is tried again every 2 s; an inventory that was running when the
// line was lost is started again once the reader answers. A broker absence
// keeps the tag reads in the queue (bounded; the reads that do not fit are
// counted as dropped); the session retries by itself. A broker that refuses
// the credentials or the TLS peer ends the bridge with status 1.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "bridge/BridgeOptions.h"
#include "bridge/CommandRunner.h"
#include "bridge/MqttSession.h"
#include "bridge/Payloads.h"
#include "bridge/TagQueue.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"
#include "platform/TaskScheduler.h"

namespace Varendal::Rfid::Bridge {

class Bridge : public std::enable_shared_from_this<Bridge> {
  public:
    // How many tags messages may wait for the broker's acknowledgement, and how
    // many reads one message carries at most.
    static constexpr std::size_t MaxMessagesInFlight = 64;
    static constexpr std::size_t MaxReadsPerMessage = 500;
    // Commands waiting for the one that runs; one more is answered Busy.
    static constexpr std::size_t MaxPendingCommands = 100;

    // `finished` is called once, on the scheduler's thread, with the exit status.
    Bridge(BridgeOptions options, Platform::TaskScheduler& scheduler,
           std::function<void(int)> finished);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void Start();
    // Stops the reader's action, publishes the offline state, leaves the broker
    // and calls `finished` with `status`. Later calls do nothing.
    void Shutdown(int status, std::string reason);

  private:
    struct Topics {
        std::string State, Tags, Events, Command, Response;
    };

    void SubscribeToReader();
    void OnTagRead(bool distinct, const std::string& code);

    Platform::Task<> RunReaderAsync(std::shared_ptr<Bridge> self);
    Platform::Task<> ConnectReaderAsync();
    void OnReaderConnected();
    void OnLineLost(const std::string& reason);
    Platform::Task<> RefreshStateAsync(std::shared_ptr<Bridge> self);
    Platform::Task<> RunCommandsAsync(std::shared_ptr<Bridge> self);
    Platform::Task<> CommandAsync(std::shared_ptr<Bridge> self, ParsedCommand command);
    Platform::Task<> ShutdownAsync(std::shared_ptr<Bridge> self, int status, std::string reason);
    Platform::Task<> DrainAsync();

    void StartSession();
    MqttHandlers Handlers();
    // Runs `action` on the scheduler's thread if the bridge still lives then.
    void PostToSelf(std::function<void(Bridge&)> action);
    void OnBrokerConnected();
    void OnBrokerDisconnected(const std::string& reason);
    void OnPublished(int messageId);
    void OnMessage(const std::string& topic, const std::string& payload);

    void ScheduleFlush();
    void Flush();
    std::optional<int> PublishState();
    void PublishEvent(const nlohmann::ordered_json& payload);
    std::optional<int> Publish(const std::string& topic, const nlohmann::ordered_json& payload,
                               bool retain);

    // Sleeps until `until`, the next Wake() or the stop, whichever comes first.
    Platform::Task<> SleepAsync(std::chrono::milliseconds most);
    void Wake();

    const BridgeOptions _options;
    Platform::TaskScheduler& _scheduler;
    std::function<void(int)> _finished;
    std::unique_ptr<Devices::RfidReader> _reader;
    std::unique_ptr<CommandRunner> _commands;
    std::unique_ptr<MqttSession> _session;
    TagQueue _queue;

    std::string _name;
    Topics _topics;
    StateReport _state;
    bool _brokerConnected = false;
    bool _flushPosted = false;
    std::deque<ParsedCommand> _pendingCommands;
    bool _commandsRunning = false;         // RunCommandsAsync works through _pendingCommands
    std::map<int, std::size_t> _inFlight;  // tags message id -> reads it carries
    std::optional<int> _offlineMessage;    // the offline state's id, while it waits
    bool _distinctPending = false;         // the next TagRead is a distinct tag's own
    bool _inventoryWanted = false;         // started and not stopped: resumed after a lost line
    std::uint64_t _sequence = 0;
    std::uint64_t _publishedAtLastState = 0;
    std::uint64_t _droppedAtLastState = 0;

    bool _shuttingDown = false;
    std::stop_source _stop;                                     // requested when shutdown begins
    std::optional<Platform::TaskCompletionSource<>> _lineLost;  // completes the link's wait
    std::optional<Platform::TaskCompletionSource<>> _wake;
    int _running = 0;  // coroutines of this bridge not yet ended
};

}  // namespace Varendal::Rfid::Bridge
