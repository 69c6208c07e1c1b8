// tagprobe-bridge: one AT188 reader on its serial port, published on an MQTT
// broker and driven from it. See tagprobe-bridge(1) for the topics and their
// JSON, Bridge.h for the threads.
//
// Threads: main only waits for signals and for the end; the bridge lives on
// the SerialTaskScheduler's thread; the MQTT session has its network thread.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bridge/Bridge.h"
#include "bridge/BridgeOptions.h"
#include "devices/TraceSources.h"
#include "platform/SerialTaskScheduler.h"
#include "programs/ProgramSignals.h"

namespace {

using namespace Varendal;
using namespace Varendal::Rfid::Bridge;

std::optional<std::string> FromEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Waits for the bridge's end; a signal asks it to end first. A second signal
// ends the process at once.
void WaitForEnd(int signalFd, int doneFd, Platform::SerialTaskScheduler& scheduler,
                std::shared_ptr<Bridge>& bridge) {
    bool asked = false;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int signo = (fds[0].revents & POLLIN) != 0 ? Programs::ReadSignal(signalFd) : 0;
        if (signo == 0) {
            continue;
        }
        if (asked) {
            std::fputs("tagprobe-bridge: interrompu de nouveau, fin immédiate.\n", stderr);
            ::_exit(128 + signo);
        }
        asked = true;
        scheduler.Post([&bridge, signo] {
            if (bridge) {
                bridge->Shutdown(
                    0, signo == SIGTERM ? "Arrêt demandé (SIGTERM)." : "Arrêt demandé (SIGINT).");
            }
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    OptionsOutcome parsed = ParseBridgeOptions(arguments, FromEnvironment);
    if (!parsed.Parsed) {
        std::fputs(parsed.Output.c_str(), stdout);
        if (!parsed.Error.empty()) {
            std::fprintf(stderr, "%s\n", parsed.Error.c_str());
        }
        return parsed.Status;
    }
    // Opened before the first thread starts (see ProgramSignals).
    const Programs::ProgramSignals signals = Programs::ProgramSignals::Open();
    ::signal(SIGPIPE, SIG_IGN);
    if (!signals.Valid()) {
        std::fprintf(stderr, "tagprobe-bridge: signalfd ou eventfd refusé (errno %d).\n", errno);
        return 1;
    }
    if (parsed.Parsed->Verbose) {
        Rfid::Devices::TraceSources::Default().SetLevel(Platform::SourceLevels::All);
    }

    std::atomic<int> status{0};
    Platform::SerialTaskScheduler scheduler("tagprobe-bridge");
    std::shared_ptr<Bridge> bridge;  // touched on the scheduler's thread only
    scheduler.Post([&] {
        bridge = std::make_shared<Bridge>(*parsed.Parsed, scheduler, [&](int code) {
            status = code;
            Programs::Notify(signals.Wakes.Get());
        });
        bridge->Start();
    });
    WaitForEnd(signals.Signals.Get(), signals.Wakes.Get(), scheduler, bridge);

    std::promise<void> gone;
    scheduler.Post([&] {
        bridge.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    scheduler.Dispose();
    return status.load();
}
