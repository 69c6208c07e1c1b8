/*
 * Formats each result as French text or as a JSON object and writes it to a sink that several
 * outputs may share. Output::Make picks the form; either one builds the complete result as a
 * single string and hands it to Line, which passes it to Sink::Write in one call. Port labels are
 * added in Line for text and in JsonOutput::Write for JSON. Write errors are not returned to the
 * caller: the sink remembers the first one until Error or Broken is asked.
 */
#include "cli/Output.h"

#include <poll.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "cli/ExitStatus.h"

namespace Varendal::Rfid::Cli {

namespace {

using json = nlohmann::ordered_json;

// Seconds to the millisecond: finer digits are noise.
double Rounded(double seconds) {
    // std::round takes halves away from zero: 1.23456 becomes 1234.56, then 1235, then 1.235.
    return std::round(seconds * 1000.0) / 1000.0;
}

// Both forms use this rate. A duration of zero gives 0.0 instead of a division by zero; 45 reads
// in 10 s give 4.5.
double TextRate(const InventorySummary& s) {
    return s.Seconds > 0 ? static_cast<double>(s.Reads) / s.Seconds : 0.0;
}

const char* OnOff(bool value) {
    return value ? "activé" : "désactivé";
}

// A field of the tab-separated port list: printable, "-" when empty (a tab
// inside a device's text is a control character too, so never splits a field).
std::string Field(const std::string& text) {
    return text.empty() ? "-" : Printable(text);
}

// Device texts pass through Printable before they are formatted, so the only line feeds left are
// those of the layout, and Line can split on them without a value starting a line of its own.
class TextOutput final : public Output {
  public:
    TextOutput(const OutputStyle& style, Sink& sink) : Output(style, sink) {}

    void Ports(const std::vector<Platform::SerialPortInfo>& ports) override {
        // The heading is printed even when there are no ports. Rows start with the line feed
        // rather than end with it, because Sink::Write adds the last one.
        std::string table = "chemin\tby-id\tusb\tfabricant\tproduit\tnuméro de série";
        for (const auto& port : ports) {
            // Shown only when both identifiers are known: 0x0403 and 0x6001 give "0403:6001", one
            // alone gives "-".
            std::string usb = port.VendorId && port.ProductId
                                  ? UsbId(*port.VendorId) + ":" + UsbId(*port.ProductId)
                                  : "-";
            table += fmt::format("\n{}\t{}\t{}\t{}\t{}\t{}", Field(port.Path), Field(port.ByIdPath),
                                 usb, Field(port.Manufacturer), Field(port.Product),
                                 Field(port.SerialNumber));
        }
        Line(table);
    }

    void Info(const ReaderInfo& info) override {
        Line(
            fmt::format("Type de lecteur          : {}\n"
                        "Numéro de série          : {}\n"
                        "Version du micrologiciel : {}\n"
                        "Batterie                 : {} %\n"
                        "Bouton de scan           : {}\n"
                        "Mode continu             : {}",
                        Printable(info.ReaderType), Printable(info.SerialNumber),
                        Printable(info.FirmwareVersion), info.BatteryPercent,
                        OnOff(info.ScanButton), OnOff(info.ContinuousMode)));
    }

    void Tag(const TagSighting& tag) override {
        Line(fmt::format("{}  +{:.3f} s", Printable(tag.Code), tag.FirstSeenSeconds));
    }

    void Summary(const InventorySummary& s) override {
        // Quiet drops the summary in text form only; JsonOutput still writes its own.
        if (Style().Quiet) {
            return;
        }
        std::string line = fmt::format(
            "{} tag(s) distinct(s), {} lecture(s) en {:.2f} s ({:.1f} "
            "lectures/s)",
            s.DistinctTags, s.Reads, s.Seconds, TextRate(s));
        // Several flags may be set at once, but the text names one, the loss of the line first.
        // The JSON summary carries all three.
        if (s.ConnectionLost) {
            line += ", liaison perdue";
        } else if (s.Interrupted) {
            line += ", interrompu";
        } else if (s.StoppedByReader) {
            line += ", arrêté par le lecteur";
        }
        Line(line + ".");
    }

    void Memory(const MemoryResult& r) override {
        std::string text = fmt::format("Tag   : {}\nHex   : {}\nTexte : {}", Printable(r.TagCode),
                                       Printable(r.Hex), Printable(r.Text));
        if (r.Write) {
            text += fmt::format("\nÉcrits : {} octet(s){}", r.Length,
                                r.Padded ? ", dont un octet 00 de remplissage" : "");
        }
        Line(text);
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
        // The count comes from the list while the verdict comes from `passed`, so the caller must
        // keep the two consistent. One failure among four checks reads "FAIL  1 vérification(s)
        // sur 4 en échec".
        std::size_t failed = 0;
        for (const auto& check : checks) {
            failed += check.Passed ? 0 : 1;
        }
        text +=
            passed ? fmt::format("PASS  {} vérification(s) réussie(s)", checks.size())
                   : fmt::format("FAIL  {} vérification(s) sur {} en échec", failed, checks.size());
        Line(text);
    }

    void Error(const FailureReport&, const std::string&) override {
        // Text form: the failure's line goes to standard error only.
    }
};

// Values are stored as received, without Printable, since the JSON dump escapes control characters
// itself. The ordered json type keeps fields in the order they are listed here.
class JsonOutput final : public Output {
  public:
    JsonOutput(const OutputStyle& style, Sink& sink) : Output(style, sink) {}

