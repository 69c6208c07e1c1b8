// AT188Reader: the driver for the AT188 reader on a serial line.
//
// Threads: operations may be called from any thread, several at once, also
// concurrently with Dispose (they then fail as not connected or cancelled).
// The serial port's watcher thread receives bytes, splits them into packets,
// traces and files them (the port calls the handlers there alone); one
// event-pump thread per connected driver raises the six events, one at a
// time; request waits block no thread, and a caller blocked in Get() is woken
// by the completion.
//
// Lifetime: create with Create(); the object is shared so that requests in
// flight keep it alive until they end. Dispose (also from the destructor)
// cancels every wait and the pump, closes the port and releases the queues;
// no event is raised after Dispose has returned, unless Dispose is called
// from an event subscriber, in which case that raise completes first.
//
// Robustness: a packet the splitter rejects is dropped up to its CR LF and
// the packets around it are filed; bytes that never end a packet are dropped
// once they pass the longest packet the protocol allows (a memory result of
// 65,534 bytes in hexadecimal) when they start a packet, 64 KiB when they do
// not, and reception starts again at the next packet start;
// both are traced as warnings written at most once a second each (the next
// one says how many were held back). A packet the decoders reject and a
// failing subscriber are traced as warnings and the pump goes on. A line that
// is lost is traced, raised once as ConnectionLost (on the serial port's own
// thread, with the traced text as the reason), and requests waiting for their
// answer and later requests fail at once with "La liaison série avec le
// lecteur AT188 a été perdue.".
//
// Latency: while no request waits for its answer, event reports reach the
// pump at most ReportWindow() (10 ms) after they arrive, gathered into one
// delivery; a request starting to wait ends the gathering at once, so
// answers never wait for it.
//
// Memory: while more than MaxReportBacklog reports wait for the pump (filed
// or taken and not yet raised), the port reads nothing (the bytes wait in the
// device and the line's flow); it reads again once the pump has raised half
// of them. Nothing is dropped or reordered meanwhile; an answer arriving then
// waits behind the reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "devices/internal/IReader.h"
#include "devices/internal/at188/Command.h"
#include "platform/ISerialPort.h"
#include "platform/TraceThrottle.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

class ResponsePacket;
class RequestPacket;
class ResponsePacketQueue;

class AT188Reader : public IReader, public std::enable_shared_from_this<AT188Reader> {
  public:
    // An empty factory opens the system's serial ports. The clock paces the
    // warnings (tests); none is the steady clock.
    static std::shared_ptr<AT188Reader> Create(Platform::SerialPortFactory portFactory = {},
                                               const Platform::TraceThrottle::Clock& clock = {});

    ~AT188Reader() override;
    AT188Reader(const AT188Reader&) = delete;
    AT188Reader& operator=(const AT188Reader&) = delete;

    void Dispose() override;

    // Reports waiting for the pump past which the port stops reading.
    static constexpr std::size_t MaxReportBacklog = 10000;

    // How long a request waits for its answer; 3 seconds.
    std::chrono::milliseconds Timeout() const { return _timeout.load(); }
    void SetTimeout(std::chrono::milliseconds timeout) { _timeout.store(timeout); }
    std::chrono::milliseconds KeepAliveInterval() const override { return _keepAliveInterval; }
    // How long event reports may be gathered before the pump gets them while
    // no request waits for its answer; 10 ms. Answers never wait for it.
    std::chrono::milliseconds ReportWindow() const { return _reportWindow.load(); }
    void SetReportWindow(std::chrono::milliseconds window) { _reportWindow.store(window); }

    ReaderEvent<Platform::EventArgs>& StartedInventory() override { return _startedInventory; }
    ReaderEvent<Platform::EventArgs>& StartedReadMemory() override { return _startedReadMemory; }
    ReaderEvent<Platform::EventArgs>& StartedWriteMemory() override { return _startedWriteMemory; }
    ReaderEvent<TagReadEventArgs>& TagRead() override { return _tagRead; }
    ReaderEvent<MemoryReadEventArgs>& MemoryRead() override { return _memoryRead; }
    ReaderEvent<Platform::EventArgs>& Stopped() override { return _stopped; }
    ReaderEvent<ConnectionLostEventArgs>& ConnectionLost() override { return _connectionLost; }

    Platform::Task<> ConnectAsync(std::string portName) override;
    Platform::Task<std::string> GetFirmwareVersionAsync() override;
    Platform::Task<std::string> GetSerialNumberAsync() override;
    Platform::Task<int> GetRemainingBatteryAsync() override;
    Platform::Task<bool> GetIsScanButtonEnabledAsync() override;
    Platform::Task<> SetIsScanButtonEnabledAsync(bool value) override;
    Platform::Task<bool> GetIsContinuousModeAsync() override;
    Platform::Task<> SetIsContinuousModeAsync(bool value) override;
    Platform::Task<> StartInventoryAsync() override;
    Platform::Task<> StartReadMemoryAsync(BankType bankType, int offset, int length) override;
    Platform::Task<> StartWriteMemoryAsync(BankType bankType, int offset,
                                           std::vector<std::uint8_t> data) override;
    Platform::Task<> StopAsync() override;

