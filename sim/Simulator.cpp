/*
 * Runs a simulated reader on a pseudo-terminal by joining a ReaderCore, which holds the reader's
 * state, to a PtyHost, which calls back through Exchange() and HungUp(). Client bytes enter the
 * core in Exchange(), and output, the next due time and any hang-up request go back in the
 * returned Step. Other threads change the same core through Mutate(). _mutex guards the core, the
 * recorded requests and the hang-up flag; _lifecycleMutex guards the host, port name, reading flag
 * and dropped total. Where both are held, _lifecycleMutex is taken first.
 */
#include "sim/Simulator.h"

#include <utility>

#include "platform/Errors.h"

namespace Varendal::Rfid::Sim {

// _options is declared before _core, so the core is built from the stored member; the parameter
// has been moved from by then.
Simulator::Simulator(SimulatorOptions options) : _options(std::move(options)), _core(_options) {}

Simulator::~Simulator() {
    Stop();
}

void Simulator::Start() {
    std::lock_guard lifecycle(_lifecycleMutex);
    if (_host && _host->IsHostThread()) {
        throw Platform::InvalidOperationError(
            "The simulator cannot be restarted from its own notifications.");
    }
    if (_host && !_host->IsHungUp()) {
        throw Platform::InvalidOperationError("The simulator is already running.");
    }
    if (_host) {
        _droppedBefore += _host->DroppedBytes();
        _host->Stop();
        _host.reset();
    }
    {
        // IsHungUp() stays true through Stop() until this point. Clearing comes before the new
        // host exists, so the old hang-up cannot end the new line.
        std::lock_guard lock(_mutex);
        _core.ClearHangUp();
        _hungUp = false;
    }
    // The cast is made here because PtyHost::Peer is a private base, a conversion std::make_shared
    // could not do itself. If construction throws, _host stays empty and Start() can be tried
    // again.
    _host = std::make_shared<PtyHost>(static_cast<PtyHost::Peer&>(*this),
                                      PtyHost::Settings{_options.BytesPerSecond, _options.Flood,
                                                        _options.Delivery, _options.LinkPath});
    _host->SetReading(_reading);
    _portName = _host->PortName();
}

void Simulator::Stop() {
    std::shared_ptr<PtyHost> host;
    {
        std::lock_guard lifecycle(_lifecycleMutex);
        if (_host && _host->IsHostThread()) {
            throw Platform::InvalidOperationError(
                "The simulator cannot be stopped from its own notifications.");
        }
        // Taking the host out under the lock leaves _host empty, so a second Stop() does nothing.
        // The join below runs unlocked because a notification in progress may itself need
        // _lifecycleMutex, for example in PortName().
        host = std::move(_host);
    }
    if (host) {
        host->Stop();
        std::lock_guard lifecycle(_lifecycleMutex);
        _droppedBefore += host->DroppedBytes();
    }
}

std::string Simulator::PortName() const {
    std::lock_guard lifecycle(_lifecycleMutex);
    return _portName;
}

bool Simulator::IsRunning() const {
    auto host = Host();
    return host && !host->IsHungUp();
}

bool Simulator::IsHungUp() const {
    std::lock_guard lock(_mutex);
    return _hungUp;
}

bool Simulator::WaitForHangUp(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _hungUp; });
}

// Returns a shared copy, so the host outlives a concurrent Stop() for as long as the caller uses
// it.
std::shared_ptr<PtyHost> Simulator::Host() const {
    std::lock_guard lifecycle(_lifecycleMutex);
    return _host;
}

template <typename F>
void Simulator::Mutate(F&& change) {
    {
        std::lock_guard lock(_mutex);
        change(_core);
    }
    // _mutex is released first: Host() takes _lifecycleMutex, and Start() holds that while taking
    // _mutex. With no host the change simply stays in the core.
    if (auto host = Host()) {
        host->Wake();
    }
}

void Simulator::CheckRequest(const std::optional<std::string>& request) {
    if (request && request->size() != 2) {
        throw Platform::ArgumentOutOfRangeError(
            "request", "A request identifier is two characters, for example \"rv\".");
    }
}

void Simulator::WithholdNextAnswer(std::optional<std::string> request) {
    CheckRequest(request);
    AddFault(MakeFault(FaultKind::Withhold, std::move(request)));
}

void Simulator::DelayNextAnswer(std::chrono::milliseconds delay,
                                std::optional<std::string> request) {
    CheckRequest(request);
    if (delay < std::chrono::milliseconds::zero()) {
        throw Platform::ArgumentOutOfRangeError("delay", "The delay must not be negative.");
    }
    Fault fault = MakeFault(FaultKind::Delay, std::move(request));
    fault.Delay = delay;
    AddFault(std::move(fault));
}

