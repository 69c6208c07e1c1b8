#include "devices/internal/at188/AT188Reader.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>

#include "devices/ActionStartedEventArgs.h"
#include "devices/HexConverter.h"
#include "devices/MemoryData.h"
#include "devices/TagData.h"
#include "devices/TraceSources.h"
#include "devices/internal/at188/Commands.h"
#include "devices/internal/at188/Constants.h"
#include "devices/internal/at188/RequestPacket.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "devices/internal/at188/ResponsePacketQueue.h"
#include "platform/Errors.h"
#include "platform/SerialPort.h"
#include "platform/SerialPortError.h"
#include "platform/Text.h"
#include "platform/ThreadPool.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

using Platform::TraceEventType;

namespace {

constexpr std::size_t ReceiveBufferSize = 4096;
// Bytes that never end a packet (a device on the wrong baud rate) are dropped past this size.
constexpr std::size_t MaxPendingReceiveBytes = std::size_t{64} * 1024;
// A line that brings this much within a report window fills reads by itself
// (a 115200-baud line brings about 115 bytes in 10 ms): holding its
// deliveries would only let the device's buffer limit the rate.
constexpr std::size_t LargeDelivery = 1024;
// How far ahead of its use the pump asks for a packet's memory: about as many
// packets as it raises while one cache line comes from the receiving thread.
constexpr std::size_t PacketsReadAhead = 8;

const char* const NotConnectedMessage = "Le lecteur AT188 n'est pas connecté.";
const char* const AlreadyConnectedMessage = "Le lecteur AT188 est déjà connecté.";
const char* const LineLostMessage = "La liaison série avec le lecteur AT188 a été perdue.";

// The six event identifiers in the order the pump serves them.
constexpr std::array<Command, 6> _supportedEventCommands{
    Commands::StartedInventoryEvent(),   Commands::StartedReadMemoryEvent(),
    Commands::StartedWriteMemoryEvent(), Commands::TagReadEvent(),
    Commands::MemoryReadEvent(),         Commands::StoppedEvent()};

void Trace(TraceEventType type, const std::string& message) {
    TraceSources::Default().TraceEvent(type, 0, message);
}

// Composes the message only when it passes the level: the receive path runs per packet.
template <typename Compose>
void TraceLazily(TraceEventType type, Compose compose) {
    auto& source = TraceSources::Default();
    if (source.ShouldTrace(type)) {
        source.TraceEvent(type, 0, compose());
    }
}

bool IsOdd(int value) {
    return value % 2 != 0;
}

// Lower-case hexadecimal of a 32-bit value as two's complement, without padding.
std::string LowerHex(int value) {
    return fmt::format("{:x}", static_cast<std::uint32_t>(value));
}

// An answer's payload read as a decimal number; the error field is not looked at.
int DecodeInteger(const ResponsePacket& packet) {
    return Platform::Text::ParseInt32(Platform::Text::AsciiDecode(packet.Data()));
}

std::vector<std::uint8_t> AsciiBytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Leaves bytes it makes room for uninitialised: the receive path reads into them.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ReceiveBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

}  // namespace

// The bytes received and not yet handed out (no packet end among them), and
// the storage of a handed-out block kept for the next one.
struct AT188Reader::ReceiveStream {
    ReceiveBytes Bytes;
    ReceiveBytes Spare;
    // The list a block is split into, kept for the next block.
    std::vector<std::shared_ptr<ResponsePacket>> Packets;
    // Bytes received in the current rate period (at least one report window
    // long, started at RateSince) and in the one before it.
    std::chrono::steady_clock::time_point RateSince;
    std::size_t RateBytes = 0;
    std::size_t PreviousRateBytes = 0;

    // Counts a delivery; true while the line brings LargeDelivery bytes or
    // more per window (in this period or the one before).
    bool CountAndTellFast(std::size_t received, std::chrono::milliseconds window) {
        const auto now = std::chrono::steady_clock::now();
        const auto age = now - RateSince;
        if (age >= window) {
            PreviousRateBytes = age < 2 * window ? RateBytes : 0;
            RateBytes = 0;
            RateSince = now;
        }
        RateBytes += received;
        return RateBytes >= LargeDelivery || PreviousRateBytes >= LargeDelivery;
    }
};

// What a thread blocked on a request can do instead of sleeping: receive in
// the port watcher's place until the answer is there (or the request's time
// is up), so that the answer needs no hand-over between threads. A request
// written on a thread that can help expects that help: the port's reading
// stays lent to helpers (see LendHelpers) until the help is known not to come.
class AT188Reader::AnswerReceiver final : public Platform::WaitHelper {
  public:
    AnswerReceiver(std::weak_ptr<AT188Reader> reader, std::weak_ptr<Platform::ISerialPort> port)
        : _reader(std::move(reader)), _port(std::move(port)) {}

