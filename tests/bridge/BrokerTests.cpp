// tagprobe-bridge as a site runs it: the simulated reader on a pseudo-terminal,
// a mosquitto broker started here, commands and subscriptions through it.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/bridge/BridgeFixture.h"

namespace Varendal::Rfid::Bridge::Testing {
namespace {

class BridgeTest : public BridgeFixture {
  protected:
    // Starts the broker again and waits until both the test's client and the bridge
    // are back (a command published before would find nobody subscribed).
    void RestartBroker() {
        // Messages recorded before the restart, among them the first "online", lie below this
        // index and cannot satisfy the wait.
        const std::size_t from = _client->Count();
        _broker->Start();
        // The client's count of subscriptions is cumulative: 1 from its construction, 2 after it
        // reconnects. This therefore suits one restart per client. A failed ASSERT leaves this
        // helper, not the test that called it.
        ASSERT_TRUE(_client->WaitSubscribed(2));
        ASSERT_TRUE(WaitForState([](const json& s) { return s["status"] == "online"; }, from));
    }

    // Stops the inventory and waits until the bridge says it has nothing left to
    // publish: every read the reader sent is published or dropped.
    json StopAndSettle() {
        // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return
        // void. After a failure or a timeout the caller gets null and checks is_object() itself.
        EXPECT_EQ(Command({{"id", "stop"}, {"op", "stop"}})["ok"], true);
        std::optional<json> settled;
        EXPECT_TRUE(_client->WaitUntil([&](const std::vector<Message>& messages) {
            // Walks back from the newest message and lets the newest state alone decide, since an
            // older one may describe an earlier moment. With 700 reads sent, a state with 690
            // published and 0 dropped keeps the wait going, and one with 600 published and 100
            // dropped ends it.
            for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
                if (m->Topic != Topic("state")) {
                    continue;
                }
                json s = m->Json();
                if (s["action"] == "none" && s["reads_queued"] == 0 &&
                    s["reads_published"].get<std::uint64_t>() +
                            s["reads_dropped"].get<std::uint64_t>() ==
                        _sim->TagReadsSent()) {
                    settled = s;
                }
                return settled.has_value();
            }
            return false;
        }));
        return settled.value_or(json());
    }
};

// --- Every operation, through the broker and back ---

struct OperationCase {
    const char* Name;
    json Command;
    // Gets the simulator as well as the result, so that a case can compare what the bridge
    // answered with what the reader now holds.
    std::function<void(const json& result, Sim::Simulator& sim)> Check;
};

TEST_F(BridgeTest, EveryOperationAnswersThroughTheBroker) {
    StartBroker();
    StartSimulator();
    Subscribe();
    StartBridge({"--allow-writes"});
    ASSERT_TRUE(WaitOnline());

    // The order counts: "options set" turns the scan button off, so the cases that expect it on,
    // "info" and "options read", come before it.
    const std::vector<OperationCase> cases = {
        {"info",
         {{"op", "info"}},
         [](const json& r, Sim::Simulator&) {
             EXPECT_EQ(r["serial_number"], "188A-004411");
             // The trailing space belongs to the expected value: the version must come through
             // untrimmed.
             EXPECT_EQ(r["firmware_version"], "2.07b ");
             EXPECT_EQ(r["reader_type"], "AT188");
             EXPECT_EQ(r["scan_button"], true);
             EXPECT_EQ(r["continuous_mode"], false);
         }},
        {"battery",
         {{"op", "battery"}},
         [](const json& r, Sim::Simulator&) { EXPECT_EQ(r["battery"], 75); }},
        {"options read",
         {{"op", "options"}},
         [](const json& r, Sim::Simulator&) { EXPECT_EQ(r["scan_button"], true); }},
        {"options set",
         {{"op", "options"}, {"scan_button", false}, {"continuous_mode", true}},
         [](const json& r, Sim::Simulator& sim) {
             EXPECT_EQ(r["scan_button"], false);
             EXPECT_EQ(r["continuous_mode"], true);
             EXPECT_FALSE(sim.ScanButtonEnabled());
             EXPECT_TRUE(sim.ContinuousMode());
         }},
        {"read",
         {{"op", "read"}, {"bank", "TID"}, {"offset", 0}, {"length", 4}},
         [](const json& r, Sim::Simulator& sim) {
             // The operation names no tag. The case expects the reader's first tag to answer, and
             // the write below checks the memory of tag 0 for the same reason.
             EXPECT_EQ(r["tag_code"], sim.TagCodes()[0]);
             EXPECT_EQ(r["error_code"], 0);
             EXPECT_EQ(r["hex"], "E2801160");
         }},
        {"write",
         {{"op", "write"}, {"bank", "user"}, {"offset", 2}, {"hex", "CAFE"}},
         [](const json& r, Sim::Simulator& sim) {
             EXPECT_EQ(r["error_code"], 0);
             EXPECT_EQ(r["hex"], "CAFE");
             Sim::Bytes user = sim.TagMemory(0, Sim::Bank::User);
             // Guards the two indexed checks below. The ASSERT leaves this lambda alone, and the
             // loop goes on to the next case.
             ASSERT_GE(user.size(), 4U);
             // Offsets count bytes: CAFE written at offset 2 must be found in bytes 2 and 3.
             EXPECT_EQ(user[2], 0xCA);
             EXPECT_EQ(user[3], 0xFE);
         }},
    };
    int id = 0;
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.Name);
        json command = c.Command;
        // Ids run from 1 in the order of the cases, so each answer can be matched to its own
        // command on the shared response topic.
        command["id"] = ++id;
        json response = Command(command);
        // ASSERT, because Check takes the result as const, and operator[] on a const json requires
        // that the key exists.
        ASSERT_EQ(response["ok"], true) << response.dump();
        EXPECT_EQ(response["op"], command["op"]);
        c.Check(response["result"], *_sim);
    }
    // The memory results are events too.
    EXPECT_TRUE(_client->WaitFor([](const Message& m) {
        return m.Topic == Topic("events") && m.Json()["event"] == "memory_result" &&
               m.Json()["op"] == "write";
    }));

    // start: events and tag reads; stop: the reader idle again.
    const std::size_t before = _client->Count();
    EXPECT_EQ(Command({{"id", "start-1"}, {"op", "start"}})["ok"], true);
    EXPECT_TRUE(_client->WaitFor(
        [](const Message& m) {
            return m.Topic == Topic("events") && m.Json()["event"] == "inventory_started";
        },
        before));
    // Waits for ten different sequence numbers, not ten messages, since one message carries a list
    // of reads.
    ASSERT_TRUE(_client->WaitUntil(
        [&](const std::vector<Message>& m) { return Sequences(m).size() >= 10; }));
    EXPECT_TRUE(WaitForState([](const json& s) { return s["action"] == "inventory"; }, before));
    // A new mark is needed for the state: "none" may also have been published before the inventory
    // began, and such a message must not pass for the effect of this stop.
    const std::size_t stopAt = _client->Count();
    EXPECT_EQ(Command({{"id", "stop-1"}, {"op", "stop"}})["ok"], true);
    EXPECT_TRUE(_client->WaitFor(
        [](const Message& m) {
            return m.Topic == Topic("events") && m.Json()["event"] == "inventory_stopped";
        },
        before));
    EXPECT_TRUE(WaitForState([](const json& s) { return s["action"] == "none"; }, stopAt));

    // Every read carries a code, a time and whether it was the code's first sighting.
    std::set<std::string> firsts;
    for (const Message& m : _client->Messages()) {
        if (m.Topic != Topic("tags")) {
            continue;
        }
        const json payload = m.Json();
        for (const json& read : payload["reads"]) {
            const std::string code = read["code"];
            EXPECT_EQ(read["distinct"].get<bool>(), firsts.insert(code).second) << code;
            EXPECT_EQ(read["time"].get<std::string>().size(), 24U);
        }
    }
    // By now every simulated tag must have been read at least once, and no code may appear that
    // the reader does not hold.
    EXPECT_EQ(firsts.size(), _sim->TagCodes().size());
}

