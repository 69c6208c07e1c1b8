// The bridge's settings: command line, configuration file and environment.
//
// ParseBridgeOptions is pure apart from reading the files it is given (the
// configuration file and the password file); it never throws for a bad
// setting: the outcome then carries status 2 and a French message. The
// configuration file (--config, e.g. /etc/tagprobe/bridge.d/NAME.conf) takes
// the long option names as keys ("port = /dev/ttyUSB0"); the command line wins
// over it. The broker's password comes from --password-file (its first line)
// or from the environment variable TAGPROBE_BRIDGE_PASSWORD, never from the
// command line; no message and no trace ever contains it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace Varendal::Rfid::Bridge {

inline constexpr const char* PasswordVariable = "TAGPROBE_BRIDGE_PASSWORD";

struct BrokerAddress {
    std::string Host;
    int Port = 1883;
    bool Tls = false;
};

struct BridgeOptions {
    std::string Port;  // the reader's serial port
    BrokerAddress Broker;
    std::string CaFile;  // TLS: certificates trusted for the broker; empty: the system's
    std::string CertFile;
    std::string KeyFile;
    std::string Username;
    std::optional<std::string> Password;
    std::string TopicPrefix = "tagprobe";
    std::string Name;  // empty: the reader's serial number once connected
    int Qos = 1;
    bool AllowWrites = false;
    bool Verbose = false;
    std::size_t QueueCapacity = 100000;
};

struct OptionsOutcome {
    std::optional<BridgeOptions> Parsed;
    int Status = 0;
    std::string Output;  // help or version, for standard output
    std::string Error;   // one line, for standard error
};

// The value of an environment variable, or none.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

// `arguments` without the program name.
OptionsOutcome ParseBridgeOptions(std::span<const std::string> arguments,
                                  const Environment& environment);

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (IPv6 as [ADDR]); none when malformed.
std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url);

// A name that is safe as one MQTT topic level: not empty, no '/', '+', '#' or control
// characters.
bool IsTopicLevel(const std::string& name);

}  // namespace Varendal::Rfid::Bridge
