#include "devices/internal/at188/ResponsePacketPool.h"

#include <algorithm>
#include <utility>

namespace Varendal::Rfid::Devices::Internal::AT188 {

namespace {

// Pool blocks start on a cache line, so that a packet spans as few lines as
// its size allows when it moves between the receiving and the dropping thread.
constexpr std::align_val_t kBlockAlignment{64};

void* NewBlock(std::size_t size) {
    return ::operator new(size, kBlockAlignment);
}

void DeleteBlock(void* block) noexcept {
    ::operator delete(block, kBlockAlignment);
}

// The layout of ResponsePacketPool::Node.
struct FreeBlock {
    FreeBlock* Next;
    const void* Ahead;
};

// The blocks one allocating thread keeps for reuse.
struct ThreadCache {
    FreeBlock* Free = nullptr;
    std::size_t Count = 0;

    ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    ~ThreadCache() {
        while (Free != nullptr) {
            DeleteBlock(std::exchange(Free, Free->Next));
        }
    }
};

thread_local ThreadCache t_cache;

// Asks for a block's first cache line, where a packet's control block, header
// and a tag code lie, ahead of the packet that will be built in it. A block
// that has gone back to the heap meanwhile costs nothing: a prefetch never faults.
void PrefetchForWrite(const void* block) noexcept {
#if defined(__x86_64__)
    // The compiler emits the write form only for CPUs it is told have it;
    // processors without it run the instruction as a no-op.
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(block)));
#else
    __builtin_prefetch(block, 1, 3);
#endif
}

// How many releases back a released block's Ahead points: about how many
// packets the receiving thread builds while one block's line travels to it.
constexpr std::size_t kAheadDistance = 8;

// The last blocks this thread gave back (trivially destructible: usable
// until the thread ends, static destruction included).
struct ReleasedRing {
    const void* Blocks[kAheadDistance];
    std::size_t Next;
};
thread_local ReleasedRing t_released{};

}  // namespace

ResponsePacketPool& ResponsePacketPool::Shared() {
    // Never destroyed: packets may be dropped by threads that outlive static destruction.
    static auto* pool = new ResponsePacketPool();
    return *pool;
}

void* ResponsePacketPool::Allocate(std::size_t bytes) {
    std::size_t size = _blockSize.load(std::memory_order_relaxed);
    if (size == 0) {
        size = std::max(bytes, sizeof(Node));
        std::size_t none = 0;
        if (!_blockSize.compare_exchange_strong(none, size, std::memory_order_relaxed)) {
            size = none;
        }
    }
    if (bytes != size) {
        return ::operator new(bytes);
    }
    ThreadCache& cache = t_cache;
    if (cache.Free == nullptr) {
        // Taken whole and kept in its order: the walk only counts (and cuts at
        // MaxKept), asking ahead of itself for the blocks it will read next.
        Node* returned = _returned.exchange(nullptr, std::memory_order_acquire);
        Node* last = nullptr;
        std::size_t count = 0;
        for (Node* node = returned; node != nullptr && count < MaxKept; node = node->Next) {
            if (node->Ahead != nullptr) {
                PrefetchForWrite(node->Ahead);
            }
            last = node;
            ++count;
        }
        if (last != nullptr) {
            Node* rest = std::exchange(last->Next, nullptr);
            while (rest != nullptr) {
                DeleteBlock(std::exchange(rest, rest->Next));
            }
        }
        cache.Free = reinterpret_cast<FreeBlock*>(returned);
        cache.Count = count;
    }
    if (cache.Free != nullptr) {
        FreeBlock* block = cache.Free;
        cache.Free = block->Next;
        --cache.Count;
        // The blocks to come are most likely still in the releasing thread's
        // cache: asked for now, they are here when their packets are built.
        if (cache.Free != nullptr) {
            PrefetchForWrite(cache.Free);
        }
        if (block->Ahead != nullptr) {
            PrefetchForWrite(block->Ahead);
        }
        return block;
    }
    return NewBlock(size);
}

void ResponsePacketPool::Release(void* block, std::size_t bytes) noexcept {
    if (bytes != _blockSize.load(std::memory_order_relaxed)) {
        ::operator delete(block);
        return;
    }
    Node* node = static_cast<Node*>(block);
    ReleasedRing& released = t_released;
    node->Ahead = std::exchange(released.Blocks[released.Next], block);
    released.Next = (released.Next + 1) % kAheadDistance;
    node->Next = _returned.load(std::memory_order_relaxed);
    while (!_returned.compare_exchange_weak(node->Next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