// --- Refusals and bad commands ---

struct BadCommand {
    const char* Name;
    std::string Payload;
    // The id expected in the response: null where the bridge is expected to answer without one.
    json Id;
    std::string Type;
};

TEST_F(BridgeTest, RefusedAndMalformedCommandsGetAnErrorAndChangeNothing) {
    StartBroker();
    StartSimulator();
    Subscribe();
    StartBridge();  // without --allow-writes
    ASSERT_TRUE(WaitOnline());
    // Drops the requests the bridge made while starting, so the counts below concern the bad
    // commands alone.
    _sim->ClearRequests();

    // The first three cases and the oversized one expect a null id. The oversized text does
    // contain id 7, yet its answer is expected without it. The last case is well formed and names
    // a valid bank; its refusal carries the library's own error type.
    const std::vector<BadCommand> cases = {
        {"not JSON", "{\"id\": 1, \"op\": ", nullptr, "InvalidCommand"},
        {"not an object", "[1, 2]", nullptr, "InvalidCommand"},
        {"no id", R"({"op": "info"})", nullptr, "InvalidCommand"},
        {"unknown op", R"({"id": 2, "op": "erase"})", 2, "UnknownOperation"},
        {"missing field", R"({"id": 3, "op": "read", "bank": "EPC", "offset": 0})", 3,
         "InvalidCommand"},
        {"unknown field", R"({"id": 4, "op": "start", "speed": 9})", 4, "InvalidCommand"},
        {"mistyped field", R"({"id": 5, "op": "read", "bank": "EPC", "offset": "0", "length": 2})",
         5, "InvalidCommand"},
        {"bad bank", R"({"id": 6, "op": "read", "bank": "ROM", "offset": 0, "length": 2})", 6,
         "InvalidCommand"},
        {"too large",
         R"({"id": 7, "op": "write", "bank": "user", "offset": 0, "hex": ")" +
             std::string(70000, 'A') + R"("})",
         nullptr, "CommandTooLarge"},
        {"write refused", R"({"id": 8, "op": "write", "bank": "user", "offset": 0, "hex": "00"})",
         8, "WritesNotAllowed"},
        {"option change refused", R"({"id": 9, "op": "options", "scan_button": false})", 9,
         "WritesNotAllowed"},
        {"library refusal", R"({"id": 10, "op": "read", "bank": "EPC", "offset": 1, "length": 2})",
         10, "ArgumentOutOfRangeError"},
    };
    for (const BadCommand& c : cases) {
        SCOPED_TRACE(c.Name);
        // Several cases share the null id. SendRaw searches only past the messages already
        // recorded, so the answer to one case is not taken for the answer to the next.
        json response = SendRaw(c.Payload, c.Id);
        // Null here means that the deadline passed, which is reported separately from an answer
        // with the wrong content.
        ASSERT_TRUE(response.is_object()) << "no response";
        EXPECT_EQ(response["ok"], false);
        EXPECT_EQ(response["error"]["type"], c.Type) << response.dump();
        EXPECT_FALSE(response["error"]["message"].get<std::string>().empty());
    }
    // An error response alone would not prove that nothing happened, so the simulator's own record
    // of requests is checked too.
    for (const char* change : {"wk", "wc", "aw", "ar", "af"}) {
        EXPECT_EQ(RequestsNamed(change), 0U) << change;
    }
    EXPECT_TRUE(_sim->ScanButtonEnabled());

    // A memory operation while the inventory runs is refused without reaching the reader.
    ASSERT_EQ(Command({{"id", 20}, {"op", "start"}})["ok"], true);
    json busy =
        Command({{"id", 21}, {"op", "read"}, {"bank", "EPC"}, {"offset", 0}, {"length", 2}});
    EXPECT_EQ(busy["error"]["type"], "Busy") << busy.dump();
    EXPECT_EQ(Command({{"id", 22}, {"op", "start"}})["error"]["type"], "Busy");
    EXPECT_EQ(RequestsNamed("ar"), 0U);
    // Two starts were sent and one request reached the reader: the second was refused before the
    // line.
    EXPECT_EQ(RequestsNamed("af"), 1U);
    EXPECT_EQ(Command({{"id", 23}, {"op", "stop"}})["ok"], true);
}