    // Set once, before the receiver is offered to a waiter.
    void SetDeadline(std::chrono::steady_clock::time_point deadline) { _deadline = deadline; }

    void Help(const std::function<bool()>& over) const override {
        if (auto port = _port.lock()) {
            port->HelpReceive(over, _deadline);
        }
    }

    void NoHelpComing() const override {
        if (!Withdraw()) {
            return;
        }
        auto reader = _reader.lock();
        auto port = _port.lock();
        if (reader && port) {
            reader->EndLending(*port);
        }
    }

    // Counts the expected help out, once; true if it was still counted.
    bool Withdraw() const {
        if (!_expected.exchange(false)) {
            return false;
        }
        if (auto reader = _reader.lock()) {
            reader->_requestsExpectingHelp.fetch_sub(1);
        }
        return true;
    }

  private:
    std::weak_ptr<AT188Reader> _reader;
    std::weak_ptr<Platform::ISerialPort> _port;
    std::chrono::steady_clock::time_point _deadline;
    mutable std::atomic<bool> _expected{true};
};

std::shared_ptr<AT188Reader> AT188Reader::Create(Platform::SerialPortFactory portFactory,
                                                 const Platform::TraceThrottle::Clock& clock) {
    return std::shared_ptr<AT188Reader>(new AT188Reader(std::move(portFactory), clock));
}

AT188Reader::AT188Reader(Platform::SerialPortFactory portFactory,
                         const Platform::TraceThrottle::Clock& clock)
    : _portFactory(portFactory ? std::move(portFactory)
                               : Platform::SerialPortFactory(&Platform::MakeSerialPort)),
      _responsePackets(std::make_shared<ResponsePacketQueue>(Constants::MaxResponsePacketAge)),
      _noiseWarnings(std::chrono::seconds(1), clock),
      _rejectedPacketWarnings(std::chrono::seconds(1), clock),
      _keepAliveInterval(Constants::KeepAliveInterval) {}

AT188Reader::~AT188Reader() {
    Dispose(false);
}

void AT188Reader::Dispose() {
    Dispose(true);
}

void AT188Reader::Dispose(bool disposing) {
    std::shared_ptr<Platform::ISerialPort> port;
    std::optional<std::stop_source> cancellation;
    std::shared_ptr<ResponsePacketQueue> queue;
    std::thread pump;
    {
        std::lock_guard guard(_stateLock);
        pump = std::move(_pumpThread);
        (void)disposing;  // C++ has no finaliser: both paths release everything
        _disposed = true;
        cancellation = std::move(_cancellationTokenSource);
        _cancellationTokenSource.reset();
        port = std::move(_serialPort);
        _serialPort.reset();
        if (!_responsePacketsDisposed) {
            queue = _responsePackets;
            _responsePacketsDisposed = true;
        }
    }
    // Cancelling first ends the pump's wait and every wait for an answer. Outside
    // the lock: a stop callback may call back into this driver.
    if (cancellation) {
        cancellation->request_stop();
    }
    if (pump.joinable()) {
        if (pump.get_id() == std::this_thread::get_id()) {
            pump.detach();  // disposed by a subscriber: the pump ends after it returns
        } else {
            pump.join();
        }
    }
    if (port) {
        port->Close();
    }
    if (queue) {
        queue->Dispose();
    }
    {
        std::lock_guard guard(_receiveStreamLock);
        _receiveStream.reset();
    }
}

std::shared_ptr<Platform::ISerialPort> AT188Reader::CurrentPort() const {
    std::lock_guard guard(_stateLock);
    return _serialPort;
}

void AT188Reader::RequireConnected() const {
    if (!CurrentPort()) {
        throw Platform::InvalidOperationError(NotConnectedMessage);
    }
}

