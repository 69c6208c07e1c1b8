// Cuts the byte stream a client sends into requests.
//
// A request is 0x7E, two identifier bytes, a payload without 0x0D, and 0x0D
// 0x0A. Bytes before a 0x7E are dropped (and counted); a line feed right
// after a request belongs to it. A request is complete at its carriage
// return, so it is handled without waiting for the line feed; a carriage
// return before the two identifier bytes ends a fragment that is dropped.
// MaxRequestLength is above the largest request the application builds (a
// memory write of 65,536 bytes: 32,768 words of five characters, about
// 164 KB). A request that runs past it is handed out TooLong at its carriage
// return, with its identifier only; if a 0x7E comes first, what ran past the
// limit was noise and is dropped, and a new request starts there. Not
// thread-safe: one owner feeds it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sim/ReceivedRequest.h"

namespace Varendal::Rfid::Sim {

class RequestSplitter {
  public:
    static constexpr std::size_t MaxRequestLength = std::size_t{256} * 1024;

    // Appends bytes; returns the requests they complete, in order, stamped with `now`.
    std::vector<ReceivedRequest> Feed(std::span<const std::uint8_t> bytes, TimePoint now);

    // Bytes dropped so far because they stood outside any request.
    std::size_t DiscardedBytes() const { return _discarded; }

  private:
    Bytes _pending;
    bool _afterRequest = false;  // a line feed now still belongs to the last request
    bool _tooLong = false;       // _pending holds only the head of a request past the limit
    std::size_t _discarded = 0;
};

}  // namespace Varendal::Rfid::Sim
