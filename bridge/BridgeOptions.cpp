/*
 * Turns the command line, the configuration file and the environment into a checked BridgeOptions,
 * or into a status and a text to print. Values pass two stages: CLI11 fills a BridgeOptions and a
 * RawOptions holding the settings that still need work, then Check converts these and applies the
 * rules that span several options. The helpers refuse a setting by throwing UsageError, which
 * ParseBridgeOptions catches along with CLI11's own exceptions. Parsed is set only once both
 * stages have passed, so a caller never receives half-checked settings.
 */
#include "bridge/BridgeOptions.h"

#include <charconv>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace Varendal::Rfid::Bridge {

namespace {

// Carries a French message from the helpers below to ParseBridgeOptions, which adds the program's
// name and sets status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Settings as typed, before Check converts them. Numbers stay text so that Number can refuse them
// in French, naming the option and its range.
struct RawOptions {
    std::string Broker;
    std::string PasswordFile;
    std::string Qos = "1";
    // Empty means not given: the capacity then keeps the default of BridgeOptions.
    std::string QueueSize;
};

std::string ReadPassword(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw UsageError(fmt::format("--password-file : impossible de lire « {} ».", path));
    }
    std::string password;
    std::getline(file, password);
    // getline drops the '\n' but leaves the '\r' of a file with Windows line ends; left there, it
    // would become part of the password. Spaces are kept.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        throw UsageError(
            fmt::format("--password-file : « {} » ne contient aucun mot de passe.", path));
    }
    return password;
}

// Binds the options to fields by reference: parsing writes straight into `o` and `raw`, so both
// must outlive the parse. An option not given leaves its field's default in place.
void AddOptions(CLI::App& app, BridgeOptions& o, RawOptions& raw) {
    app.set_config("--config", "", "fichier de configuration (clé = valeur, mêmes noms)");
    app.add_option("--port", o.Port, "port série du lecteur")->required();
    app.add_option("--broker", raw.Broker, "courtier : mqtt://HÔTE[:PORT] ou mqtts://...")
        ->required();
    app.add_option("--ca-file", o.CaFile, "TLS : certificats d'autorité reconnus");
    app.add_option("--cert", o.CertFile, "TLS : certificat du client");
    app.add_option("--key", o.KeyFile, "TLS : clé du client");
    app.add_option("--username", o.Username, "nom d'utilisateur auprès du courtier");
    app.add_option("--password-file", raw.PasswordFile,
                   "fichier dont la première ligne est le mot de passe (sinon la variable "
                   "TAGPROBE_BRIDGE_PASSWORD)");
    app.add_option("--topic-prefix", o.TopicPrefix, "début des sujets (tagprobe)");
    app.add_option("--name", o.Name, "nom du lecteur dans les sujets (son numéro de série)");
    app.add_option("--qos", raw.Qos, "qualité de service des publications, 0 ou 1 (1)");
    app.add_option("--queue-size", raw.QueueSize,
                   "lectures gardées tant que le courtier est absent (100000)");
    app.add_flag("--allow-writes", o.AllowWrites,
                 "permet les écritures en mémoire et les changements d'options");
    app.add_flag("--verbose", o.Verbose, "trace la bibliothèque et la session MQTT");
}

// The whole text must be consumed: "12a" stops at 'a' and is refused, as are an empty text, a
// leading '+' and a number too large for long long. Both bounds are admitted.
long long Number(const std::string& name, const std::string& text, long long min, long long max) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [last, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || last != end || value < min || value > max) {
        throw UsageError(
            fmt::format("{} : « {} » n'est pas un entier de {} à {}.", name, text, min, max));
    }
    return value;
}

// The broker comes first because the TLS rule reads o.Broker.Tls; the user name rule comes last
// because it covers a password from either source.
void Check(BridgeOptions& o, const RawOptions& raw, const Environment& environment) {
    auto broker = ParseBrokerUrl(raw.Broker);
    if (!broker) {
        throw UsageError(fmt::format(
            "--broker : « {} » n'est pas de la forme mqtt://HÔTE[:PORT] ou mqtts://HÔTE[:PORT].",
            raw.Broker));
    }
    o.Broker = *broker;
    o.Qos = static_cast<int>(Number("--qos", raw.Qos, 0, 1));
    if (!raw.QueueSize.empty()) {
        o.QueueCapacity =
            static_cast<std::size_t>(Number("--queue-size", raw.QueueSize, 1, 10000000));
    }
    if (!o.Name.empty() && !IsTopicLevel(o.Name)) {
        throw UsageError(
            "--name : un nom de sujet sans « / », « + », « # » ni caractère de contrôle.");
    }
    // A '/' is allowed here, unlike in the name, so a prefix may span several levels, such as
    // "site/hall". '+' and '#' are MQTT wildcards, which a published topic may not contain.
    if (o.TopicPrefix.empty() || o.TopicPrefix.find_first_of("+#") != std::string::npos) {
        throw UsageError("--topic-prefix : un début de sujet non vide sans « + » ni « # ».");
    }
    if (o.CertFile.empty() != o.KeyFile.empty()) {
        throw UsageError("--cert et --key vont ensemble.");
    }
    // Testing CertFile covers the key too, since the check above leaves either both or neither.
    if (!o.Broker.Tls && (!o.CaFile.empty() || !o.CertFile.empty())) {
        throw UsageError("--ca-file, --cert et --key demandent un courtier mqtts://.");
    }
    // The file wins: when one is named, the variable is not even read. An empty variable counts as
    // unset.
    if (!raw.PasswordFile.empty()) {
        o.Password = ReadPassword(raw.PasswordFile);
    } else if (auto fromEnvironment = environment(PasswordVariable);
               fromEnvironment && !fromEnvironment->empty()) {
        o.Password = *fromEnvironment;
    }
    if (o.Password && o.Username.empty()) {
        throw UsageError("Un mot de passe demande --username.");
    }
}

