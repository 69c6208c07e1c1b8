/*
 * Runs a simulated device behind a pseudo-terminal with one thread that alternates between calling
 * the peer, writing paced output and sleeping in ppoll(). Bytes read in one pass reach the peer at
 * the start of the next, and its answer joins a pending buffer that a pacer or FIFO model empties
 * over time. Other threads only set atomic flags and write to the eventfd, which makes the loop
 * look again. The line's descriptors are closed by the host thread on a hang-up, or by Stop() once
 * that thread has been joined.
 */
#include "sim/PtyHost.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "platform/Errors.h"
#include "platform/UnhandledFailure.h"
#include "sim/LineDelivery.h"
#include "sim/LinePacer.h"

namespace Varendal::Rfid::Sim {

namespace {

constexpr std::size_t OutputLimit = std::size_t{1024} * 1024;
// Bounds one pass of reading, so that a client writing without pause cannot keep the loop from its
// output. It is tested before each read, so the last chunk may go slightly past it.
constexpr std::size_t ReadLimitPerWake = std::size_t{64} * 1024;
constexpr std::size_t FloodWatermark = std::size_t{64} * 1024;

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Resetting to -1 makes a second close harmless, which the overlapping clean-up paths rely on.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

timespec Timeout(TimePoint now, TimePoint until) {
    // A deadline already past becomes zero, so that ppoll() returns at once; a negative timespec
    // would be rejected.
    auto left = std::max(until - now, Clock::duration::zero());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<time_t>(std::min<std::int64_t>(seconds.count(), INT_MAX)),
                    static_cast<long>(nanoseconds.count())};
}

// 0.1 s of line time, at least 1 KiB. Checks the rate first: converting an
// infinite or huge one to a size would be undefined.
std::size_t Watermark(const PtyHost::Settings& settings) {
    if (settings.Flood) {
        return FloodWatermark;
    }
    // The negated comparisons also catch NaN. For accepted rates, 11520 gives a watermark of 1152
    // bytes, while 9600 gives 960 and is raised to 1024.
    if (!(settings.BytesPerSecond > 0) || !(settings.BytesPerSecond <= 1e12)) {
        throw Platform::ArgumentOutOfRangeError("BytesPerSecond",
                                                "The line rate must be positive and finite.");
    }
    return std::max<std::size_t>(1024, static_cast<std::size_t>(settings.BytesPerSecond / 10));
}

}  // namespace

// The watermark is computed from the member, since the parameter has been moved from; _settings
// must therefore stay declared before _watermark. A bad rate throws here, before any descriptor is
// open.
PtyHost::PtyHost(Peer& peer, Settings settings)
    : _peer(peer), _settings(std::move(settings)), _watermark(Watermark(_settings)) {
    try {
        _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) {
            ThrowErrno("cannot open a pseudo-terminal");
        }
        char name[128];
        if (::ptsname_r(_master, name, sizeof name) != 0) {
            ThrowErrno("cannot name the pseudo-terminal");
        }
        _portName = name;
        _slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (_slave < 0) {
            ThrowErrno(fmt::format("cannot open {}", _portName));
        }
        // The line discipline must pass every byte unchanged: without raw mode
        // the slave would echo our own output back to us as input.
        termios attributes{};
        if (::tcgetattr(_slave, &attributes) != 0) {
            ThrowErrno("tcgetattr");
        }
        ::cfmakeraw(&attributes);
        ::cfsetispeed(&attributes, B115200);
        ::cfsetospeed(&attributes, B115200);
        if (::tcsetattr(_slave, TCSANOW, &attributes) != 0) {
            ThrowErrno("tcsetattr");
        }
        _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (_wake < 0) {
            ThrowErrno("eventfd");
        }
        // Best effort: without it, a client that died holding TIOCEXCL keeps others out.
        _inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (_inotify >= 0 &&
            ::inotify_add_watch(_inotify, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            CloseFd(_inotify);
        }
        MakeLink();
        // Started after the descriptors and the link exist, so a failure in those steps leaves no
        // thread to join.
        _thread = std::thread([this] { Run(); });
        _threadId = _thread.get_id();
        // Named so that the simulator's thread is easy to tell apart (top -H, debuggers).
        ::pthread_setname_np(_thread.native_handle(), "at188-sim-host");
    } catch (...) {
        // The destructor does not run when a constructor throws, so everything acquired so far is
        // released here. Each call copes with steps that were never reached.
        RemoveLink();
        CloseLine();
        CloseFd(_wake);
        CloseFd(_inotify);
        throw;
    }
}

PtyHost::~PtyHost() {
    Stop();
    // Only now: Wake() may still be called through a reference taken before Stop().
    CloseFd(_wake);
}

void PtyHost::Wake() {
    std::uint64_t one = 1;
    // The eventfd adds up its writes, so several wake-ups before the thread looks become one. A
    // write refused because the counter is full loses nothing: the descriptor is readable already.
    [[maybe_unused]] auto written = ::write(_wake, &one, sizeof one);
}

