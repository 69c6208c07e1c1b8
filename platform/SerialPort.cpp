#include "platform/SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/Errors.h"
#include "platform/Futex.h"
#include "platform/SerialPortError.h"
#include "platform/TaskCompletionSource.h"
#include "platform/TimerQueue.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

namespace {

// Bytes the port buffers for a slow reader before it lets the device's own
// buffer (and, with flow control, the sender) take the strain.
constexpr std::size_t BufferLimit = std::size_t{64} * 1024;
constexpr std::size_t ReadChunk = 4096;
// How long after a hold ran out the watcher leaves that hold's reading to the
// thread that took it over (ReceiveHeld) before it reads itself: that thread
// may be held up (a slow subscriber), and the device's own buffer is small.
constexpr std::int64_t TakerGraceNanoseconds = std::int64_t{50} * 1000 * 1000;

speed_t SpeedFor(int baudRate) {
    switch (baudRate) {
        case 50:
            return B50;
        case 75:
            return B75;
        case 110:
            return B110;
        case 134:
            return B134;
        case 150:
            return B150;
        case 200:
            return B200;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 500000:
            return B500000;
        case 576000:
            return B576000;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        case 1152000:
            return B1152000;
        case 1500000:
            return B1500000;
        case 2000000:
            return B2000000;
        case 2500000:
            return B2500000;
        case 3000000:
            return B3000000;
        case 3500000:
            return B3500000;
        case 4000000:
            return B4000000;
        default:
            throw ArgumentOutOfRangeError(
                "BaudRate",
                fmt::format("La vitesse de {} bauds n'est pas prise en charge.", baudRate));
    }
}

tcflag_t CharacterSizeFor(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        case 8:
            return CS8;
        default:
            throw ArgumentOutOfRangeError(
                "DataBits",
                fmt::format("Un caractère de {} bits n'est pas pris en charge.", dataBits));
    }
}

// Everything Open() computes from the settings before it touches the device,
// so that invalid settings fail without opening anything.
struct LineSettings {
    speed_t Speed;
    tcflag_t ControlFlags;
    bool ParityCheck;
};

LineSettings LineSettingsFor(const SerialPortSettings& settings) {
    LineSettings line{SpeedFor(settings.BaudRate), CharacterSizeFor(settings.DataBits), false};
    switch (settings.ParityMode) {
        case Parity::None:
            break;
        case Parity::Odd:
            line.ControlFlags |= PARENB | PARODD;
            break;
        case Parity::Even:
            line.ControlFlags |= PARENB;
            break;
        case Parity::Mark:
            line.ControlFlags |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::Space:
            line.ControlFlags |= PARENB | CMSPAR;
            break;
    }
    line.ParityCheck = settings.ParityMode != Parity::None;
    switch (settings.StopBitCount) {
        case StopBits::One:
            break;
        case StopBits::Two:
            line.ControlFlags |= CSTOPB;
            break;
        case StopBits::OnePointFive:
            // UARTs send one and a half stop bits when asked for two with 5-bit characters.
            if (settings.DataBits != 5) {
                throw ArgumentOutOfRangeError(
                    "StopBitCount",
                    "Un bit et demi d'arrêt n'est possible qu'avec des caractères de 5 bits.");
            }
            line.ControlFlags |= CSTOPB;
            break;
    }
    return line;
}

void MakeRaw(termios& attributes, const LineSettings& line) {
    attributes.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                               IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    if (line.ParityCheck) {
        attributes.c_iflag |= INPCK;
    }
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    attributes.c_lflag &=
        ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    attributes.c_cflag &=
        ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    attributes.c_cflag |= line.ControlFlags | CREAD | CLOCAL;
    // Reads return at once with what is there; the watcher's poll() does the waiting.
    attributes.c_cc[VMIN] = 0;
    attributes.c_cc[VTIME] = 0;
    cfsetispeed(&attributes, line.Speed);
    cfsetospeed(&attributes, line.Speed);
}

// A device without modem lines (a pseudo-terminal) answers with one of these.
bool IsUnsupportedIoctl(int error) {
    return error == ENOTTY || error == EINVAL;
}

SerialPortError OpenFailure(int error, const std::string& portName) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return SerialPortError(error,
                                   fmt::format("Le port série « {} » n'existe pas.", portName));
        case EACCES:
        case EPERM:
            return SerialPortError(
                error, fmt::format("L'accès au port série « {} » est refusé : l'utilisateur doit "
                                   "avoir le droit d'utiliser les ports série, par exemple en "
                                   "étant membre du groupe dialout.",
                                   portName));
        case EBUSY:
        case EWOULDBLOCK:
            return SerialPortError(error,
                                   fmt::format("Le port série « {} » est déjà utilisé.", portName));
        case ENOTTY:
            return SerialPortError(error, fmt::format("« {} » n'est pas un port série.", portName));
        default:
            return SerialPortError(
                error, fmt::format("Impossible d'ouvrir le port série « {} » ({}).", portName,
                                   SystemErrorText(error)));
    }
}

SerialPortError LostFailure(const std::string& portName) {
    return SerialPortError(
        EIO, fmt::format("La liaison avec le port série « {} » a été perdue.", portName));
}

SerialPortError NotOpenFailure(const std::string& portName) {
    return SerialPortError(EBADF, fmt::format("Le port série « {} » n'est pas ouvert.", portName));
}

SerialPortError ClosedWhileWritingFailure(const std::string& portName) {
    return SerialPortError(
        ECANCELED, fmt::format("Le port série « {} » a été fermé pendant l'écriture.", portName));
}

