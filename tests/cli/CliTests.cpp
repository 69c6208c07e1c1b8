// The built tagprobe-cli against the simulated reader over a pseudo-terminal,
// as a script or an operator runs it: every command in text and JSON form, the
// exit statuses, and Ctrl+C during an inventory.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/Simulator.h"
#include "tests/cli/CliFixture.h"
#include "tests/cli/CliProcess.h"

namespace Varendal::Rfid::Cli::Testing {
namespace {

using namespace std::chrono_literals;

// Each command once as text and once as JSON, checked against the simulated reader.
struct CommandCase {
    // Ends the generated test's name, so it must be unique in the suite and hold nothing but
    // letters and digits; GoogleTest rejects blanks or dashes there.
    const char* Name;
    Strings Arguments;
    // Called after the text run and before the JSON run, so it sees the simulator as one execution
    // of the command left it.
    std::function<void(const std::string& out, Sim::Simulator& sim)> CheckText;
    // Called after the same command has run a second time on the same simulator: state it finds
    // there may come from either run.
    std::function<void(const std::vector<json>& objects, Sim::Simulator& sim)> CheckJson;

    // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
    // failing case would be shown as a dump of the struct's raw bytes.
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.Name; }
};

// GoogleTest builds a new fixture object for each case, and the test body starts its own
// simulator, so what one case writes or switches does not carry over to the next.
class CliCommandTest : public CliTest, public ::testing::WithParamInterface<CommandCase> {};

// Runs the same arguments twice on one simulator, first plain, then with --json. A command listed
// here must therefore give the same result when repeated: writing the same bytes or setting the
// same options again is fine, a toggle would not be.
TEST_P(CliCommandTest, PrintsTextAndJson) {
    StartSimulator();
    {
        Finished text = Run(GetParam().Arguments);
        // A failed ASSERT leaves the test here and shows the tool's own error text; the checks
        // below it would just add noise about missing lines.
        ASSERT_EQ(text.Status, 0) << text.Err;
        EXPECT_EQ(text.Err, "");
        GetParam().CheckText(text.Out, *_sim);
    }
    // GetParam() gives a const reference, so the arguments are copied before being extended.
    // --json goes in front of the command name: {"info"} becomes {"--json", "info"}.
    Strings json = GetParam().Arguments;
    json.insert(json.begin(), "--json");
    Finished structured = Run(json);
    ASSERT_EQ(structured.Status, 0) << structured.Err;
    EXPECT_EQ(structured.Err, "");
    GetParam().CheckJson(JsonLines(structured.Out), *_sim);
    // The reader is left as the tool found it: idle, nothing running.
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);
}

// Checks the JSON objects of an inventory that ended by its own limit: one object per distinct
// tag, then the summary. With distinct = 3 that makes four objects, the last at index 3. Tags may
// come in any order, as long as each code is among those given.
void ExpectTagsAndSummary(const std::vector<json>& objects, const Strings& codes,
                          std::size_t distinct) {
    ASSERT_EQ(objects.size(), distinct + 1);
    std::set<std::string> seen;
    double previous = 0;
    for (std::size_t i = 0; i < distinct; ++i) {
        EXPECT_EQ(objects[i]["type"], "tag");
        const std::string code = objects[i]["code"];
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
        // insert() reports false in second when the code is already in the set, which is how a tag
        // printed twice is caught.
        EXPECT_TRUE(seen.insert(code).second) << code << " printed twice";
        // Times may be equal but never go back, so the tags must be printed in the order they were
        // first seen. Starting from 0 also rules out a negative first time.
        EXPECT_GE(objects[i]["first_seen_s"].get<double>(), previous);
        previous = objects[i]["first_seen_s"];
    }
    const json& summary = objects.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["distinct_tags"], distinct);
    // One tag can be read many times during an inventory, so reads is bounded from below by the
    // distinct count and not compared for equality.
    EXPECT_GE(summary["reads"].get<std::size_t>(), distinct);
    // Both flags must be false: the inventory ended through --seconds or --until-tags, neither by
    // a signal nor by the reader itself.
    EXPECT_EQ(summary["interrupted"], false);
    EXPECT_EQ(summary["stopped_by_reader"], false);
}

