#include "devices/internal/at188/ResponsePacketPool.h"

#include <algorithm>

namespace Varendal::Rfid::Devices::Internal::AT188 {

ResponsePacketPool::~ResponsePacketPool() {
    FreeList(_returned.exchange(nullptr, std::memory_order_acquire));
    FreeList(_free);
}

void ResponsePacketPool::FreeList(Node* node) noexcept {
    while (node != nullptr) {
        Node* next = node->Next;
        ::operator delete(node);
        node = next;
    }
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
    {
        std::lock_guard guard(_freeLock);
        if (_free == nullptr) {
            // Taking the whole list at once is safe whoever else pushes or takes.
            Node* returned = _returned.exchange(nullptr, std::memory_order_acquire);
            Node* excess = nullptr;
            while (returned != nullptr) {
                Node* next = returned->Next;
                if (_freeCount < MaxKept) {
                    returned->Next = _free;
                    _free = returned;
                    ++_freeCount;
                } else {
                    returned->Next = excess;
                    excess = returned;
                }
                returned = next;
            }
            FreeList(excess);
        }
        if (_free != nullptr) {
            Node* node = _free;
            _free = node->Next;
            --_freeCount;
            return node;
        }
    }
    return ::operator new(size);
}

void ResponsePacketPool::Release(void* block, std::size_t bytes) noexcept {
    const std::size_t size = _blockSize.load(std::memory_order_relaxed);
    if (bytes != size) {
        ::operator delete(block);
        return;
    }
    Node* node = static_cast<Node*>(block);
    node->Next = _returned.load(std::memory_order_relaxed);
    while (!_returned.compare_exchange_weak(node->Next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
}

std::size_t ResponsePacketPool::Kept() {
    std::size_t count = 0;
    std::lock_guard guard(_freeLock);
    for (Node* node = _free; node != nullptr; node = node->Next) {
        ++count;
    }
    // Only this thread takes the returned list, and only under the lock: it can be walked.
    for (Node* node = _returned.load(std::memory_order_acquire); node != nullptr;
         node = node->Next) {
        ++count;
    }
    return count;
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