SerialPortError WriteFailure(int error, const std::string& portName) {
    if (error == EIO) {
        return LostFailure(portName);
    }
    return SerialPortError(error, fmt::format("L'écriture sur le port série « {} » a échoué ({}).",
                                              portName, SystemErrorText(error)));
}

// Writes data[offset...] while the device takes it. Returns 0 once everything
// is written, EAGAIN when the device is full, or the errno of a failure.
int WriteWhileTaken(int fd, std::span<const std::uint8_t> data, std::size_t& offset) {
    while (offset < data.size()) {
        ssize_t count = ::write(fd, data.data() + offset, data.size() - offset);
        if (count >= 0) {
            offset += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    return 0;
}

// Closes a descriptor on scope exit unless released.
class FdGuard {
  public:
    explicit FdGuard(int fd) : _fd(fd) {}
    ~FdGuard() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Get() const { return _fd; }
    int Release() { return std::exchange(_fd, -1); }

  private:
    int _fd;
};

int MakeEventFd(const std::string& portName) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw OpenFailure(errno, portName);
    }
    return fd;
}

void Signal(int eventFd) {
    std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write only means it is already signalled.
    [[maybe_unused]] auto written = ::write(eventFd, &one, sizeof one);
}

// The line whose handlers this thread may be running: the watcher's for its
// whole life, a helper's while it helps (Helper).
struct Receiving {
    const void* Line = nullptr;
    bool Helper = false;
};
thread_local Receiving ThisThread;

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

timespec TimespecFor(std::chrono::nanoseconds left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((left - seconds).count())};
}

template <typename Handler, typename... Args>
void Call(const Handler& handler, Args&&... args) noexcept {
    if (!handler) {
        return;
    }
    try {
        handler(std::forward<Args>(args)...);
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
    }
}

}  // namespace

struct SerialPort::Line : std::enable_shared_from_this<SerialPort::Line> {
    // Bytes of one write that the device has not taken yet.
    struct PendingWrite {
        std::uint64_t Id = 0;
        std::vector<std::uint8_t> Bytes;
        std::size_t Offset = 0;
        TaskCompletionSource<> Completion;
        std::optional<TimerQueue::Handle> Timer;
    };
    // Writes to settle once WriteMutex is released: completing runs the awaiter's continuation.
    struct Settlement {
        std::vector<PendingWrite> Done;
        std::vector<PendingWrite> Failed;
        std::exception_ptr Failure;
        void Run();
    };

    std::string PortName;
    SerialPortHandlers Handlers;

    // The device. Written and closed under WriteMutex; the watcher reads it
    // only while it runs, and Close() closes it only once the watcher is done.
    int Fd = -1;
    std::mutex WriteMutex;
    std::deque<PendingWrite> Writes;  // under WriteMutex, oldest first
    std::uint64_t NextWriteId = 1;    // under WriteMutex
    // Mirrors !Writes.empty() for the watcher's poll(), which then asks for POLLOUT.
    std::atomic<bool> WritesQueued{false};

    // Signalled once by Close() and never drained.
    int StopFd = -1;
    // Signalled when the watcher must look again: Read() freed room after a
    // pause, or a write was queued. Drained by the watcher.
    int WakeFd = -1;
    // Moved on (WakeTaker) when the thread sleeping out a hold it took over
    // must look again: the hold ended, the line closes, or its caller's stop
    // token stopped. That thread sleeps on it as a futex word.
    std::atomic<std::uint32_t> TakerWakes{0};
    // A timer (timerfd) that brings the watcher back when a taker is held up.
    int GraceFd = -1;

    std::atomic<bool> Closing{false};
    std::atomic<bool> HungUp{false};  // set under WriteMutex
    // Until when (steady clock, nanoseconds) the hold asked for by the
    // handler runs; 0 when none. Ended (set to 0, WakeFd signalled, and the
    // taker woken when one sleeps) by any write or by HoldDelivery(0).
    std::atomic<std::int64_t> HoldUntil{0};
    // A thread in ReceiveHeld sleeps out a hold.
    std::atomic<bool> TakerSleeping{false};

    // Bytes read from the device and not yet taken by Read(): Bytes[Start...].
    // Its storage is kept between deliveries, so a delivery costs no allocation.
    struct ReceiveBuffer {
        std::vector<std::uint8_t> Bytes;
        std::size_t Start = 0;

