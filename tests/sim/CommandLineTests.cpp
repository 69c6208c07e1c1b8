/*
 * Feeds argument lists to ParseCommandLine and checks the structure it returns or the error it
 * throws. Accepted input is a table of parameterised cases, each carrying its own check, so one
 * test body serves them all. Refused input is a second table that pairs arguments with the option
 * the error must name. The two tables meet at some limits, so a changed range usually needs an
 * edit in both.
 */
#include "sim/CommandLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Errors.h"

namespace Varendal::Rfid::Sim {
namespace {

using namespace std::chrono_literals;

// Name becomes part of the test's name, so it must be unique in the suite and made of letters and
// digits. Check receives the parsed result and holds the assertions.
struct ParseCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::function<void(const CommandLine&)> Check;
};

class CommandLineTest : public ::testing::TestWithParam<ParseCase> {};

// A failed ASSERT leaves just the Check lambda, which is enough because nothing follows the call.
TEST_P(CommandLineTest, Parses) {
    GetParam().Check(ParseCommandLine(GetParam().Arguments));
}

// The closing lambda names each test after its case instead of its index. Commas inside the braced
// lists are harmless here, as the list of cases is the argument of a function call.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        ParseCase{"Defaults",
                  {},
                  [](const CommandLine& c) {
                      EXPECT_FALSE(c.Help);
                      EXPECT_FALSE(c.StdinExit);
                      // An optional value: false means that no time was given, which differs from
                      // a time of zero.
                      EXPECT_FALSE(c.HangUpAfter);
                      EXPECT_EQ(c.Options.Tags.size(), DefaultTags().size());
                      EXPECT_EQ(c.Options.BatteryLevel, 3);
                      EXPECT_FALSE(c.Options.Flood);
                      EXPECT_EQ(c.Options.Delivery, LineDelivery::Uart);
                      EXPECT_TRUE(c.Options.Faults.empty());
                  }},
        ParseCase{"LineAndReader",
                  {"--link",        "/tmp/at188",  "--tags=12",  "--rate",    "7.5",
                   "--flood",       "--auto-stop", "1500",       "--battery", "0",
                   "--firmware",    "9.9",         "--serial=S", "--nearest", "none",
                   "--memory-time", "0",           "--unknown",  "ignore",    "--line-rate",
                   "960",           "--delivery",  "byte"},
                  [](const CommandLine& c) {
                      // The arguments mix both spellings, "--tags=12" and "--rate 7.5", so this
                      // case also shows that a flag without a value, such as --flood, does not
                      // swallow the option after it.
                      const auto& o = c.Options;
                      EXPECT_EQ(o.LinkPath, "/tmp/at188");
                      ASSERT_EQ(o.Tags.size(), 12u);
                      // Comparing the last of the twelve tags, index 11, ties the option to the
                      // generator's output and not just to its count.
                      EXPECT_EQ(o.Tags[11].Code, GeneratedTags(12)[11].Code);
                      EXPECT_EQ(o.TagReadsPerSecond, 7.5);
                      EXPECT_TRUE(o.Flood);
                      // The bare number 1500 is read as milliseconds.
                      EXPECT_EQ(o.AutoStopAfter, 1500ms);
                      EXPECT_EQ(o.BatteryLevel, 0);
                      EXPECT_EQ(o.FirmwareVersion, "9.9");
                      EXPECT_EQ(o.SerialNumber, "S");
                      // The word "none" leaves the optional tag empty.
                      EXPECT_FALSE(o.NearestTag);
                      // Zero is a valid time here, and battery level 0 is valid too.
                      EXPECT_EQ(o.MemoryOperationTime, 0ms);
                      EXPECT_EQ(o.UnknownRequests, UnknownRequestPolicy::Ignore);
                      EXPECT_EQ(o.BytesPerSecond, 960);
                      EXPECT_EQ(o.Delivery, LineDelivery::Byte);
                  }},
        ParseCase{"LocksApplyToTheFinalPopulation",
                  {"--lock", "user:locked", "--tags", "2", "--lock=tid:unlocked"},
                  [](const CommandLine& c) {
                      // The first lock comes before --tags and must still reach both tags, so
                      // locks cannot be applied to the population as they are read.
                      ASSERT_EQ(c.Options.Tags.size(), 2u);
                      for (const auto& tag : c.Options.Tags) {
                          // "user" maps to index 3 and "tid" to index 2. Index 0 was not named and
                          // stays unlocked.
                          EXPECT_EQ(tag.Locks[3], BankLock::Locked);
                          EXPECT_EQ(tag.Locks[2], BankLock::Unlocked);
                          EXPECT_EQ(tag.Locks[0], BankLock::Unlocked);
                      }
                  }},
        ParseCase{"FaultsInOrder",
                  {"--withhold", "rv", "--delay", "re:250", "--error", "wc:fffc", "--garbage", "*",
                   "--malformed", "ar:short-tag", "--hang-up-on", "as", "--hang-up-after", "900"},
                  [](const CommandLine& c) {
                      const auto& f = c.Options.Faults;
                      // Seven options give six faults: --hang-up-after sets a time on the command
                      // line itself and adds nothing to this list.
                      ASSERT_EQ(f.size(), 6u);
                      EXPECT_EQ(f[0].Kind, FaultKind::Withhold);
                      EXPECT_EQ(f[0].Request, "rv");
                      EXPECT_EQ(f[1].Kind, FaultKind::Delay);
                      // The text after the colon is the fault's detail: "re:250" is request "re"
                      // with a delay of 250 ms.
                      EXPECT_EQ(f[1].Delay, 250ms);
                      EXPECT_EQ(f[2].Kind, FaultKind::Error);
                      // Error codes are read as hexadecimal without a prefix, so "fffc" becomes
                      // 0xFFFC.
                      EXPECT_EQ(f[2].ErrorCode, 0xFFFC);
                      EXPECT_EQ(f[3].Kind, FaultKind::Garbage);
                      // The "*" is stored as an absent request, not as a request with that text.
                      EXPECT_FALSE(f[3].Request);
                      EXPECT_EQ(f[4].Kind, FaultKind::Malformed);
                      EXPECT_EQ(f[4].Event, MalformedEvent::ShortTagRead);
                      EXPECT_EQ(f[5].Kind, FaultKind::HangUp);
                      EXPECT_EQ(c.HangUpAfter, 900ms);
                  }},
        ParseCase{"ProcessFlags",
                  {"--stdin-exit", "--verbose", "--help", "--version"},
                  [](const CommandLine& c) {
                      // Parsing goes on after --help: --version comes later and is still recorded.
                      EXPECT_TRUE(c.StdinExit);
                      EXPECT_TRUE(c.Verbose);
                      EXPECT_TRUE(c.Help);
                      EXPECT_TRUE(c.Version);
                  }},
        ParseCase{"ShortHelpAndLastValueWins",
                  {"-h", "--battery", "1", "--battery=2", "--tags", "100000"},
                  [](const CommandLine& c) {
                      EXPECT_TRUE(c.Help);
                      EXPECT_FALSE(c.Version);
                      // A repeated single value replaces the earlier one, even when the two are
                      // spelled differently.
                      EXPECT_EQ(c.Options.BatteryLevel, 2);
                      // The largest count accepted; the error table below refuses 100001.
                      EXPECT_EQ(c.Options.Tags.size(), 100000u);
                  }},
        ParseCase{"RepeatedFaultsKeepTheirOrder",
                  {"--delay", "rv:5", "--withhold", "rS", "--delay=re:6"},
                  [](const CommandLine& c) {
                      const auto& f = c.Options.Faults;
                      // Faults add up where single values replace each other: the second --delay
                      // becomes a third entry and leaves the 5 ms of the first alone.
                      ASSERT_EQ(f.size(), 3u);
                      EXPECT_EQ(f[0].Delay, 5ms);
                      EXPECT_EQ(f[1].Kind, FaultKind::Withhold);
                      EXPECT_EQ(f[2].Delay, 6ms);
                      EXPECT_EQ(f[2].Request, "re");
                  }}),
    [](const auto& info) { return info.param.Name; });

