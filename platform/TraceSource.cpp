#include "platform/TraceSource.h"

#include <algorithm>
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
    return std::to_string(static_cast<std::uint32_t>(type));
}

TraceListener::TraceListener(std::string name) : _name(std::move(name)) {}

TraceListener::~TraceListener() = default;

void TraceListener::TraceEvent(const TraceEventCache& /*eventCache*/, const std::string& source,
                               TraceEventType eventType, int id, const std::string& message) {
    WriteLine(fmt::format("{} {}: {} : {}", source, ToString(eventType), id, message));
}

DefaultTraceListener::DefaultTraceListener() : TraceListener("Default") {}

void DefaultTraceListener::Write(const std::string& message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
}

void DefaultTraceListener::WriteLine(const std::string& message) {
    // One fwrite per line keeps lines whole even when other code writes to stderr.
    std::string line = message;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

TraceSource::TraceSource(std::string name, SourceLevels level)
    : _name(std::move(name)),
      _level(static_cast<std::uint32_t>(level)),
      _listeners(std::make_shared<const ListenerList>(
          ListenerList{std::make_shared<DefaultTraceListener>()})) {}

SourceLevels TraceSource::Level() const noexcept {
    return static_cast<SourceLevels>(_level.load(std::memory_order_relaxed));
}

void TraceSource::SetLevel(SourceLevels level) noexcept {
    _level.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed);
}

bool TraceSource::ShouldTrace(TraceEventType eventType) const noexcept {
    return (_level.load(std::memory_order_relaxed) & static_cast<std::uint32_t>(eventType)) != 0;
}

void TraceSource::TraceEvent(TraceEventType eventType, int id, const std::string& message) {
    if (!ShouldTrace(eventType)) {
        return;
    }
    std::shared_ptr<const ListenerList> listeners;
    {
        std::lock_guard lock(_listenersLock);
        listeners = _listeners;
    }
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
    auto next = std::make_shared<ListenerList>(*_listeners);
    next->push_back(std::move(listener));
    _listeners = std::move(next);
}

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

std::recursive_mutex& TraceSource::GlobalLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace Varendal::Platform