        std::size_t size() const { return Bytes.size() - Start; }
        void Append(const std::uint8_t* data, std::size_t count) {
            if (Start == Bytes.size()) {
                Bytes.clear();
                Start = 0;
            } else if (Start > Bytes.size() / 2) {
                Bytes.erase(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(Start));
                Start = 0;
            }
            Bytes.insert(Bytes.end(), data, data + count);
        }
        std::size_t Take(std::span<std::uint8_t> buffer) {
            const std::size_t count = std::min(buffer.size(), size());
            std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(Start), count, buffer.begin());
            Start += count;
            return count;
        }
    };
    std::mutex BufferMutex;
    ReceiveBuffer Buffer;
    bool Paused = false;

    // The reader's role: checking the counters, reading the device and calling
    // the handlers. The watcher takes it for one wake, and only while no helper
    // is there; a helper (HelpReceive) takes it for its whole help, polling too.
    std::mutex RoleMutex;
    // Notified when the role is freed, after a helper's delivery (other
    // helpers' waits may be over), on Close(), and when a helper leaves a
    // closing line.
    std::condition_variable RoleChanged;
    bool RoleHeld = false;  // under RoleMutex
    int Helpers = 0;        // under RoleMutex: threads in Help()
    // Under RoleMutex: the watcher polls without POLLIN because helpers are
    // there or the reading is lent (AsideTimed: its poll then ends with the
    // lending); the last helper to leave wakes it unless a lending runs on
    // with that time-out.
    bool Aside = false;
    bool AsideTimed = false;
    // Reads made by helpers: the watcher's POLLIN is stale when it changed meanwhile.
    std::atomic<std::uint64_t> HelperReads{0};
    // Until when (steady clock, nanoseconds) the watcher stays aside although
    // no helper is there (LendReading); 0 when not lent.
    std::atomic<std::int64_t> LentUntil{0};
    // Under RoleMutex: the holds' sleeping and reading are left to the thread
    // that took them over (ReceiveHeld), as long as holds keep coming; the
    // watcher then stays aside until a hold ends early or has run out for
    // TakerGraceNanoseconds unread.
    bool TakerReads = false;
    bool TakerIn = false;  // under RoleMutex: a thread is in ReceiveHeld
    // Under RoleMutex: when GraceFd is set to fire (steady clock, nanoseconds).
    std::int64_t GraceArmedFor = 0;

    bool CountersSupported = false;
    serial_icounter_struct Counters{};

    ~Line() {
        for (int fd : {Fd, StopFd, WakeFd, GraceFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void Watch();
    void Lend(std::chrono::milliseconds window);
    void Help(const std::function<bool()>& over, std::chrono::steady_clock::time_point deadline);
    bool ReceiveHeld(const std::stop_token& token);
    // Ends the hold: the watcher (WakeFd) and a sleeping taker look again.
    void EndHold();
    // Ends the hold for a sleeping taker only (the watcher is not sleeping it out).
    void DropHold();
    // Moves TakerWakes on and wakes the taker sleeping on it.
    void WakeTaker();
    Task<> Write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout);
    // Takes every queued write away, to fail with `failure`; under WriteMutex.
    void AbandonWrites(Settlement& settlement, std::exception_ptr failure);

  private:
    // Writes queued bytes while the device takes them; under WriteMutex.
    // Returns 0, or the errno of a failed write.
    int Flush(Settlement& settlement);
    void Expire(std::uint64_t id);
    // Marks the line lost and fails the queued writes.
    void LoseLine();
    void CheckCounters();
    // Reads what the device holds into Buffer; returns the errno of a lost line,
    // or 0. An empty first read means a lost line only when `emptyIsHangUp`.
    int Drain(bool& appended, bool emptyIsHangUp = true);
    // The watcher's ways to the role: when free and no helper wants it, or
    // (for a lost line) waiting for it. False when not taken (or closing).
    bool TryTakeRole();
    bool WaitForRole();
    void ReleaseRole();
    void LeaveHelp();
    // Under RoleMutex, once a helper or a taker has left: whether the watcher,
    // aside, must be woken to look again (no reason to stay aside is left that
    // its poll() time-out would end). Clears Aside when so.
    bool WatcherMustLook();
    // Under RoleMutex: sets GraceFd to fire the grace after the hold that runs
    // (until `holdUntil`) has run out, unless it is set to fire about then and
    // after `now` (the watcher's time; 0 for a taker, which leaves a timer
    // that fired to the watcher it wakes).
    void ArmGrace(std::int64_t holdUntil, std::int64_t now);
    // How a hold the watcher slept out ended.
    enum class HoldEnd { Ended, RanOut, Taken };
    // Sleeps in poll() on StopFd and WakeFd until the hold ends or runs out,
    // or finds that a taker (ReceiveHeld) has taken it over.
    HoldEnd Hold();
};

void SerialPort::Line::Watch() {
    ThisThread = Receiving{this, false};
    struct RoleRelease {
        Line* Owner;
        void Now() { std::exchange(Owner, nullptr)->ReleaseRole(); }
        ~RoleRelease() {
            if (Owner) {
                Owner->ReleaseRole();
            }
        }
    };
    // A hold that ran its course is followed by a read without poll(): the
    // line is usually busy then, and the poll() would only say so. Not while
    // helpers read or the reading is lent to them.
    bool heldOut = false;
    for (;;) {
        if (std::exchange(heldOut, false) && LentUntil.load() <= SteadyNanoseconds() &&
            TryTakeRole()) {
            RoleRelease release{this};
            CheckCounters();
            if (Closing) {
                return;
            }
            bool appended = false;
            const int drainError = Drain(appended, false);
            if (appended) {
                Call(Handlers.DataReceived);
                if (Closing) {
                    return;
                }
                if (drainError == 0) {
                    release.Now();
                    heldOut = Hold() == HoldEnd::RanOut;
                    continue;
                }
            }
            // A failure, or nothing there, is left to the poll() below to tell.
        }
        bool paused;
        {
            std::lock_guard lock(BufferMutex);
            paused = Paused;
        }
        // Aside while helpers read, and while the reading is lent to helpers
        // that are on their way, until the lending runs out. Looked at under
        // the lock: LendReading(0) and the last helper to leave then either
        // find the watcher aside and wake it, or are seen here.
        // Aside too while a taker sleeps out and reads the holds, until a
        // hold ends early (a write) or one has run out unread for the grace
        // (GraceFd, which the taker keeps moving on as it reads).
        std::int64_t lentFor;
        bool aside;
        bool takerAside = false;
        {
            std::lock_guard lock(RoleMutex);
            const std::int64_t now = SteadyNanoseconds();
            lentFor = LentUntil.load() - now;
            if (TakerReads) {
                const std::int64_t holdUntil = HoldUntil.load();
                if (holdUntil == 0) {
                    TakerReads = false;  // ended early: the reading is the watcher's again
                } else if (Helpers == 0 && now >= holdUntil + TakerGraceNanoseconds) {
                    // The taker is held up: read what waits now, and hold on
                    // from there as before it came.
                    TakerReads = false;
                    HoldUntil.store(0);
                    heldOut = true;
                } else {
                    takerAside = true;
                    ArmGrace(holdUntil, now);
                }
            }
            aside = Helpers > 0 || lentFor > 0 || takerAside;
            Aside = aside;
            AsideTimed = lentFor > 0 || takerAside;
        }
        if (heldOut) {
            continue;
        }
        const std::uint64_t helperReads = HelperReads.load();
        const bool writing = WritesQueued.load();
        const auto events =
            static_cast<short>((paused || aside ? 0 : POLLIN) | (writing ? POLLOUT : 0));
        pollfd fds[4] = {{Fd, events, 0},
                         {StopFd, POLLIN, 0},
                         {WakeFd, POLLIN, 0},
                         {GraceFd, static_cast<short>(takerAside ? POLLIN : 0), 0}};
        const timespec lendingLeft = TimespecFor(std::chrono::nanoseconds(lentFor));
        // The timer only while aside for a taker: a polled descriptor costs even without events.
        int ready = ::ppoll(fds, takerAside ? 4 : 3, lentFor > 0 ? &lendingLeft : nullptr, nullptr);
        if (ready > 0 && (fds[3].revents & POLLIN)) {
            std::uint64_t expirations;
            [[maybe_unused]] auto drained = ::read(GraceFd, &expirations, sizeof expirations);
            if (ready == 1) {
                continue;  // the taker's grace ran out: look again
            }
        }
        if (ready == 0) {
            continue;  // the lending ran out: look again
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            if (!WaitForRole()) {
                return;
            }
            LoseLine();
            Call(Handlers.Disconnected, std::error_code(error, std::generic_category()));
            ReleaseRole();
            return;
        }
        if (Closing) {
            return;
        }
        if (fds[2].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto drained = ::read(WakeFd, &count, sizeof count);
        }

        int lostError = 0;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            lostError = EIO;
        }
        if (fds[0].revents & POLLOUT) {
            Settlement settlement;
            int writeError;
            {
                std::lock_guard lock(WriteMutex);
                writeError = Flush(settlement);
            }
            settlement.Run();
            if (writeError != 0) {
                lostError = writeError;
            }
        }
        // A lost line waits for the helpers, which leave on the hang-up, so that
        // what is left is delivered before the loss; otherwise the helpers read.
        if (!(lostError != 0 ? WaitForRole() : TryTakeRole())) {
            if (Closing) {
                return;
            }
            continue;
        }
        RoleRelease release{this};
        // Input a helper read after this poll returned is not there any more.
        const bool input = (fds[0].revents & POLLIN) && HelperReads.load() == helperReads;

        CheckCounters();
        if (Closing) {
            return;
        }

        bool appended = false;
        if (input || (lostError != 0 && !paused)) {
            int drainError = Drain(appended);
            if (drainError != 0) {
                lostError = drainError;
            }
        }
        if (appended) {
            Call(Handlers.DataReceived);
            if (Closing) {
                return;
            }
        }
        if (lostError != 0) {
            LoseLine();
            Call(Handlers.Disconnected, std::error_code(lostError, std::generic_category()));
            return;
        }
        release.Now();
        if (appended) {
            heldOut = Hold() == HoldEnd::RanOut;
        }
    }
}

