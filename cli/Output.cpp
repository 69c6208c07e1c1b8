/*
 * Renders the tool's results in one of two forms behind the same interface. Make picks the form
 * once, and callers then use the interface alone. Both forms build the whole text of a result and
 * hand it to Line, which adds the newline and flushes. The text form masks control characters in
 * tag codes, memory text and check descriptions, while the JSON form leaves them to the
 * serializer's escaping. Broken looks at the stream itself, so it works alike for both.
 */
#include "cli/Output.h"

#include <poll.h>

#include <cmath>

#include <fmt/format.h>

namespace Varendal::Rfid::Cli {

namespace {

using json = nlohmann::ordered_json;

// Seconds to the millisecond: finer digits are noise.
double Rounded(double seconds) {
    // For example 1.23456 becomes 1234.56, then 1235, then 1.235.
    return std::round(seconds * 1000.0) / 1000.0;
}

double TextRate(const InventorySummary& s) {
    // An inventory that never started has zero seconds; its rate is 0 instead of a division by
    // zero.
    return s.Seconds > 0 ? static_cast<double>(s.Reads) / s.Seconds : 0.0;
}

const char* OnOff(bool value) {
    return value ? "activé" : "désactivé";
}

// What the reader sent, safe on a terminal: a control character (an escape
// sequence from a confused or hostile peer) shows as '.'.
std::string Printable(std::string text) {
    for (char& c : text) {
        // Plain char may be signed: without the cast, 0xC3, the first byte of a UTF-8 "é", would
        // be negative, fall below 0x20 and be masked. Bytes from 0x80 up pass unchanged.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '.';
        }
    }
    return text;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

class TextOutput final : public Output {
  public:
    explicit TextOutput(std::FILE* out) : Output(out) {}

    void Ports(const std::vector<Platform::SerialPortInfo>& ports) override {
        if (ports.empty()) {
            Line("Aucun port série trouvé.");
            return;
        }
        for (const auto& port : ports) {
            std::string usb = port.VendorId && port.ProductId
                                  ? UsbId(*port.VendorId) + ":" + UsbId(*port.ProductId)
                                  : "-";
            Line(fmt::format("{}  {}  {}  {}  {}  {}", port.Path, OrDash(port.ByIdPath), usb,
                             OrDash(port.Manufacturer), OrDash(port.Product),
                             OrDash(port.SerialNumber)));
        }
    }

    void Info(const ReaderInfo& info) override {
        Line(
            fmt::format("Type de lecteur          : {}\n"
                        "Numéro de série          : {}\n"
                        "Version du micrologiciel : {}\n"
                        "Batterie                 : {} %\n"
                        "Bouton de scan           : {}\n"
                        "Mode continu             : {}",
                        info.ReaderType, info.SerialNumber, info.FirmwareVersion,
                        info.BatteryPercent, OnOff(info.ScanButton), OnOff(info.ContinuousMode)));
    }

    void Tag(const TagSighting& tag) override {
        Line(fmt::format("{}  +{:.3f} s", Printable(tag.Code), tag.FirstSeenSeconds));
    }

    void Summary(const InventorySummary& s) override {
        std::string line = fmt::format(
            "{} tag(s) distinct(s), {} lecture(s) en {:.2f} s ({:.1f} "
            "lectures/s)",
            s.DistinctTags, s.Reads, s.Seconds, TextRate(s));
        // An interruption takes precedence when both flags are set, so the line gives one reason
        // at most.
        if (s.Interrupted) {
            line += ", interrompu";
        } else if (s.StoppedByReader) {
            line += ", arrêté par le lecteur";
        }
        Line(line + ".");
    }

    void Memory(const MemoryResult& r) override {
        Line(fmt::format("Tag   : {}\nHex   : {}\nTexte : {}", Printable(r.TagCode), r.Hex,
                         Printable(r.Text)));
    }

    void Options(bool scanButton, bool continuousMode) override {
        Line(fmt::format("Bouton de scan : {}\nMode continu   : {}", OnOff(scanButton),
                         OnOff(continuousMode)));
    }

    void Check(const std::vector<CheckResult>& checks, bool passed) override {
        std::string text;
        for (const auto& check : checks) {
            text += fmt::format("{}  {}\n", check.Passed ? "PASS" : "FAIL",
                                Printable(check.Description));
        }
        std::size_t failed = 0;
        for (const auto& check : checks) {
            failed += check.Passed ? 0 : 1;
        }
        // One failure out of three gives "FAIL  1 vérification(s) sur 3 en échec". The verdict
        // comes from `passed`; the count is used only in the failed form.
        text +=
            passed ? fmt::format("PASS  {} vérification(s) réussie(s)", checks.size())
                   : fmt::format("FAIL  {} vérification(s) sur {} en échec", failed, checks.size());
        Line(text);
    }
};

class JsonOutput final : public Output {
  public:
    explicit JsonOutput(std::FILE* out) : Output(out) {}