Platform::Task<> AT188Reader::ConnectAsync(std::string portName) {
    auto self = shared_from_this();
    if (portName.empty()) {
        throw Platform::ArgumentNullError("portName");
    }
    std::stop_token token;
    std::shared_ptr<Platform::ISerialPort> port;
    {
        std::lock_guard guard(_stateLock);
        if (_serialPort || _connecting) {
            throw Platform::InvalidOperationError(AlreadyConnectedMessage);
        }
        if (_disposed) {
            throw Platform::ObjectDisposedError("AT188Reader");
        }
        _connecting = true;
        _cancellationTokenSource.emplace();
        token = _cancellationTokenSource->get_token();
        _requestsFollowDisposal.emplace(
            token, [requests = _requestCancellation]() mutable { requests.request_stop(); });
    }
    {
        std::lock_guard guard(_receiveStreamLock);
        _receiveStream = std::make_unique<ReceiveStream>();
    }

    Platform::SerialPortSettings settings;
    settings.PortName = portName;
    settings.BaudRate = 115200;
    settings.ParityMode = Platform::Parity::None;
    settings.DataBits = 8;
    settings.StopBitCount = Platform::StopBits::One;
    settings.DtrEnable = true;
    settings.RtsEnable = true;

    // The port is stored before it is opened: a failed open leaves the driver
    // counted as connected, and only disposal makes it usable again.
    std::weak_ptr<AT188Reader> weak = self;
    std::shared_ptr<Platform::ISerialPort> created = _portFactory(settings);
    {
        std::lock_guard guard(_stateLock);
        _connecting = false;
        if (_disposed) {
            throw Platform::ObjectDisposedError("AT188Reader");
        }
        _serialPort = created;
    }
    Platform::SerialPortHandlers handlers;
    handlers.DataReceived = [weak] {
        if (auto reader = weak.lock()) {
            reader->SerialPort_DataReceived();
        }
    };
    handlers.PinChanged = [weak](Platform::SerialPinChange change) {
        if (auto reader = weak.lock()) {
            reader->SerialPort_PinChanged(change);
        }
    };
    handlers.ErrorReceived = [weak](Platform::SerialError error) {
        if (auto reader = weak.lock()) {
            reader->SerialPort_ErrorReceived(error);
        }
    };
    handlers.Disconnected = [weak](const std::error_code& error) {
        if (auto reader = weak.lock()) {
            reader->SerialPort_Disconnected(error);
        }
    };
    created->SetHandlers(std::move(handlers));

    Platform::Task<> opening = Platform::Run([created] { created->Open(); });
    co_await std::move(opening);

    {
        std::lock_guard guard(_stateLock);
        if (_disposed || token.stop_requested()) {
            throw Platform::OperationCanceledError();
        }
        _pumpThread = std::thread([this, token] { EventsPump(token); });
        pthread_setname_np(_pumpThread.native_handle(), "tagprobe-pump");
    }
}

void AT188Reader::SerialPort_DataReceived() {
    ReceiveBytes block;
    std::vector<std::shared_ptr<ResponsePacket>> packets;
    std::size_t discarded = 0;
    std::size_t received = 0;
    bool fastLine = false;
    // A delivery that may carry an answer is not followed by a hold: the next
    // request is likely on its way, and the hold would only be ended at once.
    const bool answerAwaited = _requestsWaiting.load() != 0;
    std::shared_ptr<Platform::ISerialPort> port;
    {
        std::lock_guard guard(_receiveStreamLock);
        port = CurrentPort();
        if (!port || !_receiveStream) {
            return;  // disposed meanwhile
        }
        ReceiveBytes& stream = _receiveStream->Bytes;
        // stream[0, end) ends on a packet end and is handed out; the bytes kept
        // from earlier calls hold no packet end, so only new bytes are searched.
        std::size_t end = 0;
        for (;;) {
            // Read straight behind the bytes kept (the storage is not cleared first).
            const std::size_t kept = stream.size();
            stream.resize(kept + ReceiveBufferSize);
            const std::size_t count =
                port->Read(std::span<std::uint8_t>(stream).subspan(kept, ReceiveBufferSize));
            stream.resize(kept + count);
            if (count == 0) {
                break;
            }
            // A read that did not fill the buffer took all there was.
            const bool drained = count < ReceiveBufferSize;
            received += count;
            if (_resynchronising) {
                const auto fresh = stream.begin() + static_cast<std::ptrdiff_t>(kept);
                const auto start = std::find(fresh, stream.end(), Constants::PacketPrefix);
                discarded += static_cast<std::size_t>(start - fresh);
                stream.erase(fresh, start);
                if (stream.size() == kept) {
                    if (drained) {
                        break;
                    }
                    continue;
                }
                _resynchronising = false;
            }
            // A carriage return just before the new bytes may end with their line feed.
            const std::size_t from = std::max(end, kept == 0 ? 0 : kept - 1);
            for (std::size_t i = stream.size(); i >= from + 2; --i) {
                if (stream[i - 2] == Constants::PacketSuffix1 &&
                    stream[i - 1] == Constants::PacketSuffix2) {
                    end = i;
                    break;
                }
            }
            if (stream.size() - end > MaxPendingReceiveBytes) {
                discarded += stream.size() - end;
                stream.resize(end);
                _resynchronising = true;
            }
            if (drained) {
                break;
            }
        }
        if (end > 0) {
            // The stream's storage goes out as the block; the bytes after the
            // last packet end (at most one packet's start) stay, in the storage
            // of an earlier block.
            block = std::move(_receiveStream->Spare);
            packets = std::move(_receiveStream->Packets);
            block.swap(stream);
            stream.assign(block.begin() + static_cast<std::ptrdiff_t>(end), block.end());
            block.resize(end);
        }
        if (_resynchronising && stream.capacity() > MaxPendingReceiveBytes) {
            stream.shrink_to_fit();
        }
        fastLine = _receiveStream->CountAndTellFast(received, _reportWindow.load());
    }
    if (discarded > 0) {
        if (auto heldBack = _noiseWarnings.Admit()) {
            Trace(TraceEventType::Warning,
                  Platform::TraceThrottle::WithHeldBackCount(
                      fmt::format("{} octet(s) reçu(s) sans fin de paquet ont été ignorés.",
                                  discarded),
                      *heldBack));
        }
    }
    if (!block.empty()) {
        FileBlock(block, packets);
        // The storage serves the next block, unless a flood made it large.
        packets.clear();
        if (block.capacity() > MaxPendingReceiveBytes) {
            block = ReceiveBytes();
            packets = {};
        }
        block.clear();
        std::lock_guard guard(_receiveStreamLock);
        if (_receiveStream) {
            if (_receiveStream->Spare.capacity() < block.capacity()) {
                _receiveStream->Spare = std::move(block);
            }
            if (_receiveStream->Packets.capacity() < packets.capacity()) {
                _receiveStream->Packets = std::move(packets);
            }
        }
    }
    if (!answerAwaited) {
        HoldReports(*port, fastLine);
    }
}

