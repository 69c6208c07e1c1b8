/*
 * Turns the argument list into simulator options in stages: CLI11 only splits it, then a handler
 * per option name checks the text and stores the value, working through the options in the order
 * typed. Settings that depend on other options wait until that pass is over: locks are written
 * into the final tag list, and the nearest tag's index is compared with its size. The helpers for
 * numbers, pairs and names report bad input through one throwing function, so the first problem
 * ends the parse and the caller never receives a half-filled result. Nothing is kept between calls
 * except constant lookup tables.
 */
#include "sim/CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "platform/Errors.h"

namespace Varendal::Rfid::Sim {

namespace {

using Platform::ArgumentOutOfRangeError;

// Never returns, so callers need no fallback value after it. The option name goes in twice, as the
// error's argument name and as the message prefix, as in "--tags: at most 100000 tags".
[[noreturn]] void Fail(const std::string& option, const std::string& message) {
    throw ArgumentOutOfRangeError(option, fmt::format("{}: {}", option, message));
}

// Strict by way of from_chars: no leading blanks, no plus sign, no "0x" prefix, and a minus only
// when Number is signed. Empty text and values too large for Number are errors too.
template <typename Number>
Number ParseNumber(const std::string& option, const std::string& text, int base = 10) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end check refuses trailing text: "12x" parses as 12 but stops at the x.
    if (error != std::errc() || end != text.data() + text.size()) {
        Fail(option, fmt::format("'{}' is not a valid number", text));
    }
    return value;
}

// Accepts zero, because "--rate 0" is meaningful; callers apply their own bounds to the result.
double ParseRate(const std::string& option, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, since strtod then stops at the terminating NUL just as after
    // a full parse. Writing !(value >= 0) instead of value < 0 also catches NaN, which fails every
    // comparison; isfinite catches "inf" and overflow such as "1e999".
    if (text.empty() || *end != '\0' || !(value >= 0) || !std::isfinite(value)) {
        Fail(option, fmt::format("'{}' is not a rate", text));
    }
    return value;
}

// Parsing as unsigned is what refuses negative times; zero is allowed.
std::chrono::milliseconds ParseMilliseconds(const std::string& option, const std::string& text) {
    return std::chrono::milliseconds(ParseNumber<unsigned>(option, text));
}

// An empty optional stands for any request, which is how Fault::Matches reads it. Otherwise the
// text must be exactly two bytes long; which characters they are is not checked.
std::optional<std::string> ParseRequest(const std::string& option, const std::string& text) {
    if (text == "*") {
        return std::nullopt;
    }
    if (text.size() != 2) {
        Fail(option, fmt::format("'{}' is not a request identifier (two characters or *)", text));
    }
    return text;
}

// "ID:VALUE" into its two halves.
std::pair<std::string, std::string> SplitPair(const std::string& option, const std::string& text) {
    // The first colon splits, so a further one stays in the second half: "rv:1:2" gives "rv" and
    // "1:2". Either half may come out empty and is left for the caller's own parser to refuse.
    auto colon = text.find(':');
    if (colon == std::string::npos) {
        Fail(option, fmt::format("'{}' needs the form ID:VALUE", text));
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Names match exactly, including case. A new kind needs an entry here and in both the KIND list of
// Usage() and the MalformedEvent enum.
MalformedEvent ParseMalformedEvent(const std::string& option, const std::string& text) {
    static const std::map<std::string, MalformedEvent> kinds = {
        {"empty-memory", MalformedEvent::EmptyMemoryEvent},
        {"short-tag", MalformedEvent::ShortTagRead},
        {"few-fields", MalformedEvent::TooFewMemoryFields},
        {"odd-field", MalformedEvent::OddMemoryField},
        {"bad-error", MalformedEvent::UnparsableErrorField},
    };
    auto found = kinds.find(text);
    if (found == kinds.end()) {
        Fail(option, fmt::format("'{}' is not a malformed event kind", text));
    }
    return found->second;
}

// Changes only the tags present at the time of the call, so it must run once the population is
// final. Both names are checked first, so a bad one is reported even when there are no tags.
void ApplyLock(const std::string& option, const std::string& text, SimulatorOptions& options) {
    static const std::map<std::string, Bank> banks = {
        {"reserved", Bank::Reserved}, {"epc", Bank::EPC}, {"tid", Bank::TID}, {"user", Bank::User}};
    static const std::map<std::string, BankLock> locks = {{"unlocked", BankLock::Unlocked},
                                                          {"write", BankLock::WriteLocked},
                                                          {"locked", BankLock::Locked}};
    auto [bankName, lockName] = SplitPair(option, text);
    auto bank = banks.find(bankName);
    auto lock = locks.find(lockName);
    if (bank == banks.end() || lock == locks.end()) {
        Fail(option, fmt::format("'{}' needs BANK:LOCK, BANK one of reserved, epc, tid, user and "
                                 "LOCK one of unlocked, write, locked",
                                 text));
    }
    for (auto& tag : options.Tags) {
        // The bank's enum value is the index into the tag's locks. Assigning replaces the earlier
        // state, so "tid:unlocked" lifts a default lock and the last of several locks for one bank
        // wins.
        tag.Locks[static_cast<std::size_t>(bank->second)] = lock->second;
    }
}

}  // namespace

// Upper bounds that keep every later conversion defined: beyond them the
// simulator has no sensible behaviour left (use --flood for an unthrottled line).
constexpr double MaxBytesPerSecond = 1e9;
constexpr double MaxTagReadsPerSecond = 1e6;
// One read every 100 s: a slower pace is no inventory, and its period would
// overflow the clock's ticks.
constexpr double MinTagReadsPerSecond = 0.01;
// Applied to the requested count before any tags are generated.
constexpr std::size_t MaxTags = 100000;

// Asking for help or the version does not cut the parse short: the remaining options are still
// checked, so "--help --rate x" fails.
CommandLine ParseCommandLine(std::span<const std::string> arguments) {
    CommandLine line;
    SimulatorOptions& o = line.Options;
    // Locks apply to the final population, whichever order --tags and --lock came in.
    std::vector<std::string> lockSpecs;

    using Handler = std::function<void(const std::string& option, const std::string& value)>;
    // The handlers hold references to this call's locals, so the table must not outlive the call.
    // They may store a value before checking its range, because a failure throws and the whole
    // result is discarded.
    const std::map<std::string, Handler> withValue = {
        {"--link", [&](auto&, auto& v) { o.LinkPath = v; }},
        {"--tags",
         [&](auto& n, auto& v) {
             auto count = ParseNumber<std::size_t>(n, v);
             if (count > MaxTags) {
                 Fail(n, fmt::format("at most {} tags", MaxTags));
             }
             // Replaces the whole list, so the last --tags wins and anything set on the earlier
             // tags would be lost.
             o.Tags = GeneratedTags(count);
         }},
        {"--rate",
         [&](auto& n, auto& v) {
             o.TagReadsPerSecond = ParseRate(n, v);
             // Zero is let through as "no reads"; 0.005 is refused and 0.01 is accepted.
             if (o.TagReadsPerSecond != 0 && o.TagReadsPerSecond < MinTagReadsPerSecond) {
                 Fail(n, fmt::format("at least {} tag reads per second (or 0: no reads)",
                                     MinTagReadsPerSecond));
             }
             if (o.TagReadsPerSecond > MaxTagReadsPerSecond) {
                 Fail(n, fmt::format("at most {} tag reads per second",
                                     static_cast<long long>(MaxTagReadsPerSecond)));
             }
         }},
        {"--line-rate",
         [&](auto& n, auto& v) {
             o.BytesPerSecond = ParseRate(n, v);
             // ParseRate lets zero pass, but a pace of zero has no byte time, and LinePacer and
             // FifoDelivery both reject it.
             if (o.BytesPerSecond <= 0) {
                 Fail(n, "the line rate must be positive");
             }
             if (o.BytesPerSecond > MaxBytesPerSecond) {
                 Fail(n, fmt::format("at most {} bytes per second (--flood for no limit)",
                                     static_cast<long long>(MaxBytesPerSecond)));
             }
         }},
        {"--delivery",
         [&](auto& n, auto& v) {
             auto delivery = ParseLineDelivery(v);
             if (!delivery) {
                 Fail(n, "expected uart, byte or chunk");
             }
             o.Delivery = *delivery;
         }},
        {"--auto-stop", [&](auto& n, auto& v) { o.AutoStopAfter = ParseMilliseconds(n, v); }},
        {"--battery",
         [&](auto& n, auto& v) {
             // Parsed as a signed number so that "-1" reaches the range message rather than being
             // called an invalid number.
             o.BatteryLevel = ParseNumber<int>(n, v);
             if (o.BatteryLevel < 0 || o.BatteryLevel > 4) {
                 Fail(n, "the battery level runs from 0 to 4");
             }
         }},
        {"--firmware", [&](auto&, auto& v) { o.FirmwareVersion = v; }},
        {"--serial", [&](auto&, auto& v) { o.SerialNumber = v; }},
        {"--memory-time",
         [&](auto& n, auto& v) { o.MemoryOperationTime = ParseMilliseconds(n, v); }},
        {"--nearest",
         [&](auto& n, auto& v) {
             // Only the number's form is checked here; whether such a tag exists depends on
             // --tags, which may still follow.
             o.NearestTag = v == "none"
                                ? std::nullopt
                                : std::optional<std::size_t>(ParseNumber<std::size_t>(n, v));
         }},
        {"--lock", [&](auto&, auto& v) { lockSpecs.push_back(v); }},
        {"--unknown",
         [&](auto& n, auto& v) {
             if (v == "invalid") {
                 o.UnknownRequests = UnknownRequestPolicy::InvalidCommand;
             } else if (v == "ignore") {
                 o.UnknownRequests = UnknownRequestPolicy::Ignore;
             } else {
                 Fail(n, "expected invalid or ignore");
             }
         }},
        {"--withhold",
         [&](auto& n, auto& v) {
             o.Faults.push_back(MakeFault(FaultKind::Withhold, ParseRequest(n, v)));
         }},
        {"--delay",
         [&](auto& n, auto& v) {
             // "rv:250" delays the next rv request by 250 ms, and "*:250" the next request of any
             // kind.
             auto [id, ms] = SplitPair(n, v);
             Fault fault = MakeFault(FaultKind::Delay, ParseRequest(n, id));
             fault.Delay = ParseMilliseconds(n, ms);
             o.Faults.push_back(fault);
         }},
        {"--error",
         [&](auto& n, auto& v) {
             auto [id, code] = SplitPair(n, v);
             Fault fault = MakeFault(FaultKind::Error, ParseRequest(n, id));
             fault.ErrorCode = ParseNumber<int>(n, code, 16);
             // The length limit caps the value at FFFF, which also means "00001" is refused
             // although its value is small. The sign test is needed because a signed parse accepts
             // "-1".
             if (code.size() > 4 || fault.ErrorCode < 0) {
                 Fail(n, "the error code is up to four hex digits");
             }
             o.Faults.push_back(fault);
         }},
        {"--garbage",
         [&](auto& n, auto& v) {
             Fault fault = MakeFault(FaultKind::Garbage, ParseRequest(n, v));
             fault.Garbage = DefaultGarbage();
             o.Faults.push_back(fault);
         }},
        {"--malformed",
         [&](auto& n, auto& v) {
             auto [id, kind] = SplitPair(n, v);
             Fault fault = MakeFault(FaultKind::Malformed, ParseRequest(n, id));
             fault.Event = ParseMalformedEvent(n, kind);
             o.Faults.push_back(fault);
         }},
        {"--hang-up-on",
         [&](auto& n, auto& v) {
             o.Faults.push_back(MakeFault(FaultKind::HangUp, ParseRequest(n, v)));
         }},
        {"--hang-up-after", [&](auto& n, auto& v) { line.HangUpAfter = ParseMilliseconds(n, v); }},
    };
    const std::map<std::string, std::function<void()>> flags = {
        {"--flood", [&] { o.Flood = true; }},
        {"--stdin-exit", [&] { line.StdinExit = true; }},
        {"--verbose", [&] { line.Verbose = true; }},
        {"--help", [&] { line.Help = true; }},
        {"--version", [&] { line.Version = true; }},
    };

    // CLI11 splits the line (--opt VALUE, --opt=VALUE) and keeps the order in
    // which options came; the values are checked here, with the tool's own
    // messages, in that order, so that faults are armed as given.
    CLI::App app("at188-sim");
    // Removes CLI11's built-in help option, which would clash with the --help registered below and
    // end the parse by an exception of its own.
    app.set_help_flag();
    // Unknown arguments are collected for remaining() instead of making parse() throw.
    app.allow_extras();
    // Must come before the options are added, since each copies these defaults when created.
    // Keeping all values lets faults be repeated and leaves one result per occurrence for the loop
    // below.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::map<const CLI::Option*, std::string> names;
    for (const auto& [name, handler] : withValue) {
        names[app.add_option(name)] = name;
    }
    for (const auto& [name, action] : flags) {
        // "-h" is only an alias: the option is still recorded as "--help", the key the flags table
        // knows.
        names[app.add_flag(name == "--help" ? "-h,--help" : name)] = name;
    }
    try {
        // CLI11 takes its vector back to front, with the first argument last, hence the reverse
        // iterators.
        app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
    } catch (const CLI::ArgumentMismatch& error) {
        // "--rate: 1 required TEXT missing": the only mismatch left, since
        // flags take any value here and are checked below.
        std::string what = error.what();
        Fail(what.substr(0, what.find(':')), "needs a value");
    }
    if (auto extras = app.remaining(); !extras.empty()) {
        std::string option = extras.front();
        // Names only the option part: "--speed=5" is reported as "--speed". An argument without
        // leading dashes is quoted whole, even if it contains "=".
        Fail(option.substr(0, option.rfind("--", 0) == 0 ? option.find('=') : std::string::npos),
             "unknown option");
    }
    // Counts the results already used per option, because parse_order lists an option once per
    // occurrence while its values sit in one list. For "--withhold rv --rate 50 --withhold *" the
    // second --withhold takes index 1, the "*".
    std::map<const CLI::Option*, std::size_t> taken;
    for (const CLI::Option* option : app.parse_order()) {
        const std::string& name = names.at(option);
        const std::string& value = option->results().at(taken[option]++);
        if (auto flag = flags.find(name); flag != flags.end()) {
            // A plain flag reads "true"; --flood=yes hands over "yes".
            if (value != "true") {
                Fail(name, "takes no value");
            }
            flag->second();
        } else {
            withValue.at(name)(name, value);
        }
    }
    // Runs after every --tags has taken effect, in the order the locks were given.
    for (const auto& lock : lockSpecs) {
        ApplyLock("--lock", lock, o);
    }
    // Indexes start at 0, so three tags allow 0 to 2. An empty population skips the test;
    // otherwise the default index 0 would make it an error to have no tags.
    if (o.NearestTag && *o.NearestTag >= o.Tags.size() && !o.Tags.empty()) {
        Fail("--nearest", "there is no tag with that index");
    }
    return line;
}

// Defaults, limits and accepted names are typed out by hand in this text, for instance the 0.01 of
// MinTagReadsPerSecond, so a change to a handler or constant above has to be repeated here. The
// raw string keeps its line breaks and indentation exactly as written.
std::string Usage() {
    return R"(Usage: at188-sim [OPTION]...
A simulated AT188 RFID reader on a pseudo-terminal. Prints "PORT <path>" on
standard output once the port can be opened, then serves it until SIGINT or
SIGTERM (or the end of standard input with --stdin-exit, or a hang-up).

Line:
  --link PATH            also make PATH a symbolic link to the port (an
                         earlier symbolic link is replaced, anything else
                         refused; removed at exit)
  --line-rate BYTES_PER_S  output pace (default 11520: 115200 baud, 8N1)
  --delivery MODE        how bytes reach the port's reads: uart (default; a
                         16550 FIFO, trigger 8 bytes, 4-character time-out),
                         byte (one at a time) or chunk (5 ms of line time)
  --flood                unthrottled output
Reader:
  --tags N               N generated tags (default: three fixed tags)
  --rate TAGS_PER_S      tag reads per second during an inventory (default 20;
                         0 for none, otherwise at least 0.01)
  --auto-stop MS         inventories stop by themselves after MS
  --battery L            battery level 0..4 (default 3)
  --firmware TEXT        firmware version (default "2.07b ")
  --serial TEXT          serial number (default "188A-004411")
  --memory-time MS       time from a memory operation's start to its result (20)
  --nearest N|none       tag addressed by memory operations (default 0)
  --lock BANK:LOCK       lock a bank of every tag; BANK reserved|epc|tid|user,
                         LOCK unlocked|write|locked (default: tid:write)
  --unknown invalid|ignore  unknown requests: answer FFFD (default) or nothing
Faults (each for the next request ID: two characters such as rv, or * for any;
repeatable):
  --withhold ID          do not send the first answer packet
  --delay ID:MS          handle the request MS late
  --error ID:CODE        answer with error CODE (hex)
  --garbage ID           send garbage bytes before the answer
  --malformed ID:KIND    send a malformed event after the answer; KIND
                         empty-memory|short-tag|few-fields|odd-field|bad-error
  --hang-up-on ID        hang up instead of answering
  --hang-up-after MS     hang up MS after start
Process:
  --stdin-exit           exit when standard input reaches its end
  --verbose              print each request on standard error
  --help                 this text
  --version              the version, then exit
The tool exits with 0 after a signal, the end of input or a hang-up, 2 for a
bad command line and 1 when the port cannot be made.
)";
}

}  // namespace Varendal::Rfid::Sim
