/*
 * Turns request bytes into answer and event bytes, with the time passed in. Receive splits the
 * input into requests and gives each its matching faults, Handle applies those faults in a fixed
 * order, and Dispatch chooses the answer. Work that belongs to a later moment goes into _schedule
 * and runs from Advance, so nothing timed happens until the owner calls it. Inventories and memory
 * operations share _activityId: each scheduled step remembers the id it was created under and does
 * nothing once that id has moved on. All output collects in _output, packets through Emit and raw
 * bytes through SendRaw.
 */
#include "sim/ReaderCore.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "platform/Errors.h"
#include "sim/ReaderErrors.h"
#include "sim/Wire.h"

namespace Varendal::Rfid::Sim {

namespace {

using Platform::ArgumentOutOfRangeError;

// A late tick catches up at most this many reads before the schedule restarts from now.
constexpr int MaxCatchUpTicks = 32;

// The result always has at least one field: an empty text gives one empty field, and "3,0," gives
// "3", "0" and "". The fields are views into the text, so it must outlive them.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        fields.push_back(
            text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

// Accepts bare digits in either case, without sign, prefix or blanks; "1F" gives 1 * 16 + 15 = 31.
// The default limit of 16 digits is what fits in 64 bits, so the value cannot overflow.
std::optional<std::uint64_t> ParseHex(std::string_view text, std::size_t maxDigits = 16) {
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// "bank,wordaddress,wordcount" (hex numbers), the head of both memory requests.
struct MemoryRange {
    Bank Area;
    std::uint64_t WordAddress;
    std::uint64_t WordCount;
};

// Checks only the first three fields; whether more may follow depends on the request and is
// decided in FinishMemoryOperation. As the numbers are hexadecimal, a count of "10" means 16
// words.
std::optional<MemoryRange> ParseRange(const std::vector<std::string_view>& fields) {
    if (fields.size() < 3) {
        return std::nullopt;
    }
    auto bank = ParseHex(fields[0]);
    auto address = ParseHex(fields[1]);
    auto count = ParseHex(fields[2]);
    // The bank number later indexes the tag's four-element arrays, so anything above 3 has to stop
    // here.
    if (!bank || *bank > 3 || !address || !count) {
        return std::nullopt;
    }
    return MemoryRange{static_cast<Bank>(*bank), *address, *count};
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += fmt::format("{:02X}", byte);
    }
    return text;
}

}  // namespace

ReaderCore::ReaderCore(const SimulatorOptions& options)
    : _firmwareVersion(options.FirmwareVersion),
      _serialNumber(options.SerialNumber),
      _batteryLevel(0),
      _scanButtonEnabled(options.ScanButtonEnabled),
      _continuousMode(options.ContinuousMode),
      _tagReadsPerSecond(options.TagReadsPerSecond),
      _autoStopAfter(options.AutoStopAfter),
      _memoryOperationTime(options.MemoryOperationTime),
      _unknownRequests(options.UnknownRequests),
      _faults(options.Faults) {
    SetBatteryLevel(options.BatteryLevel);
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected too.
    if (!(_tagReadsPerSecond >= 0)) {
        throw ArgumentOutOfRangeError("TagReadsPerSecond",
                                      "The tag read rate must not be negative.");
    }
    for (std::size_t i = 0; i < options.Tags.size(); ++i) {
        _tags.emplace_back(options.Tags[i], i + 1);
    }
    // Must follow the loop that fills _tags, because the index is checked against the population.
    SetNearestTag(options.NearestTag);
}

void ReaderCore::SetBatteryLevel(int level) {
    if (level < 0 || level > 4) {
        throw ArgumentOutOfRangeError("level", "The battery level runs from 0 to 4.");
    }
    _batteryLevel = level;
}

void ReaderCore::SetNearestTag(std::optional<std::size_t> index) {
    if (index && *index >= _tags.size()) {
        // An empty population simply has no tag in range.
        if (!_tags.empty()) {
            throw ArgumentOutOfRangeError("index", "The nearest tag must be one of the tags.");
        }
        index.reset();
    }
    _nearestTag = index;
}

const SimulatedTag* ReaderCore::NearestTag() const {
    return _nearestTag ? &_tags[*_nearestTag] : nullptr;
}

// Returns every request the bytes completed, including those left unanswered after a hang-up.
// Faults are used up as they match.
std::vector<ReceivedRequest> ReaderCore::Receive(std::span<const std::uint8_t> bytes,
                                                 TimePoint now) {
    std::vector<ReceivedRequest> requests = _splitter.Feed(bytes, now);
    for (const auto& request : requests) {
        if (_hangUp) {
            break;  // the line is gone; nothing more is answered
        }
        std::vector<Fault> taken;
        for (auto it = _faults.begin(); it != _faults.end();) {
            // One request takes at most one fault of each kind, the oldest first. Two Error faults
            // that both match "rv" therefore serve two successive "rv" requests.
            bool kindTaken = std::any_of(taken.begin(), taken.end(),
                                         [&](const Fault& f) { return f.Kind == it->Kind; });
            if (!kindTaken && it->Matches(request.Identifier)) {
                taken.push_back(std::move(*it));
                it = _faults.erase(it);
            } else {
                ++it;
            }
        }
        Handle(request, std::move(taken), now);
    }
    return requests;
}

// The order of the steps matters: a delay postpones everything else, a hang-up suppresses any
// answer, garbage goes out ahead of the answer and a malformed event after it.
void ReaderCore::Handle(const ReceivedRequest& request, std::vector<Fault> faults, TimePoint now) {
    auto find = [&](FaultKind kind) {
        return std::find_if(faults.begin(), faults.end(),
                            [&](const Fault& f) { return f.Kind == kind; });
    };
    if (auto delay = find(FaultKind::Delay); delay != faults.end()) {
        // The due time is read before the erase, which invalidates the iterator. With the delay
        // gone from the list, the postponed call goes on to the remaining faults instead of
        // waiting again.
        TimePoint due = now + delay->Delay;
        faults.erase(delay);
        // The request and the faults are captured by value, since the caller's objects are gone by
        // the time this runs.
        Schedule(due,
                 [this, request, faults](TimePoint at, TimePoint) { Handle(request, faults, at); });
        return;
    }
    if (find(FaultKind::HangUp) != faults.end()) {
        _hangUp = true;
        return;
    }
    if (auto garbage = find(FaultKind::Garbage); garbage != faults.end()) {
        SendRaw(garbage->Garbage.empty() ? DefaultGarbage() : garbage->Garbage);
    }
    // An injected error code takes precedence over the one for an overlong request.
    std::optional<int> error;
    if (auto failure = find(FaultKind::Error); failure != faults.end()) {
        error = failure->ErrorCode;
    } else if (request.TooLong) {
        error = ReaderErrors::ParameterError;  // answered, as every request the reader cannot serve
    }
    // Only the first packet Dispatch emits is withheld: for "ar" that is "Ar", while the later
    // "eA" and "As" still go out.
    _withholdNext = find(FaultKind::Withhold) != faults.end();
    Dispatch(request, error, now);
    // Needed when Dispatch emitted nothing, as for an ignored unknown request; otherwise the flag
    // would swallow an unrelated later packet.
    _withholdNext = false;
    if (auto malformed = find(FaultKind::Malformed); malformed != faults.end()) {
        SendMalformedEvent(malformed->Event);
    }
}

void ReaderCore::Dispatch(const ReceivedRequest& request, std::optional<int> error, TimePoint now) {
    const std::string& id = request.Identifier;
    // An answer carries the request's identifier with its first letter in upper case, so "rv" is
    // answered by "Rv". The splitter always delivers two identifier characters, so index 0 exists.
    std::string answerId = id;
    answerId[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(answerId[0])));