void AT188Reader::LendHelpers(Platform::ISerialPort& port, bool helpExpected) {
    if (!helpExpected) {
        // The request is counted; a lending decided without it either sees it
        // (below) or is seen here.
        if (_readingLent.load()) {
            EndLending(port);
        }
        return;
    }
    // Lent only while every request waiting for its answer expects a helper:
    // any other needs the watcher to read for it.
    std::lock_guard guard(_lendingLock);
    _readingLent.store(true);
    if (_requestsExpectingHelp.load() == _requestsWaiting.load()) {
        port.LendReading(_reportWindow.load());
    } else {
        _readingLent.store(false);
        port.LendReading(std::chrono::milliseconds::zero());
    }
}

void AT188Reader::EndLending(Platform::ISerialPort& port) {
    std::lock_guard guard(_lendingLock);
    if (_readingLent.exchange(false)) {
        port.LendReading(std::chrono::milliseconds::zero());
    }
}

void AT188Reader::HoldReports(Platform::ISerialPort& port, bool fastLine) {
    const std::chrono::milliseconds window = _reportWindow.load();
    if (window <= std::chrono::milliseconds::zero() || fastLine || _requestsWaiting.load() != 0) {
        return;
    }
    port.HoldDelivery(window);
    // A request counts itself before its write ends any hold: one that came
    // between the look above and the hold is seen here.
    if (_requestsWaiting.load() != 0) {
        port.HoldDelivery(std::chrono::milliseconds::zero());
    }
}

