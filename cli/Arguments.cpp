/*
 * Turns the tool's arguments into a checked Arguments value, or into the text and status to end
 * with. ParseArguments declares the options to CLI11, which sorts the words into raw strings,
 * flags and port paths; Convert then checks those texts for the chosen verb through small parsers
 * that throw UsageError. CLI11's errors and UsageError meet in one try block and both end in
 * Refuse, so a bad command line comes back as an outcome. The order matters: declare, parse, note
 * which write options were given, then convert. The TAGPROBE_PORT variable is a second source for
 * the port.
 */
#include "cli/Arguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/ExitStatus.h"
#include "devices/HexConverter.h"

namespace Varendal::Rfid::Cli {

namespace {

// A whole number in decimal, or in hexadecimal after 0x; within [min, max].
long long ParseInteger(const std::string& name, const std::string& text, long long min,
                       long long max) {
    // from_chars knows no 0x prefix, so it is cut off here and picks the base: 0x1F is read as 1F
    // in base 16 and gives 31. The length test leaves a bare 0x in decimal, where reading stops at
    // the x and the text is refused.
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The whole text must be used up: 12ms stops at the m and is refused. from_chars skips no
    // spaces and takes no plus sign. A number too large for long long is an error here too, so it
    // is reported as not a whole number rather than as out of range.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw UsageError(fmt::format("{} : « {} » n'est pas un nombre entier.", name, text));
    }
    if (value < min || value > max) {
        throw UsageError(
            fmt::format("{} : {} est hors de l'intervalle {} à {}.", name, text, min, max));
    }
    return value;
}

double ParseSeconds(const std::string& name, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // strtod also accepts inf and nan, hence the isfinite test, and *end catches trailing text
    // such as the s of 5s. Zero is refused; the upper bound is 365 days, 31536000 seconds, itself
    // allowed.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 ||
        value > 24.0 * 3600 * 365) {
        throw UsageError(
            fmt::format("{} : « {} » n'est pas une durée positive en secondes.", name, text));
    }
    return value;
}

bool ParseOnOff(const std::string& name, const std::string& text) {
    std::string lower = text;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for bytes above 0x7F.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "on" || lower == "1" || lower == "true") {
        return true;
    }
    if (lower == "off" || lower == "0" || lower == "false") {
        return false;
    }
    throw UsageError(fmt::format("{} : « {} » n'est ni on ni off.", name, text));
}

// CLI11's own messages, in French. Each keeps the names CLI11 puts in them.
std::string FrenchMessage(const CLI::ParseError& error) {
    // Tried from top to bottom, first match wins, so narrow patterns must stand before wide ones:
    // placed after the general "is required" pattern, the subcommand message would come out as « A
    // subcommand est obligatoire ». The patterns depend on CLI11's exact wording. Static, so the
    // regexes are compiled once.
    static const std::pair<std::regex, const char*> patterns[] = {
        {std::regex("The following arguments? (?:was|were) not expected: (.*)"),
         "argument inattendu : $1"},
        {std::regex("A subcommand is required"), "une commande est nécessaire"},
        {std::regex("(.*) is required"), "$1 est obligatoire"},
        {std::regex("(.*): \\d+ required .* missing"), "$1 : valeur manquante"},
        {std::regex("(.*) was given a disallowed flag override"), "--$1 ne prend pas de valeur"},
        {std::regex("(.*) excludes (.*)"), "$1 et $2 s'excluent"},
        {std::regex("(.*) requires (.*)"), "$1 demande $2"},
        {std::regex("(.*): At Most .*"), "$1 : trop de valeurs"},
        {std::regex("(.*): too many inputs for a flag"), "$1 ne prend pas de valeur"},
        {std::regex("Could not convert: (.*) = (.*)"), "$1 : valeur invalide « $2 »"},
        {std::regex("The value (.*) is not an allowed value for (.*)"),
         "$2 : valeur non permise « $1 »"},
    };
    const std::string what = error.what();
    for (const auto& [pattern, french] : patterns) {
        // The pattern has to cover the whole message, so the replacement leaves no English around
        // it: « --until-tags excludes --seconds » becomes « --until-tags et --seconds s'excluent
        // ».
        if (std::regex_match(what, pattern)) {
            return std::regex_replace(what, pattern, french);
        }
    }
    // A wording the table does not know still reaches the user, in CLI11's English.
    return "ligne de commande invalide : " + what;
}

