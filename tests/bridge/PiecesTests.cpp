// The bridge's pure pieces: the command line and configuration file, the
// command checks, the tag queue's bound.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge/BridgeOptions.h"
#include "bridge/Command.h"
#include "bridge/TagQueue.h"
#include "tests/bridge/Harness.h"

namespace Varendal::Rfid::Bridge::Testing {
namespace {

using Strings = std::vector<std::string>;

// Checks three units on in-memory values and small temporary files, with no reader and no broker.
// The option tests hand an argument list and a map standing in for the environment to the parser,
// then look at either the parsed settings or the status and error text. The command tests feed
// JSON payloads to ParseCommand and expect a command or a typed error. The queue test is one
// sequence of Push, Take and Restore in which each step depends on what the earlier ones left
// behind.
OptionsOutcome Parse(Strings arguments, std::map<std::string, std::string> environment = {}) {
    return ParseBridgeOptions(
        arguments, [&](const std::string& name) -> std::optional<std::string> {
            // A name absent from the map gives nullopt, which keeps an unset variable distinct
            // from one set to an empty string.
            auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        });
}

// Just a port and a broker are enough to parse. The refusal cases build on this list, so that what
// they add is what gets refused.
const Strings Minimal{"--port", "/dev/ttyUSB0", "--broker", "mqtt://broker.site"};

Strings With(Strings more) {
    // Works on a copy, so the shared Minimal stays as it is. With({"--qos", "2"}) gives six
    // strings: the four of Minimal, then the two added.
    Strings all = Minimal;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST(BridgeOptionsTest, DefaultsAndEachSetting) {
    OptionsOutcome d = Parse(Minimal);
    ASSERT_TRUE(d.Parsed) << d.Error;
    EXPECT_EQ(d.Parsed->Broker.Host, "broker.site");
    // The URL in Minimal names no port, so 1883 comes from the mqtt scheme's default.
    EXPECT_EQ(d.Parsed->Broker.Port, 1883);
    EXPECT_FALSE(d.Parsed->Broker.Tls);
    EXPECT_EQ(d.Parsed->TopicPrefix, "tagprobe");
    EXPECT_EQ(d.Parsed->Qos, 1);
    EXPECT_FALSE(d.Parsed->AllowWrites);
    EXPECT_FALSE(d.Parsed->Password);
    EXPECT_EQ(d.Parsed->QueueCapacity, 100000U);

    // An IPv6 address is full of colons, so the brackets mark where it ends and the port begins.
    // They are not part of the host: [::1]:9000 gives "::1" and 9000.
    OptionsOutcome s = Parse({"--port", "/dev/ttyACM1", "--broker", "mqtts://[::1]:9000",
                              "--ca-file", "/ca.pem", "--username", "u", "--topic-prefix", "site/a",
                              "--name", "dock-3", "--qos", "0", "--allow-writes"},
                             {{PasswordVariable, "pw"}});
    ASSERT_TRUE(s.Parsed) << s.Error;
    EXPECT_EQ(s.Parsed->Broker.Host, "::1");
    EXPECT_EQ(s.Parsed->Broker.Port, 9000);
    EXPECT_TRUE(s.Parsed->Broker.Tls);
    // The optional is compared with the text directly; an empty optional is unequal to any string,
    // so a password that was not picked up fails here too.
    EXPECT_EQ(s.Parsed->Password, "pw");
    EXPECT_EQ(s.Parsed->TopicPrefix, "site/a");
    EXPECT_EQ(s.Parsed->Name, "dock-3");
    EXPECT_EQ(s.Parsed->Qos, 0);
    EXPECT_TRUE(s.Parsed->AllowWrites);
}

TEST(BridgeOptionsTest, ConfigurationFileTakesTheSameKeysAndTheCommandLineWins) {
    TempDir dir;
    // The line feed ends the line and is not part of the password: the test expects "from-file"
    // without it.
    WriteText(dir.Path() / "password", "from-file\n");
    WriteText(dir.Path() / "dock.conf",
              "# the dock reader\nport = /dev/ttyUSB7\nbroker = mqtt://10.0.0.5:1884\n"
              "username = dock\npassword-file = " +
                  (dir.Path() / "password").string() + "\nname = dock\nallow-writes = true\n");
    // The name is given twice, "dock" in the file and "other" here, and the password comes from
    // two sources as well, so the expectations below show which source wins in each pair.
    OptionsOutcome o = Parse({"--config", (dir.Path() / "dock.conf").string(), "--name", "other"},
                             {{PasswordVariable, "from-environment"}});
    ASSERT_TRUE(o.Parsed) << o.Error;
    EXPECT_EQ(o.Parsed->Port, "/dev/ttyUSB7");
    EXPECT_EQ(o.Parsed->Broker.Port, 1884);
    EXPECT_EQ(o.Parsed->Password, "from-file");  // the file wins over the environment
    EXPECT_EQ(o.Parsed->Name, "other");
    EXPECT_TRUE(o.Parsed->AllowWrites);
}

TEST(BridgeOptionsTest, BadSettingsEndWithStatusTwoAndNeverEchoAPassword) {
    TempDir dir;
    // This file exists and can be read but holds just a line feed, so it is a different failure
    // from the missing file used beside it.
    WriteText(dir.Path() / "empty", "\n");
    // Entries built by With() already have a valid port and broker; the others spell theirs out
    // because one of these is missing or varied. The two password-file entries also pass
    // --username, since a password without a user name is refused by itself and would hide the
    // failure meant here.
    const std::vector<Strings> bad = {
        {"--broker", "mqtt://h"},                                     // no port
        {"--port", "/dev/ttyUSB0"},                                   // no broker
        With({"--password", "secret"}),                               // never on the command line
        {"--port", "p", "--broker", "http://h"},                      // not mqtt
        {"--port", "p", "--broker", "mqtt://h:0"},                    // port out of range
        {"--port", "p", "--broker", "mqtt://h:x"},                    //
        {"--port", "p", "--broker", "mqtt://"},                       // no host
        With({"--qos", "2"}),                                         // 0 or 1
        With({"--name", "a/b"}),                                      // one topic level
        With({"--topic-prefix", "site/#"}),                           // no wildcard
        With({"--ca-file", "/ca.pem"}),                               // TLS files without mqtts
        {"--port", "p", "--broker", "mqtts://h", "--cert", "c.pem"},  // no key
        With({"--password-file", (dir.Path() / "missing").string(), "--username", "u"}),
        With({"--password-file", (dir.Path() / "empty").string(), "--username", "u"}),
        With({"--queue-size", "0"}),
        With({"--config", (dir.Path() / "missing.conf").string()}),
    };
    for (const Strings& arguments : bad) {
        // The arguments joined by spaces become the trace, so a failure in the loop names the
        // entry that caused it.
        std::string line;
        for (const auto& a : arguments) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        OptionsOutcome o = Parse(arguments);
        EXPECT_FALSE(o.Parsed);
        EXPECT_EQ(o.Status, 2);
        EXPECT_FALSE(o.Error.empty());
        // Only the --password entry contains this word. The error may name the option but must not
        // repeat the value after it.
        EXPECT_EQ(o.Error.find("secret"), std::string::npos);
    }
    // Minimal parses by itself, so the password taken from the environment is the one reason for
    // this refusal, and its value must stay out of the message as well.
    OptionsOutcome noUser = Parse(Minimal, {{PasswordVariable, "secret"}});
    EXPECT_EQ(noUser.Status, 2);  // a password needs a user name
    EXPECT_EQ(noUser.Error.find("secret"), std::string::npos);
}

struct CommandCase {
    std::string Payload;
    std::string ErrorType;  // empty: accepted
};

TEST(CommandTest, EachPayloadIsAcceptedOrRefusedWithItsType) {
    // The table also fixes some limits: a bank may be a name in either case or a number, with 3
    // accepted and 4 refused, whereas an operation in capitals is unknown. A read of length 0 is
    // accepted, but a write needs exactly one of hex and text, and hex must be non-empty with an
    // even number of digits.
    const std::vector<CommandCase> cases = {
        {R"({"id": 1, "op": "info"})", ""},
        {R"({"id": "a", "op": "battery"})", ""},
        {R"({"id": 1, "op": "start"})", ""},
        {R"({"id": 1, "op": "stop"})", ""},
        {R"({"id": 1, "op": "read", "bank": "tid", "offset": 0, "length": 12})", ""},
        {R"({"id": 1, "op": "read", "bank": 3, "offset": 4, "length": 0})", ""},
        {R"({"id": 1, "op": "write", "bank": "USER", "offset": 0, "text": "hi"})", ""},
        {R"({"id": 1, "op": "options"})", ""},
        {R"({"id": 1, "op": "options", "continuous_mode": true})", ""},
        {"", "InvalidCommand"},
        {"null", "InvalidCommand"},
        {R"("info")", "InvalidCommand"},
        {R"({"op": "info"})", "InvalidCommand"},
        {R"({"id": 1.5, "op": "info"})", "InvalidCommand"},
        {R"({"id": [1], "op": "info"})", "InvalidCommand"},
        {R"({"id": 1})", "InvalidCommand"},
        {R"({"id": 1, "op": 7})", "InvalidCommand"},
        {R"({"id": 1, "op": "INFO"})", "UnknownOperation"},
        {R"({"id": 1, "op": "info", "extra": 1})", "InvalidCommand"},
        {R"({"id": 1, "op": "read", "bank": 4, "offset": 0, "length": 2})", "InvalidCommand"},
        {R"({"id": 1, "op": "read", "bank": "epc", "offset": -2, "length": 2})", "InvalidCommand"},
        {R"({"id": 1, "op": "read", "bank": "epc", "offset": 0, "length": 70000})",
         "InvalidCommand"},
        {R"({"id": 1, "op": "read", "bank": "epc", "offset": 0, "length": true})",
         "InvalidCommand"},
        {R"({"id": 1, "op": "write", "bank": "user", "offset": 0})", "InvalidCommand"},
        {R"({"id": 1, "op": "write", "bank": "user", "offset": 0, "hex": "AB", "text": "x"})",
         "InvalidCommand"},
        {R"({"id": 1, "op": "write", "bank": "user", "offset": 0, "hex": "ABC"})",
         "InvalidCommand"},
        {R"({"id": 1, "op": "write", "bank": "user", "offset": 0, "hex": "ZZ"})", "InvalidCommand"},
        {R"({"id": 1, "op": "write", "bank": "user", "offset": 0, "hex": ""})", "InvalidCommand"},
        {R"({"id": 1, "op": "options", "scan_button": "off"})", "InvalidCommand"},
        {R"({"id": 1, "op": "info"} trailing)", "InvalidCommand"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.Payload);
        ParsedCommand parsed = ParseCommand(c.Payload);
        // Exactly one of Command and Error has to be set, so both branches check the one expected
        // and the absence of the other.
        if (c.ErrorType.empty()) {
            EXPECT_TRUE(parsed.Command) << parsed.Error->Message;
            EXPECT_FALSE(parsed.Error);
        } else {
            // A fatal check, because the lines below dereference Error. It ends the whole test, so
            // later cases do not run after it fails.
            ASSERT_TRUE(parsed.Error);
            EXPECT_FALSE(parsed.Command);
            EXPECT_EQ(parsed.Error->Type, c.ErrorType) << parsed.Error->Message;
        }
    }
}

TEST(CommandTest, FieldsAreCarriedAndTheSizeLimitIsExact) {
    ParsedCommand write =
        ParseCommand(R"({"id": "w", "op": "write", "bank": "user", "offset": 6, "text": "OK"})");
    ASSERT_TRUE(write.Command);
    EXPECT_EQ(write.Id, "w");
    EXPECT_EQ(write.Command->Bank, Devices::BankType::User);
    EXPECT_EQ(write.Command->Offset, 6);
    // Text is carried as its bytes with no terminator: "OK" gives two.
    EXPECT_EQ(write.Command->Data, (std::vector<std::uint8_t>{'O', 'K'}));
    EXPECT_TRUE(write.Command->Changes());
    // An options command without any setting just asks for the current ones, so it does not count
    // as a change.
    EXPECT_FALSE(ParseCommand(R"({"id": 1, "op": "options"})").Command->Changes());

    // Trailing spaces are legal JSON whitespace, so padding alters the size and nothing else. The
    // command is 23 bytes long, and MaxCommandBytes - 23 spaces bring it exactly to the limit.
    const std::string head = R"({"id": 1, "op": "info"})";
    std::string exact = head + std::string(MaxCommandBytes - head.size(), ' ');
    EXPECT_TRUE(ParseCommand(exact).Command);
    // One byte more is refused with a type of its own, not as InvalidCommand, although the JSON is
    // still well formed.
    EXPECT_EQ(ParseCommand(exact + " ").Error->Type, "CommandTooLarge");
}

TEST(TagQueueTest, KeepsTheOldestUpToItsBoundAndCountsTheRest) {
    TagQueue queue(3);
    // With room for three, records 1, 2 and 3 stay while 4 and 5 are dropped and counted.
    for (std::uint64_t s = 1; s <= 5; ++s) {
        queue.Push(TagReadRecord{s, "C", 0, false});
    }
    EXPECT_EQ(queue.Size(), 3U);
    EXPECT_EQ(queue.Dropped(), 2U);
    auto first = queue.Take(2);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].Sequence, 1U);
    // Taking 1 and 2 left only 3, so there is room for 6 and the queue holds 3, 6.
    queue.Push(TagReadRecord{6, "C", 0, false});
    queue.Restore(std::move(first));  // a publish that failed: back in front, in order
    // Restore put 1 and 2 back before 3 and 6, which makes four records, one above the bound of 3:
    // restored records are not dropped. Asking for ten returns the four there are.
    auto all = queue.Take(10);
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(all[0].Sequence, 1U);
    EXPECT_EQ(all[1].Sequence, 2U);
    EXPECT_EQ(all[2].Sequence, 3U);
    EXPECT_EQ(all[3].Sequence, 6U);
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
}  // namespace Varendal::Rfid::Bridge::Testing