bool SerialPort::Line::TryTakeRole() {
    std::lock_guard lock(RoleMutex);
    if (RoleHeld || Helpers > 0 || Closing) {
        return false;
    }
    RoleHeld = true;
    return true;
}

bool SerialPort::Line::WaitForRole() {
    std::unique_lock lock(RoleMutex);
    RoleChanged.wait(lock, [this] { return !RoleHeld || Closing; });
    if (Closing) {
        return false;
    }
    RoleHeld = true;
    return true;
}

void SerialPort::Line::ReleaseRole() {
    {
        std::lock_guard lock(RoleMutex);
        RoleHeld = false;
    }
    RoleChanged.notify_all();
}

bool SerialPort::Line::WatcherMustLook() {
    if (Helpers > 0 || !Aside) {
        return false;
    }
    // A watcher aside without time-out (it went aside for the helpers alone)
    // must look again even when the reading is lent now or a taker reads.
    const std::int64_t lentUntil = LentUntil.load();
    const bool reasonLeft = (TakerReads && HoldUntil.load() != 0) ||
                            (lentUntil != 0 && lentUntil > SteadyNanoseconds());
    if (AsideTimed && reasonLeft) {
        return false;
    }
    Aside = false;
    return true;
}

void SerialPort::Line::LeaveHelp() {
    bool wakeWatcher;
    {
        std::lock_guard lock(RoleMutex);
        --Helpers;
        wakeWatcher = WatcherMustLook();
    }
    if (wakeWatcher) {
        Signal(WakeFd);  // to poll for input again
    }
    if (Closing) {
        RoleChanged.notify_all();  // Close() waits for the helpers
    }
}

