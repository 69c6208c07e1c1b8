// What the command-line programs (tagprobe-cli, tagprobe-bridge, at188-sim)
// share in their main thread: owned descriptors, SIGINT and SIGTERM read from
// a signalfd, and an eventfd other threads wake the main thread with.
//
// Threads: open the signals in main() before the first thread starts, so that
// every thread inherits the blocked mask and the two signals reach only the
// signalfd. Notify may be called from any thread while the descriptor lives.
#pragma once

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace Varendal::Programs {

// Closes its descriptor when it goes; -1 for none.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Descriptor(Descriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return _fd; }

  private:
    int _fd;
};

// The signalfd of SIGINT and SIGTERM (blocked in the calling thread) and an
// eventfd for wakes. Valid() is false, with errno set, when either could not
// be made.
struct ProgramSignals {
    Descriptor Signals;
    Descriptor Wakes;

    static ProgramSignals Open() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        return ProgramSignals{Descriptor(::signalfd(-1, &signals, SFD_CLOEXEC)),
                              Descriptor(::eventfd(0, EFD_CLOEXEC))};
    }
    bool Valid() const { return Signals.Get() >= 0 && Wakes.Get() >= 0; }
};

// Adds one to the eventfd `fd`.
inline void Notify(int fd) {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The number of the signal waiting on the signalfd `fd`, or 0 when none could be read.
inline int ReadSignal(int fd) {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != sizeof info) {
        return 0;
    }
    return static_cast<int>(info.ssi_signo);
}

}  // namespace Varendal::Programs