void AT188Reader::FileBlock(std::span<const std::uint8_t> bytes,
                            std::vector<std::shared_ptr<ResponsePacket>>& packets) {
    std::shared_ptr<ResponsePacketQueue> queue = _responsePackets;
    // Traced one by one, filed together: one lock per run of one command and
    // one wake-up of whoever waits.
    // A tag read, the usual packet, takes about 35 bytes.
    packets.reserve(bytes.size() / 32 + 1);
    auto& traces = TraceSources::Default();
    const bool traced = traces.ShouldTrace(TraceEventType::Verbose);
    std::size_t position = 0;
    while (position < bytes.size()) {
        // A packet ends at the first CR LF from its start: a faulty one goes alone.
        std::size_t next = bytes.size();
        for (std::size_t from = position; from < bytes.size();) {
            const auto* cr = static_cast<const std::uint8_t*>(
                std::memchr(bytes.data() + from, Constants::PacketSuffix1, bytes.size() - from));
            if (cr == nullptr) {
                break;
            }
            const auto at = static_cast<std::size_t>(cr - bytes.data());
            if (at + 1 < bytes.size() && bytes[at + 1] == Constants::PacketSuffix2) {
                next = at + 2;
                break;
            }
            from = at + 1;
        }
        const auto packet = bytes.subspan(position, next - position);
        position = next;
        // Each packet is traced as it would be filed; a trace that fails
        // drops its packet and the rest of this one's bytes, as a rejection.
        std::size_t untraced = packets.size();
        const auto traceMade = [&] {
            for (; untraced < packets.size(); ++untraced) {
                if (traced) {
                    traces.TraceEvent(TraceEventType::Verbose, 0, packets[untraced]->TraceText());
                }
            }
        };
        try {
            try {
                ResponsePacket::FromBytes(packet, packets);
            } catch (...) {
                traceMade();  // the packets before the faulty one are filed
                throw;
            }
            traceMade();
        } catch (const std::exception& error) {
            packets.resize(untraced);
            if (auto heldBack = _rejectedPacketWarnings.Admit()) {
                Trace(TraceEventType::Warning,
                      Platform::TraceThrottle::WithHeldBackCount(
                          fmt::format("Paquet reçu rejeté et ignoré jusqu'à sa fin : [{}] {}",
                                      Platform::ErrorTypeName(error), error.what()),
                          *heldBack));
            }
        }
    }
    if (packets.empty()) {
        return;
    }
    // The pump, which takes reports in this order, asks for each packet's
    // memory a few packets ahead of its use.
    for (std::size_t i = 0; i + PacketsReadAhead < packets.size(); ++i) {
        packets[i]->SetReadAhead(packets[i + PacketsReadAhead].get());
    }
    try {
        queue->AddRange(packets);
    } catch (const Platform::ObjectDisposedError&) {
        // disposed while receiving: nothing left to file into
    }
}

void AT188Reader::SerialPort_PinChanged(Platform::SerialPinChange change) {
    Trace(TraceEventType::Verbose, "SerialPort_PinChanged " + Platform::ToString(change));
}

void AT188Reader::SerialPort_ErrorReceived(Platform::SerialError error) {
    Trace(TraceEventType::Verbose, "SerialPort_ErrorReceived " + Platform::ToString(error));
}

void AT188Reader::SerialPort_Disconnected(const std::error_code& error) {
    // Marked before the waits end, so that they fail as line lost; reported once.
    if (_lineLost.exchange(true)) {
        return;
    }
    std::string reason =
        fmt::format("{} ({})", LineLostMessage, Platform::SystemErrorText(error.value()));
    Trace(TraceEventType::Warning, reason);
    std::stop_source requests;
    {
        std::lock_guard guard(_stateLock);
        requests = _requestCancellation;
    }
    requests.request_stop();
    OnConnectionLost(ConnectionLostEventArgs(std::move(reason)));
}