    auto query = [&](const std::string& value) {
        if (error) {
            Answer(answerId, *error);
        } else {
            Answer(answerId, ReaderErrors::NoError, value);
        }
    };
    if (id == "rv") {
        query(_firmwareVersion);
    } else if (id == "rS") {
        query(_serialNumber);
    } else if (id == "re") {
        query(std::to_string(_batteryLevel));
    } else if (id == "rk") {
        query(_scanButtonEnabled ? "1" : "0");
    } else if (id == "rc") {
        query(_continuousMode ? "1" : "0");
    } else if (id == "wk") {
        SetOption(request, error, _scanButtonEnabled);
    } else if (id == "wc") {
        SetOption(request, error, _continuousMode);
    } else if (id == "af") {
        if (error || IsBusy()) {
            Answer("Af", error.value_or(ReaderErrors::BusyDevice));
        } else {
            StartInventory(now);
        }
    } else if (id == "ar" || id == "aw") {
        if (!error && IsBusy()) {
            Answer(answerId, ReaderErrors::BusyDevice);
        } else {
            // An error is not answered here but handed to the operation, which reports it in the
            // final "eA".
            StartMemoryOperation(request, error, now);
        }
    } else if (id == "as") {
        if (error) {
            Answer("As", *error);
        } else {
            // Runs even when the reader is idle, so a stop request without an error always
            // succeeds.
            EndActivity();
            Answer("As", ReaderErrors::NoError);
        }
    } else if (error) {
        // A forced error is answered even for an unknown identifier; without one, the policy
        // decides between InvalidCommand and silence.
        Answer(answerId, *error);
    } else if (_unknownRequests == UnknownRequestPolicy::InvalidCommand) {
        Answer(answerId, ReaderErrors::InvalidCommand);
    }
}