void FrenchLabels(CLI::App& app) {
    // Changes the formatter the app already holds. Subcommands take over their parent's formatter
    // when they are added, so this runs before the first add_subcommand to have their help in
    // French too.
    auto formatter = app.get_formatter();
    formatter->label("Usage", "Utilisation");
    formatter->label("OPTIONS", "OPTIONS");
    formatter->label("SUBCOMMAND", "COMMANDE");
    formatter->label("SUBCOMMANDS", "COMMANDES");
    formatter->label("Options", "Options");
    formatter->label("Positionals", "Arguments");
    formatter->label("Subcommands", "Commandes");
    formatter->label("REQUIRED", "(obligatoire)");
    formatter->label("Excludes", "Exclut");
    formatter->label("Needs", "Demande");
    formatter->label("Env", "Environnement");
    formatter->column_width(34);
}

// The raw texts CLI11 collected; checked and converted afterwards, with French messages.
struct RawArguments {
    // Kept as text so that a bad number reaches the parsers above and gets their message instead
    // of CLI11's conversion error. For optional values, an empty string is treated as not given.
    std::string Timeout, ConnectTimeout;
    bool Pad = false;
    std::string Seconds, UntilTags;
    std::string Bank, Offset, Length, Hex, Text;
    // Set from the option counts after parsing, because Hex and Text alone cannot tell an option
    // left out from one given an empty value.
    bool HasHex = false, HasText = false;
    std::string ScanButton, Continuous;
    std::string MinBattery, MinTags, Within;
    std::vector<std::string> ExpectTags;
};

// The bytes of a write: --hex or --text (ASCII only), an even count unless --pad.
std::vector<std::uint8_t> WriteData(const RawArguments& raw, bool& padded) {
    // Equal flags mean neither or both. The excludes rule in ParseArguments already refuses both,
    // so this mainly catches a write without data.
    if (raw.HasHex == raw.HasText) {
        throw UsageError("write demande exactement une des options --hex et --text.");
    }
    if (raw.HasText) {
        for (char c : raw.Text) {
            // The cast matters where char is signed: there a byte above 0x7F is negative and the
            // comparison would miss it. In UTF-8, é is the two bytes C3 A9 and is refused at the
            // first.
            if (static_cast<unsigned char>(c) > 0x7F) {
                throw UsageError(fmt::format(
                    "--text : « {} » contient un caractère hors ASCII, que le tag ne peut "
                    "pas contenir (--hex pour des octets quelconques).",
                    raw.Text));
            }
        }
    }
    std::vector<std::uint8_t> data;
    try {
        // Text is first turned into hexadecimal so that both options share one decoder. A result
        // without a value becomes an empty vector and meets the refusal just below.
        std::string hex = raw.HasHex ? raw.Hex : Devices::HexConverter::StringToHex(raw.Text);
        data = Devices::HexConverter::HexToBytes(hex).value_or(std::vector<std::uint8_t>{});
    } catch (const std::exception& error) {
        throw UsageError(fmt::format("--hex : {}", error.what()));
    }
    if (data.empty()) {
        throw UsageError("write : il n'y a aucun octet à écrire.");
    }
    padded = false;
    // Three bytes without --pad are refused; with it a zero byte makes four, and padded lets the
    // caller know that the last byte was not given by the user. An even count ignores --pad.
    if (data.size() % 2 != 0) {
        if (!raw.Pad) {
            throw UsageError(fmt::format(
                "write : {} octet(s) ; la mémoire s'écrit par mots de deux octets : donnez un "
                "nombre pair d'octets, ou --pad pour compléter d'un octet 00.",
                data.size()));
        }
        data.push_back(0);
        padded = true;
    }
    return data;
}

