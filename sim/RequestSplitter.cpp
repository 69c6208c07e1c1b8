/*
 * Collects bytes in _pending until a carriage return completes a request, keeping its state
 * between calls so that a request may arrive in pieces. Feed works byte by byte in one of three
 * situations: between requests, inside one, or past the length limit. Within the limit, a prefix
 * byte in the payload is ordinary data; past it, the same byte starts a new request.
 */
#include "sim/RequestSplitter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sim/Wire.h"

namespace Varendal::Rfid::Sim {

std::vector<ReceivedRequest> RequestSplitter::Feed(std::span<const std::uint8_t> bytes,
                                                   TimePoint now) {
    std::vector<ReceivedRequest> requests;
    auto handOut = [&] {
        ReceivedRequest request;
        // Needs at least four bytes in _pending: prefix, two identifier bytes and carriage return.
        // Both texts are copied out before the buffer is moved into Raw.
        request.Identifier.assign(_pending.begin() + 1, _pending.begin() + 3);
        request.Payload.assign(_pending.begin() + 3, _pending.end() - 1);
        request.Raw = std::move(_pending);
        request.ReceivedAt = now;
        request.TooLong = std::exchange(_tooLong, false);
        requests.push_back(std::move(request));
        // A moved-from vector has no specified content, so it is emptied explicitly.
        _pending.clear();
        _afterRequest = true;
    };
    for (std::uint8_t byte : bytes) {
        if (_tooLong) {
            if (byte == Wire::CarriageReturn) {
                _pending.push_back(byte);
                handOut();
            } else if (byte == Wire::Prefix) {
                // No carriage return came: it was noise, and a request starts here.
                _discarded += _pending.size();
                _pending.assign(1, byte);
                _tooLong = false;
            } else {
                ++_discarded;
            }
            continue;
        }
        if (_pending.empty()) {
            if (_afterRequest && byte == Wire::LineFeed) {
                _afterRequest = false;
                // When the line feed arrives in a later call, the request has already been
                // returned, so the byte is consumed without being recorded or counted as
                // discarded.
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
        if (byte == Wire::CarriageReturn) {
            if (_pending.size() >= 4) {
                handOut();
            } else {
                _discarded += _pending.size();  // a fragment without identifier
                _pending.clear();
            }
        } else if (_pending.size() > MaxRequestLength) {
            // Keep the prefix and identifier to answer it once its end comes.
            _discarded += _pending.size() - 3;
            _pending.resize(3);
            _tooLong = true;
        }
    }
    return requests;
}

}  // namespace Varendal::Rfid::Sim
