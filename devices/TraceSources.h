// The device library's single trace source.
//
// TraceSources::Default() is created on first use, is never replaced or
// destroyed before the process ends, and may be used from any thread. It is
// named "Tagprobe.Devices" and starts at level Off with the default listener
// only. The library only writes to it; the application sets its level and
// adds listeners.
#pragma once

#include "platform/TraceSource.h"

namespace Varendal::Rfid::Devices {

class TraceSources {
  public:
    TraceSources() = delete;

    static Platform::TraceSource& Default();
};

}  // namespace Varendal::Rfid::Devices