void PtyHost::SetReading(bool reading) {
    // Stored before the wake-up, so that the next pass builds its poll mask from the new value.
    _reading = reading;
    Wake();
}

void PtyHost::Stop() {
    // Concurrent callers queue here; the later one finds the thread already joined and the rest
    // already closed.
    std::lock_guard lock(_stopMutex);
    if (_thread.joinable()) {
        if (_thread.get_id() == std::this_thread::get_id()) {
            throw Platform::InvalidOperationError(
                "The simulator cannot be stopped from its own thread.");
        }
        // The flag must be set before the wake-up. Otherwise the thread could drain the eventfd,
        // see no stop request and go back to sleep, and join() would wait for it.
        _stopping = true;
        Wake();
        _thread.join();
    }
    // Only after the join, as the thread uses these descriptors without a lock. After a hang-up
    // they are closed already and this does nothing.
    CloseLine();
    RemoveLink();
    CloseFd(_inotify);
}

void PtyHost::Run() {
    std::optional<LinePacer> pacer;
    std::optional<FifoDelivery> fifo;
    if (!_settings.Flood) {
        if (_settings.Delivery == LineDelivery::Chunk) {
            pacer.emplace(_settings.BytesPerSecond);
        } else {
            fifo.emplace(FifoDelivery::ForMode(_settings.Delivery, _settings.BytesPerSecond));
        }
    }
    Bytes received;
    for (;;) {
        TimePoint now = Clock::now();
        Peer::Step step;
        try {
            // An exception leaves the step empty: no output, no due time, no hang-up. The received
            // bytes are cleared all the same, so they are not offered twice.
            step = _peer.Exchange(now, received, Pending() < _watermark);
        } catch (...) {
            Platform::ReportUnhandledFailure(std::current_exception());
        }
        received.clear();
        // Tested before Enqueue(), which changes Pending(). Bytes that join a queue already
        // waiting simply follow it on the wire and must not move its start.
        if (fifo && Pending() == 0 && !step.Output.empty()) {
            fifo->Queued(now);
        }
        Enqueue(step.Output);
        if (step.HangUp) {
            HangUpLine();
            return;
        }

        bool blocked = false;
        std::optional<TimePoint> wakeAt;
        if (Pending() > 0) {
            std::optional<std::size_t> written;
            if (pacer) {
                // Read again because the peer's call may have taken noticeable time.
                now = Clock::now();
                std::size_t allowance = pacer->Allowance(now);
                written = allowance > 0 ? WriteSome(allowance, allowance, blocked) : std::size_t{0};
                if (written) {
                    pacer->Sent(*written, now);
                }
            } else if (fifo) {
                now = Clock::now();
                std::size_t allowance = fifo->Allowance(now, Pending());
                written =
                    allowance > 0 ? WriteSome(allowance, fifo->Piece(), blocked) : std::size_t{0};
                if (written) {
                    fifo->Sent(*written);
                }
            } else {
                written = WriteSome(Pending(), Pending(), blocked);
            }
            // No value means that the line failed; zero only means that nothing could go yet.
            if (!written) {
                HangUpLine();
                return;
            }
            // When the client's side is full, POLLOUT does the waking. A slot deadline would soon
            // lie in the past and make the loop spin.
            if (Pending() > 0 && !blocked) {
                if (pacer) {
                    wakeAt = pacer->NextSlot();
                } else if (fifo) {
                    wakeAt = fifo->NextSlot(Pending());
                }
            }
        }
        // Above the watermark the peer holds back its timed output, so its due time may stay in
        // the past; waking for it would also spin. Draining the queue brings the loop back here.
        if (step.NextDue && Pending() < _watermark) {
            wakeAt = wakeAt ? std::min(*wakeAt, *step.NextDue) : *step.NextDue;
        }

        // With reading off, POLLIN is left out, or unread input would end every sleep at once.
        pollfd fds[3] = {
            {_master, static_cast<short>((_reading ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0},
            {_wake, POLLIN, 0},
            {_inotify, POLLIN, 0},  // a negative descriptor is ignored by poll
        };
        timespec timeout{};
        if (wakeAt) {
            timeout = Timeout(Clock::now(), *wakeAt);
        }
        int ready = ::ppoll(fds, 3, wakeAt ? &timeout : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) {
            HangUpLine();
            return;
        }
        // A time-out or an interrupting signal: there are no events to examine, only the next pass
        // to run.
        if (ready <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            // One read resets the counter to zero, however many wake-ups it holds.
            [[maybe_unused]] auto drained = ::read(_wake, &count, sizeof count);
            if (_stopping) {
                return;
            }
        }
        if (fds[2].revents & POLLIN) {
            ReleaseClosedClients();
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t chunk[4096];
            while (received.size() < ReadLimitPerWake) {
                ssize_t count = ::read(_master, chunk, sizeof chunk);
                if (count <= 0) {
                    break;
                }
                received.insert(received.end(), chunk, chunk + count);
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Cannot happen while we hold the slave; if it does, the line is gone.
            HangUpLine();
            return;
        }
    }
}

void PtyHost::Enqueue(const Bytes& bytes) {
    // Sent bytes are erased only once they make up at least half of the buffer, so each erase
    // moves no more than it frees: with 600 of 1000 sent, 400 move.
    if (_pendingStart > 0 && _pendingStart * 2 >= _pending.size()) {
        _pending.erase(_pending.begin(),
                       _pending.begin() + static_cast<std::ptrdiff_t>(_pendingStart));
        _pendingStart = 0;
    }
    std::size_t room = OutputLimit > Pending() ? OutputLimit - Pending() : 0;
    // On overflow the oldest bytes are kept and the tail of the new ones is dropped, which can cut
    // a packet short.
    std::size_t taken = std::min(room, bytes.size());
    _pending.insert(_pending.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    _dropped += bytes.size() - taken;
}

std::optional<std::size_t> PtyHost::WriteSome(std::size_t limit, std::size_t piece, bool& blocked) {
    std::size_t total = 0;
    while (total < limit && Pending() > 0) {
        // An allowance of 16 with a piece of 8 becomes two writes of 8.
        std::size_t wanted = std::min({limit - total, Pending(), piece});
        ssize_t count = ::write(_master, _pending.data() + _pendingStart, wanted);
        if (count > 0) {
            _pendingStart += static_cast<std::size_t>(count);
            total += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            blocked = true;
            break;
        }
        return std::nullopt;
    }
    if (Pending() == 0) {
        _pending.clear();
        _pendingStart = 0;
    }
    return total;
}

void PtyHost::ReleaseClosedClients() {
    alignas(inotify_event) char events[4096];
    bool closed = false;
    // The contents of the events do not matter, as the watch asks only for closes. The descriptor
    // is non-blocking, so the loop ends when the queue is empty.
    while (::read(_inotify, events, sizeof events) > 0) {
        closed = true;
    }
    if (closed) {
        ::ioctl(_slave, TIOCNXCL);
    }
}

void PtyHost::HangUpLine() {
    CloseLine();
    RemoveLink();
    // Set before the peer is told, so that IsHungUp() is already true inside HungUp(). An
    // exception from there is reported rather than left to escape the thread, which would end the
    // process.
    _hungUp = true;
    try {
        _peer.HungUp();
    } catch (...) {
        Platform::ReportUnhandledFailure(std::current_exception());
    }
}

void PtyHost::CloseLine() {
    // The master first: closing it is what hangs up every client of the slave.
    CloseFd(_master);
    CloseFd(_slave);
    _pending.clear();
    _pendingStart = 0;
}

void PtyHost::MakeLink() {
    if (_settings.LinkPath.empty()) {
        return;
    }
    const std::string& path = _settings.LinkPath;
    // Only a symbolic link (an earlier run's) is replaced; anything else is someone's file.
    struct stat existing {};
    // lstat() looks at the link itself. A leftover link to a vanished terminal would look absent
    // to stat(), and symlink() would then fail on it.
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno != ENOENT) {
            ThrowErrno(fmt::format("cannot make the link {}", path));
        }
        // Nothing there: made in place, so that a file appearing meanwhile is not replaced.
        if (::symlink(_portName.c_str(), path.c_str()) != 0) {
            ThrowErrno(fmt::format("cannot make the link {}", path));
        }
        // Set only after success, so that clean-up after a failure leaves the path alone.
        _linkMade = true;
        return;
    }
    if (!S_ISLNK(existing.st_mode)) {
        throw std::system_error(
            EEXIST, std::generic_category(),
            fmt::format("cannot make the link {}: it exists and is not a symbolic link", path));
    }
    // A temporary link renamed over the old one replaces it in one step.
    std::string temporary = fmt::format("{}.{}.tmp", _settings.LinkPath, ::getpid());
    ::unlink(temporary.c_str());
    // The temporary name lies in the same directory, which keeps the rename within one file
    // system.
    if (::symlink(_portName.c_str(), temporary.c_str()) != 0) {
        ThrowErrno(fmt::format("cannot make the link {}", _settings.LinkPath));
    }
    if (::rename(temporary.c_str(), _settings.LinkPath.c_str()) != 0) {
        // Saved first, because unlink() may overwrite errno.
        int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(),
                                fmt::format("cannot make the link {}", _settings.LinkPath));
    }
    _linkMade = true;
}

void PtyHost::RemoveLink() {
    if (!_linkMade) {
        return;
    }
    _linkMade = false;
    // Only our own link: another simulator may have taken the path over since.
    char target[PATH_MAX];
    // readlink() adds no terminating NUL, so the returned length delimits the target. If it fails,
    // the path is left as it is.
    ssize_t length = ::readlink(_settings.LinkPath.c_str(), target, sizeof target - 1);
    if (length >= 0 && std::string(target, static_cast<std::size_t>(length)) == _portName) {
        ::unlink(_settings.LinkPath.c_str());
    }
}

}  // namespace Varendal::Rfid::Sim
