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
#include <cstring>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/Errors.h"
#include "platform/SerialPortError.h"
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
                error, fmt::format("Impossible d'ouvrir le port série « {} » (erreur {} : {}).",
                                   portName, error, std::strerror(error)));
    }
}

SerialPortError LostFailure(const std::string& portName) {
    return SerialPortError(
        EIO, fmt::format("La liaison avec le port série « {} » a été perdue.", portName));
}

SerialPortError NotOpenFailure(const std::string& portName) {
    return SerialPortError(EBADF, fmt::format("Le port série « {} » n'est pas ouvert.", portName));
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

struct SerialPort::Line {
    std::string PortName;
    SerialPortHandlers Handlers;

    // The device. Written and closed under WriteMutex; the watcher reads it
    // only while it runs, and Close() closes it only once the watcher is done.
    int Fd = -1;
    std::mutex WriteMutex;

    // Signalled once by Close() and never drained: it also ends a blocked write.
    int StopFd = -1;
    // Signalled by Read() when it frees room after the watcher paused; drained by the watcher.
    int ResumeFd = -1;

    std::atomic<bool> Closing{false};
    std::atomic<bool> HungUp{false};

    std::mutex BufferMutex;
    std::deque<std::uint8_t> Buffer;
    bool Paused = false;

    bool CountersSupported = false;
    serial_icounter_struct Counters{};

    ~Line() {
        for (int fd : {Fd, StopFd, ResumeFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void Watch();
    bool WaitForRoom();

  private:
    void CheckCounters();
    // Reads what the device holds into Buffer; returns the errno of a lost line, or 0.
    int Drain(bool& appended);
};

void SerialPort::Line::Watch() {
    for (;;) {
        bool paused;
        {
            std::lock_guard lock(BufferMutex);
            paused = Paused;
        }
        pollfd fds[3] = {{Fd, static_cast<short>(paused ? 0 : POLLIN), 0},
                         {StopFd, POLLIN, 0},
                         {ResumeFd, POLLIN, 0}};
        int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            HungUp = true;
            Call(Handlers.Disconnected, std::error_code(error, std::generic_category()));
            return;
        }
        if (Closing) {
            return;
        }
        if (fds[2].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto drained = ::read(ResumeFd, &count, sizeof count);
        }

        CheckCounters();
        if (Closing) {
            return;
        }

        int lostError = 0;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            lostError = EIO;
        }
        bool appended = false;
        if ((fds[0].revents & POLLIN) || (lostError != 0 && !paused)) {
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
            HungUp = true;
            Call(Handlers.Disconnected, std::error_code(lostError, std::generic_category()));
            return;
        }
    }
}

int SerialPort::Line::Drain(bool& appended) {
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
            Buffer.insert(Buffer.end(), chunk, chunk + count);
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
            return appended ? 0 : EIO;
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

// Called under WriteMutex when the device's buffer is full. Returns false
// when the port is being closed.
bool SerialPort::Line::WaitForRoom() {
    for (;;) {
        pollfd fds[2] = {{Fd, POLLOUT, 0}, {StopFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw SerialPortError(
                errno, fmt::format("L'écriture sur le port série « {} » a échoué.", PortName));
        }
        if (Closing || (fds[1].revents & POLLIN)) {
            return false;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            HungUp = true;
            throw LostFailure(PortName);
        }
        if (fds[0].revents & POLLOUT) {
            return true;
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
    line->ResumeFd = MakeEventFd(name);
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
        count = std::min(buffer.size(), line->Buffer.size());
        std::copy_n(line->Buffer.begin(), count, buffer.begin());
        line->Buffer.erase(line->Buffer.begin(),
                           line->Buffer.begin() + static_cast<std::ptrdiff_t>(count));
        if (line->Paused && line->Buffer.size() < BufferLimit) {
            line->Paused = false;
            resume = true;
        }
    }
    if (resume) {
        Signal(line->ResumeFd);
    }
    return count;
}

void SerialPort::Write(std::span<const std::uint8_t> data) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(_lifecycleMutex);
        line = _line;
    }
    if (!line) {
        throw NotOpenFailure(_settings.PortName);
    }
    std::lock_guard lock(line->WriteMutex);
    if (line->Fd < 0 || line->Closing) {
        throw NotOpenFailure(line->PortName);
    }
    if (line->HungUp) {
        throw LostFailure(line->PortName);
    }
    while (!data.empty()) {
        ssize_t count = ::write(line->Fd, data.data(), data.size());
        if (count >= 0) {
            data = data.subspan(static_cast<std::size_t>(count));
            continue;
        }
        int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!line->WaitForRoom()) {
                throw SerialPortError(
                    ECANCELED, fmt::format("Le port série « {} » a été fermé pendant l'écriture.",
                                           line->PortName));
            }
            continue;
        }
        if (error == EIO) {
            line->HungUp = true;
            throw LostFailure(line->PortName);
        }
        throw SerialPortError(
            error, fmt::format("L'écriture sur le port série « {} » a échoué (erreur {} : {}).",
                               line->PortName, error, std::strerror(error)));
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
    Signal(line->StopFd);
    if (watcher.joinable()) {
        if (watcher.get_id() == std::this_thread::get_id()) {
            // Called from a handler: the watcher returns to its loop after this
            // call, sees Closing and ends; it keeps Line alive until then.
            watcher.detach();
        } else {
            watcher.join();
        }
    }
    std::lock_guard lock(line->WriteMutex);
    if (line->Fd >= 0) {
        ::ioctl(line->Fd, TIOCNXCL);
        ::close(line->Fd);
        line->Fd = -1;
    }
}

std::unique_ptr<ISerialPort> MakeSerialPort(const SerialPortSettings& settings) {
    return std::make_unique<SerialPort>(settings);
}

}  // namespace Varendal::Platform