    void Ports(const std::vector<Platform::SerialPortInfo>& ports) override {
        json list = json::array();
        for (const auto& port : ports) {
            // A braced list made only of pairs that start with a string becomes an object. Unlike
            // the text form, each USB identifier stands alone: a missing one is null and the other
            // is still given.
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
        // The rate is computed from the unrounded duration, then rounded to a tenth: 45 reads in
        // 1.2344 s give 36.5, beside a duration_s of 1.234.
        Write({{"type", "summary"},
               {"distinct_tags", s.DistinctTags},
               {"reads", s.Reads},
               {"duration_s", Rounded(s.Seconds)},
               {"reads_per_s", std::round(TextRate(s) * 10.0) / 10.0},
               {"interrupted", s.Interrupted},
               {"stopped_by_reader", s.StoppedByReader},
               {"connection_lost", s.ConnectionLost}});
    }

    void Memory(const MemoryResult& r) override {
        json result = {{"operation", r.Write ? "write" : "read"},
                       {"bank", Devices::ToString(r.Bank)},
                       {"offset", r.Offset},
                       {"length", r.Length},
                       {"tag_code", r.TagCode},
                       {"hex", r.Hex},
                       {"text", r.Text},
                       {"error_code", r.ErrorCode}};
        // These two fields exist only for a write, so a script has to look at "operation" before
        // it reads them.
        if (r.Write) {
            result["bytes_written"] = r.Length;
            result["padded"] = r.Padded;
        }
        Write(result);
    }

    void Options(bool scanButton, bool continuousMode) override {
        Write({{"scan_button", scanButton}, {"continuous_mode", continuousMode}});
    }

    void Check(const std::vector<CheckResult>& checks, bool passed) override {
        json list = json::array();
        for (const auto& check : checks) {
            json item = {{"name", check.Name}, {"passed", check.Passed}};
            // Details is null unless it was filled, and update throws on anything but an object. A
            // key named "name" or "passed" in it would replace the value set above.
            if (check.Details.is_object()) {
                item.update(check.Details);
            }
            list.push_back(std::move(item));
        }
        Write({{"passed", passed}, {"checks", list}});
    }

    void Error(const FailureReport& failure, const std::string& port) override {
        Write({{"error",
                {{"type", failure.Kind},
                 {"message", failure.Message},
                 {"port", port.empty() ? json(nullptr) : json(port)}}}});
    }

  private:
    static json Nullable(const std::string& text) {
        return text.empty() ? json(nullptr) : json(text);
    }

    void Write(const json& object) {
        json labelled = object;
        if (!Style().PortLabel.empty()) {
            // The label goes in first so that "port" leads the object. Where the object has its
            // own "port", as in Info, update replaces the label's value without moving the field.
            labelled = json{{"port", Style().PortLabel}};
            labelled.update(object);
        }
        // Texts from the reader are ASCII already; replace keeps a stray byte from failing.
        Line(labelled.dump(-1, ' ', false, json::error_handler_t::replace));
    }
};

}  // namespace

// Works byte by byte and keeps the length: an escape byte followed by "[2J" becomes ".[2J". Bytes
// from 0x80 up are left alone, so accented UTF-8 letters survive.
std::string Printable(std::string text) {
    for (char& c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would compare below 0x20
        // without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '.';
        }
    }
    return text;
}

std::string WriteFailureText(int error) {
    const char* what = error == ENOSPC  ? "plus de place sur le périphérique"
                       : error == EIO   ? "erreur d'entrée-sortie"
                       : error == EPIPE ? "la sortie a été fermée"
                                        : nullptr;
    return fmt::format("L'écriture des résultats sur la sortie standard a échoué : {}.",
                       what != nullptr ? std::string(what) : fmt::format("errno {}", error));
}

void Sink::Write(const std::string& text) {
    std::lock_guard guard(_lock);
    // Cleared so that a value left by an earlier, unrelated call is not recorded as the cause of a
    // failure here.
    errno = 0;
    // The chain stops at the first step that fails. Flushing belongs to the test because buffered
    // text may meet its write error only then.
    const bool written = std::fputs(text.c_str(), _out) >= 0 && std::fputc('\n', _out) != EOF &&
                         std::fflush(_out) == 0;
    if (!written && _error == 0) {
        // EIO stands in when a step failed without setting errno, since 0 would mean no failure.
        _error = errno != 0 ? errno : EIO;
    }
}

// Error takes the lock, which is not recursive, so this must not hold it.
bool Sink::Broken() {
    return Error() != 0;
}

int Sink::Error() {
    std::lock_guard guard(_lock);
    if (_error == 0) {
        // No events are requested because poll reports POLLERR regardless, and the zero timeout
        // keeps the call from waiting. Once found, the closed pipe is stored and later calls skip
        // the poll.
        pollfd out{::fileno(_out), 0, 0};
        if (::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0) {
            _error = EPIPE;  // the reading end of the pipe closed
        }
    }
    return _error;
}

void Output::Line(const std::string& text) {
    if (_style.PortLabel.empty() || _style.Json) {  // a JSON object carries "port" instead
        _sink.Write(text);
        return;
    }
    std::string labelled;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // For the last piece `end` is npos, and substr cuts the oversized count at the end of the
        // text. With the label "P", "a\nb" becomes "P: a\nP: b".
        labelled += _style.PortLabel + ": " + text.substr(start, end - start);
        if (end == std::string::npos) {
            break;
        }
        labelled += '\n';
        start = end + 1;
    }
    // One call for all the lines: with one call per line, another reader's result could land
    // between them.
    _sink.Write(labelled);
}

std::string UsbId(std::uint16_t id) {
    return fmt::format("{:04x}", id);
}

// The output copies `style` but keeps only a reference to `sink`, which must outlive it.
std::unique_ptr<Output> Output::Make(const OutputStyle& style, Sink& sink) {
    if (style.Json) {
        return std::make_unique<JsonOutput>(style, sink);
    }
    return std::make_unique<TextOutput>(style, sink);
}

}  // namespace Varendal::Rfid::Cli