void SerialPort::Line::Lend(std::chrono::milliseconds window) {
    if (window > std::chrono::milliseconds::zero()) {
        const auto capped = std::min<std::chrono::milliseconds>(window, std::chrono::hours(24));
        LentUntil.store(SteadyNanoseconds() + std::chrono::nanoseconds(capped).count());
        return;
    }
    if (LentUntil.exchange(0) == 0) {
        return;  // not lent: the watcher is aside only while helpers are there
    }
    bool wakeWatcher;
    {
        std::lock_guard lock(RoleMutex);
        wakeWatcher = Helpers == 0 && Aside;
        if (wakeWatcher) {
            Aside = false;
        }
    }
    if (wakeWatcher) {
        Signal(WakeFd);
    }
}

void SerialPort::Line::Help(const std::function<bool()>& over,
                            std::chrono::steady_clock::time_point deadline) {
    if (ThisThread.Line == this) {
        return;  // inside a handler of this line: the role is this thread's already
    }
    {
        std::lock_guard lock(RoleMutex);
        if (Closing || HungUp) {
            return;
        }
        ++Helpers;
    }
    struct Leave {
        Line& Owner;
        Receiving Previous = std::exchange(ThisThread, Receiving{&Owner, true});
        ~Leave() {
            ThisThread = Previous;
            Owner.LeaveHelp();
        }
    } leave{*this};
    {
        std::unique_lock lock(RoleMutex);
        for (;;) {
            if (Closing || HungUp || over()) {
                return;
            }
            if (!RoleHeld) {
                break;
            }
            if (RoleChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
                return;
            }
        }
        RoleHeld = true;
    }
    struct RoleRelease {
        Line& Owner;
        ~RoleRelease() { Owner.ReleaseRole(); }
    } release{*this};
    for (;;) {
        if (Closing || over()) {
            return;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return;
        }
        const timespec timeout = TimespecFor(left);
        pollfd fds[2] = {{Fd, POLLIN, 0}, {StopFd, POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, &timeout, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || Closing || (fds[1].revents & POLLIN) ||
            (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            return;  // time-out, stop, or a hang-up the watcher reports
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        {
            std::lock_guard lock(BufferMutex);
            if (Paused) {
                return;  // the watcher delivers what is buffered
            }
        }
        CheckCounters();
        if (Closing) {
            return;
        }
        bool appended = false;
        const int error = Drain(appended, false);
        HelperReads.fetch_add(1);
        if (appended) {
            Call(Handlers.DataReceived);
            // A hold is the watcher's, after its own deliveries.
            DropHold();
            if (Closing) {
                return;
            }
            // The delivery may have ended the waits of helpers waiting for the
            // role; the lock orders this wake after their last look.
            { std::lock_guard lock(RoleMutex); }
            RoleChanged.notify_all();
        }
        if (error != 0) {
            return;  // the watcher sees the loss too
        }
    }
}

bool SerialPort::Line::ReceiveHeld(const std::stop_token& token) {
    if (ThisThread.Line == this) {
        return false;  // inside a handler of this line
    }
    std::int64_t deadline;
    {
        std::lock_guard lock(RoleMutex);
        deadline = HoldUntil.load();
        if (deadline == 0 || Closing || HungUp || TakerIn || token.stop_requested()) {
            return false;
        }
        TakerIn = true;
        TakerReads = true;
    }
    // Hands the reading back to the watcher unless a hold is left to sleep out.
    const auto leave = [this](bool read) {
        bool wakeWatcher;
        {
            std::lock_guard lock(RoleMutex);
            TakerIn = false;
            if (read) {
                RoleHeld = false;
                --Helpers;
            }
            const std::int64_t holdUntil = HoldUntil.load();
            if (holdUntil == 0 || Closing) {
                TakerReads = false;
            } else if (TakerReads) {
                ArmGrace(holdUntil, 0);
            }
            wakeWatcher = WatcherMustLook();
        }
        if (read) {
            RoleChanged.notify_all();  // helpers waiting for the role, Close()
        }
        if (wakeWatcher) {
            Signal(WakeFd);  // to poll for input again
        }
    };
    const auto giveUp = [&] {
        {
            std::lock_guard lock(RoleMutex);
            TakerReads = false;
        }
        leave(false);
        return false;
    };
    {
        std::stop_callback wake(token, [this] { WakeTaker(); });
        // Set before the hold is looked at, as EndHold clears it before it
        // looks at this: one of the two sees the other.
        TakerSleeping.store(true);
        bool stopped = false;
        // A futex rather than a poll(): this sleep comes once a window, and
        // descriptors to poll would only add to what each window costs.
        for (;;) {
            // Read before the looks: a wake after them moves the word on.
            const std::uint32_t wakes = TakerWakes.load();
            if (HoldUntil.load() != deadline || Closing || token.stop_requested()) {
                stopped = true;
                break;
            }
            if (SteadyNanoseconds() >= deadline) {
                break;  // ran out
            }
            FutexWaitUntil(TakerWakes, wakes, deadline);
        }
        TakerSleeping.store(false);
        if (stopped) {
            return giveUp();
        }
    }
    {
        std::lock_guard bufferLock(BufferMutex);
        if (Paused) {
            return giveUp();  // the watcher delivers what is buffered
        }
    }
    {
        std::unique_lock lock(RoleMutex);
        // The hold may have ended, or the watcher taken it back, meanwhile.
        const std::int64_t lentUntil = LentUntil.load();
        if (!TakerReads || HoldUntil.load() != deadline || Closing || HungUp || RoleHeld ||
            Helpers > 0 || (lentUntil != 0 && lentUntil > SteadyNanoseconds())) {
            lock.unlock();
            return giveUp();
        }
        // Counted as a helper while it reads: the watcher stays aside, and
        // Close() waits for it.
        RoleHeld = true;
        ++Helpers;
    }
    bool appended = false;
    {
        struct Reading {
            explicit Reading(Line* line) : Previous(std::exchange(ThisThread, {line, true})) {}
            ~Reading() { ThisThread = Previous; }
            Reading(const Reading&) = delete;
            Reading& operator=(const Reading&) = delete;
            Receiving Previous;
        } reading(this);
        CheckCounters();
        if (!Closing) {
            const int error = Drain(appended, false);
            HelperReads.fetch_add(1);
            if (appended) {
                Call(Handlers.DataReceived);
            }
            std::int64_t ranOut = deadline;
            // This hold has run its course; one the handler asked for is left.
            HoldUntil.compare_exchange_strong(ranOut, 0);
            if (error != 0) {
                DropHold();  // the watcher sees the loss too
            }
        }
    }
    leave(true);
    return appended;
}

SerialPort::Line::HoldEnd SerialPort::Line::Hold() {
    const std::int64_t deadline = HoldUntil.load();
    if (deadline == 0) {
        return HoldEnd::Ended;
    }
    bool ranOut = false;
    // A queued write needs POLLOUT, which only the main poll() asks for.
    while (HoldUntil.load() != 0 && !WritesQueued.load() && !Closing) {
        const std::int64_t left = deadline - SteadyNanoseconds();
        if (left <= 0) {
            ranOut = true;
            break;
        }
        const timespec timeout = TimespecFor(std::chrono::nanoseconds(left));
        pollfd fds[2] = {{StopFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, &timeout, nullptr);
        if (ready > 0) {
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto drained = ::read(WakeFd, &count, sizeof count);
            }
            break;
        }
        if (ready == 0) {
            ranOut = true;
            break;
        }
        if (ready < 0 && errno != EINTR) {
            break;
        }
    }
    {
        std::lock_guard lock(RoleMutex);
        // Taken over: the taker reads this hold (or already has, and holds the
        // next one); the watcher goes aside.
        if (TakerReads && HoldUntil.load() != 0 && !Closing) {
            return HoldEnd::Taken;
        }
        TakerReads = false;
    }
    DropHold();
    return ranOut ? HoldEnd::RanOut : HoldEnd::Ended;
}

void SerialPort::Line::ArmGrace(std::int64_t holdUntil, std::int64_t now) {
    // Moved on only every half grace: a taker that reads in time never lets
    // it fire, and seldom pays for moving it.
    if (GraceArmedFor >= holdUntil + TakerGraceNanoseconds / 2 && GraceArmedFor > now) {
        return;
    }
    GraceArmedFor = holdUntil + TakerGraceNanoseconds;
    itimerspec when{};
    when.it_value = TimespecFor(std::chrono::nanoseconds(GraceArmedFor));
    ::timerfd_settime(GraceFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

void SerialPort::Line::WakeTaker() {
    TakerWakes.fetch_add(1);
    FutexWakeAll(TakerWakes);
}

void SerialPort::Line::DropHold() {
    if (HoldUntil.exchange(0) != 0 && TakerSleeping.load()) {
        WakeTaker();
    }
}

void SerialPort::Line::EndHold() {
    if (HoldUntil.exchange(0) != 0) {
        Signal(WakeFd);
        if (TakerSleeping.load()) {
            WakeTaker();
        }
    }
}

void SerialPort::Line::Settlement::Run() {
    for (auto& write : Done) {
        if (write.Timer) {
            TimerQueue::Shared().Cancel(*write.Timer);
        }
        write.Completion.TrySetResult();
    }
    for (auto& write : Failed) {
        if (write.Timer) {
            TimerQueue::Shared().Cancel(*write.Timer);
        }
        write.Completion.TrySetException(Failure);
    }
}

Task<> SerialPort::Line::Write(std::span<const std::uint8_t> data,
                               std::chrono::milliseconds timeout) {
    // A request is on its way: what the device answers must not wait.
    EndHold();
    std::lock_guard lock(WriteMutex);
    if (Fd < 0 || Closing) {
        return FromException(std::make_exception_ptr(NotOpenFailure(PortName)));
    }
    if (HungUp) {
        return FromException(std::make_exception_ptr(LostFailure(PortName)));
    }
    std::size_t offset = 0;
    if (Writes.empty()) {
        // The usual case: the device takes a request whole, on the caller's thread.
        int error = WriteWhileTaken(Fd, data, offset);
        if (error == 0) {
            return CompletedTask();
        }
        if (error != EAGAIN) {
            if (error == EIO) {
                HungUp = true;
            }
            return FromException(std::make_exception_ptr(WriteFailure(error, PortName)));
        }
    }
    PendingWrite& write = Writes.emplace_back();
    write.Id = NextWriteId++;
    write.Bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end());
    Task<> task = write.Completion.GetTask();
    // Scheduled once the write is queued, so an early tick finds it; the tick
    // waits for WriteMutex, which is held until the handle is stored.
    std::weak_ptr<Line> weak = weak_from_this();
    write.Timer = TimerQueue::Shared().Schedule(timeout, [weak, id = write.Id] {
        if (auto line = weak.lock()) {
            line->Expire(id);
        }
    });
    if (!WritesQueued.exchange(true)) {
        Signal(WakeFd);
    }
    return task;
}

int SerialPort::Line::Flush(Settlement& settlement) {
    while (!Writes.empty()) {
        PendingWrite& front = Writes.front();
        int error = WriteWhileTaken(Fd, front.Bytes, front.Offset);
        if (error == EAGAIN) {
            return 0;
        }
        if (error != 0) {
            return error;
        }
        settlement.Done.push_back(std::move(front));
        Writes.pop_front();
    }
    WritesQueued = false;
    return 0;
}

void SerialPort::Line::AbandonWrites(Settlement& settlement, std::exception_ptr failure) {
    for (auto& write : Writes) {
        settlement.Failed.push_back(std::move(write));
    }
    Writes.clear();
    WritesQueued = false;
    settlement.Failure = std::move(failure);
}

void SerialPort::Line::Expire(std::uint64_t id) {
    std::optional<PendingWrite> expired;
    {
        std::lock_guard lock(WriteMutex);
        auto it = std::find_if(Writes.begin(), Writes.end(),
                               [id](const PendingWrite& write) { return write.Id == id; });
        if (it == Writes.end()) {
            return;  // written or failed meanwhile
        }
        expired.emplace(std::move(*it));
        Writes.erase(it);
        WritesQueued = !Writes.empty();
    }
    expired->Completion.TrySetException(std::make_exception_ptr(TimeoutError(
        fmt::format("Le port série « {} » n'a pas pris les octets à écrire dans le délai imparti.",
                    PortName))));
}

void SerialPort::Line::LoseLine() {
    Settlement settlement;
    {
        std::lock_guard lock(WriteMutex);
        HungUp = true;
        AbandonWrites(settlement, std::make_exception_ptr(LostFailure(PortName)));
    }
    // A taker sleeping out a hold leaves now: there is nothing more to read.
    DropHold();
    settlement.Run();
}

int SerialPort::Line::Drain(bool& appended, bool emptyIsHangUp) {
    std::uint8_t chunk[ReadChunk];
    for (;;) {
        {
            std::lock_guard lock(BufferMutex);
            if (Buffer.size() >= BufferLimit) {
                Paused = true;
                return 0;
            }
        }
        ssize_t count = ::read(Fd, chunk, sizeof chunk);
        if (count > 0) {
            std::lock_guard lock(BufferMutex);
            Buffer.Append(chunk, static_cast<std::size_t>(count));
            appended = true;
            if (static_cast<std::size_t>(count) < sizeof chunk) {
                // The device had no more: poll() wakes again for what comes next,
                // and the extra read that would only say so is saved.
                return 0;
            }
            continue;
        }
        if (count == 0) {
            // With VMIN = VTIME = 0 an empty read is also what a terminal gives when
            // nothing is waiting, but poll() only woke us because something is: here
            // it means the other side is gone, unless bytes were already read.
            return appended || !emptyIsHangUp ? 0 : EIO;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        return errno;
    }
}

void SerialPort::Line::CheckCounters() {
    if (!CountersSupported) {
        return;
    }
    serial_icounter_struct now{};
    if (::ioctl(Fd, TIOCGICOUNT, &now) != 0) {
        CountersSupported = false;
        return;
    }
    serial_icounter_struct before = std::exchange(Counters, now);
    const std::pair<int serial_icounter_struct::*, SerialError> errors[] = {
        {&serial_icounter_struct::frame, SerialError::Frame},
        {&serial_icounter_struct::overrun, SerialError::Overrun},
        {&serial_icounter_struct::parity, SerialError::RXParity},
        {&serial_icounter_struct::buf_overrun, SerialError::RXOver},
    };
    for (const auto& [counter, error] : errors) {
        if (now.*counter != before.*counter) {
            Call(Handlers.ErrorReceived, error);
            if (Closing) {
                return;
            }
        }
    }
    const std::pair<int serial_icounter_struct::*, SerialPinChange> pins[] = {
        {&serial_icounter_struct::cts, SerialPinChange::CtsChanged},
        {&serial_icounter_struct::dsr, SerialPinChange::DsrChanged},
        {&serial_icounter_struct::dcd, SerialPinChange::CDChanged},
        {&serial_icounter_struct::rng, SerialPinChange::Ring},
        {&serial_icounter_struct::brk, SerialPinChange::Break},
    };
    for (const auto& [counter, change] : pins) {
        if (now.*counter != before.*counter) {
            Call(Handlers.PinChanged, change);
            if (Closing) {
                return;
            }
        }
    }
}

SerialPort::SerialPort(SerialPortSettings settings) : _settings(std::move(settings)) {}

SerialPort::~SerialPort() {
    Close();
}

void SerialPort::SetHandlers(SerialPortHandlers handlers) {
    std::lock_guard lock(_lifecycleMutex);
    if (_line) {
        throw InvalidOperationError(
            fmt::format("Les gestionnaires du port série « {} » se fixent avant son ouverture.",
                        _settings.PortName));
    }
    _handlers = std::move(handlers);
}

void SerialPort::Open() {
    std::lock_guard lock(_lifecycleMutex);
    const std::string& name = _settings.PortName;
    if (_line) {
        throw InvalidOperationError(fmt::format("Le port série « {} » est déjà ouvert.", name));
    }
    if (name.empty()) {
        throw ArgumentNullError("PortName");
    }
    LineSettings lineSettings = LineSettingsFor(_settings);

    FdGuard fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        throw OpenFailure(errno, name);
    }
    termios attributes{};
    if (::tcgetattr(fd.Get(), &attributes) != 0) {
        throw OpenFailure(errno, name);
    }
    // TIOCEXCL keeps other users out at open(), but not root; the lock keeps out everyone.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        throw OpenFailure(errno == EWOULDBLOCK ? EBUSY : errno, name);
    }
    if (::ioctl(fd.Get(), TIOCEXCL) != 0 && !IsUnsupportedIoctl(errno)) {
        throw OpenFailure(errno, name);
    }
    MakeRaw(attributes, lineSettings);
    if (::tcsetattr(fd.Get(), TCSANOW, &attributes) != 0) {
        throw OpenFailure(errno, name);
    }
    // What waits from before this open (the tail of what an earlier client left
    // unread) would be taken for the start of this session's first packet.
    ::tcflush(fd.Get(), TCIFLUSH);

    int raise = (_settings.DtrEnable ? TIOCM_DTR : 0) | (_settings.RtsEnable ? TIOCM_RTS : 0);
    int lower = (_settings.DtrEnable ? 0 : TIOCM_DTR) | (_settings.RtsEnable ? 0 : TIOCM_RTS);
    for (auto [request, lines] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, lower}}) {
        if (lines != 0 && ::ioctl(fd.Get(), request, &lines) != 0 && !IsUnsupportedIoctl(errno)) {
            throw OpenFailure(errno, name);
        }
    }

    auto line = std::make_shared<Line>();
    line->PortName = name;
    line->Handlers = _handlers;
    line->StopFd = MakeEventFd(name);
    line->WakeFd = MakeEventFd(name);
    line->GraceFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (line->GraceFd < 0) {
        throw OpenFailure(errno, name);
    }
    line->CountersSupported = ::ioctl(fd.Get(), TIOCGICOUNT, &line->Counters) == 0;
    line->Fd = fd.Release();

    _watcher = std::thread([line] { line->Watch(); });
    // Named so that a stuck or spinning watcher is easy to tell apart (top -H, tests).
    pthread_setname_np(_watcher.native_handle(), "tagprobe-serial");
    _line = std::move(line);
}

bool SerialPort::IsOpen() const {
    std::lock_guard lock(_lifecycleMutex);
    return _line != nullptr;
}

std::size_t SerialPort::Read(std::span<std::uint8_t> buffer) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = _line;
    }
    if (!line) {
        return 0;
    }
    bool resume = false;
    std::size_t count;
    {
        std::lock_guard lock(line->BufferMutex);
        count = line->Buffer.Take(buffer);
        if (line->Paused && line->Buffer.size() < BufferLimit) {
            line->Paused = false;
            resume = true;
        }
    }
    if (resume) {
        Signal(line->WakeFd);
    }
    return count;
}

