/*
 * Checks one JSON command and turns it into a Command, or into an error with a type and a French
 * message. ParseCommand is the way in: it tests size and syntax, then reads the id, the op and the
 * op's fields, in that order. The helpers throw a Refusal at the first thing they reject, and
 * ParseCommand stores it as the result's Error beside the id already read. No state is kept
 * between calls.
 */
#include "bridge/Command.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "devices/HexConverter.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Bridge {

namespace {

using nlohmann::json;

// A refusal while checking; caught in ParseCommand.
struct Refusal {
    // Not owned: it must point to text that outlives the throw.
    const char* Type;
    std::string Message;
};

// [[noreturn]] lets callers use a value right after its check, and lets ParseBank end without a
// return.
[[noreturn]] void Refuse(std::string message) {
    throw Refusal{CommandErrors::Invalid, std::move(message)};
}

// Read both ways: ParseOperation goes from name to value, ToString from value to name. A new
// operation needs an entry here and a larger count, and a case in FieldsOf if it takes fields.
constexpr std::array<std::pair<const char*, Operation>, 7> Operations{{
    {"info", Operation::Info},
    {"battery", Operation::Battery},
    {"start", Operation::Start},
    {"stop", Operation::Stop},
    {"read", Operation::Read},
    {"write", Operation::Write},
    {"options", Operation::Options},
}};

// The fields each op takes besides id and op.
std::set<std::string> FieldsOf(Operation op) {
    switch (op) {
        case Operation::Read:
            return {"bank", "offset", "length"};
        case Operation::Write:
            return {"bank", "offset", "hex", "text"};
        case Operation::Options:
            return {"scan_button", "continuous_mode"};
        default:
            return {};
    }
}

Operation ParseOperation(const json& command) {
    auto op = command.find("op");
    if (op == command.end()) {
        Refuse("Le champ « op » manque.");
    }
    if (!op->is_string()) {
        Refuse("Le champ « op » doit être une chaîne.");
    }
    // get_ref avoids a copy but throws on another type, hence the string test above. The match is
    // exact: "Start" is unknown.
    const auto& name = op->get_ref<const std::string&>();
    for (const auto& [known, value] : Operations) {
        if (name == known) {
            return value;
        }
    }
    throw Refusal{CommandErrors::UnknownOperation,
                  fmt::format("Opération inconnue « {} » (info, battery, start, stop, read, "
                              "write ou options).",
                              name)};
}

// Without this check a misspelled optional field would pass unnoticed: "scan_buton" would simply
// leave the flag absent.
void CheckFields(const json& command, Operation op) {
    const std::set<std::string> allowed = FieldsOf(op);
    for (const auto& [key, value] : command.items()) {
        if (key != "id" && key != "op" && allowed.count(key) == 0) {
            Refuse(fmt::format("Le champ « {} » n'est pas admis pour l'opération {}.", key,
                               ToString(op)));
        }
    }
}

const json& Required(const json& command, const char* field) {
    auto found = command.find(field);
    if (found == command.end()) {
        Refuse(fmt::format("Le champ « {} » manque.", field));
    }
    return *found;
}

int Integer(const json& command, const char* field, int max) {
    const json& value = Required(command, field);
    // The range is tested on long long, before the narrowing to int. 4.0 is refused because it is
    // not stored as an integer, and an unsigned value beyond long long turns negative and is
    // refused too.
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > max) {
        Refuse(fmt::format("Le champ « {} » doit être un entier de 0 à {}.", field, max));
    }
    return value.get<int>();
}

// Numbers out of range, unknown names and other types all fall through to the one refusal at the
// end. Names ignore case: "EPC" is looked up as "epc".
Devices::BankType ParseBank(const json& command) {
    const json& bank = Required(command, "bank");
    if (bank.is_number_integer() && bank.get<long long>() >= 0 && bank.get<long long>() <= 3) {
        return static_cast<Devices::BankType>(bank.get<int>());
    }
    if (bank.is_string()) {
        std::string name = bank.get<std::string>();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        constexpr std::array<std::pair<const char*, Devices::BankType>, 4> names{{
            {"reserved", Devices::BankType::Reserved},
            {"epc", Devices::BankType::EPC},
            {"tid", Devices::BankType::TID},
            {"user", Devices::BankType::User},
        }};
        for (const auto& [known, value] : names) {
            if (name == known) {
                return value;
            }
        }
    }
    Refuse("Le champ « bank » doit être Reserved, EPC, TID, User ou un entier de 0 à 3.");
}