// Writes through the reference only when the payload is exactly "0" or "1"; "01" is a
// ParameterError. The busy check comes first, so a bad payload during an activity yields
// BusyDevice.
void ReaderCore::SetOption(const ReceivedRequest& request, std::optional<int> error, bool& option) {
    std::string answerId = request.Identifier == "wk" ? "Wk" : "Wc";
    if (error) {
        Answer(answerId, *error);
    } else if (IsBusy()) {
        Answer(answerId, ReaderErrors::BusyDevice);
    } else if (request.Payload == "0" || request.Payload == "1") {
        option = request.Payload == "1";
        Answer(answerId, ReaderErrors::NoError);
    } else {
        Answer(answerId, ReaderErrors::ParameterError);
    }
}

void ReaderCore::StartInventory(TimePoint now) {
    _activity = Activity::Inventory;
    std::uint64_t id = ++_activityId;
    Answer("Af", ReaderErrors::NoError);
    // TagTick divides by the rate and takes a remainder by the tag count, so neither may be zero.
    // Without ticks the inventory still counts as running until it is stopped.
    if (_tagReadsPerSecond > 0 && !_tags.empty()) {
        Schedule(now, [this, id](TimePoint due, TimePoint at) { TagTick(id, due, at); });
    }
    if (_autoStopAfter) {
        Schedule(now + *_autoStopAfter, [this, id](TimePoint, TimePoint) {
            // The inventory may have been stopped, and another started, before this time comes;
            // the id check keeps an old timer from ending the new one.
            if (_activityId == id) {
                EndActivity();
                Answer("As", ReaderErrors::NoError);
            }
        });
    }
}

void ReaderCore::TagTick(std::uint64_t activityId, TimePoint due, TimePoint now) {
    if (_activityId != activityId) {
        return;
    }
    // _nextTag is not reset between inventories, so a new one continues with the tag after the
    // last one reported.
    const SimulatedTag& tag = _tags[_nextTag++ % _tags.size()];
    if (Emit(Wire::TagRead(tag.Code()))) {
        ++_tagReadsSent;
    }
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / _tagReadsPerSecond));
    // A very high rate rounds to a period of zero, which would keep Advance looping at the same
    // due time forever.
    period = std::max(period, Clock::duration(1));
    // Counting from the due time rather than from now keeps a late tick from shifting all later
    // ones.
    TimePoint next = due + period;
    // At 10 reads per second the period is 100 ms and the limit 3.2 s. A tick running 3 s late
    // keeps its schedule and catches up; one running 5 s late restarts from now.
    if (next < now - MaxCatchUpTicks * period) {
        next = now;  // the line held us back: restart the schedule instead of bursting
    }
    Schedule(next, [this, activityId](TimePoint d, TimePoint at) { TagTick(activityId, d, at); });
}

void ReaderCore::StartMemoryOperation(const ReceivedRequest& request, std::optional<int> error,
                                      TimePoint now) {
    bool write = request.Identifier == "aw";
    _activity = write ? Activity::WriteMemory : Activity::ReadMemory;
    std::uint64_t id = ++_activityId;
    // The start is acknowledged before the payload is looked at, so a malformed range shows up
    // only in the later "eA".
    Answer(write ? "Aw" : "Ar", ReaderErrors::NoError);
    Schedule(now + _memoryOperationTime, [this, id, request, error](TimePoint, TimePoint) {
        // If "as" ended the operation in the meantime, neither "eA" nor "As" is sent from here.
        if (_activityId == id) {
            FinishMemoryOperation(request, error);
        }
    });
}