Task<> SerialPort::WriteAsync(std::span<const std::uint8_t> data,
                              std::chrono::milliseconds timeout) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = _line;
    }
    if (!line) {
        return FromException(std::make_exception_ptr(NotOpenFailure(_settings.PortName)));
    }
    return line->Write(data, timeout);
}

void SerialPort::HoldDelivery(std::chrono::milliseconds window) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = _line;
    }
    if (!line) {
        return;
    }
    if (window > std::chrono::milliseconds::zero()) {
        // Capped so that the watcher's deadline cannot overflow.
        const auto capped = std::min<std::chrono::milliseconds>(window, std::chrono::hours(24));
        line->HoldUntil.store(SteadyNanoseconds() + std::chrono::nanoseconds(capped).count());
    } else {
        line->EndHold();
    }
}

void SerialPort::LendReading(std::chrono::milliseconds window) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = _line;
    }
    if (line) {
        line->Lend(window);
    }
}

void SerialPort::HelpReceive(const std::function<bool()>& over,
                             std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = _line;
    }
    if (line) {
        line->Help(over, deadline);
    }
}

bool SerialPort::ReceiveHeld(const std::stop_token& token) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = _line;
    }
    return line && line->ReceiveHeld(token);
}

void SerialPort::Close() {
    std::shared_ptr<Line> line;
    std::thread watcher;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = std::move(_line);
        watcher = std::move(_watcher);
    }
    if (!line) {
        return;
    }
    {
        std::lock_guard lock(line->RoleMutex);
        line->Closing = true;
    }
    line->RoleChanged.notify_all();
    Signal(line->StopFd);
    line->WakeTaker();  // a taker sleeping out a hold
    if (watcher.joinable()) {
        if (watcher.get_id() == std::this_thread::get_id()) {
            // Called from a handler: the watcher returns to its loop after this
            // call, sees Closing and ends; it keeps Line alive until then.
            watcher.detach();
        } else {
            watcher.join();
        }
    }
    {
        // Helpers leave at once (stop descriptor, Closing); one in a handler
        // first returns from it. A helper closing from its own handler is left.
        const int self = ThisThread.Line == line.get() && ThisThread.Helper ? 1 : 0;
        std::unique_lock lock(line->RoleMutex);
        line->RoleChanged.wait(lock, [&] { return line->Helpers <= self; });
    }
    Line::Settlement settlement;
    {
        std::lock_guard lock(line->WriteMutex);
        int unsent = 0;
        if (line->Fd >= 0 &&
            (!line->Writes.empty() || (::ioctl(line->Fd, TIOCOUTQ, &unsent) == 0 && unsent > 0))) {
            // Output the device has not sent would make close() wait for it (up to
            // the driver's closing wait, 30 s on most UARTs): the line may be stalled.
            ::tcflush(line->Fd, TCOFLUSH);
        }
        line->AbandonWrites(settlement,
                            std::make_exception_ptr(ClosedWhileWritingFailure(line->PortName)));
        if (line->Fd >= 0) {
            ::ioctl(line->Fd, TIOCNXCL);
            ::close(line->Fd);
            line->Fd = -1;
        }
    }
    settlement.Run();
}

std::unique_ptr<ISerialPort> MakeSerialPort(const SerialPortSettings& settings) {
    return std::make_unique<SerialPort>(settings);
}

}  // namespace Varendal::Platform
