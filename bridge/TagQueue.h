// The tag reads waiting to be published: a bounded first-in first-out queue.
//
// Threads: none of its own and no lock; the bridge uses it on its scheduler's
// thread only.
//
// Bound: at most Capacity() reads wait. A read pushed while the queue is full
// is dropped (the reads already waiting keep their place: what the broker
// receives is an unbroken run from the oldest) and counted in Dropped().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Varendal::Rfid::Bridge {

struct TagReadRecord {
    std::uint64_t Sequence = 0;  // 1 for the process's first read, then +1 per read
    std::string Code;
    std::int64_t TimeMs = 0;  // wall clock when the bridge received it, ms since 1970
    bool Distinct = false;    // first sighting of the code since the inventory started
};

class TagQueue {
  public:
    static constexpr std::size_t DefaultCapacity = 100000;

    explicit TagQueue(std::size_t capacity = DefaultCapacity);

    // False (and counted as dropped) when the queue is full.
    bool Push(TagReadRecord read);
    // Up to `most` reads from the front, removed from the queue.
    std::vector<TagReadRecord> Take(std::size_t most);
    // Puts reads taken by Take back at the front, in their order, even past the
    // capacity (they were counted in it when taken).
    void Restore(std::vector<TagReadRecord> reads);
    // Counts reads lost after they left the queue (never delivered).
    void CountDropped(std::size_t reads) { _dropped += reads; }

    std::size_t Size() const noexcept { return _reads.size(); }
    bool Empty() const noexcept { return _reads.empty(); }
    std::size_t Capacity() const noexcept { return _capacity; }
    std::uint64_t Dropped() const noexcept { return _dropped; }

  private:
    std::size_t _capacity;
    std::deque<TagReadRecord> _reads;
    std::uint64_t _dropped = 0;
};

}  // namespace Varendal::Rfid::Bridge
