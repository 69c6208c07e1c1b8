// Blocks of memory for received packets, reused across the receive path: the
// receive handler takes them, and whichever thread drops a packet's last
// reference (the event pump, a request) gives its block back.
//
// Promises:
// - Shared() is one pool for the process, never destroyed, so a packet may
//   outlive the reader that received it, and threads that outlive static
//   destruction may still drop packets.
// - Allocate and Release may be called from any thread at any time; neither
//   takes a lock. Allocate takes a block given back earlier when one is
//   there, else a new one; Release never blocks and never frees (it only
//   gives the block back).
// - The pool's blocks start on a cache line (64 bytes).
// - The pool serves one block size, the first one asked for; other sizes go
//   to the heap and back there.
// - Each allocating thread keeps at most MaxKept blocks for reuse: when it
//   runs out it takes every block given back, keeps up to that many and frees
//   the rest; what it keeps is freed when the thread ends.
// - Allocator is stateless: a packet costs no reference count on the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace Varendal::Rfid::Devices::Internal::AT188 {

class ResponsePacketPool {
  public:
    static constexpr std::size_t MaxKept = 4096;

    static ResponsePacketPool& Shared();

    ResponsePacketPool(const ResponsePacketPool&) = delete;
    ResponsePacketPool& operator=(const ResponsePacketPool&) = delete;

    void* Allocate(std::size_t bytes);
    void Release(void* block, std::size_t bytes) noexcept;

    // For std::allocate_shared: the control block and the packet in one block of Shared().
    template <typename T>
    struct Allocator {
        using value_type = T;
        Allocator() noexcept = default;
        template <typename U>
        Allocator(const Allocator<U>&) noexcept {}
        T* allocate(std::size_t n) { return static_cast<T*>(Shared().Allocate(n * sizeof(T))); }
        void deallocate(T* p, std::size_t n) noexcept { Shared().Release(p, n * sizeof(T)); }
        template <typename U>
        bool operator==(const Allocator<U>&) const noexcept {
            return true;
        }
    };

  private:
    struct Node {
        Node* Next;
        // A block the same thread gave back some releases earlier, which the
        // allocating thread reaches a few blocks later: fetched ahead of use.
        const void* Ahead;
    };
    static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    ResponsePacketPool() = default;
    ~ResponsePacketPool() = default;

    // Given back by any thread: pushed one by one, taken away whole, which
    // needs no lock (no node is ever popped alone, so none can come back
    // under a stale head).
    std::atomic<Node*> _returned{nullptr};
    std::atomic<std::size_t> _blockSize{0};
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