// Each case becomes a test of its own, named by the last lambda, for example
// Commands/CliCommandTest.PrintsTextAndJson/Info, so a single command can be run with a filter.
INSTANTIATE_TEST_SUITE_P(
    Commands, CliCommandTest,
    ::testing::Values(
        CommandCase{"Info",
                    {"info"},
                    [](const std::string& out, Sim::Simulator&) {
                        // Compared line by line, padding included. The blank after 2.07b belongs
                        // to the value the tool prints: it must not be trimmed, and the JSON check
                        // expects it as well.
                        EXPECT_EQ(Lines(out), (Strings{"Type de lecteur          : AT188",
                                                       "Numéro de série          : 188A-004411",
                                                       "Version du micrologiciel : 2.07b ",
                                                       "Batterie                 : 75 %",
                                                       "Bouton de scan           : activé",
                                                       "Mode continu             : désactivé"}));
                    },
                    [](const std::vector<json>& objects, Sim::Simulator& sim) {
                        ASSERT_EQ(objects.size(), 1u);
                        const json& info = objects[0];
                        EXPECT_EQ(info["port"], sim.PortName());
                        EXPECT_EQ(info["reader_type"], "AT188");
                        EXPECT_EQ(info["serial_number"], "188A-004411");
                        EXPECT_EQ(info["firmware_version"], "2.07b ");
                        EXPECT_EQ(info["battery_percent"], 75);
                        EXPECT_EQ(info["scan_button"], true);
                        EXPECT_EQ(info["continuous_mode"], false);
                    }},
        CommandCase{"InventoryForATime",
                    {"inventory", "--seconds", "0.5"},
                    [](const std::string& out, Sim::Simulator& sim) {
                        Strings lines = Lines(out);
                        // Three tag lines and the summary line.
                        ASSERT_EQ(lines.size(), 4u) << out;
                        for (std::size_t i = 0; i < 3; ++i) {
                            // The code is the line's first field, up to the first blank. On a line
                            // without a blank, find() returns npos and substr() keeps the whole
                            // line, which then has to be a code by itself.
                            const std::string code = lines[i].substr(0, lines[i].find(' '));
                            const auto codes = sim.TagCodes();
                            EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end())
                                << lines[i];
                        }
                        // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means
                        // "starts with". The rest of the line depends on timing and is left
                        // unchecked.
                        EXPECT_EQ(lines[3].rfind("3 tag(s) distinct(s), ", 0), 0u) << lines[3];
                    },
                    [](const std::vector<json>& objects, Sim::Simulator& sim) {
                        ExpectTagsAndSummary(objects, sim.TagCodes(), 3);
                        // A lower bound only: stopping the reader takes time, so the duration may
                        // exceed the half second asked for.
                        EXPECT_GE(objects.back()["duration_s"].get<double>(), 0.5);
                    }},
        CommandCase{"InventoryUntilTags",
                    {"inventory", "--until-tags", "2"},
                    [](const std::string& out, Sim::Simulator&) {
                        Strings lines = Lines(out);
                        // Two tags and the summary. The timed case above finds three tags in the
                        // same field, so ending at two shows that the limit stopped the inventory,
                        // not a lack of tags.
                        ASSERT_EQ(lines.size(), 3u) << out;
                        EXPECT_EQ(lines[2].rfind("2 tag(s) distinct(s), ", 0), 0u) << lines[2];
                    },
                    [](const std::vector<json>& objects, Sim::Simulator& sim) {
                        ExpectTagsAndSummary(objects, sim.TagCodes(), 2);
                    }},
        CommandCase{"Write",
                    {"write", "User", "4", "--text", "AB12"},
                    [](const std::string& out, Sim::Simulator& sim) {
                        // The hex line is the ASCII form of the text: A is 41, B is 42, 1 is 31
                        // and 2 is 32. The tag reported is the first in the simulator's list.
                        EXPECT_EQ(Lines(out),
                                  (Strings{"Tag   : " + sim.TagCodes()[0], "Hex   : 41423132",
                                           "Texte : AB12", "Écrits : 4 octet(s)"}));
                        // Looks into the simulated tag's memory instead of relying on the tool's
                        // report: offset 4 and length 4 cover bytes 4 to 7, the end iterator at 8
                        // being exclusive.
                        auto user = sim.TagMemory(0, Sim::Bank::User);
                        EXPECT_EQ(std::string(user.begin() + 4, user.begin() + 8), "AB12");
                    },
                    [](const std::vector<json>& objects, Sim::Simulator& sim) {
                        ASSERT_EQ(objects.size(), 1u);
                        // The whole object is compared, so an added, missing or renamed key fails
                        // the test as much as a wrong value does.
                        EXPECT_EQ(objects[0], (json{{"operation", "write"},
                                                    {"bank", "User"},
                                                    {"offset", 4},
                                                    {"length", 4},
                                                    {"tag_code", sim.TagCodes()[0]},
                                                    {"hex", "41423132"},
                                                    {"text", "AB12"},
                                                    {"error_code", 0},
                                                    {"bytes_written", 4},
                                                    {"padded", false}}));
                    }},
        CommandCase{"Read",
                    {"read", "epc", "4", "12"},
                    [](const std::string& out, Sim::Simulator& sim) {
                        const std::string code = sim.TagCodes()[0];
                        Strings lines = Lines(out);
                        ASSERT_EQ(lines.size(), 3u) << out;
                        EXPECT_EQ(lines[0], "Tag   : " + code);
                        // Twelve bytes print as 24 hex digits, the length of a tag code here.
                        // Reading from offset 4 skips two 16-bit words, so the hex line must equal
                        // the code exactly.
                        EXPECT_EQ(lines[1], "Hex   : " + code);
                        // The code's bytes as text: control bytes never reach the terminal.
                        ASSERT_EQ(lines[2].rfind("Texte : ", 0), 0u);
                        // The cast matters where char is signed: bytes of 0x80 and above, as in
                        // UTF-8 text, would be negative there and wrongly counted as control
                        // characters.
                        EXPECT_EQ(std::count_if(
                                      lines[2].begin(), lines[2].end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                                  0);
                    },
                    [](const std::vector<json>& objects, Sim::Simulator& sim) {
                        ASSERT_EQ(objects.size(), 1u);
                        EXPECT_EQ(objects[0]["operation"], "read");
                        // The bank was typed in lower case; the output gives its canonical
                        // spelling.
                        EXPECT_EQ(objects[0]["bank"], "EPC");
                        EXPECT_EQ(objects[0]["length"], 12);
                        EXPECT_EQ(objects[0]["tag_code"], sim.TagCodes()[0]);
                        // The EPC bank holds the tag's code after its CRC and PC words.
                        EXPECT_EQ(objects[0]["hex"], sim.TagCodes()[0]);
                    }},
        CommandCase{
            "OptionsSetThenPrinted",
            {"options", "--continuous", "on", "--scan-button", "off"},
            [](const std::string& out, Sim::Simulator& sim) {
                // The order of the lines is fixed and does not follow the arguments: the scan
                // button comes first although --continuous was given first.
                EXPECT_EQ(Lines(out),
                          (Strings{"Bouton de scan : désactivé", "Mode continu   : activé"}));
                // Asks the simulator itself, since the printed lines alone would not show that the
                // settings reached the reader.
                EXPECT_TRUE(sim.ContinuousMode());
                EXPECT_FALSE(sim.ScanButtonEnabled());
            },
            [](const std::vector<json>& objects, Sim::Simulator& sim) {
                ASSERT_EQ(objects.size(), 1u);
                EXPECT_EQ(objects[0], (json{{"scan_button", false}, {"continuous_mode", true}}));
                EXPECT_TRUE(sim.ContinuousMode());
            }},
        CommandCase{
            "CheckPasses",
            {"check", "--min-battery", "50", "--min-tags", "3", "--within", "10", "--expect-tag",
             "E28011606000020A1B2C3D02"},
            [](const std::string& out, Sim::Simulator&) {
                Strings lines = Lines(out);
                // One line for each of the four checks, namely reader, battery, tags and expected
                // tag, then one for the overall verdict. In JSON the verdict is the passed field,
                // which is why the checks array holds four entries.
                ASSERT_EQ(lines.size(), 5u) << out;
                for (const std::string& line : lines) {
                    EXPECT_EQ(line.rfind("PASS  ", 0), 0u) << line;
                }
                EXPECT_EQ(lines[1], "PASS  batterie : 75 % (minimum 50 %)");
            },
            [](const std::vector<json>& objects, Sim::Simulator&) {
                ASSERT_EQ(objects.size(), 1u);
                const json& verdict = objects[0];
                EXPECT_EQ(verdict["passed"], true);
                ASSERT_EQ(verdict["checks"].size(), 4u);
                EXPECT_EQ(verdict["checks"][0]["name"], "reader");
                // Battery 75 against a minimum of 50 passes; the object carries both numbers, so a
                // script can see the margin.
                EXPECT_EQ(
                    verdict["checks"][1],
                    (json{{"name", "battery"}, {"passed", true}, {"value", 75}, {"minimum", 50}}));
                EXPECT_EQ(verdict["checks"][2]["name"], "tags");
                EXPECT_EQ(verdict["checks"][2]["value"], 3);
                EXPECT_EQ(verdict["checks"][3]["name"], "expect_tag");
                EXPECT_EQ(verdict["checks"][3]["code"], "E28011606000020A1B2C3D02");
                // The time differs from run to run, so its type is checked and not its value. A
                // number here also means that the tag was seen.
                EXPECT_TRUE(verdict["checks"][3]["first_seen_s"].is_number());
            }}),
    [](const auto& info) { return info.param.Name; });

