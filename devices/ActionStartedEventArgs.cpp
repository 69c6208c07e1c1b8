#include "devices/ActionStartedEventArgs.h"

#include <map>
#include <memory>
#include <mutex>

namespace Varendal::Rfid::Devices {

const ActionStartedEventArgs& ActionStartedEventArgs::For(std::int32_t errorCode) {
    // A reader reports a handful of distinct codes; each instance is kept for
    // the process's life, since a facade hands the reference on after the raise.
    static std::mutex lock;
    static std::map<std::int32_t, std::unique_ptr<const ActionStartedEventArgs>> instances;
    std::lock_guard guard(lock);
    auto& instance = instances[errorCode];
    if (!instance) {
        instance.reset(new ActionStartedEventArgs(errorCode));
    }
    return *instance;
}

}  // namespace Varendal::Rfid::Devices