Platform::Task<std::shared_ptr<ResponsePacket>> AT188Reader::SendRequestPacketAsync(
    std::optional<RequestPacket> requestPacket) {
    auto self = shared_from_this();  // requests in flight keep the driver alive
    if (!requestPacket) {
        throw Platform::ArgumentNullError("requestPacket");
    }
    std::shared_ptr<Platform::ISerialPort> port;
    std::stop_token token;
    std::stop_token requestToken;
    {
        std::lock_guard guard(_stateLock);
        port = _serialPort;
        if (_cancellationTokenSource) {
            token = _cancellationTokenSource->get_token();
        }
        requestToken = _requestCancellation.get_token();
    }
    if (!port) {
        throw Platform::InvalidOperationError(NotConnectedMessage);
    }
    if (_lineLost.load()) {
        throw Platform::InvalidOperationError(LineLostMessage);
    }
    std::shared_ptr<ResponsePacketQueue> queue = _responsePackets;
    const auto& expected = requestPacket->ExpectedResponseCommand();
    // The place in line for the answer is taken before the write, so that the
    // answer goes to this request however fast it comes, and answers of one
    // kind go to their requests in order. An answer still waiting then belongs
    // to an earlier request that gave up: it is discarded, not taken as this one's.
    std::optional<ResponsePacketBlockingCollection::Reservation> answer;
    if (expected) {
        answer.emplace(queue->ReserveNext(*expected, requestToken));
        if (std::size_t stale = answer->Discarded(); stale > 0) {
            Trace(TraceEventType::Warning,
                  fmt::format("{} réponse(s) [{}] arrivée(s) trop tard ignorée(s).", stale,
                              expected->ToString()));
        }
    }
    TraceLazily(TraceEventType::Verbose, [&] { return requestPacket->TraceText(); });
    std::vector<std::uint8_t> bytes = requestPacket->ToBytes();
    // Counted before the write, which ends a hold of the receive path, so that
    // no new hold starts while this request waits for its answer.
    struct WaitingRequest {
        std::atomic<int>* Count = nullptr;
        ~WaitingRequest() {
            if (Count) {
                Count->fetch_sub(1);
            }
        }
    } waitingRequest;
    std::shared_ptr<AnswerReceiver> receiver;
    struct ExpectedHelp {
        std::shared_ptr<AnswerReceiver>* Receiver = nullptr;
        ~ExpectedHelp() {
            if (*Receiver) {
                (*Receiver)->Withdraw();
            }
        }
    } expectedHelp{&receiver};
    if (expected) {
        _requestsWaiting.fetch_add(1);
        waitingRequest.Count = &_requestsWaiting;
        // A thread that can help is expected to block on its request (Get()):
        // it then reads the answer itself. Decided before the write, so that the
        // watcher is back (or stays aside) by the time the answer comes. Other
        // threads are offered no helper: their waits resume by the rule anyway.
        const bool helpExpected = Platform::WaitHelper::CanHelpOnThisThread();
        if (helpExpected) {
            _requestsExpectingHelp.fetch_add(1);
            receiver = std::make_shared<AnswerReceiver>(weak_from_this(), port);
        }
        LendHelpers(*port, helpExpected);
    }
    // Written on this thread when the device takes it at once (the usual
    // case); a stalled line leaves the rest to the port's thread.
    auto writing = port->WriteAsync(bytes, Timeout());
    co_await std::move(writing);
    if (!expected) {
        co_return nullptr;
    }
    // The wait blocks no thread: the receive path hands the answer over as it
    // files it, and this request ends there (or on the timer's thread, or in the
    // stop request, or on the thread that blocks on it and reads the line
    // itself); the caller resumes by the usual rule.
    const auto timeout = Timeout();
    auto waiting = answer->TakeAsync(timeout);
    if (receiver) {
        // A caller that blocks on this request (Get() on this thread) reads the
        // answer itself.
        receiver->SetDeadline(std::chrono::steady_clock::now() + timeout);
        waiting.SetWaitHelper(receiver);
    }
    std::optional<std::shared_ptr<ResponsePacket>> packet;
    bool lineLost = false;
    try {
        packet = co_await std::move(waiting).ResumeOnCompletingThread();
    } catch (const Platform::OperationCanceledError&) {
        if (!_lineLost.load() || token.stop_requested()) {
            throw;  // disposed
        }
        lineLost = true;
    }
    if (lineLost) {
        throw Platform::InvalidOperationError(LineLostMessage);
    }
    if (!packet) {
        throw Platform::TimeoutError();
    }
    co_return *packet;
}

Platform::Task<std::shared_ptr<ResponsePacket>> AT188Reader::QueryAsync(Command request,
                                                                        Command response) {
    // A query has no payload; the not-connected check is the request exchange's own.
    return SendRequestPacketAsync(RequestPacket(request, response));
}

Platform::Task<std::string> AT188Reader::GetFirmwareVersionAsync() {
    auto self = shared_from_this();
    auto query =
        QueryAsync(Commands::FirmwareVersionRequest(), Commands::FirmwareVersionResponse());
    auto packet = co_await std::move(query).ResumeOnCompletingThread();
    co_return Platform::Text::AsciiDecode(packet->Data());
}

Platform::Task<std::string> AT188Reader::GetSerialNumberAsync() {
    auto self = shared_from_this();
    auto query = QueryAsync(Commands::SerialNumberRequest(), Commands::SerialNumberResponse());
    auto packet = co_await std::move(query).ResumeOnCompletingThread();
    co_return Platform::Text::AsciiDecode(packet->Data());
}

Platform::Task<int> AT188Reader::GetRemainingBatteryAsync() {
    auto self = shared_from_this();
    auto query =
        QueryAsync(Commands::RemainingBatteryRequest(), Commands::RemainingBatteryResponse());
    auto packet = co_await std::move(query).ResumeOnCompletingThread();
    // The reader reports quarters; a level that does not fit is a malformed answer.
    const std::int64_t level = static_cast<std::int64_t>(DecodeInteger(*packet)) * 25;
    if (level < std::numeric_limits<int>::min() || level > std::numeric_limits<int>::max()) {
        throw Platform::FormatError(fmt::format(
            "Le niveau de batterie {} est trop grand ou trop petit pour un entier 32 bits.",
            level));
    }
    co_return static_cast<int>(level);
}

Platform::Task<bool> AT188Reader::GetIsScanButtonEnabledAsync() {
    auto self = shared_from_this();
    auto query = QueryAsync(Commands::GetIsScanButtonEnabledRequest(),
                            Commands::GetIsScanButtonEnabledResponse());
    auto packet = co_await std::move(query).ResumeOnCompletingThread();
    co_return DecodeInteger(*packet) > 0;
}