// A check that fails is a result, not an error of the tool: the verdict goes to standard output
// and the status is 1. The first run fails on battery and expected tag, the second on the tag
// count.
TEST_F(CliTest, AFailedCheckPrintsFailAndExitsWithOne) {
    Sim::SimulatorOptions options = Fast();
    options.BatteryLevel = 1;  // 25 %
    StartSimulator(options);
    Finished text = Run(
        {"check", "--min-battery", "50", "--expect-tag", "NOT-IN-THE-FIELD", "--within", "0.3"});
    EXPECT_EQ(text.Status, 1) << text.Err;
    // The checks go on after a failure: the battery fails at 25 % against 50 %, and the tag is
    // still looked for. Two of three failed, hence "2 ... sur 3" in the last line.
    EXPECT_EQ(Lines(text.Out),
              (Strings{"PASS  lecteur : AT188, numéro de série 188A-004411, micrologiciel 2.07b ",
                       "FAIL  batterie : 25 % (minimum 50 %)",
                       "FAIL  tag NOT-IN-THE-FIELD : non vu en 0.3 s",
                       "FAIL  2 vérification(s) sur 3 en échec"}));

    // Now the battery passes, 25 % against 20 %, but three tags in the field cannot satisfy a
    // minimum of four. One failed check is enough to make the whole verdict false.
    Finished structured =
        Run({"--json", "check", "--min-battery", "20", "--min-tags", "4", "--within", "0.3"});
    EXPECT_EQ(structured.Status, 1) << structured.Err;
    auto objects = JsonLines(structured.Out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["passed"], false);
    EXPECT_EQ(objects[0]["checks"][1]["passed"], true);
    EXPECT_EQ(objects[0]["checks"][2]["name"], "tags");
    EXPECT_EQ(objects[0]["checks"][2]["passed"], false);
    EXPECT_EQ(objects[0]["checks"][2]["value"], 3);
    // Giving up on the missing tag must still end the inventory, leaving the reader idle.
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);
}