// --- State, Last Will, shutdown ---

TEST_F(BridgeTest, StateIsRetainedUnderTheSerialNumberAndTheWillSaysOfflineAfterAKill) {
    StartBroker();
    StartSimulator();
    Subscribe();
    StartBridge({}, {}, false);  // named after the reader's serial number
    const std::string name = "188A-004411";
    ASSERT_TRUE(WaitForState([](const json& s) { return s["status"] == "online"; }, 0, name));

    // A client that comes later gets the state at once, retained.
    auto late = LateClient();
    // The late client has recorded nothing yet, so the first state it gets is the one the broker
    // had stored.
    auto retained =
        late->WaitFor([&](const Message& m) { return m.Topic == Topic("state", name); });
    ASSERT_TRUE(retained);
    // The broker sets this flag on a stored message sent because of a new subscription, not on one
    // passed live to a client already subscribed. It therefore proves that the state was retained.
    EXPECT_TRUE(retained->Retained);
    json state = retained->Json();
    EXPECT_EQ(state["status"], "online");
    EXPECT_EQ(state["reader"]["serial_number"], name);
    EXPECT_EQ(state["battery"], 75);
    EXPECT_EQ(state["reads_dropped"], 0);

    // SIGKILL leaves the bridge no chance to publish or to disconnect properly, so the offline
    // state can come only from the will that the broker holds. TearDown collects the process.
    _bridge->Signal(SIGKILL);
    auto will = late->WaitFor([&](const Message& m) {
        return m.Topic == Topic("state", name) && m.Json()["status"] == "offline";
    });
    ASSERT_TRUE(will) << "no Last Will";
    EXPECT_EQ(will->Json()["name"], name);
}

