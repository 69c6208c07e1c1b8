/*
 * Links an RFID reader to an MQTT broker: tag reads go out as JSON batches, and commands received
 * on one topic are run on the reader and answered on another. Network callbacks only post to the
 * scheduler, so the state here is used without locks. Reads pass from the queue to the in-flight
 * map when a message is handed to the session, and leave the map once it is reported published,
 * which makes room for the next batch. One coroutine keeps the reader connected, another refreshes
 * the published counters, and a shutdown waits for them before it announces the bridge offline.
 */
#include "bridge/Bridge.h"
#include "programs/WakeAfter.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "devices/ReaderAction.h"
#include "devices/RfidReaderType.h"
#include "platform/Delay.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Bridge {

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Platform::Task;

// The log text in OnLineLost spells out these 2 s, so the two have to change together.
constexpr auto ReaderRetryDelay = 2s;
constexpr auto StateRefreshInterval = 2s;
// These three limits apply one after another in a shutdown: about 3 + 5 + 3 = 11 s at worst,
// besides the time taken to stop the reader and close the session.
constexpr auto DrainTimeout = 3s;
constexpr auto OfflineTimeout = 3s;
constexpr auto CoroutinesTimeout = 5s;

// Makes a name fit for a single topic level: '/' would split it, and '+' and '#' are MQTT
// wildcards. "A+1/b" becomes "A_1_b", and an empty name becomes "reader".
std::string TopicLevel(std::string name) {
    for (char& c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '/' || c == '+' || c == '#') {
            c = '_';
        }
    }
    return name.empty() ? std::string("reader") : name;
}

std::string ActionName(Devices::ReaderAction action) {
    switch (action) {
        case Devices::ReaderAction::None:
            return "none";
        case Devices::ReaderAction::Inventory:
            return "inventory";
        case Devices::ReaderAction::ReadMemory:
            return "read_memory";
        case Devices::ReaderAction::WriteMemory:
            return "write_memory";
    }
    return "none";
}

// A failure without a message is described by its type, so that the state still carries a reason.
std::string FailureText(const std::exception_ptr& failure) {
    std::string message = Platform::ErrorMessage(failure);
    return message.empty() ? Platform::ErrorTypeName(failure) : message;
}