// Failures: the status tells their kind, standard error holds one French line with the type.
TEST_F(CliTest, FailuresEndWithTheirStatusAndOneLine) {
    StartSimulator();
    struct Case {
        Strings Arguments;
        int Status;
        // Matched as a prefix, so an entry may stop where the wording that follows is of no
        // interest to the test.
        std::string ErrorStart;
    };
    // Status 1 with reader-error is a refusal coming from the reader, which answered with a code.
    // Status 2 with usage is a command line the tool turns down, whether for a bad value, options
    // that exclude each other, a missing argument or an unknown word.
    const Case cases[] = {
        {{"read", "user", "60", "8"},
         1,
         "tagprobe-cli: reader-error: La lecture mémoire a échoué avec le code d'erreur "
         "\"0003\"."},
        {{"read", "user", "3", "2"}, 2, "tagprobe-cli: usage: "},
        {{"read", "bank9", "0", "2"}, 2, "tagprobe-cli: usage: BANK : « bank9 »"},
        {{"inventory", "--seconds", "1", "--until-tags", "2"},
         2,
         "tagprobe-cli: usage: --seconds et --until-tags s'excluent"},
        {{"write", "user", "0"}, 2, "tagprobe-cli: usage: write demande exactement"},
        {{"frobnicate"}, 2, "tagprobe-cli: usage: commande inconnue : frobnicate"},
        {{"info", "--bogus"}, 2, "tagprobe-cli: usage: argument inattendu : --bogus"},
        {{"--timeout", "soon", "info"}, 2, "tagprobe-cli: usage: --timeout : « soon »"},
    };
    for (const Case& c : cases) {
        Finished run = Run(c.Arguments);
        // Names the case in a failure message by its first argument, so no entry may have an empty
        // argument list.
        EXPECT_EQ(run.Status, c.Status) << c.Arguments[0] << ": " << run.Err;
        EXPECT_EQ(run.Err.rfind(c.ErrorStart, 0), 0u) << run.Err;
        // The prefix test above would accept a longer output; counting newlines makes sure that
        // nothing follows the one line.
        EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
    }
}

