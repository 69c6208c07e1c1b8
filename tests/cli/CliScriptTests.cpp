// The built tagprobe-cli as scripts and production lines use it: a line lost
// mid-command, refused starts, failed writes of results, odd byte counts, the
// JSON error object, texts from a hostile reader, and several readers at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/Fault.h"
#include "sim/Simulator.h"
#include "tests/cli/CliFixture.h"
#include "tests/cli/CliProcess.h"

namespace Varendal::Rfid::Cli::Testing {
namespace {

using namespace std::chrono_literals;

// Runs the built tool as a child process against simulated readers and judges it by its exit
// status, its two output streams and the state it leaves the simulators in. Simple cases go
// through the fixture's StartSimulator and Run; those that must act while the tool is running, or
// need special streams, create a CliProcess themselves and call Finish. The lost-line cases share
// one parameterised body that starts the tool, cuts the line and checks the result, and the tray
// tests do the same work with several simulators at once. Many French messages are compared word
// for word, so changing a text in the tool means changing it here.
constexpr auto Patience = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline);

// The last JSON object is the error object of `type`.
void ExpectErrorLast(const std::vector<json>& objects, const std::string& type,
                     const std::string& port) {
    // A fatal check in a helper leaves just the helper; the calling test goes on with its next
    // statement.
    ASSERT_FALSE(objects.empty());
    const json& error = objects.back()["error"];
    ASSERT_TRUE(error.is_object()) << objects.back();
    EXPECT_EQ(error["type"], type);
    EXPECT_TRUE(error["message"].is_string());
    // An empty `port` means the error belongs to no single reader, which the tool has to write as
    // null, not as an empty string.
    if (port.empty()) {
        EXPECT_TRUE(error["port"].is_null()) << error;
    } else {
        EXPECT_EQ(error["port"], port);
    }
}

// The line is lost while the command runs: it ends at once with its own
// message, every check gets a verdict, the JSON stays whole, status 4.
struct LostLineCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* Name;
    // Given without --port, which the test body puts in front once the simulator has a port name.
    Strings Arguments;
    // Hangs the simulator up once the command is under way.
    std::function<void(Sim::Simulator& sim, CliProcess& tool)> HangUp;
    // Runs after the status and standard error checks that all cases share, so it covers only what
    // is particular to the command.
    std::function<void(const Finished& run, const std::string& port)> Check;
    bool NoTagInRange = false;  // memory operations wait for a tag
    // Without this, GoogleTest would print a failing parameter as raw bytes.
    friend void PrintTo(const LostLineCase& c, std::ostream* os) { *os << c.Name; }
};

// CliTest derives from the plain Test class, so the parameter is added through WithParamInterface
// instead of TestWithParam.
class CliLostLineTest : public CliTest, public ::testing::WithParamInterface<LostLineCase> {};

TEST_P(CliLostLineTest, EndsAtOnceWithStatusFour) {
    Sim::SimulatorOptions options = Fast();
    options.TagReadsPerSecond = 20;
    // With no tag to answer it, a memory operation stays pending, which leaves time to cut the
    // line in the middle of it.
    if (GetParam().NoTagInRange) {
        options.NearestTag = std::nullopt;
    }
    StartSimulator(options);
    Strings arguments = GetParam().Arguments;
    arguments.insert(arguments.begin(), {"--port", _sim->PortName()});
    CliProcess tool(arguments);
    // Has to come between starting the tool and Finish(), which blocks until the tool ends. A
    // fatal check inside the callback returns from the callback alone, so Finish() still collects
    // the run.
    GetParam().HangUp(*_sim, tool);
    Finished run = tool.Finish();
    EXPECT_EQ(run.Status, 4) << run.Err;
    const std::string line = "tagprobe-cli: connection-lost: Liaison perdue avec le lecteur : ";
    EXPECT_TRUE(Contains(run.Err, line)) << run.Err;
    // The library's warning reaches standard error although it is no terminal.
    EXPECT_TRUE(Contains(run.Err, "Tagprobe.Devices Warning: 0 : ")) << run.Err;
    GetParam().Check(run, _sim->PortName());
}

