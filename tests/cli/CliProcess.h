// One run of the built tagprobe-cli with pipes on its standard streams (or a
// pseudo-terminal on standard error), read with generous deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/SpawnVectors.h"

// Starts the tool as a child process and collects its standard output, standard error and exit
// status, so that a test can act on it while it runs. The constructor spawns the child; ReadLine,
// Signal and CloseStdout serve while it is running, and Finish drains both streams and reaps it.
// ReadLine and Finish share the buffer of output already received, so a line goes to just one of
// them. Each call of these two gets a fresh deadline, and the destructor kills a child that was
// not reaped.
extern char** environ;

namespace Varendal::Rfid::Cli::Testing {

constexpr auto Deadline = std::chrono::seconds(20);

struct Finished {
    int Status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    std::string Out;
    std::string Err;
};

class CliProcess {
  public:
    // `environment` entries ("NAME=VALUE") are added to the test's own. With
    // `stdoutFile`, standard output goes to that file (/dev/full...) instead of a pipe.
    explicit CliProcess(std::vector<std::string> arguments,
                        std::vector<std::string> environment = {}, bool errorsOnTerminal = false,
                        const std::string& stdoutFile = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        int errorWrite = err[1];
        int terminal = -1;
        if (errorsOnTerminal) {
            ::close(err[0]);
            ::close(err[1]);
            err[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (err[0] < 0 || ::grantpt(err[0]) != 0 || ::unlockpt(err[0]) != 0) {
                throw std::system_error(errno, std::generic_category(), "posix_openpt");
            }
            terminal = ::open(::ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
            errorWrite = terminal;
        }
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (!stdoutFile.empty()) {
            ::close(out[0]);
            ::close(out[1]);
            out[0] = -1;
            out[1] = ::open(stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errorWrite, STDERR_FILENO);
        arguments.insert(arguments.begin(), TAGPROBE_CLI_EXE);
        std::vector<char*> argv = Tests::NullTerminated(arguments);
        std::vector<std::string> variables = Tests::EnvironmentWith(environment);
        std::vector<char*> envp = Tests::NullTerminated(variables);
        int failed =
            ::posix_spawn(&_pid, TAGPROBE_CLI_EXE, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(devNull);
        ::close(out[1]);
        ::close(errorWrite);
        _stdout = out[0];
        _stderr = err[0];
        if (failed != 0) {
            throw std::system_error(failed, std::generic_category(), "posix_spawn");
        }
        _pidFd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
    }

    ~CliProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        for (int fd : {_stdout, _stderr, _pidFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // The next line of standard output without its line feed; empty at its end or past the
    // deadline. What Finish() returns starts after the lines read here.
    std::string ReadLine() {
        auto until = std::chrono::steady_clock::now() + Deadline;
        for (;;) {
            if (auto end = _out.find('\n'); end != std::string::npos) {
                std::string line = _out.substr(0, end);
                _out.erase(0, end + 1);
                return line;
            }
            pollfd p{_stdout, POLLIN, 0};
            if (::poll(&p, 1, Remaining(until)) != 1 || !Append(_stdout, _out)) {
                // Hands over an unterminated rest, such as "abc" once "x\n" was taken from
                // "x\nabc", and leaves the buffer empty.
                return std::exchange(_out, {});
            }
        }
    }

    void Signal(int signal) { ::kill(_pid, signal); }

    // Closes our end of standard output, as `| head -1` does once it has its line.
    void CloseStdout() {
        ::close(_stdout);
        _stdout = -1;
    }

    // Reads both streams to their end, then waits for the exit.
    Finished Finish() {
        Finished finished;
        auto until = std::chrono::steady_clock::now() + Deadline;
        bool outOpen = _stdout >= 0, errOpen = true;
        // Both streams are served as data comes; draining one first could leave the child blocked
        // on the other's full pipe.
        while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
            // poll ignores a negative descriptor and reports no events for it.
            pollfd fds[2] = {{outOpen ? _stdout : -1, POLLIN, 0},
                             {errOpen ? _stderr : -1, POLLIN, 0}};
            if (::poll(fds, 2, Remaining(until)) <= 0) {
                break;
            }
            if (fds[0].revents != 0) {
                outOpen = Append(_stdout, _out);
            }
            if (fds[1].revents != 0) {
                errOpen = Append(_stderr, _err);  // a terminal's master reads EIO once closed
            }
        }
        finished.Out = std::exchange(_out, {});
        finished.Err = std::exchange(_err, {});
        pollfd exited{_pidFd, POLLIN, 0};
        if (_pidFd >= 0 && ::poll(&exited, 1, Remaining(until)) == 1) {
            int status = 0;
            ::waitpid(_pid, &status, 0);
            // A reaped process number can be reused, so the destructor must no longer signal it.
            _pid = -1;
            // Exiting with 130 and being killed by SIGINT (2) both give 130 here.
            finished.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return finished;
    }

  private:
    static int Remaining(std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // A negative time-out would make poll wait without limit.
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }

    // False at the end of the stream.
    static bool Append(int fd, std::string& text) {
        char chunk[4096];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        // Nothing was read, but the stream is still open, so the caller polls again.
        if (got < 0 && errno == EINTR) {
            return true;
        }
        if (got <= 0) {
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t _pid = -1;
    int _pidFd = -1;
    int _stdout = -1;
    int _stderr = -1;
    std::string _out;
    std::string _err;
};

}  // namespace Varendal::Rfid::Cli::Testing
