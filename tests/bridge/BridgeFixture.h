// A bridge under test with its real parts: the simulated reader on a
// pseudo-terminal (reached through a symbolic link that survives its
// restarts), a mosquitto broker of the test's own, a client subscribed to
// tagprobe/#, and the built tagprobe-bridge.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/Simulator.h"
#include "tests/bridge/Harness.h"

namespace Varendal::Rfid::Bridge::Testing {

using nlohmann::json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Polls `done` every 10 ms until it holds, for conditions nothing signals
// (counters of the simulated reader).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = Deadline) {
    const auto until = std::chrono::steady_clock::now() + within;
    // The condition is tested before the clock, so `done` runs once even when `within` is zero,
    // and once more after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        ::poll(nullptr, 0, 10);
    }
    return true;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The order of calls matters: StartBroker comes first, because Subscribe and StartBridge read the
// broker's port. Subscribe comes before StartBridge, so that the client records the bridge's
// messages from the first one on.
class BridgeFixture : public ::testing::Test {
  protected:
    static constexpr const char* Name = "r1";

    void StartBroker(BrokerKind kind = BrokerKind::Plain) {
        _broker = std::make_unique<Testing::Broker>(_dir.Path(), kind);
    }

    static Sim::SimulatorOptions Reader(double readsPerSecond = 100) {
        Sim::SimulatorOptions options;
        options.TagReadsPerSecond = readsPerSecond;
        options.MemoryOperationTime = 5ms;
        return options;
    }

    void StartSimulator(Sim::SimulatorOptions options = Reader()) {
        options.LinkPath = ReaderPort();
        _sim = std::make_unique<Sim::Simulator>(std::move(options));
        _sim->Start();
    }

    // This method hides the class of the same name inside the fixture, which is why the type is
    // written Testing::Broker here. Before a `::`, as in Broker::User, name lookup skips functions
    // and still finds the class.
    Testing::Broker& Broker() { return *_broker; }
    std::string ReaderPort() const { return (_dir.Path() / "reader").string(); }
    std::filesystem::path LogPath() const { return _dir.Path() / "bridge.log"; }
    std::string BridgeLog() const { return ReadText(LogPath()); }

    // The bridge on the simulator and the broker, named r1 unless told not to name it.
    void StartBridge(Strings arguments = {}, Strings environment = {}, bool named = true) {
        Strings all{TAGPROBE_BRIDGE_EXE, "--port", ReaderPort(), "--broker", _broker->Url()};
        if (named) {
            all.insert(all.end(), {"--name", Name});
        }
        all.insert(all.end(), arguments.begin(), arguments.end());
        // The new process is created before the old one is destroyed, so a test that starts a
        // second bridge waits for the first to end. The log at LogPath() is truncated here: check
        // the text of an earlier bridge before this call.
        _bridge = std::make_unique<Process>(all, LogPath(), environment);
    }

    Client& Subscribe(Client::Settings settings = {}) {
        settings.Port = _broker->Port();
        // The constructor returns once the subscription is acknowledged. The reference returned
        // below stays valid until the next Subscribe or TearDown.
        _client = std::make_unique<Client>(std::move(settings));
        return *_client;
    }

    // A second client, plain, that comes after the others (retained messages).
    std::unique_ptr<Client> LateClient() const {
        Client::Settings settings;
        settings.Port = _broker->Port();
        return std::make_unique<Client>(settings);
    }
    // The fixed id and the kept session let the broker hold messages for this client while it is
    // disconnected. The restart tests need this to count every read.
    static Client::Settings Persistent(const std::string& id) {
        Client::Settings settings;
        settings.Id = id;
        settings.CleanSession = false;
        return settings;
    }
    static Client::Settings Login(const std::string& user, const std::string& password) {
        Client::Settings settings;
        settings.Username = user;
        settings.Password = password;
        return settings;
    }
    static Client::Settings Trusting(const std::string& caFile) {
        Client::Settings settings;
        settings.CaFile = caFile;
        return settings;
    }

    static std::string Topic(const std::string& leaf, const std::string& name = Name) {
        return "tagprobe/" + name + "/" + leaf;
    }