  protected:
    AT188Reader(Platform::SerialPortFactory portFactory,
                const Platform::TraceThrottle::Clock& clock);

    virtual void OnStartedInventory(const Platform::EventArgs& args);
    virtual void OnStartedReadMemory(const Platform::EventArgs& args);
    virtual void OnStartedWriteMemory(const Platform::EventArgs& args);
    virtual void OnTagRead(const TagReadEventArgs& args);
    virtual void OnMemoryRead(const MemoryReadEventArgs& args);
    virtual void OnStoppedScan(const Platform::EventArgs& args);
    virtual void OnConnectionLost(const ConnectionLostEventArgs& args);
    virtual void Dispose(bool disposing);

  private:
    struct ReceiveStream;

    // Held in the request's own frame (no shared copy); a missing request
    // fails with ArgumentNullError("requestPacket").
    Platform::Task<std::shared_ptr<ResponsePacket>> SendRequestPacketAsync(
        std::optional<RequestPacket> requestPacket);
    Platform::Task<std::shared_ptr<ResponsePacket>> QueryAsync(Command request, Command response);
    Platform::Task<> SetOptionAsync(bool value, bool scanButton);
    Platform::Task<> SendWithoutAnswerAsync(RequestPacket requestPacket);
    std::shared_ptr<Platform::ISerialPort> CurrentPort() const;
    void RequireConnected() const;

    void SerialPort_DataReceived();
    void HoldReports(Platform::ISerialPort& port, bool fastLine);
    // Reports filed and not yet raised; fails with ObjectDisposedError after disposal.
    std::size_t ReportBacklog() const;
    // On the watcher: pauses the port's reading while the backlog is over its bound.
    void PauseWhileBacklogged(Platform::ISerialPort& port);
    // On the pump: resumes it once half of the bound is left.
    void ResumeOnceDrained();
    void SerialPort_PinChanged(Platform::SerialPinChange change);
    void SerialPort_ErrorReceived(Platform::SerialError error);
    void SerialPort_Disconnected(const std::error_code& error);
    // Splits `bytes` into packets, traces and files them; returns how many are reports.
    std::size_t FileBlock(std::span<const std::uint8_t> bytes);
    // Splits `bytes` into `packets`, tracing each; a rejected packet goes alone.
    void SplitBlock(std::span<const std::uint8_t> bytes,
                    std::vector<std::shared_ptr<ResponsePacket>>& packets);
    // The end of the packet starting at `from`: after its first CR LF, or the block's end.
    static std::size_t PacketEnd(std::span<const std::uint8_t> bytes, std::size_t from);
    void WarnRejected(const std::exception& error);
    void EventsPump(const std::stop_token& cancellationToken);
    // Raises the packet's event; a failure is traced and the pump goes on.
    void RaiseSafely(const std::shared_ptr<ResponsePacket>& packet);
    void DispatchEvent(const std::shared_ptr<ResponsePacket>& packet);

    Platform::SerialPortFactory _portFactory;

    mutable std::mutex _stateLock;  // guards the swaps of _serialPort and _cancellationTokenSource
    std::shared_ptr<Platform::ISerialPort> _serialPort;
    std::optional<std::stop_source> _cancellationTokenSource;
    // Ends the waits for answers: stopped by a hang-up, and by the disposal
    // token through the callback, which is registered at connect.
    std::stop_source _requestCancellation;
    std::optional<std::stop_callback<std::function<void()>>> _requestsFollowDisposal;
    bool _connecting = false;
    std::shared_ptr<ResponsePacketQueue> _responsePackets;
    bool _responsePacketsDisposed = false;
    bool _disposed = false;

    std::mutex _receiveStreamLock;
    std::unique_ptr<ReceiveStream> _receiveStream;  // none while disconnected
    Platform::TraceThrottle _noiseWarnings;
    Platform::TraceThrottle _rejectedPacketWarnings;

    std::thread _pumpThread;
    std::atomic<bool> _lineLost{false};
    std::atomic<std::chrono::milliseconds> _timeout{std::chrono::seconds(3)};
    std::atomic<std::chrono::milliseconds> _reportWindow{std::chrono::milliseconds(10)};
    // Requests written or about to be, whose answer has not been taken yet:
    // while any is counted, the receive path asks for no report window.
    std::atomic<int> _requestsWaiting{0};
    // Reports the pump has taken and not raised yet.
    std::atomic<std::size_t> _reportsInPump{0};
    // The port's reading is paused for the backlog; changed only under _backlogLock,
    // which orders a pause on the watcher against a resume on the pump.
    std::atomic<bool> _readingPaused{false};
    std::mutex _backlogLock;
    const std::chrono::milliseconds _keepAliveInterval;

    ReaderEvent<Platform::EventArgs> _startedInventory;
    ReaderEvent<Platform::EventArgs> _startedReadMemory;
    ReaderEvent<Platform::EventArgs> _startedWriteMemory;
    ReaderEvent<TagReadEventArgs> _tagRead;
    ReaderEvent<MemoryReadEventArgs> _memoryRead;
    ReaderEvent<Platform::EventArgs> _stopped;
    ReaderEvent<ConnectionLostEventArgs> _connectionLost;
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
