#include "sim/RequestSplitter.h"

#include <algorithm>
#include <string>

#include "sim/Wire.h"

namespace Varendal::Rfid::Sim {

std::vector<ReceivedRequest> RequestSplitter::Feed(std::span<const std::uint8_t> bytes,
                                                   TimePoint now) {
    std::vector<ReceivedRequest> requests;
    for (std::uint8_t byte : bytes) {
        if (_pending.empty()) {
            if (_afterRequest && byte == Wire::LineFeed) {
                _afterRequest = false;
                if (!requests.empty()) {
                    requests.back().Raw.push_back(byte);
                }
                continue;
            }
            _afterRequest = false;
            if (byte != Wire::Prefix) {
                ++_discarded;
                continue;
            }
        }
        _pending.push_back(byte);
        // The identifier takes the two bytes after the prefix, whatever they are.
        if (byte == Wire::CarriageReturn && _pending.size() >= 4) {
            ReceivedRequest request;
            request.Identifier.assign(_pending.begin() + 1, _pending.begin() + 3);
            request.Payload.assign(_pending.begin() + 3, _pending.end() - 1);
            request.Raw = std::move(_pending);
            request.ReceivedAt = now;
            requests.push_back(std::move(request));
            _pending.clear();
            _afterRequest = true;
        } else if (_pending.size() > MaxRequestLength) {
            _discarded += _pending.size();
            _pending.clear();
        }
    }
    return requests;
}

}  // namespace Varendal::Rfid::Sim