// Once the inventory runs (its start reached the simulator), the line goes.
void HangUpDuringTheInventory(Sim::Simulator& sim, CliProcess&) {
    // Each wait lasts at most 50 ms, so the activity is looked at again even when no further
    // request arrives. Once the deadline has passed the line is cut anyway, and the checks on the
    // output report the failure instead of the test hanging.
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (sim.CurrentActivity() != Sim::Activity::Inventory &&
           std::chrono::steady_clock::now() < until) {
        sim.WaitForRequestCount(sim.Requests().size() + 1, 50ms);
    }
    sim.HangUp();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliLostLineTest,
    ::testing::Values(
        LostLineCase{"EndlessJsonInventory",
                     {"--json", "inventory"},
                     [](Sim::Simulator& sim, CliProcess& tool) {
                         // ReadLine removes this line from what Finish() returns later, so the
                         // output checked below starts after the first tag.
                         ASSERT_FALSE(tool.ReadLine().empty());  // a first tag: it runs
                         sim.HangUp();
                     },
                     [](const Finished& run, const std::string& port) {
                         auto objects = JsonLines(run.Out);
                         ASSERT_GE(objects.size(), 2u) << run.Out;
                         // Tags may still come before it, so the summary is found from the end:
                         // second to last, just ahead of the error object.
                         const json& summary = objects[objects.size() - 2];
                         EXPECT_EQ(summary["type"], "summary");
                         EXPECT_EQ(summary["connection_lost"], true);
                         ExpectErrorLast(objects, "connection-lost", port);
                     }},
        LostLineCase{"TimedTextInventory",
                     {"inventory", "--seconds", "60"},
                     [](Sim::Simulator& sim, CliProcess& tool) {
                         // The 60 seconds asked for are longer than the 20-second Deadline, so a
                         // tool that ignored the lost line would not finish in time and would
                         // report status -1.
                         ASSERT_FALSE(tool.ReadLine().empty());
                         sim.HangUp();
                     },
                     [](const Finished& run, const std::string&) {
                         Strings lines = Lines(run.Out);
                         ASSERT_FALSE(lines.empty());
                         EXPECT_TRUE(Contains(lines.back(), ", liaison perdue.")) << run.Out;
                         // The loss must be reported once as what it is, without a second
                         // complaint that the reader is not connected.
                         EXPECT_FALSE(Contains(run.Err, "n'est pas connecté")) << run.Err;
                     }},
        LostLineCase{"TextCheck",
                     {"check", "--min-battery", "10", "--min-tags", "50", "--within", "60",
                      "--expect-tag", "NOT-IN-THE-FIELD"},
                     HangUpDuringTheInventory,
                     [](const Finished& run, const std::string&) {
                         Strings lines = Lines(run.Out);
                         // The reader, the battery, the tag count and the expected tag have a line
                         // each, followed by the overall verdict. The first two were settled
                         // before the inventory began and keep their PASS; everything after them
                         // fails.
                         ASSERT_EQ(lines.size(), 5u) << run.Out;
                         EXPECT_EQ(lines[0].rfind("PASS  lecteur : ", 0), 0u) << lines[0];
                         EXPECT_EQ(lines[1].rfind("PASS  batterie : ", 0), 0u) << lines[1];
                         for (std::size_t i = 2; i < lines.size(); ++i) {
                             EXPECT_EQ(lines[i].rfind("FAIL  ", 0), 0u) << lines[i];
                         }
                         EXPECT_TRUE(Contains(lines[2], "liaison perdue")) << lines[2];
                     }},
        LostLineCase{"JsonCheckHungUpOnTheStart",
                     {"--json", "check", "--min-tags", "1", "--expect-tag", "E2801160"},
                     [](Sim::Simulator& sim, CliProcess&) {
                         // The fault is tied to the request af, which starts the inventory, so the
                         // line goes at that exact step however fast the tool gets there.
                         sim.AddFault(Sim::MakeFault(Sim::FaultKind::HangUp, "af"));
                     },
                     [](const Finished& run, const std::string& port) {
                         auto objects = JsonLines(run.Out);
                         // The verdict is still written in full, and the error object follows it
                         // as a separate line.
                         ASSERT_EQ(objects.size(), 2u) << run.Out;
                         EXPECT_EQ(objects[0]["passed"], false);
                         // Entry 0 is the reader itself; 1 and 2 are --min-tags and --expect-tag,
                         // both of which needed the inventory that never ran.
                         ASSERT_EQ(objects[0]["checks"].size(), 3u);
                         EXPECT_EQ(objects[0]["checks"][1]["passed"], false);
                         EXPECT_EQ(objects[0]["checks"][2]["passed"], false);
                         ExpectErrorLast(objects, "connection-lost", port);
                     }},
        LostLineCase{"MemoryReadWaitingForATag",
                     {"--json", "--timeout", "60000", "read", "user", "0", "4"},
                     [](Sim::Simulator& sim, CliProcess&) {
                         // Waits for the simulator to be in the memory read, not merely connected;
                         // the absence of a tag then holds it there until the line is cut.
                         const auto until = std::chrono::steady_clock::now() + Deadline;
                         while (sim.CurrentActivity() != Sim::Activity::ReadMemory &&
                                std::chrono::steady_clock::now() < until) {
                             sim.WaitForRequestCount(sim.Requests().size() + 1, 50ms);
                         }
                         sim.HangUp();
                     },
                     [](const Finished& run, const std::string& port) {
                         auto objects = JsonLines(run.Out);
                         // A read that did not complete has no result to show, so the error object
                         // stands alone.
                         ASSERT_EQ(objects.size(), 1u) << run.Out;
                         ExpectErrorLast(objects, "connection-lost", port);
                     },
                     true}),
    [](const auto& info) { return info.param.Name; });

