/*
 * Filters trace events by level and hands those that pass to a list of listeners, one of which
 * writes lines to a descriptor without waiting. A source keeps its listeners in an immutable
 * shared list: a change builds a new list under the source's own lock and swaps it in, while
 * tracing takes a snapshot and walks it without that lock. The walk runs under one process-wide
 * lock shared by every source. The own lock is released before the process-wide one is taken, so
 * the two are not nested here.
 */
#include "platform/TraceSource.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace Varendal::Platform {

std::string ToString(TraceEventType type) {
    switch (type) {
        case TraceEventType::Critical:
            return "Critical";
        case TraceEventType::Error:
            return "Error";
        case TraceEventType::Warning:
            return "Warning";
        case TraceEventType::Information:
            return "Information";
        case TraceEventType::Verbose:
            return "Verbose";
    }
    // Reached for values outside the five names, such as a combination of bits: Critical together
    // with Error gives "3".
    return std::to_string(static_cast<std::uint32_t>(type));
}

TraceListener::TraceListener(std::string name) : _name(std::move(name)) {}

TraceListener::~TraceListener() = default;

void TraceListener::TraceEvent(const TraceEventCache& /*eventCache*/, const std::string& source,
                               TraceEventType eventType, int id, const std::string& message) {
    // Source "Net", type Error, id 7 and message "lost" give "Net Error: 7 : lost".
    WriteLine(fmt::format("{} {}: {} : {}", source, ToString(eventType), id, message));
}

DefaultTraceListener::DefaultTraceListener()
    : DefaultTraceListener(::isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1) {}

DefaultTraceListener::DefaultTraceListener(int fd) : TraceListener("Default"), _fd(fd) {
    struct stat info {};
    // With -1 or a failed fstat() the descriptor is left as given: Put() then writes nothing, or
    // finds out from write() itself.
    if (_fd < 0 || ::fstat(_fd, &info) != 0 || S_ISREG(info.st_mode)) {
        return;  // a regular file takes everything without waiting
    }
    // Reopened with a description of our own, so that making it non-blocking
    // does not change the descriptor other code (and other processes) share.
    const std::string path = "/proc/self/fd/" + std::to_string(_fd);
    // O_NOCTTY keeps a reopened terminal from becoming the controlling one, and O_CLOEXEC keeps
    // the extra descriptor out of programs started later.
    _ownFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (_ownFd >= 0) {
        _fd = _ownFd;
    } else {
        _mayBlock = true;  // a socket, say: write only what poll() says fits
    }
}

DefaultTraceListener::~DefaultTraceListener() {
    // Only the descriptor opened here is closed; the one passed in belongs to the caller.
    if (_ownFd >= 0) {
        ::close(_ownFd);
    }
}

// Loops because write() may take only part of the data; it gives up at the first sign that more
// would mean waiting.
void DefaultTraceListener::Put(const char* data, std::size_t size) {
    if (_fd < 0) {
        return;
    }
    std::size_t written = 0;
    while (written < size) {
        std::size_t chunk = size - written;
        if (_mayBlock) {
            pollfd ready{_fd, POLLOUT, 0};
            // A time-out of 0 makes poll() a mere question: no room now means the rest is dropped.
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
                break;
            }
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);  // fits once poll() said room
        }
        ssize_t count = ::write(_fd, data + written, chunk);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // full (EAGAIN), or gone: the rest is dropped
        }
    }
    // Counts once per call, however many bytes were lost.
    if (written < size) {
        _dropped.fetch_add(1);
    }
}

void DefaultTraceListener::Write(const std::string& message) {
    Put(message.data(), message.size());
}

void DefaultTraceListener::WriteLine(const std::string& message) {
    // One write per line keeps lines whole even when other code writes to stderr.
    std::string line = message;
    line.push_back('\n');
    Put(line.data(), line.size());
}

TraceSource::TraceSource(std::string name, SourceLevels level)
    : _name(std::move(name)),
      _level(static_cast<std::uint32_t>(level)),
      _listeners(std::make_shared<const ListenerList>(
          ListenerList{std::make_shared<DefaultTraceListener>()})) {}

SourceLevels TraceSource::Level() const noexcept {
    // Relaxed order is enough because the level guards no other data; a thread may just see a new
    // level slightly late.
    return static_cast<SourceLevels>(_level.load(std::memory_order_relaxed));
}

void TraceSource::SetLevel(SourceLevels level) noexcept {
    _level.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed);
}

bool TraceSource::ShouldTrace(TraceEventType eventType) const noexcept {
    return (_level.load(std::memory_order_relaxed) & static_cast<std::uint32_t>(eventType)) != 0;
}

// The level test comes first so that a filtered event takes no lock.
void TraceSource::TraceEvent(TraceEventType eventType, int id, const std::string& message) {
    if (!ShouldTrace(eventType)) {
        return;
    }
    std::shared_ptr<const ListenerList> listeners;
    {
        std::lock_guard lock(_listenersLock);
        // Holding the snapshot keeps its listeners alive through the loop and lets a listener
        // change this source's list without deadlock. One removed meanwhile may still get this
        // event.
        listeners = _listeners;
    }
    // Time and thread are taken before the wait for the trace lock, so they describe the call and
    // not the moment of delivery.
    TraceEventCache eventCache;
    std::lock_guard traceLock(GlobalLock());
    for (const auto& listener : *listeners) {
        listener->TraceEvent(eventCache, _name, eventType, id, message);
    }
}

void TraceSource::AddListener(std::shared_ptr<TraceListener> listener) {
    if (!listener) {
        return;
    }
    std::lock_guard lock(_listenersLock);
    // Copied, never edited in place, because a tracing thread may be walking the old list.
    auto next = std::make_shared<ListenerList>(*_listeners);
    next->push_back(std::move(listener));
    _listeners = std::move(next);
}

bool TraceSource::RemoveListener(std::string_view name) {
    std::lock_guard lock(_listenersLock);
    auto next = std::make_shared<ListenerList>(*_listeners);
    auto it = std::find_if(next->begin(), next->end(),
                           [&](const auto& listener) { return listener->Name() == name; });
    if (it == next->end()) {
        return false;
    }
    next->erase(it);
    _listeners = std::move(next);
    return true;
}

// Matches by identity, so of several listeners with the same name exactly the given one goes; if
// it was added twice, only its first entry is removed.
bool TraceSource::RemoveListener(const std::shared_ptr<TraceListener>& listener) {
    std::lock_guard lock(_listenersLock);
    auto next = std::make_shared<ListenerList>(*_listeners);
    auto it = std::find(next->begin(), next->end(), listener);
    if (it == next->end()) {
        return false;
    }
    next->erase(it);
    _listeners = std::move(next);
    return true;
}

void TraceSource::ClearListeners() {
    std::lock_guard lock(_listenersLock);
    _listeners = std::make_shared<const ListenerList>();
}

std::vector<std::shared_ptr<TraceListener>> TraceSource::Listeners() const {
    std::lock_guard lock(_listenersLock);
    return *_listeners;
}

// Recursive so that a listener that traces from inside its own call enters again on the same
// thread instead of deadlocking.
std::recursive_mutex& TraceSource::GlobalLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace Varendal::Platform
