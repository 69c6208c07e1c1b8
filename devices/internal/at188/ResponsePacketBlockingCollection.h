// The per-command queue of received packets.
//
// A thread-safe first-in first-out queue with blocking takes,
// time-outs, cancellation and take-from-any-of-several; see
// platform/BlockingQueue.h for its promises. After Dispose every add or take
// fails with ObjectDisposedError. It adds no behaviour of its own; its owner
// gives it a capacity or not.
#pragma once

#include <memory>

#include "devices/internal/at188/ResponsePacket.h"
#include "platform/BlockingQueue.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

using ResponsePacketBlockingCollection = Platform::BlockingQueue<std::shared_ptr<ResponsePacket>>;

}  // namespace Varendal::Rfid::Devices::Internal::AT188
