// A minimal client of the simulated line for the tests: the slave side opened
// with plain termios in raw mode, reads bounded by a generous deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace Varendal::Rfid::Sim::Testing {

constexpr auto Deadline = std::chrono::seconds(10);

class LineClient {
  public:
    explicit LineClient(const std::string& path) {
        _fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (_fd < 0) {
            throw std::system_error(errno, std::generic_category(), "open " + path);
        }
        termios attributes{};
        ::tcgetattr(_fd, &attributes);
        ::cfmakeraw(&attributes);
        ::cfsetspeed(&attributes, B115200);
        ::tcsetattr(_fd, TCSANOW, &attributes);
    }
    ~LineClient() { Close(); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    int Fd() const { return _fd; }

    void Close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

    void Send(const std::string& text) {
        ASSERT_EQ(::write(_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Reads until `count` packets (each ended by CR LF) have come; fewer on a deadline or hang-up.
    std::vector<std::string> ReadPackets(std::size_t count) {
        std::vector<std::string> packets;
        while (packets.size() < count) {
            auto end = _buffer.find("\r\n");
            if (end != std::string::npos) {
                packets.push_back(_buffer.substr(0, end + 2));
                _buffer.erase(0, end + 2);
                continue;
            }
            if (!Fill()) {
                break;
            }
        }
        return packets;
    }

    // Reads packets until one equals `packet`; returns everything read up to and including it.
    std::vector<std::string> ReadUntil(const std::string& packet) {
        std::vector<std::string> packets;
        while (packets.empty() || packets.back() != packet) {
            auto next = ReadPackets(1);
            if (next.empty()) {
                break;
            }
            packets.push_back(next[0]);
        }
        return packets;
    }

    // Reads exactly `count` bytes, or fewer on a deadline or hang-up.
    std::string ReadBytes(std::size_t count) {
        while (_buffer.size() < count && Fill()) {
        }
        std::string bytes = _buffer.substr(0, std::min(count, _buffer.size()));
        _buffer.erase(0, bytes.size());
        return bytes;
    }

    // True once the line reports a hang-up (POLLHUP, a read of 0 or EIO).
    bool WaitForHangUp() {
        auto until = std::chrono::steady_clock::now() + Deadline;
        while (std::chrono::steady_clock::now() < until) {
            pollfd fd{_fd, POLLIN, 0};
            if (::poll(&fd, 1, RemainingMs(until)) <= 0) {
                return false;
            }
            if (fd.revents & (POLLHUP | POLLERR)) {
                return true;
            }
            char chunk[4096];
            ssize_t got = ::read(_fd, chunk, sizeof chunk);
            if (got == 0 || (got < 0 && errno == EIO)) {
                return true;
            }
        }
        return false;
    }

  private:
    static int RemainingMs(std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }

    // Waits for more bytes; false on the deadline or a hang-up.
    bool Fill() {
        auto until = std::chrono::steady_clock::now() + Deadline;
        pollfd fd{_fd, POLLIN, 0};
        if (::poll(&fd, 1, RemainingMs(until)) <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t got = ::read(_fd, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        _buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int _fd = -1;
    std::string _buffer;
};

}  // namespace Varendal::Rfid::Sim::Testing
