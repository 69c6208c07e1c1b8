// The library used from code without a scheduler (a command-line program, a
// service): its waits resume on the pool, so that what the caller does next
// (block on another request, disconnect) never runs on, nor holds up, the
// library's own threads. Against the simulated reader over a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../devices/FacadeTestSupport.h"
#include "../devices/TraceRecorder.h"
#include "EndToEndTestSupport.h"
#include "devices/RfidReader.h"
#include "devices/internal/at188/AT188Reader.h"
#include "platform/Errors.h"
#include "platform/SerialTaskScheduler.h"
#include "sim/Simulator.h"

namespace Varendal::Rfid::Testing {
namespace {

using namespace std::chrono_literals;
using Devices::Internal::AT188::AT188Reader;

// Waits for the future; a wait that does not end has left some thread of the
// library stuck for good, so the process cannot go on.
template <typename T>
T WaitOrAbort(std::future<T>& future, const char* what) {
    if (future.wait_for(kDeadline) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end before the deadline\n", what);
        std::abort();
    }
    return future.get();
}

// Starts `body` on a thread of its own, which has no scheduler, and returns
// the task it gave.
template <typename F>
auto StartOnPlainThread(F body) -> std::invoke_result_t<F&> {
    std::invoke_result_t<F&> task;
    std::thread([&] { task = body(); }).join();
    return task;
}

class ResumptionEndToEndTest : public SimulatedReaderTest<> {
  protected:
    void StartSimulator(Sim::SimulatorOptions options) {
        StartReader(std::move(options));
        Connect();
    }
};

// After its first answer, the caller makes one more request and blocks on it.
Platform::Task<std::string> QueryThenBlockOnAnother(std::shared_ptr<AT188Reader> reader) {
    auto firmware = reader->GetFirmwareVersionAsync();
    std::string version = co_await std::move(firmware);
    std::string serial = reader->GetSerialNumberAsync().Get();
    co_return version + "|" + serial;
}

TEST_F(ResumptionEndToEndTest,
       AContinuationBlockingOnASecondRequestGetsItsAnswerDuringAnInventory) {
    Sim::SimulatorOptions options;
    options.TagReadsPerSecond = 500;
    StartSimulator(options);
    _reader->StartInventoryAsync().Get();
    auto task = StartOnPlainThread([this] { return QueryThenBlockOnAnother(_reader); });
    std::future<std::string> answered = ToFuture(std::move(task));
    EXPECT_EQ(WaitOrAbort(answered, "the blocking continuation"), "2.07b |188A-004411");
}

// Times out, then says so and blocks until released.
Platform::Task<> TimeOutThenBlock(std::shared_ptr<AT188Reader> reader,
                                  std::shared_ptr<std::promise<void>> blocking,
                                  std::shared_future<void> released) {
    try {
        auto firmware = reader->GetFirmwareVersionAsync();
        co_await std::move(firmware);
    } catch (const Platform::TimeoutError&) {
    }
    blocking->set_value();
    released.wait();
}

TEST_F(ResumptionEndToEndTest, AContinuationThatBlocksDoesNotStallOtherRequestsTimeOuts) {
    StartSimulator(Sim::SimulatorOptions{});
    _reader->SetTimeout(100ms);
    _sim->WithholdNextAnswer("rv");
    _sim->WithholdNextAnswer("rS");
    auto blocking = std::make_shared<std::promise<void>>();
    std::future<void> blocks = blocking->get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocked =
        StartOnPlainThread([&] { return TimeOutThenBlock(_reader, blocking, released); });
    WaitOrAbort(blocks, "the first request's time-out");

    auto serial = _reader->GetSerialNumberAsync();
    std::future<std::string> timedOut = ToFuture(std::move(serial));
    const bool inTime = timedOut.wait_for(kDeadline) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(inTime);
    EXPECT_THROW(WaitOrAbort(timedOut, "the second request"), Platform::TimeoutError);
    std::future<void> unblocked = ToFuture(std::move(blocked));
    WaitOrAbort(unblocked, "the released continuation");
}

// Through the facade: a connect awaited without a scheduler, then a
// disconnect from the code that follows it.
Platform::Task<bool> ConnectThenDisconnect(Devices::RfidReader* reader, std::string port) {
    auto connecting = reader->ConnectAsync(Devices::RfidReaderType::AT188, std::move(port));
    co_await std::move(connecting);
    const bool connected = reader->IsConnected();
    reader->Disconnect();
    co_return connected && !reader->IsConnected();
}

TEST(ResumptionFacadeEndToEndTest, AConnectAwaitedWithoutSchedulerThenADisconnectDoNotHang) {
    TraceRecorder trace;
    Sim::Simulator sim;
    sim.Start();
    Platform::SerialTaskScheduler scheduler("resume-e2e");
    auto reader = std::make_unique<Devices::RfidReader>(&scheduler);
    const std::string port = sim.PortName();
    auto task = StartOnPlainThread([&] { return ConnectThenDisconnect(reader.get(), port); });
    std::future<bool> done = ToFuture(std::move(task));
    EXPECT_TRUE(WaitOrAbort(done, "connect then disconnect"));
    RunOn(scheduler, [&] { reader.reset(); });
    sim.Stop();
}

// A connect awaited without a scheduler, and a disconnect while it waits for
// the reader's first answer: the connect's code that runs on cancellation
// disposes the driver again, and neither side hangs.
Platform::Task<std::string> ConnectAndReport(Devices::RfidReader* reader, std::string port) {
    try {
        auto connecting = reader->ConnectAsync(Devices::RfidReaderType::AT188, std::move(port));
        co_await std::move(connecting);
    } catch (const Platform::OperationCanceledError&) {
        co_return "cancelled";
    }
    co_return "connected";
}

TEST(ResumptionFacadeEndToEndTest, ADisconnectWhileAConnectWithoutSchedulerWaitsDoesNotHang) {
    TraceRecorder trace;
    Sim::Simulator sim;
    sim.Start();
    sim.WithholdNextAnswer("rv");
    Platform::SerialTaskScheduler scheduler("resume-e2e");
    auto reader = std::make_unique<Devices::RfidReader>(&scheduler);
    const std::string port = sim.PortName();
    auto task = StartOnPlainThread([&] { return ConnectAndReport(reader.get(), port); });
    ASSERT_TRUE(sim.WaitForRequestCount(1, kDeadline));
    std::future<void> disconnected = std::async(std::launch::async, [&] { reader->Disconnect(); });
    WaitOrAbort(disconnected, "Disconnect");
    std::future<std::string> connect = ToFuture(std::move(task));
    EXPECT_EQ(WaitOrAbort(connect, "the connect"), "cancelled");
    RunOn(scheduler, [&] { reader.reset(); });
    sim.Stop();
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