TEST_F(BridgeTest, SigtermStopsTheInventoryPublishesOfflineAndExitsZero) {
    StartBroker();
    StartSimulator();
    Subscribe();
    StartBridge();
    ASSERT_TRUE(WaitOnline());
    ASSERT_EQ(Command({{"id", 1}, {"op", "start"}})["ok"], true);
    ASSERT_TRUE(
        _client->WaitUntil([&](const std::vector<Message>& m) { return !Sequences(m).empty(); }));
    // Cleared while the inventory runs, so that the "as" counted below was sent because of the
    // signal.
    _sim->ClearRequests();

    _bridge->Signal(SIGTERM);
    // A process that died of the signal instead of handling it would give 128 + 15 = 143.
    EXPECT_EQ(_bridge->Wait(), 0);
    EXPECT_GE(RequestsNamed("as"), 1U);
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);

    // Connects after the bridge has gone, so what it receives is what the broker kept.
    auto late = LateClient();
    auto state = late->WaitFor([](const Message& m) { return m.Topic == Topic("state"); });
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Retained);
    EXPECT_EQ(state->Json()["status"], "offline");
    EXPECT_TRUE(Contains(state->Json()["reason"].get<std::string>(), "SIGTERM"));
}

// --- Faults ---

// Waits until the reader has sent `more` reads past what it had sent.
void WaitForMoreReads(Sim::Simulator& sim, std::size_t more) {
    // The target is relative to the present count: with 120 reads sent and `more` = 100 it is 220.
    // The wait ends as soon as the simulator gets there.
    const std::size_t target = sim.TagReadsSent() + more;
    ASSERT_TRUE(Eventually([&] { return sim.TagReadsSent() >= target; }));
}

