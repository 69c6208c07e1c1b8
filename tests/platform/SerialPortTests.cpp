/*
 * Drives a serial port against a pseudo-terminal: the port opens the slave by name while the test
 * plays the device on the master. Bytes sent to the master reach the port's watcher, which calls
 * handlers that read them into a mutex-guarded recorder; the test thread waits on that recorder's
 * condition variable and compares the contents. Writes go the other way and are read back from the
 * master. Handlers have to be set before the port is opened. Parameterised suites repeat a
 * scenario for each way a transfer, hold, pause or stalled write can end.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/SerialPortError.h"

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Upper bound for a single wait, not a delay: the waits return as soon as their condition holds,
// so a passing test rarely comes near it. It also serves as the timeout of writes that are
// expected to finish.
constexpr auto Deadline = 10s;

// The far end of the line: a pseudo-terminal master whose slave the port opens.
class PseudoTerminal {
  public:
    // The slave cannot be opened before grantpt() and unlockpt() have both succeeded, so the name
    // is fetched last. O_NOCTTY keeps the terminal from becoming the controlling terminal of the
    // test process. The master stays in blocking mode, which Send() relies on when the line is
    // full.
    PseudoTerminal() {
        _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) {
            throw std::system_error(errno, std::generic_category(), "posix_openpt");
        }
        char name[128];
        if (::ptsname_r(_master, name, sizeof name) != 0) {
            throw std::system_error(errno, std::generic_category(), "ptsname_r");
        }
        _slaveName = name;
    }
    ~PseudoTerminal() { CloseMaster(); }

    const std::string& SlaveName() const { return _slaveName; }

    // Hangs up the line as seen from the slave. May be called more than once, and the destructor
    // calls it again after a test has done so.
    void CloseMaster() {
        if (_master >= 0) {
            ::close(_master);
            // Without this reset a second call would close the same number again, which by then
            // may belong to another descriptor of the process.
            _master = -1;
        }
    }

    // Blocks while the line is full, so large blocks are sent from a thread of their own while the
    // port reads. The loop is needed because write() may accept a part only: if 4096 of 10000
    // bytes are taken, the next call starts at offset 4096 with 5904 left. ASSERT_GT leaves this
    // function alone, not the test that called it.
    void Send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t count = ::write(_master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(count, 0) << "write to master: " << std::strerror(errno);
            done += static_cast<std::size_t>(count);
        }
    }

    // Reads until `count` bytes came or the deadline passed.
    Bytes Receive(std::size_t count) {
        Bytes bytes;
        auto until = std::chrono::steady_clock::now() + Deadline;
        // The deadline covers the whole call, not each read, so a slow trickle of bytes cannot
        // extend it. On a timeout or a failed read the result is shorter than asked for, and
        // callers notice by comparing it with what they expected.
        while (bytes.size() < count && std::chrono::steady_clock::now() < until) {
            if (!WaitReadable(until)) {
                break;
            }
            std::uint8_t chunk[4096];
            // Asks for no more than is still missing, so bytes beyond the count stay in the line
            // for the next call. With 5000 wanted and 4096 already here, the next read is limited
            // to 904.
            ssize_t got = ::read(_master, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (got <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    // Reads once what the line holds, waiting up to `wait` for it.
    Bytes ReceiveSome(std::chrono::milliseconds wait) {
        Bytes bytes;
        if (WaitReadable(std::chrono::steady_clock::now() + wait)) {
            std::uint8_t chunk[4096];
            ssize_t got = ::read(_master, chunk, sizeof chunk);
            if (got > 0) {
                bytes.assign(chunk, chunk + got);
            }
        }
        return bytes;
    }

    // True also when poll() reports a hang-up or an error instead of data, so callers still have
    // to check what read() returns.
    bool WaitReadable(std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd fd{_master, POLLIN, 0};
        // A deadline already passed gives a negative remainder, which poll() would take as "wait
        // for ever". Clamped to 0, it becomes a check that returns at once.
        return ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1;
    }

  private:
    int _master = -1;
    std::string _slaveName;
};

// Collects what the port's handlers report, for a test thread to wait on.
class Recorder {
  public:
    // The handlers keep a pointer to this recorder and a reference to the port, so both must
    // outlive the last handler call.
    SerialPortHandlers ReadingHandlers(ISerialPort& port) {
        SerialPortHandlers handlers;
        handlers.DataReceived = [this, &port] {
            std::uint8_t chunk[1000];
            std::size_t count;
            // Reads until the port has nothing left, because one announcement may stand for more
            // than one chunk: 2500 waiting bytes take reads of up to 1000 each, and a final one
            // that returns 0.
            while ((count = port.Read(chunk)) > 0) {
                Append(chunk, count);
            }
        };
        handlers.Disconnected = [this](const std::error_code& error) { Disconnect(error); };
        return handlers;
    }

    void Append(const std::uint8_t* data, std::size_t count) {
        std::lock_guard lock(_mutex);
        _bytes.insert(_bytes.end(), data, data + count);
        ++_notifications;
        _changed.notify_all();
    }

    void Disconnect(const std::error_code& error) {
        std::lock_guard lock(_mutex);
        ++_disconnections;
        _lastError = error;
        _changed.notify_all();
    }

    // Waits for at least this many bytes in total since the start, not for new ones. More may have
    // come by the time it returns, so tests compare the whole contents afterwards. The predicate
    // is checked first, so bytes recorded before the call count and no wake-up is missed.
    bool WaitForBytes(std::size_t count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, Deadline, [&] { return _bytes.size() >= count; });
    }

    bool WaitForDisconnection() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, Deadline, [&] { return _disconnections > 0; });
    }

    // Returns a copy made under the lock, since a handler may still be appending while the caller
    // compares.
    Bytes ReceivedBytes() {
        std::lock_guard lock(_mutex);
        return _bytes;
    }

    int Disconnections() {
        std::lock_guard lock(_mutex);
        return _disconnections;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    Bytes _bytes;
    int _notifications = 0;
    int _disconnections = 0;
    std::error_code _lastError;
};

// Makes bytes whose position can be recognised, so that lost, repeated or swapped blocks show up
// in a comparison. Pattern(3, 2) gives 2, 9, 16.
Bytes Pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The step of 7 alone would repeat every 256 bytes, and a missing block of 256 would go
        // unseen. The slow term i / 251 breaks that period: with seed 0, byte 0 is 0 but byte 256
        // is 1792 + 1 = 1793, which the cast reduces to 1.
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

Bytes EveryByteValue() {
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

class SerialPortTest : public ::testing::Test {
  protected:
    // Builds the port with the slave's name but does not open it, so a test can still choose
    // handlers or put bytes on the line beforehand.
    SerialPortTest() : _port(MakeSerialPort(SerialPortSettings{_pty.SlaveName()})) {}

    void OpenReading() {
        // Has to come before Open(): an open port refuses new handlers with InvalidOperationError.
        _port->SetHandlers(_recorder.ReadingHandlers(*_port));
        _port->Open();
    }

    // The order of these members matters. The port's constructor needs the terminal's name, so the
    // terminal is built first; members are destroyed in reverse, so the port goes before the
    // recorder and the terminal its handlers and descriptor depend on.
    PseudoTerminal _pty;
    Recorder _recorder;
    std::unique_ptr<ISerialPort> _port;
};

// Each chunk is passed in a call of its own. The far side is compared with the chunks joined
// together, because a serial line keeps the order of bytes but not the boundaries between calls.
struct TransferCase {
    const char* Name;
    std::vector<Bytes> Chunks;
};

// Test names may hold only letters, digits and underscores and must be unique within the suite, so
// the case names are written without spaces.
std::string CaseName(const ::testing::TestParamInfo<TransferCase>& info) {
    return info.param.Name;
}

// The sizes range from a single byte up to 307200 bytes. ManyChunks joins 1 + 2 + 3 + 1000 + 2 =
// 1008 bytes, with a different seed for each pattern so that chunks swapped in order would be
// noticed.
std::vector<TransferCase> TransferCases() {
    return {
        {"OnePacket", {{0x7E, 0x52, 0x76, '0', '0', '0', '0', '2', '.', '0', '7', 0x0D, 0x0A}}},
        // Raw mode: carriage returns, line feeds, XON/XOFF, interrupt and erase characters
        // and bytes above 0x7F all pass unchanged.
        {"EveryByteValue", {EveryByteValue()}},
        {"ManyChunks", {Pattern(1), Pattern(2, 1), Pattern(3, 2), Pattern(1000, 3), {0x0D, 0x0A}}},
        // More than the port buffers for a reader and more than the device holds.
        {"LargeBlock", {Pattern(300 * 1024, 9)}},
    };
}

Bytes Concatenate(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const auto& chunk : chunks) {
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    return all;
}

class SerialPortTransferTest : public SerialPortTest,
                               public ::testing::WithParamInterface<TransferCase> {};

TEST_P(SerialPortTransferTest, BytesFromTheLineArriveThroughRead) {
    OpenReading();
    Bytes expected = Concatenate(GetParam().Chunks);
    // Sends from another thread because a blocking write to the master stalls once the line is
    // full, while this thread has to be free to wait for the bytes with a deadline.
    auto sender = std::async(std::launch::async, [&] {
        for (const auto& chunk : GetParam().Chunks) {
            _pty.Send(chunk);
        }
    });
    ASSERT_TRUE(_recorder.WaitForBytes(expected.size()));
    sender.get();
    EXPECT_EQ(_recorder.ReceivedBytes(), expected);
}

TEST_P(SerialPortTransferTest, WritesReachTheLineUnchanged) {
    OpenReading();
    Bytes expected = Concatenate(GetParam().Chunks);
    // The far end reads at the same time as the port writes; otherwise a block larger than the
    // line holds could not complete and the write would run into its timeout.
    auto receiver = std::async(std::launch::async, [&] { return _pty.Receive(expected.size()); });
    for (const auto& chunk : GetParam().Chunks) {
        // Get() waits for each write before the next starts and rethrows its failure, so an error
        // ends the test here and not as a mere mismatch of bytes.
        _port->WriteAsync(chunk, Deadline).Get();
    }
    EXPECT_EQ(receiver.get(), expected);
}

INSTANTIATE_TEST_SUITE_P(Transfers, SerialPortTransferTest, ::testing::ValuesIn(TransferCases()),
                         CaseName);

TEST_F(SerialPortTest, ReaderThatFallsBehindGetsEveryByteInOrder) {
    // The handler only announces; the test thread reads later, so the port has to
    // stop reading the device while its buffer is full and resume on Read().
    std::mutex mutex;
    std::condition_variable announced;
    int announcements = 0;
    SerialPortHandlers handlers;
    handlers.DataReceived = [&] {
        std::lock_guard lock(mutex);
        ++announcements;
        announced.notify_all();
    };
    _port->SetHandlers(handlers);
    _port->Open();

    Bytes expected = Pattern(512 * 1024, 5);
    auto sender = std::async(std::launch::async, [&] { _pty.Send(expected); });
    Bytes received;
    int seen = 0;
    while (received.size() < expected.size()) {
        {
            std::unique_lock lock(mutex);
            // Compares a counter instead of a flag, so an announcement made while the loop below
            // was reading is not lost. With seen at 3 and announcements at 5, the wait passes at
            // once and one round of reading serves both.
            ASSERT_TRUE(announced.wait_for(lock, Deadline, [&] { return announcements > seen; }));
            seen = announcements;
        }
        std::uint8_t chunk[8192];
        std::size_t count;
        // Must read until 0: the port resumes reading the device as its buffer empties, and the
        // next wait depends on a new announcement, which bytes left behind here need not cause.
        while ((count = _port->Read(chunk)) > 0) {
            received.insert(received.end(), chunk, chunk + count);
        }
    }
    sender.get();
    EXPECT_EQ(received, expected);
}

// Each thread fills its packets with one letter, so a packet that was cut into by another is
// visible as a slice with two values. The order in which threads get their turn is left open.
TEST_F(SerialPortTest, WritesFromSeveralThreadsNeverInterleave) {
    OpenReading();
    constexpr std::size_t PacketSize = 10 * 1024;
    constexpr int Threads = 4;
    constexpr int PacketsPerThread = 8;
    auto receiver = std::async(
        std::launch::async, [&] { return _pty.Receive(PacketSize * Threads * PacketsPerThread); });
    std::vector<std::future<void>> writers;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value, since the loop goes on changing it while this
        // writer may not have started yet.
        writers.push_back(std::async(std::launch::async, [&, t] {
            Bytes packet(PacketSize, static_cast<std::uint8_t>('A' + t));
            // Issued without waiting in between: the later ones queue behind the first.
            std::vector<Task<>> writes;
            for (int i = 0; i < PacketsPerThread; ++i) {
                writes.push_back(_port->WriteAsync(packet, Deadline));
            }
            for (auto& write : writes) {
                write.Get();
            }
        }));
    }
    for (auto& writer : writers) {
        writer.get();
    }
    Bytes all = receiver.get();
    // Has to hold before slicing: the loop takes full packets from the start, and a short total
    // would make the last subspan reach past the end.
    ASSERT_EQ(all.size(), PacketSize * Threads * PacketsPerThread);
    for (std::size_t start = 0; start < all.size(); start += PacketSize) {
        auto packet = std::span(all).subspan(start, PacketSize);
        EXPECT_TRUE(
            std::all_of(packet.begin(), packet.end(), [&](auto b) { return b == packet[0]; }))
            << "packet at " << start << " is mixed";
    }
}

// An open port is exclusive. Either error code is accepted, because the refusal may come from the
// device or from a lock, but the message shown to the user has to be the same.
TEST_F(SerialPortTest, SecondOpenOfTheSamePortFailsAsInUse) {
    OpenReading();
    SerialPort second(SerialPortSettings{_pty.SlaveName()});
    try {
        second.Open();
        FAIL() << "the second open succeeded";
    } catch (const std::system_error& error) {
        EXPECT_TRUE(error.code() == std::errc::device_or_resource_busy ||
                    error.code() == std::errc::operation_would_block)
            << error.code().message();
        EXPECT_EQ(std::string(error.what()),
                  "Le port série « " + _pty.SlaveName() + " » est déjà utilisé.");
    }
    EXPECT_FALSE(second.IsOpen());
    // The first one is untouched.
    _pty.Send({1, 2, 3});
    // Shows that the failed attempt neither closed the first port nor changed it so that it stops
    // delivering.
    EXPECT_TRUE(_recorder.WaitForBytes(3));
}

// Close() has to give up the device before it returns, for the second port opens the same name at
// once with no retry.
TEST_F(SerialPortTest, PortCanBeOpenedAgainOnceClosed) {
    OpenReading();
    _port->Close();
    SerialPort again(SerialPortSettings{_pty.SlaveName()});
    EXPECT_NO_THROW(again.Open());
}

// One way in which opening fails, with the error code and the exact text expected for it.
struct OpenFailureCase {
    const char* Name;
    // Makes the port to open; a pseudo-terminal is at hand for the cases that need one.
    std::function<std::string(PseudoTerminal&)> Prepare;
    std::errc Error;
    std::string MessageFormat;  // "{}" stands for the port name
    bool NeedsUnprivilegedUser;
};

class SerialPortOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(SerialPortOpenFailureTest, FailsClearly) {
    const auto& c = GetParam();
    // Permission bits do not stop root, so the open would succeed there and the case would prove
    // nothing.
    if (c.NeedsUnprivilegedUser && ::geteuid() == 0) {
        GTEST_SKIP() << "root may open any device";
    }
    PseudoTerminal pty;
    std::string path = c.Prepare(pty);
    SerialPort port(SerialPortSettings{path});
    try {
        port.Open();
        FAIL() << "open succeeded";
    } catch (const SerialPortError& error) {
        // A different exception type is not caught here and fails the test by itself, so this
        // checks both the type and the code.
        EXPECT_EQ(error.code(), std::make_error_code(c.Error)) << error.code().message();
        std::string expected = c.MessageFormat;
        // Replaces the two characters of the placeholder with the path, so "« {} » n'est pas un
        // port série." becomes "« /dev/null » n'est pas un port série.".
        expected.replace(expected.find("{}"), 2, path);
        EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_FALSE(port.IsOpen());
    // A port whose open failed behaves as a closed one: writing gives an error rather than waiting
    // for the deadline.
    EXPECT_THROW(port.WriteAsync(Bytes{1}, Deadline).Get(), std::system_error);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SerialPortOpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"Missing", [](auto&) { return std::string("/dev/ttyDoesNotExist42"); },
                        std::errc::no_such_file_or_directory, "Le port série « {} » n'existe pas.",
                        false},
        OpenFailureCase{"NotATerminal", [](auto&) { return std::string("/dev/null"); },
                        std::errc::inappropriate_io_control_operation,
                        "« {} » n'est pas un port série.", false},
        OpenFailureCase{"NoPermission",
                        [](PseudoTerminal& pty) {
                            ::chmod(pty.SlaveName().c_str(), 0);
                            // The slave keeps existing with no permission bits, so the open fails
                            // for lack of access and not because the name is missing.
                            return pty.SlaveName();
                        },
                        std::errc::permission_denied,
                        "L'accès au port série « {} » est refusé : l'utilisateur doit avoir le "
                        "droit d'utiliser les ports série, par exemple en étant membre du groupe "
                        "dialout.",
                        true}),
    [](const auto& info) { return info.param.Name; });

// Settings that the port has to refuse, and the name of the setting that the error must blame.
struct SettingsCase {
    const char* Name;
    SerialPortSettings Settings;
    const char* ParamName;
};

class SerialPortSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SerialPortSettingsTest, UnsupportedSettingsFailBeforeOpening) {
    PseudoTerminal pty;
    SerialPortSettings settings = GetParam().Settings;
    // The name can only be filled in here, because the cases are built when the tests are
    // registered, before this terminal exists.
    settings.PortName = pty.SlaveName();
    SerialPort port(settings);
    try {
        port.Open();
        FAIL() << "open succeeded";
    } catch (const ArgumentOutOfRangeError& error) {
        EXPECT_EQ(error.ParamName(), GetParam().ParamName);
    }
    EXPECT_FALSE(port.IsOpen());
    // Nothing was taken: a valid port opens at once.
    EXPECT_NO_THROW(SerialPort(SerialPortSettings{pty.SlaveName()}).Open());
}

// Starts from the default settings and applies one change, so that a refusal can be put down to
// that change alone.
SerialPortSettings With(std::function<void(SerialPortSettings&)> change) {
    SerialPortSettings settings;
    change(settings);
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SerialPortSettingsTest,
    ::testing::Values(
        SettingsCase{"OddRate", With([](auto& s) { s.BaudRate = 12345; }), "BaudRate"},
        SettingsCase{"NineDataBits", With([](auto& s) { s.DataBits = 9; }), "DataBits"},
        SettingsCase{"OneAndAHalfStopBitsOnEightBits",
                     With([](auto& s) { s.StopBitCount = StopBits::OnePointFive; }),
                     "StopBitCount"}),
    [](const auto& info) { return info.param.Name; });

TEST_F(SerialPortTest, OtherStandardSettingsOpen) {
    for (auto settings : {With([](auto& s) { s.BaudRate = 9600; }),
                          With([](auto& s) { s.ParityMode = Parity::Even; }),
                          With([](auto& s) { s.StopBitCount = StopBits::Two; }),
                          With([](auto& s) { s.DataBits = 7; }),
                          With([](auto& s) { s.DtrEnable = s.RtsEnable = false; })}) {
        // The port is destroyed at the end of each turn, which frees the name for the next one.
        // The fixture's own port stays closed throughout, as it would otherwise hold the device.
        settings.PortName = _pty.SlaveName();
        SerialPort port(settings);
        EXPECT_NO_THROW(port.Open());
    }
}

TEST_F(SerialPortTest, HangUpIsReportedOnceAndLaterWritesFail) {
    OpenReading();
    _pty.Send({0x41, 0x42});
    // Waits for the bytes before hanging up, because a pseudo-terminal may drop what its slave has
    // not read when the master goes away.
    ASSERT_TRUE(_recorder.WaitForBytes(2));
    _pty.CloseMaster();
    ASSERT_TRUE(_recorder.WaitForDisconnection());

    try {
        _port->WriteAsync(Bytes{0x7E, 0x72, 0x76, 0x0D, 0x0A}, Deadline).Get();
        FAIL() << "write after hang-up succeeded";
    } catch (const std::system_error& error) {
        // After a loss the write fails with an I/O error and a message about the lost link, unlike
        // a write on a port that was closed, which reports a bad descriptor.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::io_error));
        EXPECT_EQ(std::string(error.what()),
                  "La liaison avec le port série « " + _pty.SlaveName() + " » a été perdue.");
    }
    // The watcher has ended on its own, so Close() has nothing left to wait for.
    auto closing = std::async(std::launch::async, [&] { _port->Close(); });
    ASSERT_EQ(closing.wait_for(Deadline), std::future_status::ready);
    // Checked after Close() has returned, so a second report made while closing would be counted
    // too.
    EXPECT_EQ(_recorder.Disconnections(), 1);
    EXPECT_EQ(_recorder.ReceivedBytes(), (Bytes{0x41, 0x42}));
}

TEST_F(SerialPortTest, BytesLeftFromBeforeTheOpenAreNotDelivered) {
    // These bytes wait in the line before the port is open. Were they kept, the recorder would
    // begin with 0x0A and the comparison below would fail; the new packet differs in its second
    // byte as well, 0x42 instead of 0x41.
    _pty.Send({0x0A, 0x7E, 0x41});
    OpenReading();
    _pty.Send({0x7E, 0x42, 0x0D, 0x0A});
    ASSERT_TRUE(_recorder.WaitForBytes(4));
    EXPECT_EQ(_recorder.ReceivedBytes(), (Bytes{0x7E, 0x42, 0x0D, 0x0A}));
}

// The ways to end a hold before its time is up. A write and a hold of zero release the waiting
// bytes; Close drops them.
enum class HoldEnd { Write, HoldOfZero, Close };

class SerialPortHoldTest : public SerialPortTest, public ::testing::WithParamInterface<HoldEnd> {};

// After the first delivery the handler asks for a hold far longer than the
// test's deadline: what comes later is delivered only because the hold ended.
TEST_P(SerialPortHoldTest, WhatArrivesDuringAHoldIsDeliveredOnceItEnds) {
    SerialPortHandlers handlers = _recorder.ReadingHandlers(*_port);
    // Wraps the recorder's own handler. The flag lives inside the closure, hence mutable, and
    // needs no lock because handler calls of one port do not overlap.
    handlers.DataReceived = [this, read = handlers.DataReceived, first = true]() mutable {
        // Before the bytes are recorded, so that the test ends a hold already asked for.
        if (std::exchange(first, false)) {
            _port->HoldDelivery(1h);
        }
        read();
    };
    _port->SetHandlers(std::move(handlers));
    _port->Open();
    _pty.Send({0x41});
    ASSERT_TRUE(_recorder.WaitForBytes(1));
    _pty.Send({0x42});
    // Sent separately from the byte before it, so the hold has to cover more than one arrival and
    // still keep their order.
    _pty.Send({0x43, 0x44});
    switch (GetParam()) {
        case HoldEnd::Write: {
            auto receiver = std::async(std::launch::async, [&] { return _pty.Receive(1); });
            // Sending ends the hold. The far end reads the byte back to confirm that the write
            // really went out and did not merely release the delivery.
            _port->WriteAsync(Bytes{0x58}, Deadline).Get();
            EXPECT_EQ(receiver.get(), Bytes{0x58});
            break;
        }
        case HoldEnd::HoldOfZero:
            _port->HoldDelivery(0ms);
            break;
        case HoldEnd::Close: {
            auto closing = std::async(std::launch::async, [&] { _port->Close(); });
            ASSERT_EQ(closing.wait_for(Deadline), std::future_status::ready);
            // The three bytes sent during the hold are not delivered on closing. This case returns
            // here because the check after the switch expects all four.
            EXPECT_EQ(_recorder.ReceivedBytes(), Bytes{0x41});
            return;
        }
    }
    ASSERT_TRUE(_recorder.WaitForBytes(4));
    EXPECT_EQ(_recorder.ReceivedBytes(), (Bytes{0x41, 0x42, 0x43, 0x44}));
}

INSTANTIATE_TEST_SUITE_P(Ends, SerialPortHoldTest,
                         ::testing::Values(HoldEnd::Write, HoldEnd::HoldOfZero, HoldEnd::Close),
                         [](const ::testing::TestParamInfo<HoldEnd>& info) {
                             switch (info.param) {
                                 case HoldEnd::Write:
                                     return std::string("Write");
                                 case HoldEnd::HoldOfZero:
                                     return std::string("HoldOfZero");
                                 case HoldEnd::Close:
                                     return std::string("Close");
                             }
                             return std::string();
                         });

// Short holds one after another: every byte arrives, in order.
TEST_F(SerialPortTest, BytesKeepTheirOrderAcrossHolds) {
    SerialPortHandlers handlers = _recorder.ReadingHandlers(*_port);
    handlers.DataReceived = [this, read = handlers.DataReceived] {
        read();
        // Asks for the hold after reading, so each delivery is followed by a short pause in which
        // more chunks gather. The 3000 bytes go out as 100 chunks of 30, many of which can fall
        // within a hold.
        _port->HoldDelivery(2ms);
    };
    _port->SetHandlers(std::move(handlers));
    _port->Open();
    const Bytes expected = Pattern(3000, 5);
    auto sender = std::async(std::launch::async, [&] {
        // The size is a multiple of 30, so the last chunk, from 2970 to 3000, ends exactly at the
        // end of the data. Another size would need the end to be limited.
        for (std::size_t i = 0; i < expected.size(); i += 30) {
            _pty.Send(Bytes(expected.begin() + static_cast<std::ptrdiff_t>(i),
                            expected.begin() + static_cast<std::ptrdiff_t>(i + 30)));
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(_recorder.WaitForBytes(expected.size()));
    sender.get();
    EXPECT_EQ(_recorder.ReceivedBytes(), expected);
}

// A hold that runs its course is followed by a read without poll(): when that
// read finds nothing, the line is watched as usual, whether bytes come later
// or the line hangs up.
enum class AfterHold { BytesLater, HangUp };

class SerialPortAfterHoldTest : public SerialPortTest,
                                public ::testing::WithParamInterface<AfterHold> {};

TEST_P(SerialPortAfterHoldTest, ALineQuietWhenAHoldRunsOutIsStillWatched) {
    SerialPortHandlers handlers = _recorder.ReadingHandlers(*_port);
    handlers.DataReceived = [this, read = handlers.DataReceived, first = true]() mutable {
        read();
        if (std::exchange(first, false)) {
            // Here the hold comes after the read, unlike in the test of holds ended early: the
            // first byte is already recorded and nothing is waiting when the hold runs out.
            _port->HoldDelivery(5ms);
        }
    };
    _port->SetHandlers(std::move(handlers));
    _port->Open();
    _pty.Send({0x41});
    ASSERT_TRUE(_recorder.WaitForBytes(1));
    // Time for the hold to run out on the quiet line; were it still running,
    // what follows would only be delivered when it ends, so a loaded machine
    // can make the test weaker, never wrong.
    std::this_thread::sleep_for(50ms);
    if (GetParam() == AfterHold::HangUp) {
        _pty.CloseMaster();
        ASSERT_TRUE(_recorder.WaitForDisconnection());
        EXPECT_EQ(_recorder.Disconnections(), 1);
    } else {
        _pty.Send({0x42, 0x43});
        ASSERT_TRUE(_recorder.WaitForBytes(3));
        // An empty read after the hold must be taken as a quiet line and not as a hang-up, so no
        // disconnection may have been reported.
        EXPECT_EQ(_recorder.Disconnections(), 0);
    }
    EXPECT_EQ(_recorder.ReceivedBytes(),
              GetParam() == AfterHold::HangUp ? Bytes{0x41} : (Bytes{0x41, 0x42, 0x43}));
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialPortAfterHoldTest,
                         ::testing::Values(AfterHold::BytesLater, AfterHold::HangUp),
                         [](const ::testing::TestParamInfo<AfterHold>& info) {
                             return std::string(info.param == AfterHold::HangUp ? "HangUp"
                                                                                : "BytesLater");
                         });

TEST_F(SerialPortTest, WriteOnAClosedPortFails) {
    // Covers a port that was never opened; the rest of the test covers one that was opened and
    // then closed. Both refuse the write.
    EXPECT_THROW(_port->WriteAsync(Bytes{1}, Deadline).Get(), SerialPortError);
    OpenReading();
    _port->Close();
    try {
        _port->WriteAsync(Bytes{1}, Deadline).Get();
        FAIL() << "write on a closed port succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::bad_file_descriptor));
        EXPECT_EQ(std::string(error.what()),
                  "Le port série « " + _pty.SlaveName() + " » n'est pas ouvert.");
    }
    _port->Close();  // idempotent
    EXPECT_FALSE(_port->IsOpen());
}

// How a write that the device could not take at once ends.
enum class StallEnd { FarEndReads, TimeOut, Close, HangUp };

class SerialPortStalledWriteTest : public SerialPortTest,
                                   public ::testing::WithParamInterface<StallEnd> {};

// Queues two writes that cannot finish and ends them in each possible way. The second never gets
// its turn before the end comes, yet it must end the same way as the first.
TEST_P(SerialPortStalledWriteTest, NeitherTheWriterNorCloseWaitsForTheLine) {
    OpenReading();
    const StallEnd end = GetParam();
    // Nobody reads the master: the line holds far less than this.
    const Bytes first = Pattern(4 * 1024 * 1024, 1);
    const Bytes second = Pattern(1000, 2);
    // Only the TimeOut case may end by time. In the others the limit is an hour, so a write that
    // ends within the test was ended by the event under test.
    const auto timeout = end == StallEnd::TimeOut ? 50ms : std::chrono::milliseconds(1h);
    Task<> firstWrite = _port->WriteAsync(first, timeout);
    Task<> secondWrite = _port->WriteAsync(second, timeout);
    // Both calls returned although the device took only part of the first write.
    EXPECT_FALSE(firstWrite.IsCompleted());
    EXPECT_FALSE(secondWrite.IsCompleted());

    // Expects a SerialPortError with this code. An exception of another type, such as a timeout,
    // passes through and fails the test.
    auto expectFailure = [](Task<>& write, std::errc error) {
        try {
            write.Get();
            ADD_FAILURE() << "the write finished";
        } catch (const SerialPortError& failure) {
            EXPECT_EQ(failure.code(), std::make_error_code(error));
        }
    };
    switch (end) {
        case StallEnd::FarEndReads: {
            // Reading 4194304 + 1000 bytes frees the line bit by bit, which lets the port finish
            // the first write and then start the second. The writes are waited for afterwards
            // because they depend on this reading.
            Bytes all = _pty.Receive(first.size() + second.size());
            firstWrite.Get();
            secondWrite.Get();
            Bytes expected = first;
            expected.insert(expected.end(), second.begin(), second.end());
            EXPECT_TRUE(all == expected) << "the bytes came mixed or incomplete";
            break;
        }
        case StallEnd::TimeOut:
            // Each write carries its own limit, and the queued one runs out as well although it
            // was waiting behind the other.
            EXPECT_THROW(firstWrite.Get(), TimeoutError);
            EXPECT_THROW(secondWrite.Get(), TimeoutError);
            break;
        case StallEnd::Close:
            _port->Close();
            // Close returned, and the writes ended with it.
            ASSERT_TRUE(firstWrite.IsCompleted());
            ASSERT_TRUE(secondWrite.IsCompleted());
            expectFailure(firstWrite, std::errc::operation_canceled);
            expectFailure(secondWrite, std::errc::operation_canceled);
            break;
        case StallEnd::HangUp:
            _pty.CloseMaster();
            expectFailure(firstWrite, std::errc::io_error);
            expectFailure(secondWrite, std::errc::io_error);
            // The loss has to reach the Disconnected handler too, and not only the writers that
            // were waiting.
            ASSERT_TRUE(_recorder.WaitForDisconnection());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SerialPortStalledWriteTest,
                         ::testing::Values(StallEnd::FarEndReads, StallEnd::TimeOut,
                                           StallEnd::Close, StallEnd::HangUp),
                         [](const auto& info) {
                             switch (info.param) {
                                 case StallEnd::FarEndReads:
                                     return "FarEndReads";
                                 case StallEnd::TimeOut:
                                     return "TimeOut";
                                 case StallEnd::Close:
                                     return "Close";
                                 case StallEnd::HangUp:
                                     return "HangUp";
                             }
                             return "Unknown";
                         });

// An open port rejects both calls instead of replacing its handlers or its descriptor while the
// watcher may be using them.
TEST_F(SerialPortTest, OpenTwiceAndLateHandlersAreRefused) {
    OpenReading();
    EXPECT_THROW(_port->Open(), InvalidOperationError);
    EXPECT_THROW(_port->SetHandlers({}), InvalidOperationError);
}

// Closing or destroying the port from inside one of its own handlers must
// neither deadlock nor run a handler afterwards.
enum class InsideHandler { CloseOnData, DestroyOnData, CloseOnHangUp, DestroyOnHangUp };

class SerialPortCloseInsideHandlerTest : public ::testing::TestWithParam<InsideHandler> {};

TEST_P(SerialPortCloseInsideHandlerTest, DoesNotDeadlock) {
    const InsideHandler how = GetParam();
    const bool destroy =
        how == InsideHandler::DestroyOnData || how == InsideHandler::DestroyOnHangUp;
    const bool onData = how == InsideHandler::CloseOnData || how == InsideHandler::DestroyOnData;
    PseudoTerminal pty;
    // Held by a local pointer instead of the fixture, because some cases destroy the port from
    // inside its handler.
    auto port = std::make_unique<SerialPort>(SerialPortSettings{pty.SlaveName()});
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    // Counts only after Close() or the destructor has returned, so a deadlock inside the handler
    // shows up as the wait below timing out. The mutex is taken after closing, so it is not held
    // while the port shuts down.
    auto finish = [&] {
        if (destroy) {
            port.reset();
        } else {
            port->Close();
        }
        std::lock_guard lock(mutex);
        ++calls;
        done.notify_all();
    };
    SerialPortHandlers handlers;
    if (onData) {
        handlers.DataReceived = finish;
    } else {
        handlers.Disconnected = [&](const std::error_code&) { finish(); };
    }
    port->SetHandlers(handlers);
    port->Open();
    if (onData) {
        pty.Send({1, 2, 3});
    } else {
        pty.CloseMaster();
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, Deadline, [&] { return calls > 0; }));
    // Released before the port is destroyed below: a handler that wrongly ran then would need this
    // mutex, and would block instead of being counted.
    lock.unlock();
    if (!destroy) {
        EXPECT_FALSE(port->IsOpen());
        // More bytes after Close() reach no handler.
        if (onData) {
            pty.Send({4, 5, 6});
        }
        port.reset();
    }
    lock.lock();
    // The port is gone in every case by now, so the count is final: one call, with none caused by
    // the later bytes or by the destruction.
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Handlers, SerialPortCloseInsideHandlerTest,
                         ::testing::Values(InsideHandler::CloseOnData, InsideHandler::DestroyOnData,
                                           InsideHandler::CloseOnHangUp,
                                           InsideHandler::DestroyOnHangUp),
                         [](const auto& info) {
                             switch (info.param) {
                                 case InsideHandler::CloseOnData:
                                     return "CloseOnData";
                                 case InsideHandler::DestroyOnData:
                                     return "DestroyOnData";
                                 case InsideHandler::CloseOnHangUp:
                                     return "CloseOnHangUp";
                                 case InsideHandler::DestroyOnHangUp:
                                     return "DestroyOnHangUp";
                             }
                             return "Unknown";
                         });

// --- Paused reading ---

// While the reading is paused nothing is delivered, though writes go on; on
// resuming what waited comes, in order. A hang-up while paused is still
// reported, after the bytes the line still held.
enum class WhilePaused { Resume, HangUp };

class SerialPortPauseTest : public SerialPortTest,
                            public ::testing::WithParamInterface<WhilePaused> {};

TEST_P(SerialPortPauseTest, NothingIsReadUntilTheReadingResumes) {
    SerialPortHandlers handlers = _recorder.ReadingHandlers(*_port);
    handlers.DataReceived = [this, read = handlers.DataReceived, first = true]() mutable {
        read();
        if (std::exchange(first, false)) {
            // Pauses from inside the handler, after the first byte has been read, so the pause is
            // in force before the watcher goes back to the device.
            _port->PauseReading(true);
        }
    };
    _port->SetHandlers(std::move(handlers));
    _port->Open();
    _pty.Send({0x41});
    ASSERT_TRUE(_recorder.WaitForBytes(1));
    _pty.Send({0x42, 0x43});
    // A write goes out while paused; its round trip through the line also
    // gives a reading that ignored the pause time to show.
    auto receiver = std::async(std::launch::async, [&] { return _pty.Receive(1); });
    _port->WriteAsync(Bytes{0x58}, Deadline).Get();
    EXPECT_EQ(receiver.get(), Bytes{0x58});
    // The bytes 0x42 and 0x43 were sent before the write made its round trip, yet they must still
    // be waiting.
    EXPECT_EQ(_recorder.ReceivedBytes(), Bytes{0x41});
    if (GetParam() == WhilePaused::HangUp) {
        _pty.CloseMaster();
        ASSERT_TRUE(_recorder.WaitForDisconnection());
        EXPECT_EQ(_recorder.Disconnections(), 1);
    } else {
        _port->PauseReading(false);
        ASSERT_TRUE(_recorder.WaitForBytes(3));
    }
    // A pseudo-terminal whose master is gone may drop what its slave held;
    // what was delivered is whole and in order.
    const Bytes received = _recorder.ReceivedBytes();
    const Bytes all{0x41, 0x42, 0x43};
    // Also protects the comparison below, which walks the expected bytes for as many steps as were
    // received and would run past their end if there were more.
    ASSERT_LE(received.size(), all.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), all.begin()));
    // Only resuming promises the full three bytes. After a hang-up, 0x41 alone is accepted as well
    // as 0x41, 0x42, 0x43, but not 0x41, 0x43.
    if (GetParam() == WhilePaused::Resume) {
        EXPECT_EQ(received, all);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SerialPortPauseTest,
                         ::testing::Values(WhilePaused::Resume, WhilePaused::HangUp),
                         [](const ::testing::TestParamInfo<WhilePaused>& info) {
                             return std::string(info.param == WhilePaused::HangUp ? "HangUp"
                                                                                  : "Resume");
                         });

// --- Handlers never overlap ---

// Every handler counts itself in and out with a plain counter and no lock:
// two calls that overlapped would see the other inside, and ThreadSanitizer
// would report the unguarded counter. Deliveries, holds asked for and ended,
// pauses, writes from several threads and the end (hang-up or Close) race.
enum class OverlapEnd { HangUp, Close };

class SerialPortOverlapTest : public SerialPortTest,
                              public ::testing::WithParamInterface<OverlapEnd> {
  protected:
    // Counts in and out; returns whether another call was inside.
    bool Enter() { return ++_inside != 1; }
    void Leave() { --_inside; }

    // A lone call raises it from 0 to 1 and Enter() returns false; a second call entering before
    // Leave() sees 2 and returns true.
    int _inside = 0;  // deliberately unguarded
    // Atomic, unlike the counter above, so that these totals do not themselves cause a race
    // report.
    std::atomic<int> _overlaps{0};
    std::atomic<int> _calls{0};
};

TEST_P(SerialPortOverlapTest, HandlerCallsOfOnePortNeverOverlap) {
    SerialPortHandlers handlers;
    // Wraps the body of each handler, so calls of different handlers are checked against one
    // another and not only against calls of the same one. It is copied into the handlers, which
    // therefore do not refer to this local.
    const auto guarded = [this](const std::function<void()>& body) {
        if (Enter()) {
            _overlaps.fetch_add(1);
        }
        _calls.fetch_add(1);
        body();
        std::this_thread::yield();  // a wider window for an overlapping call
        Leave();
    };
    handlers.DataReceived = [this, guarded] {
        guarded([this] {
            std::uint8_t chunk[512];
            std::size_t count;
            while ((count = _port->Read(chunk)) > 0) {
                _recorder.Append(chunk, count);
            }
            // Keeps a short hold running after each delivery, so that the writers and the toggling
            // thread have something to end.
            _port->HoldDelivery(1ms);
        });
    };
    // Nothing to do in the body, but the call still has to count itself in and out.
    handlers.ErrorReceived = [guarded](SerialError) { guarded([] {}); };
    handlers.PinChanged = [guarded](SerialPinChange) { guarded([] {}); };
    handlers.Disconnected = [this, guarded](const std::error_code& error) {
        guarded([this, error] { _recorder.Disconnect(error); });
    };
    _port->SetHandlers(std::move(handlers));
    _port->Open();

    const Bytes sent = Pattern(200 * 1024, 3);
    std::atomic<bool> stop{false};
    std::atomic<bool> hangUp{false};
    std::vector<std::thread> racers;
    // Writers: each write ends a hold from outside the watcher.
    for (int i = 0; i < 3; ++i) {
        racers.emplace_back([this, &stop] {
            while (!stop.load()) {
                try {
                    // Writes until the port is lost or closed. Close() comes before the stop flag
                    // is set, so a writer may leave through the exception or through the flag.
                    _port->WriteAsync(Bytes{0x7E, 0x0D, 0x0A}, Deadline).Get();
                } catch (const std::system_error&) {
                    return;  // lost or closed
                }
            }
        });
    }
    // Holds ended and pauses toggled from outside the watcher.
    racers.emplace_back([this, &stop] {
        while (!stop.load()) {
            _port->HoldDelivery(0ms);
            _port->PauseReading(true);
            std::this_thread::yield();
            // Resuming comes last in each turn, so the thread never stops with the reading paused;
            // a pause left on would keep the bytes from arriving.
            _port->PauseReading(false);
        }
    });
    // The far end: sends the bytes, takes what the port writes off the line
    // (so that writers never stall) and, when told, hangs up.
    std::thread farEnd([this, &sent, &stop, &hangUp] {
        // Sends 204800 bytes as 204 chunks of 1000 and one of 800, the remainder that the minimum
        // yields. Between chunks it takes off what the port has written, without waiting.
        for (std::size_t i = 0; i < sent.size(); i += 1000) {
            const auto from = sent.begin() + static_cast<std::ptrdiff_t>(i);
            _pty.Send(Bytes(from, from + static_cast<std::ptrdiff_t>(
                                             std::min<std::size_t>(1000, sent.size() - i))));
            (void)_pty.ReceiveSome(0ms);
        }
        while (!stop.load()) {
            if (hangUp.load()) {
                // The hang-up is done on this thread because it is the one that uses the master:
                // closing it elsewhere would race with the reads and writes made here.
                _pty.CloseMaster();
                return;
            }
            (void)_pty.ReceiveSome(5ms);
        }
    });
    // The data has to be complete before the end is triggered, as a hang-up or Close() could
    // otherwise drop a part and the final comparison would fail for a reason unrelated to overlap.
    ASSERT_TRUE(_recorder.WaitForBytes(sent.size()));
    if (GetParam() == OverlapEnd::HangUp) {
        hangUp.store(true);
        ASSERT_TRUE(_recorder.WaitForDisconnection());
    }
    // Called while the racers are still running, so that closing competes with writes, holds and
    // pauses. The stop flag follows only afterwards.
    _port->Close();
    stop.store(true);
    for (auto& racer : racers) {
        racer.join();
    }
    farEnd.join();
    EXPECT_EQ(_overlaps.load(), 0);
    // Guards against an empty success: with no handler calls, or just one, there could be no
    // overlap to find.
    EXPECT_GT(_calls.load(), 1);
    EXPECT_EQ(_recorder.ReceivedBytes(), sent);
}

INSTANTIATE_TEST_SUITE_P(Ends, SerialPortOverlapTest,
                         ::testing::Values(OverlapEnd::HangUp, OverlapEnd::Close),
                         [](const ::testing::TestParamInfo<OverlapEnd>& info) {
                             return std::string(info.param == OverlapEnd::HangUp ? "HangUp"
                                                                                 : "Close");
                         });

}  // namespace
}  // namespace Varendal::Platform
