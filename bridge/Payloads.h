// The JSON payloads the bridge publishes, one function per topic; pure, any
// thread. tagprobe-bridge(1) documents each field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/TagQueue.h"

namespace Varendal::Rfid::Bridge {

// What PREFIX/NAME/state says.
enum class BridgeStatus { Online, LineLost, Offline };

std::string ToString(BridgeStatus status);

struct StateReport {
    BridgeStatus Status = BridgeStatus::LineLost;
    std::string Name;
    std::string Port;
    std::string Reason;  // why the line is lost, or why the bridge is offline; may be empty
    // The reader, once it has answered (kept while the line is lost).
    std::optional<std::string> SerialNumber;
    std::optional<std::string> FirmwareVersion;
    std::string ReaderType;
    int Battery = 0;  // percent; 0 when not connected
    std::string Action = "none";
    std::uint64_t ReadsPublished = 0;
    std::uint64_t ReadsDropped = 0;
    std::uint64_t ReadsQueued = 0;
    std::int64_t TimeMs = 0;
};

nlohmann::ordered_json StatePayload(const StateReport& state);
// The Last Will: the state of a bridge that vanished without a word.
nlohmann::ordered_json WillPayload(const std::string& name, const std::string& port);
nlohmann::ordered_json TagsPayload(std::span<const TagReadRecord> reads);
nlohmann::ordered_json EventPayload(const std::string& event, std::int64_t timeMs);
nlohmann::ordered_json SuccessResponse(const nlohmann::json& id, const std::string& op,
                                       nlohmann::ordered_json result);
nlohmann::ordered_json ErrorResponse(const nlohmann::json& id, const std::string& op,
                                     const std::string& type, const std::string& message);

// ISO 8601 in UTC with milliseconds: 2026-12-31T01:50:00.123Z.
std::string FormatTime(std::int64_t timeMs);
std::int64_t NowMs();

}  // namespace Varendal::Rfid::Bridge
