#include "platform/SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/Deadline.h"
#include "platform/Errors.h"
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
    // What one wait of the watcher found.
    struct Wake {
        bool Input = false;       // the device has bytes (POLLIN)
        bool Output = false;      // the device has room for queued writes (POLLOUT)
        bool HoldRanOut = false;  // a hold has run its course: read without poll()
        int LostError = 0;        // the line is gone (hang-up, failed poll)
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

    // Makes the watcher look again: Close(), a write queued, a hold ended,
    // reading resumed, room freed in Buffer. Drained by the watcher.
    int WakeFd = -1;

    std::atomic<bool> Closing{false};
    std::atomic<bool> HungUp{false};  // set under WriteMutex
    // Until when (SteadyNanoseconds) the watcher waits before it reads again;
    // 0 when no hold runs. Set by HoldDelivery; ended by any write and by
    // HoldDelivery(0) (EndHold).
    std::atomic<std::int64_t> HoldUntil{0};
    // PauseReading: the watcher reads nothing until it is cleared.
    std::atomic<bool> ReadingPaused{false};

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
    ReceiveBuffer Buffer;     // under BufferMutex
    bool BufferFull = false;  // under BufferMutex: BufferLimit bytes wait unread

    // The watcher's alone.
    bool CountersSupported = false;
    serial_icounter_struct Counters{};

    ~Line() {
        for (int fd : {Fd, WakeFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void Watch();
    void Hold(std::chrono::milliseconds window);
    void EndHold();
    void PauseReading(bool paused);
    Task<> Write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout);
    // Takes every queued write away, to fail with `failure`; under WriteMutex.
    void AbandonWrites(Settlement& settlement, std::exception_ptr failure);

  private:
    // Sleeps until there is something to do: input (unless a hold runs or
    // reading is paused), room for queued writes, a hang-up, a hold that
    // runs out, or a wake.
    Wake WaitForWork();
    bool MayRead(bool lineLost);
    // Reads into Buffer when the wake calls for it and reading may go on;
    // returns the errno of a lost line, or 0.
    int ReadWhatIsDue(const Wake& wake, bool lineLost, bool& appended);
    // Writes queued bytes while the device takes them; returns the errno of a
    // failed write, or 0.
    int FlushQueued();
    // Writes queued bytes while the device takes them; under WriteMutex.
    // Returns 0, or the errno of a failed write.
    int Flush(Settlement& settlement);
    void Expire(std::uint64_t id);
    // Marks the line lost and fails the queued writes.
    void LoseLine();
    void CheckCounters();
    // Reads what the device holds into Buffer; returns the errno of a lost line,
    // or 0. An empty first read means a lost line only when `emptyIsHangUp`.
    int Drain(bool& appended, bool emptyIsHangUp);
};

void SerialPort::Line::Watch() {
    while (!Closing) {
        const Wake wake = WaitForWork();
        if (Closing) {
            return;
        }
        int lostError = wake.LostError;
        if (wake.Output) {
            if (const int error = FlushQueued(); error != 0) {
                lostError = error;
            }
        }
        CheckCounters();
        if (Closing) {
            return;
        }
        bool appended = false;
        if (const int error = ReadWhatIsDue(wake, lostError != 0, appended); error != 0) {
            lostError = error;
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
    }
}

SerialPort::Line::Wake SerialPort::Line::WaitForWork() {
    std::int64_t holdUntil = HoldUntil.load();
    const std::int64_t left = holdUntil == 0 ? 0 : holdUntil - SteadyNanoseconds();
    if (holdUntil != 0 && left <= 0) {
        // At line rate the device always has bytes then: the poll() would only say so.
        HoldUntil.compare_exchange_strong(holdUntil, 0);
        return Wake{.HoldRanOut = true};
    }
    const bool input = holdUntil == 0 && MayRead(false);
    const auto events = static_cast<short>((input ? POLLIN : 0) | (WritesQueued ? POLLOUT : 0));
    // A hang-up shows as POLLHUP or POLLERR even without POLLIN asked for.
    pollfd fds[2] = {{Fd, events, 0}, {WakeFd, POLLIN, 0}};
    const timespec holdLeft = TimespecFor(std::chrono::nanoseconds(left));
    const int ready = ::ppoll(fds, 2, holdUntil != 0 ? &holdLeft : nullptr, nullptr);
    if (ready < 0) {
        return Wake{.LostError = errno == EINTR ? 0 : errno};
    }
    if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto drained = ::read(WakeFd, &count, sizeof count);
    }
    return Wake{.Input = (fds[0].revents & POLLIN) != 0,
                .Output = (fds[0].revents & POLLOUT) != 0,
                .LostError = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? EIO : 0};
}

int SerialPort::Line::ReadWhatIsDue(const Wake& wake, bool lineLost, bool& appended) {
    if (!(wake.Input || wake.HoldRanOut || lineLost) || !MayRead(lineLost)) {
        return 0;
    }
    // After POLLIN an empty read is a hang-up; after a hold it is a quiet line.
    return Drain(appended, wake.Input);
}

bool SerialPort::Line::MayRead(bool lineLost) {
    {
        std::lock_guard lock(BufferMutex);
        if (BufferFull) {
            return false;
        }
    }
    // What a lost line still holds is delivered before the loss, paused or not.
    return lineLost || !ReadingPaused.load();
}

void SerialPort::Line::Hold(std::chrono::milliseconds window) {
    if (window <= std::chrono::milliseconds::zero()) {
        EndHold();
        return;
    }
    HoldUntil.store(SteadyNanoseconds(DeadlineAfter(std::chrono::steady_clock::now(), window)));
    // Set from another thread than the watcher's, the hold starts at its next wait.
}

void SerialPort::Line::EndHold() {
    if (HoldUntil.exchange(0) != 0) {
        Signal(WakeFd);
    }
}

void SerialPort::Line::PauseReading(bool paused) {
    if (ReadingPaused.exchange(paused) && !paused) {
        Signal(WakeFd);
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

int SerialPort::Line::FlushQueued() {
    Settlement settlement;
    int error;
    {
        std::lock_guard lock(WriteMutex);
        error = Flush(settlement);
    }
    settlement.Run();
    return error;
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
    settlement.Run();
}

int SerialPort::Line::Drain(bool& appended, bool emptyIsHangUp) {
    std::uint8_t chunk[ReadChunk];
    for (;;) {
        {
            std::lock_guard lock(BufferMutex);
            if (Buffer.size() >= BufferLimit) {
                BufferFull = true;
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
    line->WakeFd = MakeEventFd(name);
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

std::shared_ptr<SerialPort::Line> SerialPort::CurrentLine() const {
    std::lock_guard lock(_lifecycleMutex);
    return _line;
}

std::size_t SerialPort::Read(std::span<std::uint8_t> buffer) {
    std::shared_ptr<Line> line = CurrentLine();
    if (!line) {
        return 0;
    }
    bool resume = false;
    std::size_t count;
    {
        std::lock_guard lock(line->BufferMutex);
        count = line->Buffer.Take(buffer);
        if (line->BufferFull && line->Buffer.size() < BufferLimit) {
            line->BufferFull = false;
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
    std::shared_ptr<Line> line = CurrentLine();
    if (!line) {
        return FromException(std::make_exception_ptr(NotOpenFailure(_settings.PortName)));
    }
    return line->Write(data, timeout);
}

void SerialPort::HoldDelivery(std::chrono::milliseconds window) {
    if (std::shared_ptr<Line> line = CurrentLine()) {
        line->Hold(window);
    }
}

void SerialPort::PauseReading(bool paused) {
    if (std::shared_ptr<Line> line = CurrentLine()) {
        line->PauseReading(paused);
    }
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
    line->Closing = true;
    Signal(line->WakeFd);
    if (watcher.joinable()) {
        if (watcher.get_id() == std::this_thread::get_id()) {
            // Called from a handler: the watcher returns to its loop after this
            // call, sees Closing and ends; it keeps Line alive until then.
            watcher.detach();
        } else {
            watcher.join();
        }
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
