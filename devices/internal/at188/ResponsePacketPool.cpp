#include "devices/internal/at188/ResponsePacketPool.h"

#include <algorithm>
#include <utility>

namespace Varendal::Rfid::Devices::Internal::AT188 {

namespace {

struct FreeBlock {
    FreeBlock* Next;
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
            ::operator delete(std::exchange(Free, Free->Next));
        }
    }
};

thread_local ThreadCache t_cache;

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
        Node* returned = _returned.exchange(nullptr, std::memory_order_acquire);
        while (returned != nullptr) {
            Node* next = returned->Next;
            if (cache.Count < MaxKept) {
                auto* block = reinterpret_cast<FreeBlock*>(returned);
                block->Next = cache.Free;
                cache.Free = block;
                ++cache.Count;
            } else {
                ::operator delete(returned);
            }
            returned = next;
        }
    }
    if (cache.Free != nullptr) {
        FreeBlock* block = cache.Free;
        cache.Free = block->Next;
        --cache.Count;
        return block;
    }
    return ::operator new(size);
}

void ResponsePacketPool::Release(void* block, std::size_t bytes) noexcept {
    if (bytes != _blockSize.load(std::memory_order_relaxed)) {
        ::operator delete(block);
        return;
    }
    Node* node = static_cast<Node*>(block);
    node->Next = _returned.load(std::memory_order_relaxed);
    while (!_returned.compare_exchange_weak(node->Next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
