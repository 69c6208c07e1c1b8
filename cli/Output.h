// Results as the tool prints them on standard output: French text for people,
// or JSON (one object per result, JSON Lines for an inventory) for scripts.
// The JSON field names are stable; tagprobe-cli(1) documents them.
//
// An Output is used from one thread at a time; several Outputs (one per
// reader when several ports are checked at once) may share one Sink, which
// writes each result whole and flushes it at once, so that a reader of the
// pipe sees it as it happens and results of two readers never interleave.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/BankType.h"
#include "platform/SerialPortInfo.h"

namespace Varendal::Rfid::Cli {

struct ReaderInfo {
    std::string Port;
    std::string ReaderType;
    std::string SerialNumber;
    std::string FirmwareVersion;
    int BatteryPercent = 0;
    bool ScanButton = false;
    bool ContinuousMode = false;
};

struct TagSighting {
    std::string Code;
    double FirstSeenSeconds = 0;  // since the reader reported the start
};

struct InventorySummary {
    std::size_t DistinctTags = 0;
    std::size_t Reads = 0;
    double Seconds = 0;
    bool Interrupted = false;      // ended by SIGINT or SIGTERM
    bool StoppedByReader = false;  // the reader stopped before it was asked to
    bool ConnectionLost = false;   // ended by the loss of the line
};

struct MemoryResult {
    bool Write = false;
    bool Padded = false;  // a write whose last byte is the --pad zero
    Devices::BankType Bank = Devices::BankType::EPC;
    int Offset = 0;
    int Length = 0;
    std::string TagCode;
    std::string Hex;   // read: the bytes read; write: the bytes written
    std::string Text;  // the same bytes as ASCII text
    int ErrorCode = 0;
};

struct FailureReport;

struct CheckResult {
    std::string Name;  // stable identifier: reader, battery, tags, expect_tag
    bool Passed = false;
    std::string Description;         // French, for the text form
    nlohmann::ordered_json Details;  // measured value and limit, merged into the JSON object
};

// Standard output as the results reach it. Thread-safe: each Write is done
// whole under a lock. The first failure is kept: the errno of a failed write,
// or EPIPE once the pipe's reading end closed (as after `| head -1`).
class Sink {
  public:
    explicit Sink(std::FILE* out) : _out(out) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Writes `text` and a line feed, then flushes.
    void Write(const std::string& text);
    // True once nobody reads any more or a write failed, even before anything
    // more is written.
    bool Broken();
    // The errno of the first failure (EPIPE for a closed pipe), 0 when none.
    int Error();

  private:
    std::mutex _lock;
    std::FILE* _out;
    int _error = 0;
};

struct OutputStyle {
    bool Json = false;
    // Set when several readers share the output: each text line starts with
    // "PORT: " and each JSON object carries "port".
    std::string PortLabel;
    bool Quiet = false;  // no inventory summary in text form
};

class Output {
  public:
    static std::unique_ptr<Output> Make(const OutputStyle& style, Sink& sink);
    virtual ~Output() = default;

    virtual void Ports(const std::vector<Platform::SerialPortInfo>& ports) = 0;
    virtual void Info(const ReaderInfo& info) = 0;
    virtual void Tag(const TagSighting& tag) = 0;
    virtual void Summary(const InventorySummary& summary) = 0;
    virtual void Memory(const MemoryResult& result) = 0;
    virtual void Options(bool scanButton, bool continuousMode) = 0;
    virtual void Check(const std::vector<CheckResult>& checks, bool passed) = 0;
    // The failure that ended the command; in JSON the last object,
    // {"error": {"type", "message", "port"}}; nothing in text form (the
    // failure goes to standard error). `port` is empty when none is concerned.
    virtual void Error(const FailureReport& failure, const std::string& port) = 0;

    Sink& Target() { return _sink; }

  protected:
    Output(const OutputStyle& style, Sink& sink) : _style(style), _sink(sink) {}

    // Writes one result whole (several lines at most), each line prefixed
    // with the port label when there is one.
    void Line(const std::string& text);
    const OutputStyle& Style() const { return _style; }

  private:
    OutputStyle _style;
    Sink& _sink;
};

// What the reader sent, safe on a terminal: each control character (an
// escape sequence from a confused or hostile peer) shows as '.'.
std::string Printable(std::string text);

// The French message for a failed write of results (`error` an errno).
std::string WriteFailureText(int error);

// "0403" for a USB identifier, as lsusb writes it.
std::string UsbId(std::uint16_t id);

}  // namespace Varendal::Rfid::Cli