// A start the reader refuses (an error code in its start report) fails the command.
TEST_F(CliTest, ARefusedInventoryFails) {
    StartSimulator();
    // The failure applies to the next answer to af only, so it is set again before each of the
    // three runs.
    _sim->FailNextAnswer(0x0005, "af");
    // An inventory that carried on for its 30 seconds would outlast the 20-second Deadline, so
    // status 1 also shows that the refusal ended it early.
    Finished text = Run({"inventory", "--seconds", "30"});
    EXPECT_EQ(text.Status, 1) << text.Err;
    // Compared as a whole, so nothing else may appear on standard error. The code 0x0005 is shown
    // as four digits, 0005.
    EXPECT_EQ(text.Err, "tagprobe-cli: reader-error: Le lecteur sur " + _sim->PortName() +
                            " a refusé de démarrer l'inventaire (code d'erreur 0005).\n");

    _sim->FailNextAnswer(0x0005, "af");
    Finished structured = Run({"--json", "inventory"});
    EXPECT_EQ(structured.Status, 1) << structured.Err;
    ExpectErrorLast(JsonLines(structured.Out), "reader-error", _sim->PortName());

    _sim->FailNextAnswer(0x0005, "af");
    Finished check = Run({"check", "--min-tags", "1", "--within", "30"});
    EXPECT_EQ(check.Status, 1) << check.Err;
    Strings lines = Lines(check.Out);
    ASSERT_EQ(lines.size(), 3u) << check.Out;
    // The check is reported as not carried out because of a reader error, which a script can tell
    // from a count that was too low.
    EXPECT_EQ(lines[1], "FAIL  tags : non vérifié (erreur du lecteur)");
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);
}

TEST_F(CliTest, ExpectedTagsMatchInAnyCase) {
    StartSimulator();
    std::string code = _sim->TagCodes()[1];
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Finished run = Run({"--json", "check", "--expect-tag", code, "--within", "30"});
    EXPECT_EQ(run.Status, 0) << run.Out;
    auto objects = JsonLines(run.Out);
    ASSERT_EQ(objects.size(), 1u);
    // The verdict repeats the code as it was typed, in lower case here, not in the spelling the
    // tag reports.
    EXPECT_EQ(objects[0]["checks"][1]["code"], code);
    EXPECT_EQ(objects[0]["checks"][1]["passed"], true);
}