// A missing port: status 3 and one line; `check` still gives its verdict (FAIL).
TEST_F(CliTest, AMissingPortExitsWithThree) {
    const std::string port = "/dev/tagprobe-no-such-port";
    const std::string message = "Le port série « " + port + " » n'existe pas.";
    // Started directly, with its own --port, because this test has no simulator whose port could
    // be used.
    Finished info = CliProcess({"--port", port, "info"}).Finish();
    EXPECT_EQ(info.Status, 3) << info.Err;
    EXPECT_EQ(info.Out, "");
    EXPECT_EQ(info.Err, "tagprobe-cli: port: " + message + "\n");

    // In JSON form standard output carries two objects, the verdict and then the error, while
    // standard error keeps the same line as for info. The status remains 3, not the 1 of a failed
    // check: the port error takes precedence.
    Finished check = CliProcess({"--port", port, "--json", "check"}).Finish();
    EXPECT_EQ(check.Status, 3) << check.Err;
    EXPECT_EQ(check.Err, "tagprobe-cli: port: " + message + "\n");
    auto objects = JsonLines(check.Out);
    ASSERT_EQ(objects.size(), 2u) << check.Out;
    EXPECT_EQ(objects[0]["passed"], false);
    EXPECT_EQ(objects[0]["checks"][0]["name"], "reader");
    // The reader could not be examined at all, which the verdict marks apart from a check that was
    // made and failed.
    EXPECT_EQ(objects[0]["checks"][0]["verified"], false);
    EXPECT_EQ(objects[1],
              (json{{"error", {{"type", "port"}, {"message", message}, {"port", port}}}}));
}

// The missing option is reported as bad usage, status 2, and needs no simulator to show it.
TEST_F(CliTest, ANoPortCommandIsBadUsage) {
    Finished run = CliProcess({"info"}).Finish();
    EXPECT_EQ(run.Status, 2);
    EXPECT_TRUE(Contains(run.Err, "--port")) << run.Err;
}

TEST_F(CliTest, AReaderThatDoesNotAnswerExitsWithFour) {
    StartSimulator();
    // The time-out names the port and the request left unanswered.
    _sim->WithholdNextAnswer("rv");
    Finished run = Run({"info"});
    EXPECT_EQ(run.Status, 4) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "tagprobe-cli: timeout: Le lecteur sur " + _sim->PortName() +
                           " n'a pas répondu à la requête rv (version du micrologiciel).\n");

    // Set anew for the second run. This time rv is answered again and the connection gets as far
    // as rk, so the message names another request.
    _sim->WithholdNextAnswer("rk");
    Finished json = Run({"--json", "info"});
    EXPECT_EQ(json.Status, 4) << json.Err;
    // With --json the error is also an object on standard output, where a script reads it; in the
    // text run above that stream stayed empty.
    auto objects = JsonLines(json.Out);
    ASSERT_EQ(objects.size(), 1u) << json.Out;
    EXPECT_EQ(objects[0]["error"]["type"], "timeout");
    EXPECT_EQ(objects[0]["error"]["message"],
              "Le lecteur sur " + _sim->PortName() +
                  " n'a pas répondu à la requête rk (état du bouton de scan).");
}

