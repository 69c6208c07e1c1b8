// Serves a Peer on a pseudo-terminal: the client opens the slave side as its
// serial port, the host sits on the master side.
//
// Promises:
// - The constructor opens the master (posix_openpt, grantpt, unlockpt), puts
//   the line in raw mode, makes the optional symbolic link and starts the
//   host's one thread; it fails with std::system_error and leaves nothing
//   behind.
// - The host keeps a descriptor of the slave open itself for its whole life.
//   A master whose slave nobody holds reports POLLHUP without end, which would
//   make its poll() spin between client sessions; holding the slave also
//   keeps what the reader sends while no client is connected, for the next
//   client to read, as the line buffer of a real port would not: a
//   reconnecting client may see stale packets first.
// - Clients that take the line exclusively (TIOCEXCL) are released when they
//   close it, even if they die: the host watches the slave node for closes
//   (inotify) and clears the exclusive mode, so the next client can open.
// - The thread sleeps in ppoll() on the master, a wake-up eventfd and the
//   inotify descriptor, with a deadline only for the next scheduled moment
//   (the peer's next due time, the pacer's next slot); it never spins.
// - Output is paced to BytesPerSecond and handed to the pseudo-terminal as
//   the chosen LineDelivery would (a UART's FIFO by default), unless Flood is
//   set, then it goes as fast as the client reads. While more than a watermark (0.1 s of
//   line time, at least 1 KiB) waits unsent the peer is asked to hold back
//   its timed output, so a saturated line delays tag reads instead of piling
//   them up; at most 1 MiB is kept waiting, beyond which output is dropped
//   (DroppedBytes()).
// - The peer is called on the host thread only, one call at a time.
// - A hang-up requested by the peer closes the master at once (waiting output
//   is discarded), so the client sees the hang-up; the link is removed, the
//   peer's HungUp() is called and the thread ends.
// - SetReading(false) stops reading the master until SetReading(true): what
//   the client writes then fills the line, as with a reader that stopped
//   taking bytes (flow trouble); output goes on.
// - Stop() (and the destructor) ends the thread, closes the line and removes
//   the link; idempotent; it must not be called from the host thread
//   (InvalidOperationError). Wake() and the accessors may be called from any
//   thread, also after Stop(): the wake-up descriptor lives until destruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "sim/Clock.h"
#include "sim/LineDelivery.h"

namespace Varendal::Rfid::Sim {

class PtyHost {
  public:
    class Peer {
      public:
        struct Step {
            Bytes Output;                      // to send, in order
            std::optional<TimePoint> NextDue;  // when to call again at the latest
            bool HangUp = false;
        };
        // Takes the bytes received since the last call; when mayProduce is
        // false the host's output is backed up and only answers to the
        // received bytes should be produced, no timed output.
        virtual Step Exchange(TimePoint now, std::span<const std::uint8_t> received,
                              bool mayProduce) = 0;
        virtual void HungUp() = 0;

      protected:
        ~Peer() = default;
    };

    struct Settings {
        double BytesPerSecond = 11520.0;
        bool Flood = false;
        LineDelivery Delivery = LineDelivery::Uart;  // ignored with Flood
        std::string LinkPath;                        // empty: no link
    };

    PtyHost(Peer& peer, Settings settings);
    ~PtyHost();
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    // The slave's path, for example /dev/pts/3.
    const std::string& PortName() const { return _portName; }
    // Makes the thread call the peer again soon, for output or schedules changed from outside.
    void Wake();
    void SetReading(bool reading);
    void Stop();
    bool IsHungUp() const { return _hungUp; }
    std::size_t DroppedBytes() const { return _dropped; }
    // True on the host's own thread (inside the peer's calls).
    bool IsHostThread() const { return std::this_thread::get_id() == _threadId; }

  private:
    void Run();
    std::size_t Pending() const { return _pending.size() - _pendingStart; }
    void Enqueue(const Bytes& bytes);
    // Writes up to `limit` waiting bytes, at most `piece` per write() so that a
    // reader sees the line's own deliveries; returns how many went. `blocked` tells
    // that the client's side is full. Returns nullopt when the line failed.
    std::optional<std::size_t> WriteSome(std::size_t limit, std::size_t piece, bool& blocked);
    void ReleaseClosedClients();
    void HangUpLine();
    void CloseLine();
    void MakeLink();
    void RemoveLink();

    Peer& _peer;
    Settings _settings;
    std::size_t _watermark;
    std::string _portName;
    int _master = -1;
    int _slave = -1;
    int _wake = -1;
    int _inotify = -1;
    Bytes _pending;
    std::size_t _pendingStart = 0;
    std::atomic<std::size_t> _dropped{0};
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _reading{true};
    std::atomic<bool> _hungUp{false};
    std::mutex _stopMutex;
    bool _linkMade = false;
    std::thread _thread;
    std::thread::id _threadId;
};

}  // namespace Varendal::Rfid::Sim
