// The tool's test fixture: the simulated reader on a pseudo-terminal, the
// tool run against it, and helpers to read what it printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/Simulator.h"
#include "tests/cli/CliProcess.h"

namespace Varendal::Rfid::Cli::Testing {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

inline Strings Lines(const std::string& text) {
    Strings lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every line of `text` as a JSON object; a line that does not parse fails the test.
inline std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> objects;
    for (const std::string& line : Lines(text)) {
        json object = json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        objects.push_back(std::move(object));
    }
    return objects;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TAGPROBE_CLI_EXE).empty()) {
            GTEST_SKIP() << "tagprobe-cli is not built";
        }
    }

    void StartSimulator(Sim::SimulatorOptions options = Fast()) {
        _sim = std::make_unique<Sim::Simulator>(std::move(options));
        _sim->Start();
    }

    static Sim::SimulatorOptions Fast() {
        Sim::SimulatorOptions options;
        options.Flood = true;
        options.TagReadsPerSecond = 200;
        options.MemoryOperationTime = 2ms;
        return options;
    }

    // Runs the tool on the simulator's port with `arguments` after the port option.
    Finished Run(Strings arguments) {
        arguments.insert(arguments.begin(), {"--port", _sim->PortName()});
        CliProcess tool(arguments);
        return tool.Finish();
    }

    // Waits until the simulator has received `then` after `first`; the tool may
    // end before the simulator has read its last request.
    bool WaitForRequestAfter(const std::string& first, const std::string& then) const {
        const auto until = std::chrono::steady_clock::now() + Deadline;
        for (;;) {
            Strings requests = RequestIdentifiers();
            auto start = std::find(requests.begin(), requests.end(), first);
            if (start != requests.end() &&
                std::find(start, requests.end(), then) != requests.end()) {
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms || !_sim->WaitForRequestCount(requests.size() + 1, left)) {
                return false;
            }
        }
    }

    Strings RequestIdentifiers() const {
        Strings identifiers;
        for (const auto& request : _sim->Requests()) {
            identifiers.push_back(request.Identifier);
        }
        return identifiers;
    }

    std::unique_ptr<Sim::Simulator> _sim;
};

}  // namespace Varendal::Rfid::Cli::Testing