// The reader does not report the inventory's start: the tool gives up after
// its --timeout, and stops the reader on its way out.
TEST_F(CliTest, AnInventoryThatNeverStartsTimesOut) {
    StartSimulator();
    _sim->WithholdNextAnswer("af");
    // --timeout is in milliseconds, as the 300 ms in the expected message shows.
    Finished run = Run({"--timeout", "300", "--json", "inventory"});
    EXPECT_EQ(run.Status, 4) << run.Err;
    EXPECT_EQ(run.Err, "tagprobe-cli: timeout: Le lecteur sur " + _sim->PortName() +
                           " n'a pas signalé le début de l'inventaire (requête af) en 300 ms.\n");
    // The stop request as must arrive after af even though the start was never reported: the
    // reader may be running all the same.
    EXPECT_TRUE(WaitForRequestAfter("af", "as"));
}

// A memory read with no tag in range waits for the reader's result; past the
// time-out the tool cancels it, which sends the reader a stop, and says so.
TEST_F(CliTest, AMemoryResultThatNeverComesTimesOut) {
    Sim::SimulatorOptions options = Fast();
    // With no tag in range the simulator has nothing to carry out the operation on, so the result
    // stays outstanding until the tool's time-out.
    options.NearestTag = std::nullopt;
    StartSimulator(options);
    Finished run = Run({"--timeout", "300", "read", "user", "0", "4"});
    EXPECT_EQ(run.Status, 4) << run.Err;
    EXPECT_EQ(run.Err,
              "tagprobe-cli: timeout: Le lecteur sur " + _sim->PortName() +
                  " n'a pas rendu le résultat de l'opération mémoire (requête ar) en 300 ms.\n");
    EXPECT_TRUE(WaitForRequestAfter("ar", "as")) << "no stop after the abandoned read";
}

enum class Stream { Text, Json };

struct InterruptCase {
    // Decides both whether --json is passed and which closing lines the test expects.
    Stream Form;
    // Sent to the tool and also used to work out the expected status: SIGINT is 2 and gives 130,
    // SIGTERM is 15 and gives 143.
    int Signal;
    const char* Name;
    friend void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.Name; }
};

class CliInterruptTest : public CliTest, public ::testing::WithParamInterface<InterruptCase> {};

// Ctrl+C (or SIGTERM) during an endless inventory: the reader is told to stop,
// the summary comes, and the tool ends with 128 + the signal only once the
// reader reported its stop.
TEST_P(CliInterruptTest, ASignalStopsTheReaderBeforeExiting) {
    StartSimulator();
    Strings arguments = {"--port", _sim->PortName(), "inventory"};
    if (GetParam().Form == Stream::Json) {
        arguments.insert(arguments.begin(), "--json");
    }
    // The tool is driven step by step here, as the signal has to arrive while it is still running.
    CliProcess tool(arguments);
    // Waiting for a first line proves that the inventory has really begun; a signal sent right
    // after the launch would test an interrupted connection instead.
    const std::string first = tool.ReadLine();
    ASSERT_FALSE(first.empty());  // the inventory runs and reports a first tag
    ASSERT_EQ(_sim->CurrentActivity(), Sim::Activity::Inventory);
    tool.Signal(GetParam().Signal);
    Finished run = tool.Finish();
    EXPECT_EQ(run.Status, 128 + GetParam().Signal) << run.Err;
    EXPECT_EQ(run.Err, "tagprobe-cli: interrupted: Interrompu par l'utilisateur.\n");

    // The tool waited for the reader's stop report, so the stop was received before it ended.
    Strings requests = RequestIdentifiers();
    // The stop is searched for from af onwards, so an as sent before the inventory began would not
    // count.
    auto start = std::find(requests.begin(), requests.end(), "af");
    ASSERT_NE(start, requests.end());
    EXPECT_NE(std::find(start, requests.end(), "as"), requests.end());
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);

    Strings lines = Lines(run.Out);
    // ReadLine() already took the first line out of the stream, so it is put back in front. The
    // list is then never empty, and back() is valid even if nothing else was printed.
    lines.insert(lines.begin(), first);
    const std::string last = lines.back();
    if (GetParam().Form == Stream::Json) {
        // The summary, then the error object last.
        ASSERT_GE(lines.size(), 2u);
        // Counted from the end, since the number of tag objects before the summary depends on when
        // the signal arrived.
        json summary = json::parse(lines[lines.size() - 2]);
        EXPECT_EQ(summary["type"], "summary");
        EXPECT_EQ(summary["interrupted"], true);
        EXPECT_EQ(json::parse(last)["error"]["type"], "interrupted");
    } else {
        // In text form the summary is the last line of standard output; the error goes to standard
        // error only.
        EXPECT_TRUE(Contains(last, "interrompu.")) << last;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterruptTest,
                         ::testing::Values(InterruptCase{Stream::Text, SIGINT, "TextSigint"},
                                           InterruptCase{Stream::Json, SIGINT, "JsonSigint"},
                                           InterruptCase{Stream::Text, SIGTERM, "TextSigterm"}),
                         [](const auto& info) { return info.param.Name; });