Platform::Task<bool> AT188Reader::GetIsContinuousModeAsync() {
    auto self = shared_from_this();
    auto query =
        QueryAsync(Commands::GetIsContinuousModeRequest(), Commands::GetIsContinuousModeResponse());
    auto packet = co_await std::move(query).ResumeOnCompletingThread();
    co_return DecodeInteger(*packet) > 0;
}

Platform::Task<> AT188Reader::SetOptionAsync(bool value, bool scanButton) {
    auto self = shared_from_this();
    RequireConnected();
    Command request = scanButton ? Commands::SetIsScanButtonEnabledRequest()
                                 : Commands::SetIsContinuousModeRequest();
    Command response = scanButton ? Commands::SetIsScanButtonEnabledResponse()
                                  : Commands::SetIsContinuousModeResponse();
    auto sending =
        SendRequestPacketAsync(RequestPacket(request, response, AsciiBytes(value ? "1" : "0")));
    auto packet = co_await std::move(sending).ResumeOnCompletingThread();
    if (packet->ErrorCode() != 0) {
        const char* what = scanButton ? "du bouton de scan activé" : "du mode continu";
        throw Platform::InvalidOperationError(
            fmt::format("La commande de définition {} a échoué avec le code {:04X}.", what,
                        packet->ErrorCode()));
    }
}

Platform::Task<> AT188Reader::SetIsScanButtonEnabledAsync(bool value) {
    return SetOptionAsync(value, true);
}

Platform::Task<> AT188Reader::SetIsContinuousModeAsync(bool value) {
    return SetOptionAsync(value, false);
}

Platform::Task<> AT188Reader::SendWithoutAnswerAsync(RequestPacket requestPacket) {
    auto self = shared_from_this();
    co_await SendRequestPacketAsync(std::move(requestPacket));
}

Platform::Task<> AT188Reader::StartInventoryAsync() {
    auto self = shared_from_this();
    RequireConnected();
    co_await SendWithoutAnswerAsync(RequestPacket(Commands::StartInventoryRequest()));
}

Platform::Task<> AT188Reader::StopAsync() {
    auto self = shared_from_this();
    RequireConnected();
    co_await SendWithoutAnswerAsync(RequestPacket(Commands::StopRequest()));
}

Platform::Task<> AT188Reader::StartReadMemoryAsync(BankType bankType, int offset, int length) {
    auto self = shared_from_this();
    RequireConnected();
    if (IsOdd(offset)) {
        throw Platform::ArgumentOutOfRangeError("offset", "Offset doit être un nombre pair.");
    }
    if (IsOdd(length)) {
        throw Platform::ArgumentOutOfRangeError("length", "Length doit être un nombre pair.");
    }
    std::string payload = fmt::format("{},{},{}", static_cast<int>(bankType), LowerHex(offset / 2),
                                      LowerHex(length / 2));
    co_await SendWithoutAnswerAsync(
        RequestPacket(Commands::StartReadMemoryRequest(), std::nullopt, AsciiBytes(payload)));
}

Platform::Task<> AT188Reader::StartWriteMemoryAsync(BankType bankType, int offset,
                                                    std::vector<std::uint8_t> data) {
    auto self = shared_from_this();
    RequireConnected();
    if (IsOdd(offset)) {
        throw Platform::ArgumentOutOfRangeError("offset", "Offset doit être un nombre pair.");
    }
    std::string hex =
        HexConverter::BytesToHex(std::span<const std::uint8_t>(data)).value_or(std::string());
    while (hex.size() % 4 != 0) {
        hex.push_back('0');  // the last word is completed with a zero byte
    }
    const std::size_t words = hex.size() / 4;
    std::string payload = fmt::format("{},{},{}", static_cast<int>(bankType), LowerHex(offset / 2),
                                      LowerHex(static_cast<int>(words)));
    payload.reserve(payload.size() + words * 5);
    for (std::size_t i = 0; i < words; ++i) {
        payload.push_back(',');
        payload.append(hex, i * 4, 4);
    }
    co_await SendWithoutAnswerAsync(
        RequestPacket(Commands::StartWriteMemoryRequest(), std::nullopt, AsciiBytes(payload)));
}