Command VerbNamed(const std::string& name) {
    // Must stay in step with the add_subcommand calls in ParseArguments: a name without a row here
    // falls through to Info.
    static const std::pair<const char*, Command> verbs[] = {
        {"ports", Command::Ports}, {"info", Command::Info},   {"inventory", Command::Inventory},
        {"read", Command::Read},   {"write", Command::Write}, {"options", Command::Options},
        {"check", Command::Check}};
    for (const auto& [text, command] : verbs) {
        if (name == text) {
            return command;
        }
    }
    return Command::Info;
}

// Settles which ports the command uses and refuses bad combinations. It reads a.Verb, so Convert
// sets that first; ports, which lists the ports, needs none and skips all the checks.
void ConvertPorts(const std::string& name, Arguments& a) {
    if (a.Verb == Command::Ports) {
        return;
    }
    if (a.AllPorts && !a.Ports.empty()) {
        throw UsageError("--all et --port s'excluent.");
    }
    if (!a.AllPorts && a.Ports.empty()) {
        // The variable is a fallback: --port or --all keeps it from being read, and an empty value
        // counts as unset. It is one path, not a list, so it cannot by itself select several
        // readers.
        if (const char* port = std::getenv("TAGPROBE_PORT"); port != nullptr && *port != '\0') {
            a.Ports.emplace_back(port);
        }
    }
    if (!a.AllPorts && a.Ports.empty()) {
        throw UsageError(fmt::format(
            "la commande {} demande un port : --port CHEMIN, --all ou la variable TAGPROBE_PORT.",
            name));
    }
    for (auto port = a.Ports.begin(); port != a.Ports.end(); ++port) {
        if (port->empty()) {
            throw UsageError("--port : le chemin est vide.");
        }
        // Searches only the ports before this one; std::find returns port itself when there is no
        // earlier equal. With A, B, A the third step finds the first A and refuses. Paths are
        // compared as typed.
        if (std::find(a.Ports.begin(), port, *port) != port) {
            throw UsageError(fmt::format("--port : « {} » est donné deux fois.", *port));
        }
    }
    // The same test as SeveralReaders; keep the two in step. --all counts as several even if it
    // later finds a single port, so read, write and options refuse it whatever is plugged in.
    const bool several = a.AllPorts || a.Ports.size() > 1;
    if (several && a.Verb != Command::Info && a.Verb != Command::Inventory &&
        a.Verb != Command::Check) {
        throw UsageError(fmt::format(
            "la commande {} ne s'applique qu'à un lecteur à la fois ; plusieurs ports (ou "
            "--all) ne valent que pour info, inventory et check.",
            name));
    }
}

CheckLimits ConvertCheck(const RawArguments& raw) {
    CheckLimits check;
    if (!raw.MinBattery.empty()) {
        check.MinBattery = static_cast<int>(ParseInteger("--min-battery", raw.MinBattery, 0, 100));
    }
    if (!raw.MinTags.empty()) {
        check.MinTags =
            static_cast<std::size_t>(ParseInteger("--min-tags", raw.MinTags, 1, 1000000));
    }
    if (!raw.Within.empty()) {
        check.WithinSeconds = ParseSeconds("--within", raw.Within);
    }
    for (const std::string& code : raw.ExpectTags) {
        if (code.empty()) {
            throw UsageError("--expect-tag : le code de tag est vide.");
        }
    }
    check.ExpectTags = raw.ExpectTags;
    // Tests the raw text because WithinSeconds holds 5.0 by default and cannot show whether the
    // option was given. So --within 10 with only --min-battery is refused.
    if (!raw.Within.empty() && !check.MinTags && check.ExpectTags.empty()) {
        throw UsageError(
            "--within ne vaut qu'avec --min-tags ou --expect-tag : sans eux, check ne "
            "lance pas d'inventaire.");
    }
    return check;
}