TEST_F(BridgeTest, BrokerRestartedMidInventoryLosesNoReadWithQos1) {
    StartBroker();
    StartSimulator(Reader(200));
    // Without the kept session, reads published after the broker's return but before this client's
    // would be missing from the count.
    Client& client = Subscribe(Persistent("site-subscriber"));
    StartBridge({"--qos", "1"});
    ASSERT_TRUE(WaitOnline());
    ASSERT_EQ(Command({{"id", 1}, {"op", "start"}})["ok"], true);
    WaitForMoreReads(*_sim, 100);

    _broker->Stop();
    WaitForMoreReads(*_sim, 200);  // a second of reads while the broker is away
    RestartBroker();

    json state = StopAndSettle();
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["reads_dropped"], 0);
    const std::uint64_t published = state["reads_published"];
    // The settled state says what the bridge has published. The client may still be receiving the
    // last of it.
    ASSERT_TRUE(client.WaitUntil(
        [&](const std::vector<Message>& m) { return Sequences(m).size() >= published; }));
    std::set<std::uint64_t> received = ReceivedSequences();
    // The count, the smallest and the largest number are needed together: with 500 published, 500
    // different numbers from 1 to 500 leave none out.
    EXPECT_EQ(received.size(), published);
    EXPECT_EQ(*received.begin(), 1U);
    EXPECT_EQ(*received.rbegin(), published);  // no gap: every read 1..N
    EXPECT_EQ(published, _sim->TagReadsSent());
}

TEST_F(BridgeTest, ReadsPastTheQueueBoundAreDroppedAndCounted) {
    StartBroker();
    StartSimulator(Reader(200));
    Client& client = Subscribe(Persistent("site-subscriber"));
    StartBridge({"--queue-size", "50"});
    ASSERT_TRUE(WaitOnline());
    ASSERT_EQ(Command({{"id", 1}, {"op", "start"}})["ok"], true);
    WaitForMoreReads(*_sim, 20);

    _broker->Stop();
    WaitForMoreReads(*_sim, 200);  // four times what the queue holds
    RestartBroker();

    json state = StopAndSettle();
    ASSERT_TRUE(state.is_object());
    const std::uint64_t published = state["reads_published"];
    const std::uint64_t dropped = state["reads_dropped"];
    // 200 reads against 50 places make about 150 drops. The bound of 100 leaves room for timing.
    EXPECT_GE(dropped, 100U);
    ASSERT_TRUE(client.WaitUntil(
        [&](const std::vector<Message>& m) { return Sequences(m).size() >= published; }));
    EXPECT_EQ(ReceivedSequences().size(), published);  // counted on both sides
    // With losses allowed, the sum is what must hold: each read the reader sent is either
    // published or counted as dropped.
    EXPECT_EQ(published + dropped, _sim->TagReadsSent());
}

TEST_F(BridgeTest, LineLostIsPublishedAtOnceAndTheInventoryResumesWhenTheReaderIsBack) {
    StartBroker();
    StartSimulator();
    Subscribe();
    StartBridge();
    ASSERT_TRUE(WaitOnline());
    ASSERT_EQ(Command({{"id", 1}, {"op", "start"}})["ok"], true);
    WaitForMoreReads(*_sim, 10);

    // Taken before the line is cut, so that the loss is found however soon it is published.
    std::size_t from = _client->Count();
    _sim->HangUp();
    auto lost = WaitForState([](const json& s) { return s["status"] == "line_lost"; }, from);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->at("reason").get<std::string>().empty());
    {
        // A newcomer must learn of the loss as well, so the line_lost state has to replace the
        // retained "online". The block closes this client before the test goes on.
        auto late = LateClient();
        auto retained = late->WaitFor([](const Message& m) { return m.Topic == Topic("state"); });
        ASSERT_TRUE(retained);
        EXPECT_EQ(retained->Json()["status"], "line_lost");
    }

    // Makes sure the set is not empty before its last element is read below.
    ASSERT_TRUE(
        _client->WaitUntil([&](const std::vector<Message>& m) { return !Sequences(m).empty(); }));
    const std::uint64_t before = *ReceivedSequences().rbegin();
    // Cleared before the reader returns, so the single "af" expected below is the resumed
    // inventory and not the original start.
    _sim->ClearRequests();
    _sim->Start();  // the same reader, back on the same link
    from = _client->Count();
    ASSERT_TRUE(WaitForState([](const json& s) { return s["status"] == "online"; }, from));
    ASSERT_TRUE(Eventually([&] { return RequestsNamed("af") == 1; })) << "inventory not resumed";
    EXPECT_TRUE(_client->WaitUntil([&](const std::vector<Message>& m) {
        auto received = Sequences(m);
        // Numbering must go on across the loss. If 12 was the highest read before, one above 22
        // has to arrive, which reads still in transit from before are unlikely to explain.
        return !received.empty() && *received.rbegin() > before + 10;
    }));
    EXPECT_EQ(Command({{"id", 2}, {"op", "stop"}})["ok"], true);
}

