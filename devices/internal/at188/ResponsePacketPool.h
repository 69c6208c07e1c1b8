// Blocks of memory for received packets, reused across the receive path: the
// receive handler takes them, and whichever thread drops a packet's last
// reference (the event pump, a request) gives its block back.
//
// Promises:
// - Allocate and Release may be called from any thread at any time. Allocate
//   takes a block given back earlier when one is there, else a new one;
//   Release never blocks and never frees (it only gives the block back).
// - The pool serves one block size, the first one asked for; other sizes go
//   to the heap and back there.
// - Blocks given back beyond MaxKept are freed, on the allocating thread,
//   the next time it runs out of blocks; the rest when the pool dies.
// - Packets made through Allocator keep the pool alive (the allocator holds
//   a reference), so a packet may outlive the reader that received it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace Varendal::Rfid::Devices::Internal::AT188 {

class ResponsePacketPool {
  public:
    static constexpr std::size_t MaxKept = 4096;

    ResponsePacketPool() = default;
    ~ResponsePacketPool();
    ResponsePacketPool(const ResponsePacketPool&) = delete;
    ResponsePacketPool& operator=(const ResponsePacketPool&) = delete;

    void* Allocate(std::size_t bytes);
    void Release(void* block, std::size_t bytes) noexcept;

    // How many blocks wait to be reused (tests).
    std::size_t Kept();

    // For std::allocate_shared: the control block and the packet in one pooled block.
    template <typename T>
    struct Allocator {
        using value_type = T;
        explicit Allocator(std::shared_ptr<ResponsePacketPool> pool) noexcept
            : Pool(std::move(pool)) {}
        template <typename U>
        Allocator(const Allocator<U>& other) noexcept : Pool(other.Pool) {}
        T* allocate(std::size_t n) { return static_cast<T*>(Pool->Allocate(n * sizeof(T))); }
        void deallocate(T* p, std::size_t n) noexcept { Pool->Release(p, n * sizeof(T)); }
        template <typename U>
        bool operator==(const Allocator<U>& other) const noexcept {
            return Pool == other.Pool;
        }
        std::shared_ptr<ResponsePacketPool> Pool;
    };

  private:
    struct Node {
        Node* Next;
    };
    static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    void FreeList(Node* node) noexcept;

    // Given back by any thread: pushed one by one, taken away whole.
    std::atomic<Node*> _returned{nullptr};
    std::atomic<std::size_t> _blockSize{0};
    std::mutex _freeLock;
    Node* _free = nullptr;  // under _freeLock, with _freeCount
    std::size_t _freeCount = 0;
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