// The slowest pace served, and 0 (an inventory that reads nothing), are accepted.
TEST(CommandLineTest, AcceptsTheSlowestRateAndNone) {
    // 0.01 reads per second is one read in 100 s. The error table holds the other side of this
    // limit, 0.009.
    for (const char* rate : {"0.01", "0"}) {
        std::vector<std::string> arguments = {"--rate", rate};
        // Converting the same text with stod allows an exact comparison, although 0.01 has no
        // exact binary form.
        EXPECT_EQ(ParseCommandLine(arguments).Options.TagReadsPerSecond, std::stod(rate));
    }
}

// Option is the name the error must report. It excludes an attached value, so "--bogus=1" expects
// "--bogus", while a stray word is reported as itself.
struct BadCase {
    std::vector<std::string> Arguments;
    const char* Option;
};

TEST(CommandLineErrorTest, NamesTheOffendingOption) {
    // Covers unknown options, missing values, a value given to a flag, malformed text and numbers
    // out of range. Every entry needs at least one argument, because the failure message below
    // prints the first.
    const BadCase cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--rate"}, "--rate"},
        {{"--rate", "fast"}, "--rate"},
        {{"--rate", "-1"}, "--rate"},
        {{"--tags", "-3"}, "--tags"},
        {{"--battery", "5"}, "--battery"},
        {{"--flood=yes"}, "--flood"},
        {{"--withhold", "rvx"}, "--withhold"},
        {{"--delay", "rv"}, "--delay"},
        {{"--error", "rv:12345"}, "--error"},
        {{"--error", "rv:xyz"}, "--error"},
        {{"--malformed", "rv:pretty"}, "--malformed"},
        {{"--lock", "user:maybe"}, "--lock"},
        {{"--nearest", "3"}, "--nearest"},
        {{"--unknown", "shout"}, "--unknown"},
        {{"--line-rate", "0"}, "--line-rate"},
        {{"--delivery", "serial"}, "--delivery"},
        // Values whose later conversions would be undefined or exhaust memory.
        {{"--line-rate", "inf"}, "--line-rate"},
        {{"--line-rate", "1e300"}, "--line-rate"},
        {{"--line-rate", "nan"}, "--line-rate"},
        {{"--rate", "inf"}, "--rate"},
        {{"--rate", "1e300"}, "--rate"},
        // Slower than one read per 100 s: the tick's period would overflow.
        {{"--rate", "1e-9"}, "--rate"},
        {{"--rate", "1e-12"}, "--rate"},
        {{"--rate", "0.009"}, "--rate"},
        {{"--tags", "100000000000"}, "--tags"},
        {{"--tags", "100001"}, "--tags"},
        {{"--bogus=1"}, "--bogus"},
        {{"stray"}, "stray"},
        {{"--link"}, "--link"},
    };
    for (const auto& c : cases) {
        // Only the expected type is caught; another exception would leave the loop and fail the
        // test.
        try {
            ParseCommandLine(c.Arguments);
            // Reached when nothing was thrown. The failure is recorded and the remaining cases
            // still run.
            ADD_FAILURE() << c.Arguments[0] << " was accepted";
        } catch (const Platform::ArgumentOutOfRangeError& error) {
            EXPECT_EQ(error.ParamName(), c.Option);
            // The message must contain the option as well, so that its text alone tells which one
            // was refused.
            EXPECT_NE(std::string(error.what()).find(c.Option), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Sim
