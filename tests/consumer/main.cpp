// Connects to an AT188 reader on the port given, prints its identity, runs a short
// inventory and prints the distinct tags read. Exit status 0 when at least one tag
// was read.
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <devices/RfidReader.h>
#include <devices/RfidReaderType.h>
#include <devices/TagReadEventArgs.h>
#include <platform/SerialTaskScheduler.h>

using Varendal::Platform::SerialTaskScheduler;
using Varendal::Rfid::Devices::RfidReader;
using Varendal::Rfid::Devices::RfidReaderType;
using Varendal::Rfid::Devices::TagReadEventArgs;

namespace {

// Runs fn on the scheduler's thread, the reader's owner thread, and returns its result.
template <typename F>
auto OnOwner(SerialTaskScheduler& scheduler, F fn) {
    // The packaged task carries either the value or an exception thrown by fn to the waiting
    // caller, so a failure on the owner thread surfaces in main's catch.
    std::packaged_task<decltype(fn())()> job(std::move(fn));
    auto result = job.get_future();
    // Captured by reference: job lives on this stack frame, and the get() below keeps the frame in
    // place until the job has run.
    scheduler.Post([&job] { job(); });
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tagprobe_consumer PORT\n");
        return 2;
    }
    const std::string port = argv[1];
    SerialTaskScheduler scheduler("consumer");
    // Stays 1 unless the whole run gets through, so an exception from any step ends in exit status
    // 1.
    int status = 1;
    std::mutex lock;
    std::set<std::string> tags;
    std::promise<void> firstTag;
    std::unique_ptr<RfidReader> reader;
    try {
        OnOwner(scheduler, [&] { reader = std::make_unique<RfidReader>(&scheduler); });
        reader->DistinctTagRead().Subscribe([&](RfidReader&, const TagReadEventArgs& e) {
            std::lock_guard guard(lock);
            // A promise can be set only once. The size is 1 right after a successful insertion
            // just for the first distinct tag, so later tags skip this.
            if (tags.insert(e.TagData().TagCode()).second && tags.size() == 1) {
                firstTag.set_value();
            }
        });

        // Only the start of the operation runs on the owner thread. The outer Get() waits here on
        // the main thread, which leaves the scheduler free to do further work.
        OnOwner(scheduler, [&] { return reader->ConnectAsync(RfidReaderType::AT188, port); }).Get();
        OnOwner(scheduler, [&] {
            std::printf("serial number: %s\nfirmware: %s\nbattery: %d\n",
                        reader->SerialNumber().value_or("?").c_str(),
                        reader->FirmwareVersion().value_or("?").c_str(),
                        reader->RemainingBattery());
        });

        OnOwner(scheduler, [&] { return reader->StartInventoryAsync(); }).Get();
        // A time-out is no exception: read becomes false, and the inventory is still stopped
        // below.
        const bool read =
            firstTag.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        OnOwner(scheduler, [&] { return reader->StopAsync(); }).Get();

        std::lock_guard guard(lock);
        for (const std::string& tag : tags) {
            std::printf("tag: %s\n", tag.c_str());
        }
        status = read ? 0 : 1;
        if (!read) {
            std::fprintf(stderr, "tagprobe_consumer: no tag read within 10 s\n");
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tagprobe_consumer: %s\n", failure.what());
    }
    // Also reached after a failure, when reader may still be null and reset() does nothing. It
    // needs the scheduler's thread, so it comes before Dispose().
    OnOwner(scheduler, [&] { reader.reset(); });
    scheduler.Dispose();
    return status;
}