// Byte counts a word-wide memory cannot take whole are refused, or padded on request.
TEST_F(CliTest, WritesOnlyWholeWords) {
    StartSimulator();
    // Taken before any command runs, as the reference that the refused writes must leave
    // untouched.
    const auto before = _sim->TagMemory(0, Sim::Bank::User);
    struct Case {
        Strings Arguments;
        std::string ErrorPart;
    };
    // Two of the writes have an odd number of bytes, 1 and 3. The "é" takes two bytes in UTF-8, so
    // its count would pass and it has to be refused for the character itself. The read shows that
    // a length of 0 is refused as a usage error too.
    const Case refused[] = {
        {{"write", "user", "0", "--hex", "0A"}, "1 octet(s) ; la mémoire s'écrit par mots"},
        {{"write", "user", "0", "--text", "ABC"}, "3 octet(s) ; la mémoire s'écrit par mots"},
        {{"write", "user", "0", "--text", "é"}, "contient un caractère hors ASCII"},
        {{"read", "user", "0", "0"}, "LENGTH : 0 est hors de l'intervalle 1 à 65534."},
    };
    for (const Case& c : refused) {
        Finished run = Run(c.Arguments);
        EXPECT_EQ(run.Status, 2) << c.Arguments.back() << ": " << run.Err;
        EXPECT_EQ(run.Err.rfind("tagprobe-cli: usage: ", 0), 0u) << run.Err;
        EXPECT_TRUE(Contains(run.Err, c.ErrorPart)) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    EXPECT_EQ(_sim->TagMemory(0, Sim::Bank::User), before) << "a refused write wrote";

    Finished padded = Run({"--json", "write", "user", "0", "--hex", "0A", "--pad"});
    ASSERT_EQ(padded.Status, 0) << padded.Err;
    auto objects = JsonLines(padded.Out);
    ASSERT_EQ(objects.size(), 1u);
    // The missing byte is added after the data, so 0A becomes 0A00, and the count of 2 includes
    // the padding.
    EXPECT_EQ(objects[0]["hex"], "0A00");
    EXPECT_EQ(objects[0]["bytes_written"], 2);
    EXPECT_EQ(objects[0]["padded"], true);
    const auto user = _sim->TagMemory(0, Sim::Bank::User);
    EXPECT_EQ(user[0], 0x0A);
    EXPECT_EQ(user[1], 0x00);
    // "Z" is one byte, so padding makes it two, and the text output says that one of them was
    // filler.
    EXPECT_EQ(Lines(Run({"write", "user", "2", "--text", "Z", "--pad"}).Out).back(),
              "Écrits : 2 octet(s), dont un octet 00 de remplissage");
}

// Results that cannot be written fail the command; only a closed pipe is SIGPIPE's 141.
TEST_F(CliTest, AFailedWriteOfResultsExitsWithOne) {
    StartSimulator();
    // Run() cannot redirect standard output, so the process is created directly. After the port
    // option and its value are inserted, arguments[2] is the command name, which labels the
    // failures.
    for (Strings arguments : {Strings{"check"}, Strings{"inventory"}, Strings{"info"}}) {
        arguments.insert(arguments.begin(), {"--port", _sim->PortName()});
        // /dev/full opens normally but fails each write with "no space left", so the error shows
        // up only once results are written out.
        Finished run = CliProcess(arguments, {}, false, "/dev/full").Finish();
        EXPECT_EQ(run.Status, 1) << arguments[2] << ": " << run.Err;
        EXPECT_EQ(run.Err,
                  "tagprobe-cli: output: L'écriture des résultats sur la sortie standard a "
                  "échoué : plus de place sur le périphérique.\n")
            << arguments[2];
        // The inventory has no time limit here, so the failed write is what must end it, and the
        // reader has to be stopped before the tool exits.
        EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle) << arguments[2];
    }
}

// Texts from the reader (identity, trace) never reach a terminal with their control characters.
TEST_F(CliTest, TheReadersTextsAreShownWithoutControlCharacters) {
    Sim::SimulatorOptions options = Fast();
    // Real terminal sequences: the first would clear the screen, the second would change the
    // window title.
    options.SerialNumber = "SN\x1b[2J";
    options.FirmwareVersion = "\x1b]0;owned\x07";
    StartSimulator(options);
    Finished text = Run({"info"});
    ASSERT_EQ(text.Status, 0) << text.Err;
    Strings lines = Lines(text.Out);
    ASSERT_GE(lines.size(), 3u);
    // Each control character turns into one dot and the printable rest stays, so ESC [2J is shown
    // as ".[2J". In the version below, both the leading ESC and the closing BEL become dots.
    EXPECT_EQ(lines[1], "Numéro de série          : SN.[2J");
    EXPECT_EQ(lines[2], "Version du micrologiciel : .]0;owned.");

    // Standard error is a pseudo-terminal for this run, the very place where raw sequences would
    // take effect, and --verbose makes the trace print the reader's texts there.
    CliProcess traced({"--port", _sim->PortName(), "--verbose", "info"}, {}, true);
    Finished run = traced.Finish();
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(Contains(run.Err, "Data=SN.[2J)")) << run.Err;
    EXPECT_FALSE(Contains(run.Err, "\x1b")) << run.Err;
    EXPECT_FALSE(Contains(run.Err, "\x07")) << run.Err;
    // JSON keeps the exact text, escaped.
    auto objects = JsonLines(Run({"--json", "info"}).Out);
    ASSERT_EQ(objects.size(), 1u);
    // JsonLines has decoded the escape again, so this compares with the original bytes, ESC
    // included.
    EXPECT_EQ(objects[0]["serial_number"], "SN\x1b[2J");
}

