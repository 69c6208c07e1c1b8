// The default trace listener: standard error only when it is a terminal, and
// never a tracing thread blocked on a descriptor nobody drains.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/TraceSource.h"

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe, or a pseudo-terminal's master ("read") and slave ("write").
struct Channel {
    int Read = -1;
    int Write = -1;

    ~Channel() {
        for (int fd : {Read, Write}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    static std::unique_ptr<Channel> Pipe() {
        auto channel = std::make_unique<Channel>();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return nullptr;
        }
        channel->Read = fds[0];
        channel->Write = fds[1];
        ::fcntl(channel->Read, F_SETFL, O_NONBLOCK);
        return channel;
    }

    static std::unique_ptr<Channel> Terminal() {
        auto channel = std::make_unique<Channel>();
        channel->Read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (channel->Read < 0 || ::grantpt(channel->Read) != 0 || ::unlockpt(channel->Read) != 0) {
            return nullptr;
        }
        char name[128];
        if (::ptsname_r(channel->Read, name, sizeof name) != 0) {
            return nullptr;
        }
        channel->Write = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        return channel->Write >= 0 ? std::move(channel) : nullptr;
    }

    // Reads what is waiting, without blocking.
    std::string Drain() const {
        std::string text;
        char chunk[4096];
        for (;;) {
            ssize_t count = ::read(Read, chunk, sizeof chunk);
            if (count <= 0) {
                return text;
            }
            text.append(chunk, static_cast<std::size_t>(count));
        }
    }
};

// Standard error replaced by a descriptor for one test.
class StandardErrorAs {
  public:
    explicit StandardErrorAs(int fd) : _saved(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StandardErrorAs() {
        ::dup2(_saved, STDERR_FILENO);
        ::close(_saved);
    }
    StandardErrorAs(const StandardErrorAs&) = delete;
    StandardErrorAs& operator=(const StandardErrorAs&) = delete;

  private:
    int _saved;
};

std::shared_ptr<DefaultTraceListener> DefaultListenerOf(const TraceSource& source) {
    auto listeners = source.Listeners();
    return listeners.empty() ? nullptr
                             : std::dynamic_pointer_cast<DefaultTraceListener>(listeners.front());
}

// Far more than a pipe or a terminal holds.
constexpr int LineCount = 20000;
const std::string Line(100, 'x');

// Traces LineCount lines on a thread of its own; true when it ended within the
// deadline. Drains the channel afterwards, so that a blocked writer ends too.
bool TracesWithoutBlocking(TraceSource& source, const Channel& channel) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread tracer([&] {
        for (int i = 0; i < LineCount; ++i) {
            source.TraceEvent(TraceEventType::Warning, 0, Line);
        }
        done.set_value();
    });
    const bool inTime = finished.wait_for(10s) == std::future_status::ready;
    while (finished.wait_for(1ms) != std::future_status::ready) {
        channel.Drain();
    }
    tracer.join();
    return inTime;
}

TEST(DefaultTraceListenerTest, StandardErrorThatNobodyReadsNeverBlocksTracing) {
    struct Case {
        const char* Name;
        std::unique_ptr<Channel> (*Make)();
        bool Terminal;
    };
    for (const Case& c :
         {Case{"a pipe", &Channel::Pipe, false}, Case{"a terminal", &Channel::Terminal, true}}) {
        std::unique_ptr<Channel> channel = c.Make();
        ASSERT_NE(channel, nullptr) << c.Name;
        StandardErrorAs redirected(channel->Write);
        TraceSource source("Test", SourceLevels::All);  // its default listener sees the redirect
        auto listener = DefaultListenerOf(source);
        ASSERT_NE(listener, nullptr) << c.Name;
        EXPECT_EQ(listener->IsEnabled(), c.Terminal) << c.Name;
        EXPECT_TRUE(TracesWithoutBlocking(source, *channel)) << c.Name;
        if (c.Terminal) {
            EXPECT_GT(listener->DroppedCount(), 0u) << c.Name;
        } else {
            EXPECT_EQ(channel->Drain(), "") << c.Name << ": not a terminal, nothing written";
        }
    }
}

TEST(DefaultTraceListenerTest, ATerminalGetsEachEventAsOneLine) {
    std::unique_ptr<Channel> terminal = Channel::Terminal();
    ASSERT_NE(terminal, nullptr);
    StandardErrorAs redirected(terminal->Write);
    TraceSource source("Test", SourceLevels::All);
    source.TraceEvent(TraceEventType::Warning, 3, "bonjour");
    pollfd ready{terminal->Read, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    // The terminal turns the line end into CR LF.
    EXPECT_EQ(terminal->Drain(), "Test Warning: 3 : bonjour\r\n");
}

// A descriptor given explicitly is written whatever it is; what it does not
// take is dropped and counted, and once it is drained lines go through again.
TEST(DefaultTraceListenerTest, AGivenDescriptorDropsWhatItCannotTakeAtOnce) {
    std::unique_ptr<Channel> pipe = Channel::Pipe();
    ASSERT_NE(pipe, nullptr);
    DefaultTraceListener listener(pipe->Write);
    EXPECT_TRUE(listener.IsEnabled());
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread writer([&] {
        for (int i = 0; i < LineCount; ++i) {
            listener.WriteLine(Line);
        }
        done.set_value();
    });
    const bool inTime = finished.wait_for(10s) == std::future_status::ready;
    while (finished.wait_for(1ms) != std::future_status::ready) {
        pipe->Drain();
    }
    writer.join();
    EXPECT_TRUE(inTime);
    EXPECT_GT(listener.DroppedCount(), 0u);
    EXPECT_LT(listener.DroppedCount(), static_cast<std::uint64_t>(LineCount));

    pipe->Drain();
    const std::uint64_t dropped = listener.DroppedCount();
    listener.WriteLine("après");
    EXPECT_EQ(pipe->Drain(), "après\n");
    EXPECT_EQ(listener.DroppedCount(), dropped);
}

TEST(DefaultTraceListenerTest, TheDefaultListenerCanBeRemovedByName) {
    TraceSource source("Test");
    EXPECT_TRUE(source.RemoveListener("Default"));
    EXPECT_TRUE(source.Listeners().empty());
    EXPECT_FALSE(source.RemoveListener("Default"));
}

}  // namespace
}  // namespace Varendal::Platform
