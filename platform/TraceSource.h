// A named trace channel with a level mask and an ordered list of listeners.
//
// Thread safety: every member may be called from any thread. Tracing an event
// that does not pass the level costs one atomic load. An event that passes is
// handed to every listener, in list order, with the process-wide trace lock
// held for the whole loop, so listeners are never entered concurrently and
// events from different threads never interleave inside one listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TraceListener.h"

namespace Varendal::Platform {

// Levels the program uses; any mask over TraceEventType is accepted.
enum class SourceLevels : std::uint32_t {
    Off = 0x00000000,
    Critical = 0x00000001,
    Error = 0x00000003,
    Warning = 0x00000007,
    Information = 0x0000000F,
    Verbose = 0x0000001F,
    All = 0xFFFFFFFF,
};

class TraceSource {
  public:
    // The listener list starts with one DefaultTraceListener.
    explicit TraceSource(std::string name, SourceLevels level = SourceLevels::Off);
    TraceSource(const TraceSource&) = delete;
    TraceSource& operator=(const TraceSource&) = delete;

    const std::string& Name() const noexcept { return _name; }

    SourceLevels Level() const noexcept;
    void SetLevel(SourceLevels level) noexcept;
    bool ShouldTrace(TraceEventType eventType) const noexcept;

    // Traces a finished message. Listener failures propagate to the caller.
    void TraceEvent(TraceEventType eventType, int id, const std::string& message);

    // The listener list. Adding or removing affects events traced afterwards.
    void AddListener(std::shared_ptr<TraceListener> listener);
    bool RemoveListener(const std::shared_ptr<TraceListener>& listener);
    // Removes the first listener of that name; RemoveListener("Default") takes
    // the default listener away. Returns false when none has the name.
    bool RemoveListener(std::string_view name);
    void ClearListeners();
    std::vector<std::shared_ptr<TraceListener>> Listeners() const;

    // The one lock held while any source hands an event to its listeners.
    static std::recursive_mutex& GlobalLock();

  private:
    using ListenerList = std::vector<std::shared_ptr<TraceListener>>;

    std::string _name;
    std::atomic<std::uint32_t> _level;
    mutable std::mutex _listenersLock;
    std::shared_ptr<const ListenerList> _listeners;
};

}  // namespace Varendal::Platform