// Checks the texts in a fixed order: time-outs, ports, then what the verb needs. The first fault
// throws, so a line with several reports just one, and a is then left partly filled;
// ParseArguments does not hand it on.
void Convert(const CLI::App& app, const RawArguments& raw, Arguments& a) {
    if (!raw.Timeout.empty()) {
        a.Timeout = std::chrono::milliseconds(ParseInteger("--timeout", raw.Timeout, 1, 3600000));
    }
    if (!raw.ConnectTimeout.empty()) {
        a.ConnectTimeout = std::chrono::milliseconds(
            ParseInteger("--connect-timeout", raw.ConnectTimeout, 1, 3600000));
    }
    // Without an argument, get_subcommands returns the commands found on the line. at(0) relies on
    // require_subcommand(1): parsing has already failed if there was none.
    const CLI::App* verb = app.get_subcommands().at(0);
    const std::string name = verb->get_name();
    a.Verb = VerbNamed(name);
    ConvertPorts(name, a);
    switch (a.Verb) {
        case Command::Ports:
        case Command::Info:
            break;
        case Command::Inventory:
            if (!raw.Seconds.empty()) {
                a.Inventory.Seconds = ParseSeconds("--seconds", raw.Seconds);
            }
            if (!raw.UntilTags.empty()) {
                a.Inventory.UntilTags = static_cast<std::size_t>(
                    ParseInteger("--until-tags", raw.UntilTags, 1, 1000000));
            }
            break;
        case Command::Read:
        case Command::Write: {
            auto bank = ParseBank(raw.Bank);
            if (!bank) {
                throw UsageError(fmt::format(
                    "BANK : « {} » n'est pas une banque (Reserved, EPC, TID, User ou 0 à 3).",
                    raw.Bank));
            }
            a.Memory.Bank = *bank;
            // Goes through ParseInteger, so 0x10 is accepted and means 16.
            a.Memory.Offset = static_cast<int>(ParseInteger("OFFSET", raw.Offset, 0, 65534));
            if (a.Verb == Command::Read) {
                a.Memory.Length = static_cast<int>(ParseInteger("LENGTH", raw.Length, 1, 65534));
                break;
            }
            a.Memory.Data = WriteData(raw, a.Memory.Padded);
            // Taken after WriteData, so it includes the padding byte: three bytes with --pad give
            // a Length of 4.
            a.Memory.Length = static_cast<int>(a.Memory.Data.size());
            break;
        }
        case Command::Options:
            if (!raw.ScanButton.empty()) {
                // Assigned only when given: an empty optional means leave the setting alone, which
                // differs from off.
                a.Options.ScanButton = ParseOnOff("--scan-button", raw.ScanButton);
            }
            if (!raw.Continuous.empty()) {
                a.Options.Continuous = ParseOnOff("--continuous", raw.Continuous);
            }
            break;
        case Command::Check:
            a.Check = ConvertCheck(raw);
            break;
    }
}

// A refused command line: one line on standard error, and the JSON error
// object on standard output when --json was asked.
void Refuse(ParseOutcome& outcome, const std::string& message,
            std::span<const std::string> arguments) {
    outcome.Status = BadUsage;
    outcome.Error = fmt::format("tagprobe-cli: usage: {} (voir tagprobe-cli --help)", message);
    // Looks at the raw arguments, since parsing may have failed before the --json flag was stored.
    if (std::find(arguments.begin(), arguments.end(), "--json") != arguments.end()) {
        nlohmann::ordered_json error = {
            {"error", {{"type", "usage"}, {"message", message}, {"port", nullptr}}}};
        // The message can quote an argument that is not valid UTF-8, on which dump would throw by
        // default; replace puts U+FFFD in its place. An indent of -1 keeps the object on one line.
        outcome.Output =
            error.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
}

}  // namespace

bool SeveralReaders(const Arguments& arguments) {
    return arguments.AllPorts || arguments.Ports.size() > 1;
}

