// Results as the tool prints them on standard output: French text for people,
// or JSON (one object per result, JSON Lines for an inventory) for scripts.
// The JSON field names are stable; tagprobe-cli(1) documents them.
//
// An Output is used from one thread at a time; each result is written whole
// and flushed at once, so that a reader of the pipe sees it as it happens.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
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
};

struct MemoryResult {
    bool Write = false;
    Devices::BankType Bank = Devices::BankType::EPC;
    int Offset = 0;
    int Length = 0;
    std::string TagCode;
    std::string Hex;   // read: the bytes read; write: the bytes written
    std::string Text;  // the same bytes as ASCII text
    int ErrorCode = 0;
};

struct CheckResult {
    std::string Name;  // stable identifier: reader, battery, tags, expect_tag
    bool Passed = false;
    std::string Description;         // French, for the text form
    nlohmann::ordered_json Details;  // measured value and limit, merged into the JSON object
};

class Output {
  public:
    // Writes to `out` (standard output in the tool).
    static std::unique_ptr<Output> Make(bool json, std::FILE* out);
    virtual ~Output() = default;

    virtual void Ports(const std::vector<Platform::SerialPortInfo>& ports) = 0;
    virtual void Info(const ReaderInfo& info) = 0;
    virtual void Tag(const TagSighting& tag) = 0;
    virtual void Summary(const InventorySummary& summary) = 0;
    virtual void Memory(const MemoryResult& result) = 0;
    virtual void Options(bool scanButton, bool continuousMode) = 0;
    virtual void Check(const std::vector<CheckResult>& checks, bool passed) = 0;

    // True once nobody reads any more: a write failed, or the pipe's reading
    // end closed (as after `| head -1`), even before anything more is written.
    bool Broken() const;

  protected:
    explicit Output(std::FILE* out) : _out(out) {}

    // Writes one result whole and flushes it.
    void Line(const std::string& text) {
        std::fputs(text.c_str(), _out);
        std::fputc('\n', _out);
        std::fflush(_out);
    }

  private:
    std::FILE* _out;
};

// "0403" for a USB identifier, as lsusb writes it.
std::string UsbId(std::uint16_t id);

}  // namespace Varendal::Rfid::Cli
