// SIGTERM, SIGINT and SIGHUP end the application as closing its window does:
// the event loop ends with status 0 and the running inventory gets its stop.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <QApplication>
#include <QSignalSpy>
#include <QTimer>

#include "AppTestSupport.h"
#include "app/TerminationSignals.h"

namespace Varendal::Rfid::Testing {
namespace {

class TerminationTest : public FakeAppFixture {};

TEST_F(TerminationTest, ATerminationSignalEndsTheLoopWithStatusZeroAndStopsTheInventory) {
    const struct {
        int Signal;
        const char* Name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!_app) {
            _app = std::make_unique<UI::App>();
            _app->OnLaunched();
        }
        _app->QuitOnTerminationSignals();
        Script().InventoryTags = {{0, "E200001"}};
        Connect();
        Click("_startInventoryButton");
        ASSERT_TRUE(
            WaitUntil([&] { return Reader().CurrentAction() != Devices::ReaderAction::None; }));
        const auto driver = Fake();
        QTimer::singleShot(0, [signal = c.Signal] { std::raise(signal); });
        // The application's own loop, as main() runs it.
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(_app->MainWindow()->isVisible());
        _app.reset();  // what main() does next: the App goes and ends what the page runs
        EXPECT_EQ(driver->CallsStartingWith("Stop").size(), 1u);
    }
}

TEST(TerminationSignals, EachSignalIsReportedOnTheGuiThreadAndThePreviousHandlerComesBack) {
    for (int signal : UI::TerminationSignals::Signals) {
        SCOPED_TRACE(signal);
        struct sigaction before {};
        ASSERT_EQ(::sigaction(signal, nullptr, &before), 0);
        {
            UI::TerminationSignals termination;
            QSignalSpy received(&termination, &UI::TerminationSignals::Received);
            std::raise(signal);
            ASSERT_TRUE(received.wait(10'000));
            EXPECT_EQ(received.at(0).at(0).toInt(), signal);
        }
        struct sigaction after {};
        ASSERT_EQ(::sigaction(signal, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