    // The next state message (after message number `from`) for which `match` holds.
    std::optional<json> WaitForState(const std::function<bool(const json&)>& match,
                                     std::size_t from = 0, const std::string& name = Name) {
        // The client calls `match` with its own lock held, so `match` must not call Count() or
        // Messages(), which would lock the same mutex again.
        auto found = _client->WaitFor(
            [&](const Message& m) { return m.Topic == Topic("state", name) && match(m.Json()); },
            from);
        return found ? std::optional<json>(found->Json()) : std::nullopt;
    }

    std::optional<json> WaitOnline() {
        // The search starts at message 0, so an "online" from an earlier bridge satisfies it.
        // After a second start, use WaitForState with a Count() taken beforehand.
        return WaitForState([](const json& s) { return s["status"] == "online"; });
    }

    // Sends a command and waits for the response with its id.
    json Command(json command, const std::string& name = Name) {
        // The position is taken before publishing, so an answer that arrives before the wait
        // begins is still found, and an older answer with the same id is not.
        const std::size_t from = _client->Count();
        const json id = command.value("id", json());
        _client->Publish(Topic("command", name), command.dump());
        return Response(id, from, name);
    }

    json SendRaw(const std::string& payload, const json& id) {
        const std::size_t from = _client->Count();
        _client->Publish(Topic("command"), payload);
        return Response(id, from);
    }

    json Response(const json& id, std::size_t from, const std::string& name = Name) {
        auto found = _client->WaitFor(
            [&](const Message& m) {
                // A response with no id and one with a null id both compare equal to a null `id`,
                // which is how answers to unreadable commands are found.
                return m.Topic == Topic("response", name) && m.Json().value("id", json()) == id;
            },
            from);
        // A timeout gives null, not an exception. Indexing that null with a key yields null again,
        // so a check such as `["ok"] == true` fails normally.
        return found ? found->Json() : json();
    }

    // The sequence numbers of every tag read received, each once.
    std::set<std::uint64_t> ReceivedSequences(const std::string& name = Name) const {
        return Sequences(_client->Messages(), name);
    }
    static std::set<std::uint64_t> Sequences(const std::vector<Message>& messages,
                                             const std::string& name = Name) {
        // A set, because QoS 1 may deliver a message twice: reads 1, 2, 2, 3 count as three.
        std::set<std::uint64_t> sequences;
        for (const Message& m : messages) {
            if (m.Topic == Topic("tags", name)) {
                const json payload = m.Json();
                for (const json& read : payload["reads"]) {
                    sequences.insert(read["seq"].get<std::uint64_t>());
                }
            }
        }
        return sequences;
    }

    std::size_t RequestsNamed(const std::string& identifier) const {
        // The count covers the simulator's list as it stands now. Tests call ClearRequests first
        // when requests from an earlier phase must not be counted.
        auto requests = _sim->Requests();
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(),
            [&](const Sim::ReceivedRequest& r) { return r.Identifier == identifier; }));
    }

    void TearDown() override {
        // The bridge ends first, while the reader and the broker are still there for its shutdown.
        // Running() stays true until Wait() has collected the process, so one that was killed
        // without a Wait is collected here too.
        if (_bridge && _bridge->Running()) {
            _bridge->Signal(SIGTERM);
            _bridge->Wait();
        }
        _bridge.reset();
        _client.reset();
        _sim.reset();
        _broker.reset();
        // The logs are read after the processes have ended, so they are complete, and before
        // `_dir` removes them. Each broker start has its own log, while the bridge log holds the
        // last bridge alone.
        if (HasFailure()) {
            std::cerr << "--- bridge log ---\n" << BridgeLog();
            for (const auto& entry : std::filesystem::directory_iterator(_dir.Path())) {
                if (entry.path().filename().string().rfind("mosquitto-", 0) == 0) {
                    std::cerr << "--- " << entry.path().filename().string() << " ---\n"
                              << ReadText(entry.path());
                }
            }
        }
    }

    // Declared first and therefore destroyed last, after everything that keeps files in it.
    TempDir _dir;
    std::unique_ptr<Testing::Broker> _broker;
    std::unique_ptr<Sim::Simulator> _sim;
    std::unique_ptr<Process> _bridge;
    std::unique_ptr<Client> _client;
};

}  // namespace Varendal::Rfid::Bridge::Testing