// --- Credentials and TLS ---

TEST_F(BridgeTest, PasswordFromAFileOrTheEnvironmentAndAWrongOneRefusedClearly) {
    StartBroker(BrokerKind::Password);
    StartSimulator();
    Subscribe(Login(Broker::User, Broker::Password));
    const auto passwordFile = _dir.Path() / "password";
    // The newline ends the line in the file and is not part of the password: the login must
    // succeed all the same.
    WriteText(passwordFile, std::string(Broker::Password) + "\n");

    StartBridge(
        {"--username", Broker::User, "--password-file", passwordFile.string(), "--verbose"});
    ASSERT_TRUE(WaitOnline()) << BridgeLog();
    _bridge->Signal(SIGTERM);
    ASSERT_EQ(_bridge->Wait(), 0);
    // Checked before the next StartBridge, which empties the log. The run was verbose, so the
    // traces are included in the search.
    EXPECT_FALSE(Contains(BridgeLog(), Broker::Password)) << "the password was traced";

    // The first bridge's "online" is already recorded, so this wait must begin after it.
    std::size_t from = _client->Count();
    StartBridge({"--username", Broker::User},
                {std::string("TAGPROBE_BRIDGE_PASSWORD=") + Broker::Password});
    ASSERT_TRUE(WaitForState([](const json& s) { return s["status"] == "online"; }, from));
    _bridge->Signal(SIGTERM);
    ASSERT_EQ(_bridge->Wait(), 0);

    WriteText(passwordFile, "wrong\n");
    StartBridge({"--username", Broker::User, "--password-file", passwordFile.string()});
    // The bridge must give up and exit by itself with 1. If it kept retrying, Wait would return no
    // value at the deadline and the check would fail.
    EXPECT_EQ(_bridge->Wait(), 1);
    EXPECT_TRUE(Contains(BridgeLog(), "refuse l'identification")) << BridgeLog();
}

TEST_F(BridgeTest, TlsWithTheTrustedAuthorityAndAnUntrustedCertificateRefusedClearly) {
    StartBroker(BrokerKind::Tls);
    StartSimulator();
    // The test's own client needs the authority too, since this broker accepts TLS connections
    // alone on its port.
    Subscribe(Trusting(_broker->Tls().Ca.string()));

    StartBridge({"--ca-file", _broker->Tls().Ca.string()});
    ASSERT_TRUE(WaitOnline()) << BridgeLog();
    EXPECT_EQ(Command({{"id", 1}, {"op", "battery"}})["result"]["battery"], 75);
    _bridge->Signal(SIGTERM);
    ASSERT_EQ(_bridge->Wait(), 0);

    // The second authority is a valid one that did not sign the server's certificate, so the
    // failure comes from trust and not from an unreadable file.
    StartBridge({"--ca-file", _broker->Tls().OtherCa.string()});
    EXPECT_EQ(_bridge->Wait(), 1);
    EXPECT_TRUE(Contains(BridgeLog(), "TLS")) << BridgeLog();
}

}  // namespace
}  // namespace Varendal::Rfid::Bridge::Testing
