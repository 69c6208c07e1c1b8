/*
 * Checks how a trace source filters events by level and passes them on to its listeners. A
 * recording listener stands in for real output: it stores each event it receives and notices when
 * two calls are inside it at once. Most tests first clear the listener a new source starts with,
 * then add the recording one, raise the level, trace, and compare what arrived. The last test
 * looks at the shared source of the devices library.
 */
#include "platform/TraceSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/TraceSources.h"

namespace Varendal::Platform {
namespace {

struct Recorded {
    std::string Source;
    TraceEventType Type;
    int Id;
    std::string Message;
};

// Records events and detects two calls inside the listener at the same time.
class RecordingListener : public TraceListener {
  public:
    void TraceEvent(const TraceEventCache&, const std::string& source, TraceEventType type, int id,
                    const std::string& message) override {
        // The exchange returns the previous value, so true means another call has entered and not
        // yet left. The flag stays set until after the yield below.
        if (_inside.exchange(true)) {
            _overlapped = true;
        }
        // The vector has no lock of its own and relies on the source to let in one call at a time.
        Events.push_back({source, type, id, message});
        std::this_thread::yield();  // widen the window an unserialised caller would hit
        _inside = false;
    }
    // Plain text output is dropped, so Events holds only what came through TraceEvent.
    void Write(const std::string&) override {}
    void WriteLine(const std::string&) override {}

    bool Overlapped() const { return _overlapped.load(); }
    // Read it only once tracing is over; the concurrent test joins its threads first.
    std::vector<Recorded> Events;

  private:
    std::atomic<bool> _inside{false};
    std::atomic<bool> _overlapped{false};
};

TEST(TraceSourceTest, StartsOffWithTheDefaultListener) {
    TraceSource source("Test");
    EXPECT_EQ(source.Level(), SourceLevels::Off);
    auto listeners = source.Listeners();
    // Stops the test on a wrong size, before the first element is accessed.
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0]->Name(), "Default");
}

struct FilterCase {
    SourceLevels Level;
    std::vector<TraceEventType> Passing;
};

TEST(TraceSourceTest, FilterPassesExactlyTheMaskedTypes) {
    const std::vector<TraceEventType> all{TraceEventType::Critical, TraceEventType::Error,
                                          TraceEventType::Warning, TraceEventType::Information,
                                          TraceEventType::Verbose};
    // Levels act as bit masks, not as thresholds: 0x14 is 0x10 plus 0x04 and lets Warning and
    // Verbose through while holding back Information, which lies between them.
    const std::vector<FilterCase> cases{
        {SourceLevels::Off, {}},
        {SourceLevels::Information,
         {TraceEventType::Critical, TraceEventType::Error, TraceEventType::Warning,
          TraceEventType::Information}},
        {SourceLevels::All, all},
        {static_cast<SourceLevels>(0x14), {TraceEventType::Warning, TraceEventType::Verbose}},
    };
    for (const auto& c : cases) {
        TraceSource source("Filter");
        source.ClearListeners();
        auto listener = std::make_shared<RecordingListener>();
        source.AddListener(listener);
        source.SetLevel(c.Level);
        for (auto type : all) {
            source.TraceEvent(type, 0, ToString(type));
        }
        // Collects the types in order of arrival, so the comparison also catches a duplicate or a
        // changed order, not just a missing event.
        std::vector<TraceEventType> passed;
        for (const auto& e : listener->Events) {
            passed.push_back(e.Type);
            EXPECT_EQ(e.Message, ToString(e.Type));
        }
        EXPECT_EQ(passed, c.Passing) << "level " << static_cast<std::uint32_t>(c.Level);
    }
}

TEST(TraceSourceTest, ListenersCalledInOrderAndLaterListenerSeesOnlyLaterEvents) {
    TraceSource source("Order");
    source.ClearListeners();
    source.SetLevel(SourceLevels::All);
    auto first = std::make_shared<RecordingListener>();
    source.AddListener(first);
    source.TraceEvent(TraceEventType::Information, 0, "one");
    auto second = std::make_shared<RecordingListener>();
    source.AddListener(second);
    source.TraceEvent(TraceEventType::Information, 0, "two");
    // The first listener has both events, while the second, added between them, has only "two".
    EXPECT_EQ(first->Events.size(), 2u);
    ASSERT_EQ(second->Events.size(), 1u);
    EXPECT_EQ(second->Events[0].Message, "two");
}

TEST(TraceSourceTest, ConcurrentTracingNeverInterleavesInsideOneListener) {
    TraceSource source("Concurrent", SourceLevels::All);
    source.ClearListeners();
    auto listener = std::make_shared<RecordingListener>();
    source.AddListener(listener);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // may still be reading it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                source.TraceEvent(TraceEventType::Verbose, 0, std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(listener->Overlapped());
    // Four threads with 500 events each make 2000, so a lost event would show as well as an
    // overlap.
    EXPECT_EQ(listener->Events.size(), 2000u);
}

TEST(TraceSourcesTest, DefaultIsTheLibrarySourceStartingOff) {
    auto& source = Rfid::Devices::TraceSources::Default();
    // Equal addresses prove that both calls return the same object. Since it is shared, the level
    // check below holds only if nothing earlier in the process has changed its level.
    EXPECT_EQ(&source, &Rfid::Devices::TraceSources::Default());
    EXPECT_EQ(source.Name(), "Tagprobe.Devices");
    EXPECT_EQ(source.Level(), SourceLevels::Off);
}

}  // namespace
}  // namespace Varendal::Platform
