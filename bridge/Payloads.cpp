#include "bridge/Payloads.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace Varendal::Rfid::Bridge {

using nlohmann::ordered_json;

std::string ToString(BridgeStatus status) {
    switch (status) {
        case BridgeStatus::Online:
            return "online";
        case BridgeStatus::LineLost:
            return "line_lost";
        case BridgeStatus::Offline:
            return "offline";
    }
    return "offline";
}

std::string FormatTime(std::int64_t timeMs) {
    const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       timeMs % 1000);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

ordered_json OrNull(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json StatePayload(const StateReport& state) {
    ordered_json reader = nullptr;
    if (state.SerialNumber || state.FirmwareVersion) {
        reader = {{"type", state.ReaderType},
                  {"serial_number", OrNull(state.SerialNumber)},
                  {"firmware_version", OrNull(state.FirmwareVersion)}};
    }
    return {{"status", ToString(state.Status)},
            {"name", state.Name},
            {"port", state.Port},
            {"reason", state.Reason.empty() ? ordered_json(nullptr) : ordered_json(state.Reason)},
            {"reader", reader},
            {"battery", state.Battery},
            {"action", state.Action},
            {"reads_published", state.ReadsPublished},
            {"reads_dropped", state.ReadsDropped},
            {"reads_queued", state.ReadsQueued},
            {"time", FormatTime(state.TimeMs)}};
}

ordered_json WillPayload(const std::string& name, const std::string& port) {
    return {{"status", "offline"},
            {"name", name},
            {"port", port},
            {"reason", "Le pont a perdu le courtier sans se déconnecter."}};
}

ordered_json TagsPayload(std::span<const TagReadRecord> reads) {
    ordered_json list = ordered_json::array();
    for (const TagReadRecord& read : reads) {
        list.push_back({{"seq", read.Sequence},
                        {"code", read.Code},
                        {"time", FormatTime(read.TimeMs)},
                        {"distinct", read.Distinct}});
    }
    return {{"reads", std::move(list)}};
}

ordered_json EventPayload(const std::string& event, std::int64_t timeMs) {
    return {{"event", event}, {"time", FormatTime(timeMs)}};
}

ordered_json SuccessResponse(const nlohmann::json& id, const std::string& op, ordered_json result) {
    return {{"id", ordered_json(id)}, {"ok", true}, {"op", op}, {"result", std::move(result)}};
}

ordered_json ErrorResponse(const nlohmann::json& id, const std::string& op, const std::string& type,
                           const std::string& message) {
    return {{"id", ordered_json(id)},
            {"ok", false},
            {"op", op.empty() ? ordered_json(nullptr) : ordered_json(op)},
            {"error", {{"type", type}, {"message", message}}}};
}

}  // namespace Varendal::Rfid::Bridge