std::optional<Devices::BankType> ParseBank(const std::string& text) {
    static const std::pair<const char*, Devices::BankType> banks[] = {
        {"reserved", Devices::BankType::Reserved},
        {"epc", Devices::BankType::EPC},
        {"tid", Devices::BankType::TID},
        {"user", Devices::BankType::User},
        {"0", Devices::BankType::Reserved},
        {"1", Devices::BankType::EPC},
        {"2", Devices::BankType::TID},
        {"3", Devices::BankType::User}};
    // Only the exact words of the table match once in lower case: TID and 2 give the same bank,
    // while 0x2 or 02 give nullopt, unlike the numbers ParseInteger reads.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [name, bank] : banks) {
        if (lower == name) {
            return bank;
        }
    }
    return std::nullopt;
}

ParseOutcome ParseArguments(std::span<const std::string> arguments) {
    Arguments a;
    RawArguments raw;
    CLI::App app("Le lecteur RFID AT188 depuis un terminal ou un script.", "tagprobe-cli");
    FrenchLabels(app);
    app.set_help_flag("-h,--help", "Affiche cette aide et termine");
    app.set_version_flag("-V,--version", std::string("tagprobe-cli ") + TAGPROBE_VERSION,
                         "Affiche la version et termine");
    app.require_subcommand(1);
    // Subcommands copy this setting when they are created, so it has to precede the add_subcommand
    // calls. It is what lets info --json work as --json info does.
    app.fallthrough();  // the global options may also follow the command

    // Each --port takes one path, so that the words after it, such as the positionals of read, are
    // not collected as more ports. Repeats add up in the order given, which ConvertPorts keeps.
    app.add_option("-p,--port", a.Ports,
                   "Port série du lecteur, par exemple /dev/ttyUSB0 ; répétable : info, "
                   "inventory et check sur tous à la fois")
        ->type_name("CHEMIN")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--all", a.AllPorts, "Tous les ports que liste la commande ports");
    app.add_flag("--json", a.Json, "Résultats en JSON, un objet par ligne");
    app.add_flag("-q,--quiet", a.Quiet, "Ni ligne d'état ni bilan d'inventaire en texte");
    app.add_option("--connect-timeout", raw.ConnectTimeout,
                   "Durée la plus longue de la connexion à un lecteur")
        ->type_name("MS");
    app.add_option("--timeout", raw.Timeout,
                   "Attente la plus longue de ce que le lecteur signale lui-même "
                   "(début et fin d'inventaire, résultat mémoire), 5000 par défaut")
        ->type_name("MS");
    app.add_flag("-v,--verbose", a.Verbose, "Trace de la liaison série sur la sortie d'erreur");

    app.add_subcommand("ports", "Liste les ports série de la machine");
    app.add_subcommand("info", "Identité du lecteur, batterie et options");

    CLI::App* inventory = app.add_subcommand(
        "inventory", "Inventaire : chaque tag distinct à sa première lecture, puis un bilan");
    CLI::Option* seconds =
        inventory->add_option("--seconds", raw.Seconds, "Durée de l'inventaire")->type_name("S");
    // One excludes call is enough: CLI11 records the exclusion on both options, whichever comes
    // first on the line.
    inventory->add_option("--until-tags", raw.UntilTags, "S'arrête après N tags distincts")
        ->type_name("N")
        ->excludes(seconds);

    CLI::App* read = app.add_subcommand("read", "Lit une zone de la mémoire d'un tag");
    read->add_option("BANK", raw.Bank, "Reserved, EPC, TID, User ou 0 à 3")
        ->type_name("")
        ->required();
    read->add_option("OFFSET", raw.Offset, "Décalage en octets (pair)")->type_name("")->required();
    read->add_option("LENGTH", raw.Length, "Longueur en octets (paire)")->type_name("")->required();

    CLI::App* write = app.add_subcommand("write", "Écrit des octets dans la mémoire d'un tag");
    // Shares raw.Bank, and below raw.Offset, with read. That works because exactly one command is
    // accepted per run.
    write->add_option("BANK", raw.Bank, "Reserved, EPC, TID, User ou 0 à 3")
        ->type_name("")
        ->required();
    write->add_option("OFFSET", raw.Offset, "Décalage en octets (pair)")->type_name("")->required();
    CLI::Option* hex =
        write->add_option("--hex", raw.Hex, "Les octets en hexadécimal")->type_name("HEX");
    write->add_option("--text", raw.Text, "Les octets comme texte ASCII")
        ->type_name("TEXTE")
        ->excludes(hex);
    write->add_flag("--pad", raw.Pad, "Complète un nombre impair d'octets d'un octet 00");

    CLI::App* options =
        app.add_subcommand("options", "Affiche les options du lecteur, après les avoir changées");
    options->add_option("--scan-button", raw.ScanButton, "Bouton de scan activé")
        ->type_name("on|off");
    options->add_option("--continuous", raw.Continuous, "Mode continu")->type_name("on|off");

    CLI::App* check = app.add_subcommand(
        "check", "Verdict de production : PASS ou FAIL par vérification, code 0 si tout passe");
    check->add_option("--min-battery", raw.MinBattery, "Batterie minimale en pour cent")
        ->type_name("P");
    check->add_option("--min-tags", raw.MinTags, "Tags distincts minimum")->type_name("N");
    check
        ->add_option("--within", raw.Within,
                     "Durée allouée aux vérifications de tags, 5 par défaut")
        ->type_name("S");
    check->add_option("--expect-tag", raw.ExpectTags, "Tag attendu (répétable)")->type_name("CODE");

    // The empty filter asks for every declared command, not those found on the line, so this loop
    // must come after the last add_subcommand.
    for (CLI::App* command : app.get_subcommands({})) {
        command->group("Commandes");
        command->footer(
            "Options communes (--port, --all, --json, --quiet, --timeout, --connect-timeout, "
            "--verbose) : "
            "tagprobe-cli --help ; voir aussi tagprobe-cli(1).");
    }
    app.footer(
        "Codes de sortie : 0 succès, 1 vérification échouée ou erreur du lecteur, "
        "2 mauvais usage, 3 port impossible à ouvrir, 4 pas de réponse du lecteur ou liaison "
        "perdue, 130 interrompu ; sur plusieurs lecteurs, le plus élevé des leurs. « tagprobe-cli "
        "COMMANDE --help » décrit chaque commande ; "
        "voir aussi tagprobe-cli(1).");

    ParseOutcome outcome;
    try {
        // CLI11 takes its vector form in reverse order, as it consumes words from the back: info
        // --json is passed as --json, info.
        app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
        // The counts exist only after parse, and Convert needs them for write. For the other
        // commands they are zero and go unread.
        raw.HasHex = write->count("--hex") > 0;
        raw.HasText = write->count("--text") > 0;
        Convert(app, raw, a);
        // Reached only when both parsing and conversion succeeded, so a filled Parsed means
        // checked arguments.
        outcome.Parsed = std::move(a);
    } catch (const CLI::CallForHelp&) {
        // Help and version requests are exceptions derived from ParseError, so their handlers must
        // stay ahead of its handler or they would be refused as errors. Status stays 0. help()
        // describes the command if one was found, so read --help prints the help of read.
        outcome.Output = app.help();
    } catch (const CLI::CallForVersion& version) {
        outcome.Output = std::string(version.what()) + "\n";
    } catch (const CLI::ParseError& error) {
        std::string message = FrenchMessage(error);
        // Applies only when no command was recognised: inof gives « commande inconnue : inof »,
        // while a stray word after a valid command keeps the message from FrenchMessage.
        if (auto extras = app.remaining(); !extras.empty() && app.get_subcommands().empty()) {
            // Rather than "a command is needed" for a misspelt one.
            message = "commande inconnue : " + extras.front();
        }
        Refuse(outcome, message, arguments);
    } catch (const UsageError& error) {
        Refuse(outcome, error.what(), arguments);
    }
    return outcome;
}

}  // namespace Varendal::Rfid::Cli