std::vector<std::uint8_t> WriteData(const json& command) {
    const bool hasHex = command.contains("hex");
    // Equal answers mean both fields or neither; past this line exactly one exists, so at() finds
    // it.
    if (hasHex == command.contains("text")) {
        Refuse("L'opération write demande exactement un des champs « hex » et « text ».");
    }
    const json& value = command.at(hasHex ? "hex" : "text");
    if (!value.is_string()) {
        Refuse(fmt::format("Le champ « {} » doit être une chaîne.", hasHex ? "hex" : "text"));
    }
    std::vector<std::uint8_t> data;
    try {
        const std::string hex = hasHex
                                    ? value.get<std::string>()
                                    : Devices::HexConverter::StringToHex(value.get<std::string>());
        // A conversion that yields nothing becomes an empty vector, which the test for no bytes
        // refuses below.
        data = Devices::HexConverter::HexToBytes(hex).value_or(std::vector<std::uint8_t>{});
    } catch (const std::exception& error) {
        // ParseCommand catches only Refusal, so a converter's exception must be turned into one
        // here or it would escape to the caller.
        Refuse(fmt::format("Le champ « hex » : {}", error.what()));
    }
    if (data.empty()) {
        Refuse("L'opération write n'a aucun octet à écrire.");
    }
    return data;
}

// Keeps absent apart from false, which Changes depends on. Null, 1 and "true" are refused.
std::optional<bool> OptionalFlag(const json& command, const char* field) {
    auto found = command.find(field);
    if (found == command.end()) {
        return std::nullopt;
    }
    if (!found->is_boolean()) {
        Refuse(fmt::format("Le champ « {} » doit valoir true ou false.", field));
    }
    return found->get<bool>();
}

// Returned as JSON, so the number 7 and the string "7" stay distinct.
json ParseId(const json& command) {
    const json& id = Required(command, "id");
    if (!id.is_string() && !id.is_number_integer()) {
        Refuse("Le champ « id » doit être une chaîne ou un entier.");
    }
    return id;
}

Command ParseFields(const json& command, Operation op) {
    CheckFields(command, op);
    Command parsed;
    parsed.Op = op;
    constexpr int MaxByte = 65534;
    if (op == Operation::Read) {
        parsed.Bank = ParseBank(command);
        parsed.Offset = Integer(command, "offset", MaxByte);
        parsed.Length = Integer(command, "length", MaxByte);
    } else if (op == Operation::Write) {
        parsed.Bank = ParseBank(command);
        parsed.Offset = Integer(command, "offset", MaxByte);
        parsed.Data = WriteData(command);
        // The write operation takes no length field; its length is the byte count, so three bytes
        // of data give 3.
        parsed.Length = static_cast<int>(parsed.Data.size());
    } else if (op == Operation::Options) {
        parsed.ScanButton = OptionalFlag(command, "scan_button");
        parsed.ContinuousMode = OptionalFlag(command, "continuous_mode");
    }
    return parsed;
}

}  // namespace

std::string ToString(Operation op) {
    for (const auto& [name, value] : Operations) {
        if (value == op) {
            return name;
        }
    }
    return "?";
}

// Presence counts, not value: setting scan_button to false is a change, while options with neither
// flag changes nothing.
bool Command::Changes() const noexcept {
    return Op == Operation::Write ||
           (Op == Operation::Options && (ScanButton.has_value() || ContinuousMode.has_value()));
}

// Goes through Changes, so options needs an idle reader only when it sets a flag; info, battery
// and stop never do.
bool Command::NeedsIdleReader() const noexcept {
    return Op == Operation::Start || Op == Operation::Read || Changes();
}

ParsedCommand ParseCommand(std::string_view payload) {
    ParsedCommand parsed;
    // Tested before parsing, so an oversized payload costs no JSON work. Its id is not read and
    // the error goes without one.
    if (payload.size() > MaxCommandBytes) {
        parsed.Error =
            CommandError{CommandErrors::TooLarge,
                         fmt::format("La commande fait {} octets, plus que les {} admis.",
                                     payload.size(), MaxCommandBytes)};
        return parsed;
    }
    // The false argument turns exceptions off: malformed text comes back as a discarded value.
    // Valid JSON that is not an object, such as an array, is refused with it.
    json command = json::parse(payload, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
        parsed.Error =
            CommandError{CommandErrors::Invalid, "La commande n'est pas un objet JSON valide."};
        return parsed;
    }
    try {
        // The id is stored before the op is looked at, so a later refusal still carries it. If the
        // id itself is refused, nothing after it is checked.
        parsed.Id = ParseId(command);
        parsed.Command = ParseFields(command, ParseOperation(command));
    } catch (const Refusal& refusal) {
        parsed.Error = CommandError{refusal.Type, refusal.Message};
    }
    return parsed;
}

}  // namespace Varendal::Rfid::Bridge
