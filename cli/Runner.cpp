/*
 * Splits a run between two threads. The calling thread polls a signalfd and an eventfd, while the
 * scheduler's thread builds the Session, drives its coroutine and stores the result in a locked
 * Outcome. Writing to the eventfd ends the poll loop; the session is then destroyed on its own
 * thread, the scheduler disposed, and the outcome turned into a status. Listing ports needs none
 * of this and returns before the signal mask is touched.
 */
#include "cli/Runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include "cli/ExitStatus.h"
#include "cli/Output.h"
#include "cli/Ports.h"
#include "cli/Session.h"
#include "cli/StatusLine.h"
#include "devices/TraceSources.h"
#include "platform/SerialTaskScheduler.h"

namespace Varendal::Rfid::Cli {

namespace {

// The outcome of a run, written on the scheduler's thread, read by main.
struct Outcome {
    std::mutex Lock;
    int Status = Success;
    // When set, it takes precedence over Status, and Connecting has a meaning only then.
    std::exception_ptr Failure;
    bool Connecting = false;
};

void Signal(int fd) {
    std::uint64_t one = 1;
    // An eventfd write needs an eight-byte integer. The loop retries a write that a signal cut
    // short; any other error ends it.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Nothing awaits this detached coroutine, so it stores an exception instead of letting it escape.
// The outcome is written before doneFd is signalled, so the main thread wakes to a finished
// result.
Platform::Task<> Drive(Session& session, Outcome& outcome, int doneFd) {
    try {
        Platform::Task<int> run = session.RunAsync();
        int status = co_await std::move(run);
        std::lock_guard guard(outcome.Lock);
        outcome.Status = status;
    } catch (...) {
        std::lock_guard guard(outcome.Lock);
        outcome.Failure = std::current_exception();
        outcome.Connecting = session.Connecting();
    }
    Signal(doneFd);
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return _fd; }

  private:
    int _fd;
};

}  // namespace

int Run(const Arguments& arguments) {
    std::unique_ptr<Output> output = Output::Make(arguments.Json, stdout);
    if (arguments.Verb == Command::Ports) {
        output->Ports(ListPorts());
        return Success;
    }

    // Blocked before the first thread starts, so that every thread inherits the
    // mask and the signals reach only the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    Descriptor signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    Descriptor doneFd(::eventfd(0, EFD_CLOEXEC));
    if (signalFd.Get() < 0 || doneFd.Get() < 0) {
        std::fprintf(stderr, "tagprobe-cli: system_error: signalfd ou eventfd refusé (errno %d).\n",
                     errno);
        return Failed;
    }

    if (arguments.Verbose) {
        Devices::TraceSources::Default().SetLevel(Platform::SourceLevels::All);
    }

    StatusLine status(STDERR_FILENO);
    Outcome outcome;
    Platform::SerialTaskScheduler scheduler("tagprobe-cli");
    std::unique_ptr<Session> session;  // touched on the scheduler's thread only
    // The lambda captures Run's locals by reference; they stay valid because Run waits for a later
    // task on the same scheduler before it returns.
    scheduler.Post([&] {
        try {
            session = std::make_unique<Session>(arguments, *output, status, scheduler);
        } catch (...) {
            // A failed construction ends the wait just as a finished command does. Connecting
            // stays false, so a system error here gives 1, not 3.
            std::lock_guard guard(outcome.Lock);
            outcome.Failure = std::current_exception();
            Signal(doneFd.Get());
            return;
        }
        Drive(*session, outcome, doneFd.Get()).Detach();
    });

    bool interrupted = false;
    for (;;) {
        pollfd fds[2] = {{signalFd.Get(), POLLIN, 0}, {doneFd.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The end is tested first: a signal that arrives together with it is left unread and the
        // command's own result stands.
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd.Get(), &info, sizeof info) != sizeof info) {
                continue;
            }
            const int signo = static_cast<int>(info.ssi_signo);
            if (interrupted) {
                // The user insists: leave without waiting for the reader.
                std::fputs(
                    "tagprobe-cli: InterruptedError: Interrompu de nouveau, fin immédiate.\n",
                    stderr);
                std::fflush(stdout);
                ::_exit(128 + signo);
            }
            interrupted = true;
            // `signo` is copied because it is gone once this loop pass ends. The session can be
            // null here if its construction failed.
            scheduler.Post([&session, signo] {
                if (session) {
                    session->Interrupt(signo);
                }
            });
        }
    }

    // The session (and its reader) end on their own thread, then the thread ends.
    std::promise<void> gone;
    scheduler.Post([&] {
        session.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    scheduler.Dispose();

    std::lock_guard guard(outcome.Lock);
    if (outcome.Failure) {
        const int failed = ExitStatusFor(outcome.Failure, outcome.Connecting);
        // 141 is returned all the same; only the message is left out.
        if (failed != 128 + SIGPIPE) {  // a closed pipe ends quietly, as SIGPIPE would
            std::fprintf(stderr, "%s\n", FailureLine(outcome.Failure, arguments.Verbose).c_str());
        }
        return failed;
    }
    return outcome.Status;
}

}  // namespace Varendal::Rfid::Cli
