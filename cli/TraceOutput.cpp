/*
 * Routes the library's trace to standard error, masking control characters in each message before
 * it is forwarded.
 */
#include "cli/TraceOutput.h"

#include <unistd.h>

#include "devices/TraceSources.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::Cli {

namespace {

std::string Printable(std::string text) {
    for (char& c : text) {
        // Where char is signed, 0xC3 from a UTF-8 accent would compare as -61, below 0x20, and be
        // masked; as unsigned it is 195 and stays.
        auto byte = static_cast<unsigned char>(c);
        // Tabs, carriage returns and escapes become '.' too.
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
            c = '.';
        }
    }
    return text;
}

}  // namespace

StderrTraceListener::StderrTraceListener()
    : TraceListener("tagprobe-cli"), _stderr(STDERR_FILENO) {}

void StderrTraceListener::Write(const std::string& message) {
    _stderr.Write(Printable(message));
}

void StderrTraceListener::WriteLine(const std::string& message) {
    _stderr.WriteLine(Printable(message));
}

void InstallTraceListener(bool verbose) {
    Platform::TraceSource& source = Devices::TraceSources::Default();
    source.RemoveListener("Default");
    source.AddListener(std::make_shared<StderrTraceListener>());
    source.SetLevel(verbose ? Platform::SourceLevels::All : Platform::SourceLevels::Warning);
}

}  // namespace Varendal::Rfid::Cli