// --verbose traces the line to standard error whatever it is (here a pipe).
TEST_F(CliTest, VerboseTracesToARedirectedStandardError) {
    StartSimulator();
    Finished run = Run({"--verbose", "info"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(Contains(run.Err, "REQUEST  ==> [FirmwareVersionRequest] (Data=)")) << run.Err;
    EXPECT_TRUE(Contains(run.Err, "RESPONSE <== [SerialNumberResponse] (Error=0000")) << run.Err;
    EXPECT_EQ(Run({"info"}).Err, "");  // without it, nothing but warnings
}

// The cases of a script's obvious mistakes, each refused with status 2 and,
// with --json, the error object on standard output.
TEST_F(CliTest, UsageErrorsAreOneKind) {
    struct Case {
        Strings Arguments;
        std::string ErrorPart;
    };
    // No simulator is started and the port names are made up: the mistakes must be found in the
    // arguments, before any port is opened, or the status and message would be different.
    const Case cases[] = {
        {{"--port", "/dev/x", "check", "--within", "3"}, "--within ne vaut qu'avec --min-tags"},
        {{"--port", "/dev/x", "--port", "/dev/y", "read", "user", "0", "2"},
         "ne s'applique qu'à un lecteur à la fois"},
        {{"--all", "--port", "/dev/x", "info"}, "--all et --port s'excluent"},
        {{"--port", "/dev/x", "--port", "/dev/x", "info"}, "« /dev/x » est donné deux fois"},
        {{"--port", "/dev/x", "frobnicate"}, "commande inconnue : frobnicate"},
        {{"--port", "/dev/x", "inventory", "--seconds", "1", "--until-tags", "2"}, "s'excluent"},
        {{"--port", "/dev/x", "--connect-timeout", "0", "info"}, "--connect-timeout : 0"},
    };
    for (const Case& c : cases) {
        // Each mistake is tried in both output modes. In this loop `json` is the flag and hides
        // the JSON type of the same name, which is why the parsed objects are declared with auto.
        for (bool json : {false, true}) {
            Strings arguments = c.Arguments;
            if (json) {
                arguments.insert(arguments.begin(), "--json");
            }
            // Run() would take the port from _sim, which is not set in this test.
            Finished run = CliProcess(arguments).Finish();
            EXPECT_EQ(run.Status, 2) << run.Err;
            EXPECT_EQ(run.Err.rfind("tagprobe-cli: usage: ", 0), 0u) << run.Err;
            EXPECT_TRUE(Contains(run.Err, c.ErrorPart)) << run.Err;
            if (json) {
                auto objects = JsonLines(run.Out);
                ASSERT_EQ(objects.size(), 1u) << run.Out;
                EXPECT_EQ(objects[0]["error"]["type"], "usage");
                // Null even though the command line names ports: a usage error is not tied to a
                // reader.
                EXPECT_TRUE(objects[0]["error"]["port"].is_null());
            } else {
                EXPECT_EQ(run.Out, "");
            }
        }
    }
}

// check --json durations are milliseconds, as documented.
TEST_F(CliTest, CheckDurationsAreInMilliseconds) {
    StartSimulator();
    Finished run = Run({"--json", "check", "--min-tags", "3", "--within", "30"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // Entry 0 is the reader, so entry 1 is the --min-tags check with its duration in seconds.
    const double seconds = JsonLines(run.Out).at(0)["checks"][1]["duration_s"];
    // A duration in whole milliseconds gives a whole number when multiplied by 1000: 0.125 gives
    // 125, whereas 0.1254 would give 125.4 and fail by 0.4. The tolerance only absorbs
    // floating-point rounding.
    EXPECT_NEAR(seconds * 1000.0, std::round(seconds * 1000.0), 1e-6) << seconds;
}

TEST_F(CliTest, QuietShowsNoStatusLineAndNoSummary) {
    StartSimulator();
    // Standard error is made a terminal, so redirection cannot be the reason why the status line
    // is missing.
    CliProcess tool({"--port", _sim->PortName(), "--quiet", "inventory", "--seconds", "0.6"}, {},
                    true);
    Finished run = tool.Finish();
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_FALSE(Contains(run.Err, "lectures/s")) << run.Err;
    Strings lines = Lines(run.Out);
    // Each simulated tag has one line however often it is read in the 0.6 seconds. A repeated tag,
    // a missing one or a summary line would change the count.
    EXPECT_EQ(lines.size(), _sim->TagCodes().size()) << run.Out;  // the tags only
}

// A silent reader costs the --connect-timeout, and the message says which request.
TEST_F(CliTest, AConnectTimeoutBoundsTheConnection) {
    StartSimulator();
    // The port still exists and can be opened, but requests get no answer, so the connection fails
    // by timeout and not because the port is missing.
    _sim->StopReading();
    Finished run = Run({"--json", "--connect-timeout", "200", "info"});
    // The same status as a lost line; a script tells the two apart by the error type.
    EXPECT_EQ(run.Status, 4) << run.Err;
    EXPECT_EQ(run.Err, "tagprobe-cli: timeout: Le lecteur sur " + _sim->PortName() +
                           " ne s'est pas connecté en 200 ms : la requête rv (version du "
                           "micrologiciel) est restée sans réponse.\n");
    ExpectErrorLast(JsonLines(run.Out), "timeout", _sim->PortName());
}

TEST_F(CliTest, AnEmptyPortListIsSaidOnStandardError) {
    // Both variables point the port search at a directory tree that is not there, so the result
    // does not depend on the serial ports of the machine running the test.
    const std::string root = std::string(TAGPROBE_TEST_DATA_DIR) + "/no-such-tree";
    const Strings environment = {"TAGPROBE_SYSFS_ROOT=" + root + "/sys",
                                 "TAGPROBE_DEV_ROOT=" + root + "/dev"};
    Finished run = CliProcess({"ports"}, environment).Finish();
    // Finding no port is a valid answer for a listing: status 0 and the header line alone on
    // standard output, with the remark kept on standard error so that it does not mix with the
    // table.
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "chemin\tby-id\tusb\tfabricant\tproduit\tnuméro de série\n");
    EXPECT_EQ(run.Err, "Aucun port série trouvé.\n");

    Finished all = CliProcess({"--all", "--json", "check"}, environment).Finish();
    // With --all there is no reader to work on, so the same empty search is now a failure, and its
    // error object has a null port.
    EXPECT_EQ(all.Status, 3) << all.Err;
    EXPECT_EQ(all.Err, "tagprobe-cli: port: Aucun port série trouvé pour --all.\n");
    ExpectErrorLast(JsonLines(all.Out), "port", "");
}

// A tray of readers: one command, one verdict per reader, the highest status.
class CliTrayTest : public CliTest {
  protected:
    // Starts `count` simulators; the tool's arguments name each with --port.
    Strings StartTray(std::size_t count) {
        Strings ports;
        for (std::size_t i = 0; i < count; ++i) {
            // Reads are slowed from the fixture's 200 a second to 20 for each simulator.
            Sim::SimulatorOptions options = Fast();
            options.TagReadsPerSecond = 20;
            _tray.push_back(std::make_unique<Sim::Simulator>(options));
            _tray.back()->Start();
            // Option and value are separate strings, so three readers give six.
            ports.push_back("--port");
            ports.push_back(_tray.back()->PortName());
        }
        return ports;
    }

    // In the order of the --port options. These tests leave the fixture's _sim empty, so they
    // cannot use Run() and put their command lines together by hand.
    std::vector<std::unique_ptr<Sim::Simulator>> _tray;
};

TEST_F(CliTrayTest, InfoOnSeveralPortsLabelsEachReader) {
    Strings arguments = StartTray(3);
    arguments.push_back("info");
    Finished text = CliProcess(arguments).Finish();
    ASSERT_EQ(text.Status, 0) << text.Err;
    Strings lines = Lines(text.Out);
    // Six lines of identity for each of three readers. They are counted by their port label below,
    // so the order in which readers answer does not matter.
    ASSERT_EQ(lines.size(), 18u) << text.Out;
    for (const auto& sim : _tray) {
        const std::string label = sim->PortName() + ": ";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(label, 0) == 0; }),
                  6)
            << text.Out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), label + "Type de lecteur          : AT188"),
                  lines.end());
    }

    // The same arguments serve again with --json in front, ahead of the command.
    arguments.insert(arguments.begin(), "--json");
    auto objects = JsonLines(CliProcess(arguments).Finish().Out);
    ASSERT_EQ(objects.size(), 3u);
    Strings ports;
    for (const json& object : objects) {
        ports.push_back(object["port"]);
    }
    for (const auto& sim : _tray) {
        EXPECT_NE(std::find(ports.begin(), ports.end(), sim->PortName()), ports.end());
    }
}