// Ctrl+C while the reader keeps the tool waiting for its first answer ends the
// connection at once: the interruption is reported, not the request's time-out.
TEST_F(CliTest, CtrlCDuringTheConnectionEndsIt) {
    StartSimulator();
    _sim->WithholdNextAnswer("rv");
    CliProcess tool({"--port", _sim->PortName(), "info"});
    // The signal is held back until the first request has reached the simulator, which shows that
    // the tool is up and waiting for the answer. The cast turns Deadline into the milliseconds
    // this call is given.
    ASSERT_TRUE(_sim->WaitForRequestCount(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline)));
    tool.Signal(SIGINT);
    Finished run = tool.Finish();
    EXPECT_EQ(run.Status, 130) << run.Err;
    EXPECT_EQ(run.Err, "tagprobe-cli: interrupted: Interrompu par l'utilisateur.\n");
}

// `tagprobe-cli --json inventory | head -1`: once nobody reads, the inventory
// ends as if interrupted, quietly, and the reader is stopped.
TEST_F(CliTest, AClosedOutputStopsTheInventory) {
    StartSimulator();
    CliProcess tool({"--port", _sim->PortName(), "--json", "inventory"});
    // Every tag is out: the tool has nothing more to write, yet sees the pipe close.
    for (std::size_t i = 0; i < _sim->TagCodes().size(); ++i) {
        ASSERT_FALSE(tool.ReadLine().empty());
    }
    tool.CloseStdout();
    Finished run = tool.Finish();
    // The status a shell shows for a process ended by SIGPIPE: 128 + 13 = 141 on Linux.
    EXPECT_EQ(run.Status, 128 + SIGPIPE);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);
    EXPECT_TRUE(WaitForRequestAfter("af", "as"));
}

// Ctrl+C while a memory read waits for a tag cancels it: the reader gets a stop.
TEST_F(CliTest, CtrlCDuringAMemoryReadSendsAStop) {
    Sim::SimulatorOptions options = Fast();
    options.NearestTag = std::nullopt;
    StartSimulator(options);
    // A minute's time-out keeps the tool's own limit out of the way, so that it is the signal that
    // ends the wait.
    CliProcess tool({"--port", _sim->PortName(), "--timeout", "60000", "read", "user", "0", "4"});
    // Signalling before ar has gone out would interrupt the connection, and there would be no
    // memory operation to cancel.
    ASSERT_TRUE(WaitForRequestAfter("rc", "ar"));  // the read is under way
    tool.Signal(SIGINT);
    Finished run = tool.Finish();
    EXPECT_EQ(run.Status, 130) << run.Err;
    EXPECT_EQ(run.Err, "tagprobe-cli: interrupted: Interrompu par l'utilisateur.\n");
    EXPECT_TRUE(WaitForRequestAfter("ar", "as"));
}