void Simulator::FailNextAnswer(int errorCode, std::optional<std::string> request) {
    CheckRequest(request);
    if (errorCode < 0 || errorCode > 0xFFFF) {
        throw Platform::ArgumentOutOfRangeError("errorCode",
                                                "An error code runs from 0000 to FFFF.");
    }
    Fault fault = MakeFault(FaultKind::Error, std::move(request));
    fault.ErrorCode = errorCode;
    AddFault(std::move(fault));
}

void Simulator::AddFault(Fault fault) {
    CheckRequest(fault.Request);
    Mutate([&](ReaderCore& core) { core.AddFault(std::move(fault)); });
}

void Simulator::SendGarbage(Bytes bytes) {
    Mutate([&](ReaderCore& core) { core.SendRaw(bytes); });
}

void Simulator::SendMalformedEvent(MalformedEvent kind) {
    Mutate([&](ReaderCore& core) { core.SendMalformedEvent(kind); });
}

void Simulator::HangUp() {
    Mutate([](ReaderCore& core) { core.RequestHangUp(); });
}

void Simulator::StopReading() {
    // Holding the lock over both flag and host keeps a concurrent Start() from bringing up a host
    // with the old setting.
    std::lock_guard lifecycle(_lifecycleMutex);
    _reading = false;
    if (_host) {
        _host->SetReading(false);
    }
}

void Simulator::ResumeReading() {
    std::lock_guard lifecycle(_lifecycleMutex);
    _reading = true;
    if (_host) {
        _host->SetReading(true);
    }
}

void Simulator::SetBatteryLevel(int level) {
    Mutate([&](ReaderCore& core) { core.SetBatteryLevel(level); });
}

void Simulator::SetNearestTag(std::optional<std::size_t> index) {
    Mutate([&](ReaderCore& core) { core.SetNearestTag(index); });
}

int Simulator::BatteryLevel() const {
    std::lock_guard lock(_mutex);
    return _core.BatteryLevel();
}

bool Simulator::ScanButtonEnabled() const {
    std::lock_guard lock(_mutex);
    return _core.ScanButtonEnabled();
}

bool Simulator::ContinuousMode() const {
    std::lock_guard lock(_mutex);
    return _core.ContinuousMode();
}

Activity Simulator::CurrentActivity() const {
    std::lock_guard lock(_mutex);
    return _core.CurrentActivity();
}

std::vector<std::string> Simulator::TagCodes() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> codes;
    for (const auto& tag : _core.Tags()) {
        codes.push_back(tag.Code());
    }
    return codes;
}

Bytes Simulator::TagMemory(std::size_t tag, Bank bank) const {
    std::lock_guard lock(_mutex);
    if (tag >= _core.Tags().size()) {
        throw Platform::ArgumentOutOfRangeError("tag", "There is no tag with that index.");
    }
    return _core.Tags()[tag].Memory(bank);
}

std::vector<ReceivedRequest> Simulator::Requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

bool Simulator::WaitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    // Counts the current list, so ClearRequests() starts it again: three requests, a clear and one
    // more satisfy 1 but not 2.
    return _changed.wait_for(lock, timeout, [&] { return _requests.size() >= count; });
}

void Simulator::ClearRequests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
}

std::size_t Simulator::TagReadsSent() const {
    std::lock_guard lock(_mutex);
    return _core.TagReadsSent();
}

std::size_t Simulator::DroppedBytes() const {
    std::lock_guard lifecycle(_lifecycleMutex);
    // Earlier hosts' total plus the current one: 40 bytes lost before a restart and 5 since give
    // 45.
    return _droppedBefore + (_host ? _host->DroppedBytes() : 0);
}

PtyHost::Peer::Step Simulator::Exchange(TimePoint now, std::span<const std::uint8_t> received,
                                        bool mayProduce) {
    Step step;
    std::vector<ReceivedRequest> fresh;
    {
        std::lock_guard lock(_mutex);
        if (!received.empty()) {
            fresh = _core.Receive(received, now);
            _requests.insert(_requests.end(), fresh.begin(), fresh.end());
        }
        // Only Advance() depends on mayProduce; received bytes are handled and waiting output is
        // collected either way.
        if (mayProduce) {
            _core.Advance(now);
        }
        step.Output = _core.TakeOutput();
        step.NextDue = _core.NextDue();
        step.HangUp = _core.HangUpRequested();
    }
    // The lock is released by now, so a callback may call members that take _mutex. The Step is
    // returned afterwards, so a slow callback holds up the answer.
    if (!fresh.empty()) {
        _changed.notify_all();
        if (_options.RequestReceived) {
            for (const auto& request : fresh) {
                _options.RequestReceived(request);
            }
        }
    }
    return step;
}

void Simulator::HungUp() {
    {
        std::lock_guard lock(_mutex);
        // Set under the lock so that a waiter cannot test the flag and then miss the notification.
        // WaitForHangUp() may return before the callback below has run.
        _hungUp = true;
    }
    _changed.notify_all();
    if (_options.HungUp) {
        _options.HungUp();
    }
}

}  // namespace Varendal::Rfid::Sim