// One reader fails its check, one hangs up in the middle: statuses 0, 1 and 4 give 4.
TEST_F(CliTrayTest, CheckOnATrayGivesTheHighestStatus) {
    Strings arguments = StartTray(3);
    // An empty battery is below the 20 asked for, so this reader answers normally yet fails its
    // check.
    _tray[1]->SetBatteryLevel(0);
    _tray[2]->AddFault(Sim::MakeFault(Sim::FaultKind::HangUp, "af"));
    arguments.insert(arguments.begin(), "--json");
    for (const char* part : {"check", "--min-battery", "20", "--min-tags", "3", "--within", "30"}) {
        arguments.push_back(part);
    }
    Finished run = CliProcess(arguments).Finish();
    EXPECT_EQ(run.Status, 4) << run.Err;
    auto objects = JsonLines(run.Out);
    ASSERT_EQ(objects.size(), 4u) << run.Out;  // three verdicts, one error object
    // Verdicts are looked up by port because their order is not fixed; requiring "passed" leaves
    // out the error object.
    auto verdictOf = [&](const Sim::Simulator& sim) {
        for (const json& object : objects) {
            if (object["port"] == sim.PortName() && object.contains("passed")) {
                return object;
            }
        }
        // A null value has no "passed" equal to true or false, so a missing verdict fails the
        // checks below, including those that expect false.
        return json();
    };
    EXPECT_EQ(verdictOf(*_tray[0])["passed"], true);
    EXPECT_EQ(verdictOf(*_tray[1])["passed"], false);
    EXPECT_EQ(verdictOf(*_tray[2])["passed"], false);
    ExpectErrorLast(objects, "connection-lost", _tray[2]->PortName());
    // With several readers the message on standard error has the port name before the error type,
    // which a run on one reader leaves out.
    EXPECT_TRUE(Contains(run.Err, "tagprobe-cli: " + _tray[2]->PortName() + ": connection-lost: "))
        << run.Err;
}

// Ctrl+C on a tray stops every reader before the tool ends.
TEST_F(CliTrayTest, ASignalStopsEveryReader) {
    Strings arguments = StartTray(2);
    arguments.insert(arguments.begin(), "--json");
    arguments.push_back("inventory");
    CliProcess tool(arguments);
    // The signal must not arrive before every reader has been told to start, or the test would
    // show nothing about stopping them. Patience is the 20-second Deadline in milliseconds,
    // applied to each reader in turn.
    for (const auto& sim : _tray) {
        ASSERT_TRUE(sim->WaitForRequestCount(4, Patience));  // rv rS re af: each runs
    }
    ASSERT_FALSE(tool.ReadLine().empty());
    tool.Signal(SIGINT);
    Finished run = tool.Finish();
    // 130 is 128 + 2, the number of SIGINT. Finish() would give the same figure for a tool killed
    // outright by the signal, so the status alone does not prove an orderly stop; the idle
    // simulators checked next do.
    EXPECT_EQ(run.Status, 130) << run.Err;
    for (const auto& sim : _tray) {
        EXPECT_EQ(sim->CurrentActivity(), Sim::Activity::Idle);
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Cli::Testing
