// The base of every event's data, and the shared empty instance for events
// that carry none. Immutable; safe to share between threads.
#pragma once

namespace Varendal::Platform {

class EventArgs {
  public:
    virtual ~EventArgs() = default;

    // One shared, immutable empty object.
    static const EventArgs& Empty() {
        static const EventArgs empty;
        return empty;
    }
};

}  // namespace Varendal::Platform
