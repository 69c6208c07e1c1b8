// Receivers of trace events.
//
// A listener is called by a TraceSource with the process-wide trace lock held
// (TraceSource::GlobalLock()), so no two calls enter listeners at the same
// time. Calls come from whichever thread traces; a listener must never wait
// for another thread that might itself be tracing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace Varendal::Platform {

// Event types are single bits; a source's level is a mask over them.
enum class TraceEventType : std::uint32_t {
    Critical = 0x01,
    Error = 0x02,
    Warning = 0x04,
    Information = 0x08,
    Verbose = 0x10,
};

// "Critical", "Error", "Warning", "Information", "Verbose", or the number for other values.
std::string ToString(TraceEventType type);

// The context of one event: when and on which thread it was traced.
struct TraceEventCache {
    std::chrono::system_clock::time_point DateTime = std::chrono::system_clock::now();
    std::thread::id ThreadId = std::this_thread::get_id();
};

class TraceListener {
  public:
    explicit TraceListener(std::string name = {});
    virtual ~TraceListener();
    TraceListener(const TraceListener&) = delete;
    TraceListener& operator=(const TraceListener&) = delete;

    const std::string& Name() const noexcept { return _name; }

    // One event that passed the source's level. The default writes
    // "<source> <type>: <id> : <message>" through WriteLine.
    virtual void TraceEvent(const TraceEventCache& eventCache, const std::string& source,
                            TraceEventType eventType, int id, const std::string& message);
    virtual void Write(const std::string& message) = 0;
    virtual void WriteLine(const std::string& message) = 0;

  private:
    std::string _name;
};

// The listener every source starts with, named "Default". There is no debugger
// output on this platform: it writes each event as one line to standard error,
// and only when standard error is a terminal (a redirected or graphical run is
// not flooded; a program with its own log takes it away with
// TraceSource::RemoveListener("Default")).
//
// It never blocks the tracing thread: what the descriptor does not take at
// once (a pipe nobody drains, a terminal held by flow control) is dropped, and
// each line not written whole is counted.
class DefaultTraceListener final : public TraceListener {
  public:
    // Standard error, when it is a terminal; otherwise the listener writes nothing.
    DefaultTraceListener();
    // Writes to `fd` whatever it is. The descriptor is not owned and must stay
    // open while the listener lives.
    explicit DefaultTraceListener(int fd);
    ~DefaultTraceListener() override;

    // False when the listener writes nothing (standard error is not a terminal).
    bool IsEnabled() const noexcept { return _fd >= 0; }
    // Lines (or Write calls) that were dropped in full or in part.
    std::uint64_t DroppedCount() const noexcept { return _dropped.load(); }

    void Write(const std::string& message) override;
    void WriteLine(const std::string& message) override;

  private:
    void Put(const char* data, std::size_t size);

    int _fd = -1;     // where the text goes; -1: nowhere
    int _ownFd = -1;  // a non-blocking description of the same file, when one could be opened
    bool _mayBlock = false;  // _fd is a pipe, socket or device opened blocking: poll first
    std::atomic<std::uint64_t> _dropped{0};
};

}  // namespace Varendal::Platform