// The live status line goes to standard error only when that is a terminal.
TEST_F(CliTest, TheStatusLineShowsOnlyOnATerminal) {
    StartSimulator();
    for (bool terminal : {true, false}) {
        // The last argument chooses whether the tool's standard error is a terminal; the empty
        // list adds no environment variables.
        CliProcess tool({"--port", _sim->PortName(), "inventory", "--seconds", "0.6"}, {},
                        terminal);
        Finished run = tool.Finish();
        EXPECT_EQ(run.Status, 0) << run.Err;
        // Compared with the flag itself, so one line demands the status text on a terminal and its
        // absence elsewhere.
        EXPECT_EQ(Contains(run.Err, "lectures/s"), terminal) << run.Err;
        // A carriage return is how a live line is redrawn in place; in standard output it would
        // end up in the data a script reads.
        EXPECT_FALSE(Contains(run.Out, "\r")) << "the status line reached standard output";
    }
}

TEST_F(CliTest, PortsListsTheMachinesSerialPorts) {
    // The variables below point the tool at directory trees in the test data instead of the
    // machine's own /sys and /dev, so the list does not depend on what is plugged in.
    const std::string root = std::string(TAGPROBE_TEST_DATA_DIR) + "/serial-ports";
    const Strings environment = {"TAGPROBE_SYSFS_ROOT=" + root + "/sys",
                                 "TAGPROBE_DEV_ROOT=" + root + "/dev"};
    // Listing ports needs no --port, and no simulator is started.
    Finished text = CliProcess({"ports"}, environment).Finish();
    ASSERT_EQ(text.Status, 0) << text.Err;
    Strings lines = Lines(text.Out);
    // Tab-separated under a header: fields holding blanks stay whole for `cut -f`.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "chemin\tby-id\tusb\tfabricant\tproduit\tnuméro de série");
    EXPECT_EQ(lines[1], root + "/dev/ttyUSB0\t" + root +
                            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQZ-if00-port0\t"
                            "0403:6001\tFTDI\tFT232R USB UART\tA10K3XQZ");
    for (const std::string& line : lines) {
        // Six columns mean five tabs, in the header and on every port line alike: an empty field
        // keeps its tab, otherwise the later columns would shift.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
    }
    EXPECT_EQ(text.Err, "");

    Finished structured = CliProcess({"--json", "ports"}, environment).Finish();
    ASSERT_EQ(structured.Status, 0) << structured.Err;
    auto objects = JsonLines(structured.Out);
    ASSERT_EQ(objects.size(), 1u);
    const json& ports = objects[0]["ports"];
    // Both forms must list the same number of ports; the text has one line more for its header.
    ASSERT_EQ(ports.size(), lines.size() - 1);
    // The single usb column 0403:6001 of the text form is split here into vendor_id and
    // product_id, kept as strings so that the leading zero survives.
    EXPECT_EQ(ports[0], (json{{"path", root + "/dev/ttyUSB0"},
                              {"by_id", root + "/dev/serial/by-id/"
                                               "usb-FTDI_FT232R_USB_UART_A10K3XQZ-if00-port0"},
                              {"vendor_id", "0403"},
                              {"product_id", "6001"},
                              {"manufacturer", "FTDI"},
                              {"product", "FT232R USB UART"},
                              {"serial_number", "A10K3XQZ"}}));
    // A port without a by-id link still has the key, with null as its value. The array is read
    // through a const reference, where operator[] does not create a missing key.
    EXPECT_TRUE(ports[1]["by_id"].is_null());
}

TEST_F(CliTest, HelpAndVersion) {
    for (const char* flag : {"--version", "-V"}) {
        Finished version = CliProcess({flag}).Finish();
        EXPECT_EQ(version.Status, 0) << flag << ": " << version.Err;
        EXPECT_EQ(version.Out, std::string("tagprobe-cli ") + TAGPROBE_VERSION + "\n") << flag;
    }
    // Run without --port, even for commands that need one: --help has to be handled before the
    // port is asked for.
    for (const char* command :
         {"ports", "info", "inventory", "read", "write", "options", "check"}) {
        Finished help = CliProcess({command, "--help"}).Finish();
        EXPECT_EQ(help.Status, 0) << command;
        // The leading newline pins the usage text to the start of a line, and the command name
        // shows that the help belongs to that command.
        EXPECT_TRUE(Contains(help.Out, std::string("\nUtilisation: tagprobe-cli ") + command))
            << help.Out;
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Cli::Testing