// CLI11's messages in French; they name only options and files, never a value.
std::string FrenchMessage(const CLI::ParseError& error) {
    // regex_match needs the whole message to fit, and $1 carries the captured name over: "--port
    // is required" becomes "--port est obligatoire."
    static const std::pair<std::regex, const char*> patterns[] = {
        {std::regex("(.*) is required"), "$1 est obligatoire."},
        {std::regex("(.*): \\d+ required .* missing"), "$1 : valeur manquante."},
        {std::regex("(.*) was not readable \\(missing\\?\\)"),
         "fichier de configuration illisible : $1"},
        {std::regex("(.*): too many inputs for a flag"), "$1 ne prend pas de valeur."},
    };
    const std::string what = error.what();
    for (const auto& [pattern, french] : patterns) {
        if (std::regex_match(what, pattern)) {
            return std::regex_replace(what, pattern, french);
        }
    }
    return "ligne de commande invalide (" + what + ").";
}

// The unknown option names among `arguments` (names only, never their values).
std::string UnexpectedOptions(std::span<const std::string> arguments, const CLI::App& app) {
    std::string names;
    for (const std::string& argument : arguments) {
        if (argument.rfind("--", 0) != 0) {
            continue;
        }
        // Without '=' find gives npos and the whole word is taken; "--pass=x" yields "--pass".
        const std::string name = argument.substr(0, argument.find('='));
        if (app.get_option_no_throw(name) == nullptr) {
            names += (names.empty() ? "" : ", ") + name;
        }
    }
    // With no unknown option the surplus was something else, such as a bare word, which is
    // reported without being quoted.
    return names.empty() ? std::string("valeur en trop") : names;
}

}  // namespace

std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url) {
    BrokerAddress address;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        address.Tls = true;
        address.Port = 8883;
    } else {
        return std::nullopt;
    }
    // One final '/' is tolerated; a longer path is refused below, by the host test or as part of
    // the port.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::string port;
    if (rest.rfind('[', 0) == 0) {
        auto close = rest.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        address.Host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                return std::nullopt;
            }
            port = rest.substr(close + 2);
        }
    } else if (auto colon = rest.find(':'); colon != std::string::npos) {
        // The first colon splits, so an IPv6 address needs its brackets: "fe80::1" would give the
        // host "fe80" and the port ":1", which is no number.
        address.Host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        address.Host = rest;
    }
    // A host that passes also proves that `rest` is not empty, which rest.back() below relies on.
    if (address.Host.empty() || address.Host.find_first_of("/@?# ") != std::string::npos) {
        return std::nullopt;
    }
    if (!port.empty() || rest.back() == ':') {
        int value = 0;
        const char* end = port.data() + port.size();
        auto [last, error] = std::from_chars(port.data(), end, value);
        if (port.empty() || error != std::errc() || last != end || value < 1 || value > 65535) {
            return std::nullopt;
        }
        address.Port = value;
    }
    return address;
}

bool IsTopicLevel(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    // unsigned char keeps the bytes of UTF-8 letters at 0x80 or above; as negative chars they
    // would fall below 0x20 and "é" would be refused.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '+' || c == '#') {
            return false;
        }
    }
    return true;
}

// The catch clauses go from the particular to the general: the help, version and extras exceptions
// derive from ParseError and would be reported as plain errors if it came first. Help and version
// leave status 0 with Parsed empty, so status 0 alone does not mean that there are settings.
OptionsOutcome ParseBridgeOptions(std::span<const std::string> arguments,
                                  const Environment& environment) {
    CLI::App app("tagprobe-bridge : un lecteur AT188 sur un courtier MQTT.", "tagprobe-bridge");
    app.set_version_flag("--version", std::string("tagprobe-bridge ") + TAGPROBE_VERSION);
    app.get_formatter()->column_width(34);
    BridgeOptions options;
    RawOptions raw;
    AddOptions(app, options, raw);
    OptionsOutcome outcome;
    try {
        // CLI11 takes a vector of arguments last first, as it consumes them from the back.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
        Check(options, raw, environment);
        outcome.Parsed = std::move(options);
    } catch (const CLI::CallForHelp&) {
        outcome.Output = app.help();
    } catch (const CLI::CallForVersion&) {
        outcome.Output = std::string("tagprobe-bridge ") + TAGPROBE_VERSION + "\n";
    } catch (const CLI::ExtrasError&) {
        // The unexpected words are not repeated: one of them may be a secret.
        outcome.Status = 2;
        outcome.Error = fmt::format(
            "tagprobe-bridge : argument inattendu ({}) ; voir --help. Le "
            "mot de passe vient de --password-file ou de {}.",
            UnexpectedOptions(arguments, app), PasswordVariable);
    } catch (const CLI::ParseError& error) {
        outcome.Status = 2;
        outcome.Error = fmt::format("tagprobe-bridge : {}", FrenchMessage(error));
    } catch (const UsageError& error) {
        outcome.Status = 2;
        outcome.Error = fmt::format("tagprobe-bridge : {}", error.what());
    }
    return outcome;
}

}  // namespace Varendal::Rfid::Bridge
