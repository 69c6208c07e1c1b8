// The at188-sim executable as a process: start-up line, link, the ways it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/LineClient.h"

// Each test spawns the tool as a child process and judges it from outside, by its output, its line
// and its exit status. ToolProcess owns the child and the parent's pipe ends, while LineClient
// talks over the port the tool announces. The usual path is to read the PORT line, open the port,
// exchange packets, make the tool end and then collect its status. Waits for output and for the
// exit are bounded by Deadline, so a stuck tool fails a test instead of hanging it.
extern char** environ;

namespace Varendal::Rfid::Sim {
namespace {

// The running test's name, usable in a file name (parameterised names hold '/').
std::string SafeTestName() {
    // Needs a running test, since current_test_info() is null outside one. A name such as
    // "ServesThePortAndEndsCleanly/EndOfInput" would otherwise point into a subdirectory.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

using Testing::Deadline;
using Testing::LineClient;

int RemainingMs(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Clamped at zero because poll takes a negative timeout as no limit; with 0 it checks once and
    // returns.
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// One run of the tool with pipes on its standard streams.
class ToolProcess {
  public:
    explicit ToolProcess(std::vector<std::string> arguments) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the parent's ends out of the child. If the child inherited in[1], it
        // would hold its own standard input open and CloseStdin would never produce an end of
        // input. The copies made by dup2 below don't carry the flag, so the standard streams
        // survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // Inserted before the pointers are taken, since growing the vector can move the strings
        // and leave argv dangling.
        arguments.insert(arguments.begin(), TAGPROBE_SIM_EXE);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int failed =
            ::posix_spawn(&_pid, TAGPROBE_SIM_EXE, &actions, nullptr, argv.data(), environ);
        // The parent gives up the child's ends whether or not the spawn worked. While it held a
        // write end of the output pipes, reads from them would never reach end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        _stdin = in[1];
        _stdout = out[0];
        _stderr = err[0];
        // posix_spawn returns the error number instead of setting errno.
        if (failed != 0) {
            throw std::system_error(failed, std::generic_category(), "posix_spawn");
        }
        // A pidfd turns readable when the process ends, so WaitForExit can poll it with a
        // deadline, which waitpid doesn't offer.
        _pidFd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
    }

    ~ToolProcess() {
        // Kills and reaps a child that a failed or early-ended test left behind. WaitForExit sets
        // _pid to -1 once it has reaped the child, so no signal goes to a number that may have
        // been reused.
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        for (int fd : {_stdin, _stdout, _stderr, _pidFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // The first line of standard output, without its line feed.
    std::string ReadLine() { return ReadLineFrom(_stdout); }
    // Standard error up to its end (the process has ended or closes it).
    std::string ReadAllErrors() {
        std::string text;
        auto until = std::chrono::steady_clock::now() + Deadline;
        char chunk[512];
        for (;;) {
            pollfd p{_stderr, POLLIN, 0};
            ssize_t got = 0;
            // One deadline covers the whole text, not each chunk. End of file, a read error and
            // the deadline all return what has been gathered so far.
            if (::poll(&p, 1, RemainingMs(until)) != 1 ||
                (got = ::read(_stderr, chunk, sizeof chunk)) <= 0) {
                return text;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void CloseStdin() {
        ::close(_stdin);
        // Keeps the destructor from closing a descriptor number that may have been reused by then.
        _stdin = -1;
    }
    // Call this only before WaitForExit has returned a status: afterwards _pid is -1, which kill
    // takes as every process the caller may signal.
    void Signal(int signal) { ::kill(_pid, signal); }

    // The exit status, or -1 if the process did not end before the deadline.
    int WaitForExit() {
        auto until = std::chrono::steady_clock::now() + Deadline;
        pollfd fd{_pidFd, POLLIN, 0};
        // On this path _pid stays set, so the destructor still kills and reaps the child.
        if (_pidFd < 0 || ::poll(&fd, 1, RemainingMs(until)) != 1) {
            return -1;
        }
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        // Death by a signal is reported as shells do it, 128 plus the number: SIGKILL (9) gives
        // 137, so it can't pass for a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    std::string ReadLineFrom(int fd) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + Deadline;
        char c;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Reads single bytes so that nothing after the line feed is taken from the pipe. End
            // of file or the deadline returns the partial line, which callers notice only by
            // checking its content.
            if (::poll(&p, 1, RemainingMs(until)) != 1 || ::read(fd, &c, 1) != 1) {
                return line;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
    }

    pid_t _pid = -1;
    int _pidFd = -1;
    int _stdin = -1;
    int _stdout = -1;
    int _stderr = -1;
};

std::string LinkPath() {
    // The process id and the test name keep links of test programs running side by side apart.
    return (std::filesystem::temp_directory_path() /
            ("at188-tool-" + std::to_string(::getpid()) + "-" + SafeTestName()))
        .string();
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so nothing tries to spawn an empty
        // path.
        if (std::string(TAGPROBE_SIM_EXE).empty()) {
            GTEST_SKIP() << "at188-sim is not built";
        }
    }
};

enum class Ending { EndOfInput, Terminate, Interrupt, HangUpAfter };

// ToolTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ToolEndingTest : public ToolTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ToolEndingTest, ServesThePortAndEndsCleanly) {
    const std::string link = LinkPath();
    std::vector<std::string> arguments = {"--link", link, "--stdin-exit"};
    if (GetParam() == Ending::HangUpAfter) {
        arguments.push_back("--hang-up-after");
        arguments.push_back("300");
    }
    ToolProcess tool(arguments);
    std::string line = tool.ReadLine();
    // rfind with position 0 can match only at the start, making this a prefix check. It must be
    // fatal, because substr(5) below throws on a line shorter than the five characters of "PORT ".
    ASSERT_EQ(line.rfind("PORT /dev/", 0), 0u) << line;
    const std::string port = line.substr(5);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), port);

    {
        // Opening the link instead of the port shows that the link is usable. The client has to
        // stay open until WaitForHangUp has seen the line go down.
        LineClient client(link);
        client.Send("~rv\r\n");
        EXPECT_EQ(client.ReadPackets(1), (std::vector<std::string>{"~Rv00002.07b \r\n"}));
        switch (GetParam()) {
            case Ending::EndOfInput:
                tool.CloseStdin();
                break;
            case Ending::Terminate:
                tool.Signal(SIGTERM);
                break;
            case Ending::Interrupt:
                tool.Signal(SIGINT);
                break;
            case Ending::HangUpAfter:
                // Nothing to trigger here: the option passed at the start makes the tool hang up
                // by itself.
                break;
        }
        EXPECT_TRUE(client.WaitForHangUp());
    }
    EXPECT_EQ(tool.WaitForExit(), 0);
    // symlink_status looks at the link itself. Following it would report a leftover link as absent
    // once its port is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Endings, ToolEndingTest,
                         ::testing::Values(Ending::EndOfInput, Ending::Terminate, Ending::Interrupt,
                                           Ending::HangUpAfter),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Ending::EndOfInput:
                                     return "EndOfInput";
                                 case Ending::Terminate:
                                     return "Terminate";
                                 case Ending::Interrupt:
                                     return "Interrupt";
                                 case Ending::HangUpAfter:
                                     return "HangUpAfter";
                             }
                             return "Unknown";
                         });

TEST_F(ToolTest, FaultOptionsReachTheReader) {
    ToolProcess tool({"--error", "re:fffe", "--battery", "1", "--withhold", "rS"});
    std::string line = tool.ReadLine();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    LineClient client(line.substr(5));
    client.Send("~re\r\n~rS\r\n~re\r\n");
    // Three requests bring two answers: the first ~re gets the injected error, ~rS stays
    // unanswered, and the second ~re gets the battery value. The error therefore applies once, and
    // a withheld answer doesn't block later ones.
    EXPECT_EQ(client.ReadPackets(2), (std::vector<std::string>{"~ReFFFE\r\n", "~Re00001\r\n"}));
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.WaitForExit(), 0);
}

TEST_F(ToolTest, BadCommandLineExitsWithUsageError) {
    ToolProcess tool({"--bogus"});
    EXPECT_EQ(tool.WaitForExit(), 2);
    // Text written before the exit stays in the pipe, so it can be read after the process has
    // ended.
    EXPECT_NE(tool.ReadAllErrors().find("--bogus"), std::string::npos);
}

TEST_F(ToolTest, HelpDescribesTheOptions) {
    ToolProcess tool({"--help"});
    EXPECT_EQ(tool.ReadLine().rfind("Usage: at188-sim", 0), 0u);
    EXPECT_EQ(tool.WaitForExit(), 0);
}

TEST_F(ToolTest, VersionIsTheProjectVersion) {
    ToolProcess tool({"--version"});
    EXPECT_EQ(tool.ReadLine(), std::string("at188-sim ") + TAGPROBE_VERSION);
    EXPECT_EQ(tool.WaitForExit(), 0);
}

// Values the simulator cannot serve end the tool with a usage error naming
// the option, before anything is opened or allocated.
TEST_F(ToolTest, UnservableValuesAreRefused) {
    const std::vector<std::vector<std::string>> cases = {{"--line-rate", "inf"},
                                                         {"--line-rate", "1e300"},
                                                         {"--tags", "100000000000"},
                                                         {"--rate", "1e-9"},
                                                         {"--rate", "1e-12"}};
    for (const auto& arguments : cases) {
        ToolProcess tool(arguments);
        EXPECT_EQ(tool.WaitForExit(), 2) << arguments[0] << " " << arguments[1];
        const std::string errors = tool.ReadAllErrors();
        // The message has to begin with, for instance, "at188-sim: --tags: ". The checks are
        // non-fatal, so one failing case doesn't hide the rest.
        EXPECT_EQ(errors.rfind("at188-sim: " + arguments[0] + ": ", 0), 0u) << errors;
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Sim
