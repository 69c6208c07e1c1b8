/*
 * Keeps the waiting reads in a deque, oldest at the front, and moves them out in batches that can
 * be put back whole.
 */
#include "bridge/TagQueue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace Varendal::Rfid::Bridge {

TagQueue::TagQueue(std::size_t capacity) : _capacity(capacity) {}

bool TagQueue::Push(TagReadRecord read) {
    if (_reads.size() >= _capacity) {
        ++_dropped;
        return false;
    }
    _reads.push_back(std::move(read));
    return true;
}

std::vector<TagReadRecord> TagQueue::Take(std::size_t most) {
    // Clamped to what is waiting, so the iterators below stay within the deque: asking for 10 with
    // 3 waiting takes 3.
    const auto count = static_cast<std::ptrdiff_t>(std::min(most, _reads.size()));
    std::vector<TagReadRecord> taken(std::make_move_iterator(_reads.begin()),
                                     std::make_move_iterator(_reads.begin() + count));
    _reads.erase(_reads.begin(), _reads.begin() + count);
    return taken;
}

void TagQueue::Restore(std::vector<TagReadRecord> reads) {
    _reads.insert(_reads.begin(), std::make_move_iterator(reads.begin()),
                  std::make_move_iterator(reads.end()));
}

}  // namespace Varendal::Rfid::Bridge