    void Ports(const std::vector<Platform::SerialPortInfo>& ports) override {
        json list = json::array();
        for (const auto& port : ports) {
            // Unlike the text form, the two USB identifiers are independent here: one can be null
            // while the other is set.
            list.push_back({
                {"path", port.Path},
                {"by_id", Nullable(port.ByIdPath)},
                {"vendor_id", port.VendorId ? json(UsbId(*port.VendorId)) : json(nullptr)},
                {"product_id", port.ProductId ? json(UsbId(*port.ProductId)) : json(nullptr)},
                {"manufacturer", Nullable(port.Manufacturer)},
                {"product", Nullable(port.Product)},
                {"serial_number", Nullable(port.SerialNumber)},
            });
        }
        Write({{"ports", list}});
    }

    void Info(const ReaderInfo& info) override {
        Write({{"port", info.Port},
               {"reader_type", info.ReaderType},
               {"serial_number", info.SerialNumber},
               {"firmware_version", info.FirmwareVersion},
               {"battery_percent", info.BatteryPercent},
               {"scan_button", info.ScanButton},
               {"continuous_mode", info.ContinuousMode}});
    }

    void Tag(const TagSighting& tag) override {
        Write(
            {{"type", "tag"}, {"code", tag.Code}, {"first_seen_s", Rounded(tag.FirstSeenSeconds)}});
    }

    void Summary(const InventorySummary& s) override {
        // The rate keeps one decimal: 12 reads in 0.7 s are 17.14 per second, written as 17.1.
        Write({{"type", "summary"},
               {"distinct_tags", s.DistinctTags},
               {"reads", s.Reads},
               {"duration_s", Rounded(s.Seconds)},
               {"reads_per_s", std::round(TextRate(s) * 10.0) / 10.0},
               {"interrupted", s.Interrupted},
               {"stopped_by_reader", s.StoppedByReader}});
    }

    void Memory(const MemoryResult& r) override {
        Write({{"operation", r.Write ? "write" : "read"},
               {"bank", Devices::ToString(r.Bank)},
               {"offset", r.Offset},
               {"length", r.Length},
               {"tag_code", r.TagCode},
               {"hex", r.Hex},
               {"text", r.Text},
               {"error_code", r.ErrorCode}});
    }

    void Options(bool scanButton, bool continuousMode) override {
        Write({{"scan_button", scanButton}, {"continuous_mode", continuousMode}});
    }

    void Check(const std::vector<CheckResult>& checks, bool passed) override {
        json list = json::array();
        for (const auto& check : checks) {
            json item = {{"name", check.Name}, {"passed", check.Passed}};
            // Details left at its default is null, and update() accepts only an object. Merging
            // puts its fields beside the first two:
            // {"name":"battery","passed":true,"value":80,"minimum":20}.
            if (check.Details.is_object()) {
                item.update(check.Details);
            }
            list.push_back(std::move(item));
        }
        Write({{"passed", passed}, {"checks", list}});
    }

  private:
    static json Nullable(const std::string& text) {
        return text.empty() ? json(nullptr) : json(text);
    }

    // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, which
    // is what makes a sequence of results valid JSON Lines.
    void Write(const json& object) {
        // Texts from the reader are ASCII already; replace keeps a stray byte from failing.
        Line(object.dump(-1, ' ', false, json::error_handler_t::replace));
    }
};

}  // namespace

bool Output::Broken() const {
    // The stream's error flag stays set after a failed write, so an earlier failure in Line is
    // still seen here.
    if (std::ferror(_out) != 0) {
        return true;
    }
    // No event is requested because poll reports POLLERR regardless, and the zero time-out makes
    // this a check that does not wait. A pipe's writing end gets POLLERR once its last reader has
    // closed.
    pollfd out{::fileno(_out), 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

std::string UsbId(std::uint16_t id) {
    return fmt::format("{:04x}", id);
}

// The result keeps the pointer without taking ownership: `out` must stay open for as long as the
// Output is used.
std::unique_ptr<Output> Output::Make(bool json, std::FILE* out) {
    if (json) {
        return std::make_unique<JsonOutput>(out);
    }
    return std::make_unique<TextOutput>(out);
}

}  // namespace Varendal::Rfid::Cli
