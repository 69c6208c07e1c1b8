#include "devices/TraceSources.h"

namespace Varendal::Rfid::Devices {

Platform::TraceSource& TraceSources::Default() {
    // Never destroyed: threads that outlive static destruction may still trace.
    static auto* source =
        new Platform::TraceSource("Tagprobe.Devices", Platform::SourceLevels::Off);
    return *source;
}

}  // namespace Varendal::Rfid::Devices