// Without a nearest tag there is no "eA" at all, only the closing "As".
void ReaderCore::FinishMemoryOperation(const ReceivedRequest& request, std::optional<int> error) {
    EndActivity();
    SimulatedTag* tag = _nearestTag ? &_tags[*_nearestTag] : nullptr;
    if (tag) {
        // Taken before the write, which may change the EPC bank, so the event names the tag by the
        // code it had when addressed.
        std::string code = tag->Code();
        auto fields = SplitFields(request.Payload);
        auto range = ParseRange(fields);
        // Stands for every payload that fails a check below; only a call to the tag or a given
        // error replaces it.
        int result = ReaderErrors::ParameterError;
        Bytes data;
        if (error) {
            result = *error;
        } else if (request.Identifier == "ar") {
            if (range && fields.size() == 3) {
                result = tag->Read(range->Area, range->WordAddress, range->WordCount, data);
            }
        } else if (range && fields.size() - 3 == range->WordCount) {
            // Each field after the first three is one word: "3,0,2,1234,ABCD" has five fields, and
            // 5 - 3 matches the count of 2. A valid range guarantees three fields, so the
            // subtraction cannot wrap.
            std::vector<std::uint16_t> words;
            for (std::size_t i = 3; i < fields.size(); ++i) {
                auto word = fields[i].size() == 4 ? ParseHex(fields[i]) : std::nullopt;
                if (!word) {
                    break;
                }
                words.push_back(static_cast<std::uint16_t>(*word));
            }
            // A bad word ended the loop early and left the list short, so nothing is written
            // unless all words parsed.
            if (words.size() == range->WordCount) {
                result = tag->Write(range->Area, range->WordAddress, words);
            }
        }
        std::string payload = "0,0," + code;
        // Only a successful read of at least one word fills the data; a write reports just the tag
        // code.
        if (result == ReaderErrors::NoError && !data.empty()) {
            payload += "," + Hex(data);
        }
        Answer("eA", result, payload);
    }
    Answer("As", ReaderErrors::NoError);
}

void ReaderCore::EndActivity() {
    _activity = Activity::Idle;
    ++_activityId;
}

// Runs entries by due time, including new ones the actions add that are already due. A hang-up
// stops the loop and leaves the rest scheduled.
void ReaderCore::Advance(TimePoint now) {
    while (!_hangUp && !_schedule.empty() && _schedule.begin()->first.first <= now) {
        // The entry leaves the map before it runs, because the action may schedule more; the node
        // keeps the captured values alive during the call.
        auto node = _schedule.extract(_schedule.begin());
        node.mapped()(node.key().first, now);
    }
}

// Entries of ended activities stay in the schedule, so the reported time may bring a step that
// does nothing.
std::optional<TimePoint> ReaderCore::NextDue() const {
    if (_schedule.empty()) {
        return std::nullopt;
    }
    return _schedule.begin()->first.first;
}

void ReaderCore::AddFault(Fault fault) {
    _faults.push_back(std::move(fault));
}

void ReaderCore::SendRaw(const Bytes& bytes) {
    _output.insert(_output.end(), bytes.begin(), bytes.end());
}

void ReaderCore::SendMalformedEvent(MalformedEvent kind) {
    const SimulatedTag* tag = NearestTag();
    SendRaw(MalformedEventBytes(kind, tag ? tag->Code() : "E2801160"));
}

void ReaderCore::Answer(const std::string& identifier, int errorCode, const std::string& payload) {
    Emit(Wire::Answer(identifier, errorCode, payload));
}

bool ReaderCore::Emit(const Bytes& bytes) {
    // Reading the flag also clears it, so one fault suppresses one packet. SendRaw does not look
    // at it, so garbage and malformed events are never withheld.
    if (std::exchange(_withholdNext, false)) {
        return false;
    }
    SendRaw(bytes);
    return true;
}

void ReaderCore::Schedule(TimePoint due, Action action) {
    // The sequence number keeps keys unique when due times coincide and lets such entries run in
    // the order they were added.
    _schedule.emplace(std::pair{due, _scheduleSequence++}, std::move(action));
}

}  // namespace Varendal::Rfid::Sim