void Say(const std::string& line) {
    std::fprintf(stderr, "tagprobe-bridge: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

// Work that needs shared_from_this() waits for Start(), because no shared_ptr owns the object yet.
// CommandRunner is given *_reader, so _reader has to be declared before _commands.
Bridge::Bridge(BridgeOptions options, Platform::TaskScheduler& scheduler,
               std::function<void(int)> finished)
    : _options(std::move(options)),
      _scheduler(scheduler),
      _finished(std::move(finished)),
      _reader(std::make_unique<Devices::RfidReader>(&scheduler)),
      _commands(std::make_unique<CommandRunner>(*_reader, _options.AllowWrites)),
      _queue(_options.QueueCapacity) {
    _state.Port = _options.Port;
    _state.Reason = "Le lecteur n'a pas encore répondu.";
    SubscribeToReader();
}

// The detached coroutines hold a shared_ptr to the bridge, so none of them is still suspended when
// this runs.
Bridge::~Bridge() {
    _session.reset();  // joins the network thread first: nothing posts any more
    _reader->Dispose();
}

// The handlers capture a plain this: the bridge owns the reader, and a shared_ptr here would make
// a cycle that keeps both alive.
void Bridge::SubscribeToReader() {
    using Devices::RfidReader;
    _reader->PropertyChanged().Subscribe(
        [this](RfidReader&, const Devices::PropertyChangedEventArgs&) {
            // Properties that change while a connection is being set up are passed over;
            // OnReaderConnected publishes them together.
            if (_state.Status == BridgeStatus::Online && _reader->IsConnected()) {
                PublishState();
            }
        });
    _reader->StartedInventory().Subscribe([this](RfidReader&, const Platform::EventArgs&) {
        // Stays set when the line is lost, which is how OnReaderConnected knows that an inventory
        // has to be resumed.
        _inventoryWanted = true;
        PublishEvent(EventPayload("inventory_started", NowMs()));
    });
    _reader->Stopped().Subscribe([this](RfidReader&, const Platform::EventArgs&) {
        // A Stopped without a started inventory before it, or a second one in a row, publishes
        // nothing.
        if (std::exchange(_inventoryWanted, false)) {
            PublishEvent(EventPayload("inventory_stopped", NowMs()));
        }
    });
    // The flag marks the next TagRead as distinct and is used up by it, so this relies on
    // DistinctTagRead being raised before the TagRead of the same read.
    _reader->DistinctTagRead().Subscribe(
        [this](RfidReader&, const Devices::TagReadEventArgs&) { _distinctPending = true; });
    _reader->TagRead().Subscribe([this](RfidReader&, const Devices::TagReadEventArgs& e) {
        OnTagRead(std::exchange(_distinctPending, false), e.TagData().TagCode());
    });
    _reader->ConnectionLost().Subscribe(
        [this](RfidReader&, const Devices::ConnectionLostEventArgs& e) {
            OnLineLost(e.Reason());
            if (_lineLost) {
                // Resumes ConnectReaderAsync. The member is emptied before completion, since the
                // resumed code may go on to store a new source.
                std::exchange(_lineLost, std::nullopt)->TrySetResult();
            }
        });
}

// With a configured name the broker session starts at once; otherwise it waits for the first
// connection, which supplies the serial number.
void Bridge::Start() {
    if (!_options.Name.empty()) {
        _name = _options.Name;
        StartSession();
    }
    RunReaderAsync(shared_from_this()).Detach();
    RefreshStateAsync(shared_from_this()).Detach();
}

void Bridge::OnTagRead(bool distinct, const std::string& code) {
    // The number is given before the queue can drop the record, so a dropped read shows as a gap
    // in the sequence.
    _queue.Push(TagReadRecord{++_sequence, code, NowMs(), distinct});
    ScheduleFlush();
}

// --- The reader's link ---

Task<> Bridge::RunReaderAsync(std::shared_ptr<Bridge> /*self*/) {
    // _running counts the coroutines that DrainAsync waits for; each one lowers it at its end and
    // calls Wake() so that the count is looked at again.
    ++_running;
    while (!_shuttingDown) {
        co_await ConnectReaderAsync();
        if (_shuttingDown) {
            break;
        }
        try {
            co_await Platform::Delay(ReaderRetryDelay, _stop.get_token());
        } catch (const Platform::OperationCanceledError&) {
        }
    }
    --_running;
    Wake();
}

// Covers one connection from attempt to loss: it returns when the attempt fails, when the line is
// lost or at shutdown. The caller's retry delay therefore follows a loss as well as a failed
// attempt.
Task<> Bridge::ConnectReaderAsync() {
    std::exception_ptr failure;
    try {
        Task<> connecting = _reader->ConnectAsync(Devices::RfidReaderType::AT188, _options.Port);
        co_await std::move(connecting);
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested before the failure, because the disconnect in a shutdown makes a pending attempt fail
    // and that is no lost line.
    if (_shuttingDown) {
        co_return;
    }
    if (failure) {
        OnLineLost(FailureText(failure));
        co_return;
    }
    Platform::TaskCompletionSource<> lost;
    // Stored before OnReaderConnected, which can itself lead to a shutdown when the session cannot
    // be created; the wait below would otherwise have nothing to end it.
    _lineLost = lost;
    OnReaderConnected();
    co_await lost.GetTask();
}

void Bridge::OnReaderConnected() {
    // A name taken from a serial number is kept for later connections, so the topics stay the same
    // even if another reader answers on the port.
    if (_name.empty()) {
        _name = TopicLevel(_reader->SerialNumber().value_or(""));
        StartSession();
    }
    _state.Status = BridgeStatus::Online;
    _state.Reason.clear();
    _state.SerialNumber = _reader->SerialNumber();
    _state.FirmwareVersion = _reader->FirmwareVersion();
    _state.ReaderType = Devices::ToString(_reader->ReaderType());
    Say(fmt::format("lecteur {} connecté sur {}.", _state.SerialNumber.value_or("?"),
                    _options.Port));
    PublishState();
    if (_inventoryWanted) {
        // The line was lost during an inventory: it goes on where it stopped.
        _inventoryWanted = false;
        // The flag was cleared first and StartedInventory sets it again, so a start that fails is
        // not repeated at the next connection.
        Task<> start = _reader->StartInventoryAsync();
        std::move(start).Detach();
    }
}

void Bridge::OnLineLost(const std::string& reason) {
    // An attempt that fails every 2 s for the same reason is logged and published once; a new
    // reason is reported again.
    const bool changed = _state.Status != BridgeStatus::LineLost || _state.Reason != reason;
    _state.Status = BridgeStatus::LineLost;
    _state.Reason = reason;
    if (changed) {
        Say(fmt::format("ligne du lecteur perdue ({}) : nouvel essai toutes les 2 s.", reason));
        PublishState();
    }
}

Task<> Bridge::RefreshStateAsync(std::shared_ptr<Bridge> /*self*/) {
    ++_running;
    while (!_shuttingDown) {
        try {
            co_await Platform::Delay(StateRefreshInterval, _stop.get_token());
        } catch (const Platform::OperationCanceledError&) {
            break;
        }
        // The marks move only when a state was really handed to the session, so a difference found
        // while the broker is away remains and is published later.
        if (_state.ReadsPublished != _publishedAtLastState ||
            _queue.Dropped() != _droppedAtLastState) {
            PublishState();
        }
    }
    --_running;
    Wake();
}

// --- Commands ---

Task<> Bridge::RunCommandsAsync(std::shared_ptr<Bridge> self) {
    // Runs the queued commands one at a time in order of arrival. Those still waiting when a
    // shutdown begins are not started.
    ++_running;
    _commandsRunning = true;
    while (!_pendingCommands.empty() && !_shuttingDown) {
        ParsedCommand next = std::move(_pendingCommands.front());
        _pendingCommands.pop_front();
        co_await CommandAsync(self, std::move(next));
    }
    _commandsRunning = false;
    --_running;
    Wake();
}

Task<> Bridge::CommandAsync(std::shared_ptr<Bridge> /*self*/, ParsedCommand command) {
    // Counted here too because errors and stop commands run outside RunCommandsAsync; a queued
    // command therefore counts twice while it runs.
    ++_running;
    Task<ordered_json> running = _commands->RunAsync(std::move(command));
    ordered_json response = co_await std::move(running);
    Publish(_topics.Response, response, false);
    const ordered_json& op = response["op"];
    if (response["ok"] == true && (op == "read" || op == "write")) {
        ordered_json event = EventPayload("memory_result", NowMs());
        event["op"] = op;
        event["result"] = response["result"];
        PublishEvent(event);
    }
    --_running;
    Wake();
}

// --- The broker ---

void Bridge::StartSession() {
    // With prefix "p" and name "7" the topics are "p/7/state", "p/7/tags" and so on.
    const std::string base = _options.TopicPrefix + "/" + _name + "/";
    _topics =
        Topics{base + "state", base + "tags", base + "events", base + "command", base + "response"};
    _state.Name = _name;
    MqttSettings settings;
    settings.Host = _options.Broker.Host;
    settings.Port = _options.Broker.Port;
    settings.Tls = _options.Broker.Tls;
    settings.CaFile = _options.CaFile;
    settings.CertFile = _options.CertFile;
    settings.KeyFile = _options.KeyFile;
    settings.Username = _options.Username;
    settings.Password = _options.Password;
    // A broker closes the older of two connections with the same client identifier, so bridges on
    // one broker need different names.
    settings.ClientId = "tagprobe-bridge-" + _name;
    // If the connection ends without a proper disconnect, the broker itself publishes this payload
    // where subscribers already follow the state.
    settings.WillTopic = _topics.State;
    settings.WillPayload = WillPayload(_name, _options.Port).dump();
    settings.WillQos = 1;
    settings.Subscriptions = {_topics.Command};
    settings.SubscriptionQos = 1;
    settings.Verbose = _options.Verbose;
    // On failure _session stays null, so publishing returns no identifier and the shutdown has no
    // offline message to wait for.
    try {
        _session = std::make_unique<MqttSession>(std::move(settings), Handlers());
    } catch (const std::exception& error) {
        Say(error.what());
        Shutdown(1, error.what());
        return;
    }
    _session->Start();
}

void Bridge::PostToSelf(std::function<void(Bridge&)> action) {
    std::weak_ptr<Bridge> weak = weak_from_this();
    _scheduler.Post([weak = std::move(weak), action = std::move(action)] {
        if (auto self = weak.lock()) {
            action(*self);
        }
    });
}

MqttHandlers Bridge::Handlers() {
    // Each runs on the network thread and only posts; weak_from_this() is read
    // here, on the scheduler's thread, once.
    std::weak_ptr<Bridge> weak = weak_from_this();
    // Captures the scheduler by reference and the bridge weakly, so the network thread never
    // touches the bridge itself; an action that arrives after its end does nothing.
    auto post = [weak, &scheduler = _scheduler](std::function<void(Bridge&)> action) {
        scheduler.Post([weak, action = std::move(action)] {
            if (auto self = weak.lock()) {
                action(*self);
            }
        });
    };
    MqttHandlers handlers;
    handlers.Connected = [post] { post([](Bridge& b) { b.OnBrokerConnected(); }); };
    handlers.Disconnected = [post](const std::string& reason) {
        post([reason](Bridge& b) { b.OnBrokerDisconnected(reason); });
    };
    // A refusal ends the bridge with status 1, whereas a mere disconnection leaves the session
    // running.
    handlers.Refused = [post](const std::string& reason) {
        post([reason](Bridge& b) {
            Say(reason);
            b.Shutdown(1, reason);
        });
    };
    handlers.Message = [post](const std::string& topic, std::string payload) {
        post([topic, payload = std::move(payload)](Bridge& b) { b.OnMessage(topic, payload); });
    };
    handlers.Published = [post](int messageId) {
        post([messageId](Bridge& b) { b.OnPublished(messageId); });
    };
    return handlers;
}

void Bridge::OnBrokerConnected() {
    // Set first, because Publish discards everything while it is false.
    _brokerConnected = true;
    Say(fmt::format("connecté au courtier {}:{} ; sujets {}/{}/#.", _options.Broker.Host,
                    _options.Broker.Port, _options.TopicPrefix, _name));
    PublishState();
    Flush();
}

void Bridge::OnBrokerDisconnected(const std::string& reason) {
    const bool was = std::exchange(_brokerConnected, false);
    if (_options.Qos == 0) {
        // QoS 0 messages not yet written when the connection went are gone.
        for (const auto& [id, reads] : _inFlight) {
            _queue.CountDropped(reads);
        }
        _inFlight.clear();
    }
    // Reports the loss of a working connection. Further failed attempts are reported only as long
    // as no read has been published.
    if (was || _state.ReadsPublished == 0) {
        Say(fmt::format("courtier absent ({}) : nouvel essai dans 1 à 30 s.", reason));
    }
}

void Bridge::OnPublished(int messageId) {
    // States, events and responses have identifiers too, but are not in the map and free no place
    // for a batch.
    if (auto found = _inFlight.find(messageId); found != _inFlight.end()) {
        _state.ReadsPublished += found->second;
        _inFlight.erase(found);
        Flush();
    }
    if (_offlineMessage == messageId) {
        _offlineMessage.reset();
    }
    Wake();
}

void Bridge::OnMessage(const std::string& topic, const std::string& payload) {
    if (topic != _topics.Command || _shuttingDown) {
        return;
    }
    ParsedCommand parsed = ParseCommand(payload);
    // A stop must not wait behind the command it is meant to end. Error is tested first, so
    // Command is read only for a parsed command.
    if (parsed.Error || parsed.Command->Op == Operation::Stop) {
        CommandAsync(shared_from_this(), std::move(parsed)).Detach();  // answered at once
        return;
    }
    // The command being run has already left this queue and does not count towards the limit.
    if (_pendingCommands.size() >= MaxPendingCommands) {
        Publish(_topics.Response,
                ErrorResponse(parsed.Id, ToString(parsed.Command->Op), CommandErrors::Busy,
                              fmt::format("Trop de commandes en attente ({}) ; réessayez plus "
                                          "tard.",
                                          MaxPendingCommands)),
                false);
        return;
    }
    _pendingCommands.push_back(std::move(parsed));
    if (!_commandsRunning) {
        RunCommandsAsync(shared_from_this()).Detach();
    }
}

void Bridge::ScheduleFlush() {
    // Reads that arrive before the posted Flush runs share it, and so travel in common messages.
    if (!_flushPosted) {
        _flushPosted = true;
        PostToSelf([](Bridge& b) { b.Flush(); });
    }
}

void Bridge::Flush() {
    // Cleared before the early return; otherwise no later read could post a Flush again.
    _flushPosted = false;
    if (!_brokerConnected) {
        return;
    }
    while (_inFlight.size() < MaxMessagesInFlight && !_queue.Empty()) {
        std::vector<TagReadRecord> batch = _queue.Take(MaxReadsPerMessage);
        std::optional<int> id = Publish(_topics.Tags, TagsPayload(batch), false);
        if (!id) {
            // The reads go back to the queue, and the loop ends because the session is not
            // accepting messages now.
            _queue.Restore(std::move(batch));
            return;
        }
        // The entry is in time even if the network thread has already reported the message, since
        // that report is posted and runs after this function.
        _inFlight[*id] = batch.size();
    }
}

std::optional<int> Bridge::PublishState() {
    _state.Battery = _reader->IsConnected() ? _reader->RemainingBattery() : 0;
    _state.Action = _reader->IsConnected() ? ActionName(_reader->CurrentAction()) : "none";
    _state.ReadsDropped = _queue.Dropped();
    // Reads in flight still count as queued: 40 in the queue and messages of 100 and 25 under way
    // give 165.
    std::size_t queued = _queue.Size();
    for (const auto& [id, reads] : _inFlight) {
        queued += reads;
    }
    _state.ReadsQueued = queued;
    _state.TimeMs = NowMs();
    std::optional<int> id = Publish(_topics.State, StatePayload(_state), true);
    if (id) {
        _publishedAtLastState = _state.ReadsPublished;
        _droppedAtLastState = _state.ReadsDropped;
    }
    return id;
}

void Bridge::PublishEvent(const ordered_json& payload) {
    Publish(_topics.Events, payload, false);
}

std::optional<int> Bridge::Publish(const std::string& topic, const ordered_json& payload,
                                   bool retain) {
    // While the broker is away only the tag reads wait (in the queue): the state
    // is published afresh once it is back, and events and responses are not kept.
    if (!_session || !_brokerConnected) {
        return std::nullopt;
    }
    return _session->Publish(topic, payload.dump(), _options.Qos, retain);
}

// --- Shutdown ---

void Bridge::Shutdown(int status, std::string reason) {
    // The first call decides the status and the reason; later ones have no effect.
    if (_shuttingDown) {
        return;
    }
    _shuttingDown = true;
    ShutdownAsync(shared_from_this(), status, std::move(reason)).Detach();
}

// Returns after the given time or at the next Wake(), whichever comes first, so callers test their
// condition again in a loop. There is one _wake, hence room for one sleeper at a time.
Task<> Bridge::SleepAsync(std::chrono::milliseconds most) {
    Platform::TaskCompletionSource<> wake;
    _wake = wake;
    std::stop_source timer;
    Programs::WakeAfter(most, timer.get_token(), wake).Detach();
    co_await wake.GetTask();
    timer.request_stop();
}

void Bridge::Wake() {
    if (_wake) {
        std::exchange(_wake, std::nullopt)->TrySetResult();
    }
}

// Waits first for the reads, as long as the broker is connected, then for the coroutines.
// ShutdownAsync does not count itself in _running, or the second wait would last its full 5 s.
Task<> Bridge::DrainAsync() {
    using Clock = std::chrono::steady_clock;
    const auto drainUntil = Clock::now() + DrainTimeout;
    while (_brokerConnected && (!_queue.Empty() || !_inFlight.empty()) &&
           Clock::now() < drainUntil) {
        Flush();
        // Rounded up, because 0.4 ms left would become 0 ms and the loop would spin until the
        // deadline.
        co_await SleepAsync(
            std::chrono::ceil<std::chrono::milliseconds>(drainUntil - Clock::now()));
    }
    const auto coroutinesUntil = Clock::now() + CoroutinesTimeout;
    while (_running > 0 && Clock::now() < coroutinesUntil) {
        co_await SleepAsync(
            std::chrono::ceil<std::chrono::milliseconds>(coroutinesUntil - Clock::now()));
    }
}

Task<> Bridge::ShutdownAsync(std::shared_ptr<Bridge> /*self*/, int status, std::string reason) {
    _stop.request_stop();
    _commands->Cancel();
    if (_reader->IsConnected() && _reader->CurrentAction() != Devices::ReaderAction::None) {
        try {
            Task<> stopping = _reader->StopAsync();
            co_await std::move(stopping);
        } catch (...) {
            // The reader may be gone: the disconnect below ends the connection anyway.
        }
    }
    try {
        _reader->Disconnect();  // also ends a connection attempt in progress
    } catch (...) {
    }
    // If the disconnect has not completed this source, it is done here; RunReaderAsync would
    // otherwise stay suspended and hold up the drain.
    if (_lineLost) {
        std::exchange(_lineLost, std::nullopt)->TrySetResult();
    }
    // The last reads and the responses of cancelled commands go out before the offline state,
    // which stays as the retained message.
    co_await DrainAsync();
    _state.Status = BridgeStatus::Offline;
    _state.Reason = std::move(reason);
    // Empty when the broker is away, and then the wait below is skipped.
    _offlineMessage = PublishState();
    const auto until = std::chrono::steady_clock::now() + OfflineTimeout;
    while (_offlineMessage && std::chrono::steady_clock::now() < until) {
        co_await SleepAsync(
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    if (_session) {
        _session->Stop();
    }
    _finished(status);
}

}  // namespace Varendal::Rfid::Bridge