void AT188Reader::EventsPump(const std::stop_token& cancellationToken) {
    std::shared_ptr<ResponsePacketQueue> queue = _responsePackets;
    std::weak_ptr<AT188Reader> weak = weak_from_this();
    // Every report waiting is taken at each wake, in the order TakeFromAny
    // would give them one by one.
    std::vector<std::shared_ptr<ResponsePacket>> packets;
    // Registered once with the six queues, so a wake costs no registration.
    std::unique_ptr<ResponsePacketBlockingCollection::StandingTake> take;
    try {
        take = queue->StandingTake(_supportedEventCommands, cancellationToken);
    } catch (const Platform::ObjectDisposedError&) {
        return;
    }
    // Whether the pump has just received in the port watcher's place: what it
    // filed is taken without waiting, even when that was nothing.
    bool received = false;
    for (;;) {
        packets.clear();
        try {
            if (received) {
                take->TakeWaiting(packets);
            } else {
                take->TakeAll(packets);
            }
        } catch (const Platform::OperationCanceledError&) {
            return;
        } catch (const Platform::ObjectDisposedError&) {
            return;
        }
        std::shared_ptr<AT188Reader> self = weak.lock();
        if (!self || cancellationToken.stop_requested()) {
            return;
        }
        for (const auto& packet : packets) {
            if (cancellationToken.stop_requested()) {
                return;
            }
            try {
                DispatchEvent(packet);
            } catch (...) {
                // Whatever a decoder or subscriber throws, and whatever a trace
                // listener throws while this is written, the pump goes on.
                std::exception_ptr error = std::current_exception();
                try {
                    Trace(
                        TraceEventType::Warning,
                        fmt::format("Événement {} ignoré : [{}] {}", packet->TraceText(),
                                    Platform::ErrorTypeName(error), Platform::ErrorMessage(error)));
                } catch (...) {
                }
            }
        }
        // While an inventory streams reports and nothing waits for an answer,
        // the receive handler holds the port's deliveries for a window: the
        // pump sleeps it out and reads the line itself, so a window costs one
        // wake-up rather than the watcher's and then the pump's.
        received = false;
        if (auto port = CurrentPort()) {
            received = port->ReceiveHeld(cancellationToken);
        }
    }
}

void AT188Reader::DispatchEvent(const std::shared_ptr<ResponsePacket>& packet) {
    packet->PrefetchReadAhead();
    const Command command = packet->Command();
    const Platform::EventArgs& empty = Platform::EventArgs::Empty();
    // A start report carries the reader's error code: a refused start is reported too.
    const ActionStartedEventArgs& started = ActionStartedEventArgs::For(packet->ErrorCode());
    if (command == Commands::StartedInventoryEvent()) {
        OnStartedInventory(started);
    } else if (command == Commands::StartedReadMemoryEvent()) {
        OnStartedReadMemory(started);
    } else if (command == Commands::StartedWriteMemoryEvent()) {
        OnStartedWriteMemory(started);
    } else if (command == Commands::TagReadEvent()) {
        OnTagRead(TagReadEventArgs(
            std::make_shared<const TagData>(TagData::FromResponsePacket(packet.get()))));
    } else if (command == Commands::MemoryReadEvent()) {
        OnMemoryRead(MemoryReadEventArgs(
            std::make_shared<const MemoryData>(MemoryData::FromResponsePacket(packet.get()))));
    } else if (command == Commands::StoppedEvent()) {
        OnStoppedScan(empty);
    } else {
        throw Platform::NotSupportedError("");
    }
}

void AT188Reader::OnStartedInventory(const Platform::EventArgs& args) {
    if (_startedInventory.HasSubscribers()) {
        _startedInventory.Raise(*this, args);
    }
}

void AT188Reader::OnStartedReadMemory(const Platform::EventArgs& args) {
    if (_startedReadMemory.HasSubscribers()) {
        _startedReadMemory.Raise(*this, args);
    }
}

void AT188Reader::OnStartedWriteMemory(const Platform::EventArgs& args) {
    if (_startedWriteMemory.HasSubscribers()) {
        _startedWriteMemory.Raise(*this, args);
    }
}

void AT188Reader::OnTagRead(const TagReadEventArgs& args) {
    if (_tagRead.HasSubscribers()) {
        _tagRead.Raise(*this, args);
    }
}

void AT188Reader::OnMemoryRead(const MemoryReadEventArgs& args) {
    if (_memoryRead.HasSubscribers()) {
        _memoryRead.Raise(*this, args);
    }
}

void AT188Reader::OnStoppedScan(const Platform::EventArgs& args) {
    if (_stopped.HasSubscribers()) {
        _stopped.Raise(*this, args);
    }
}

void AT188Reader::OnConnectionLost(const ConnectionLostEventArgs& args) {
    if (_connectionLost.HasSubscribers()) {
        _connectionLost.Raise(*this, args);
    }
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
