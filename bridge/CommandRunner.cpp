#include "bridge/CommandRunner.h"

#include <exception>
#include <utility>

#include "bridge/Payloads.h"
#include "devices/HexConverter.h"
#include "devices/MemoryData.h"
#include "devices/ReaderAction.h"
#include "devices/RfidReaderType.h"
#include "platform/Delay.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Bridge {

using nlohmann::ordered_json;
using Platform::Task;

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

CommandRunner::CommandRunner(Devices::RfidReader& reader, bool allowWrites)
    : _reader(reader), _allowWrites(allowWrites) {}

void CommandRunner::Cancel() {
    if (_memoryCancel) {
        _memoryCancel->request_stop();
    }
}

std::optional<CommandError> CommandRunner::Refusal(const Command& command) const {
    if (command.Op == Operation::Stop) {
        return std::nullopt;
    }
    if (command.Changes() && !_allowWrites) {
        return CommandError{CommandErrors::WritesNotAllowed,
                            "Les écritures et les changements d'options sont refusés : le pont "
                            "tourne sans --allow-writes."};
    }
    if (command.NeedsIdleReader() && _reader.IsConnected() &&
        _reader.CurrentAction() != Devices::ReaderAction::None) {
        return CommandError{CommandErrors::Busy,
                            "Le lecteur est occupé (" +
                                Lower(Devices::ToString(_reader.CurrentAction())) +
                                ") ; envoyez d'abord « stop »."};
    }
    return std::nullopt;
}

Task<ordered_json> CommandRunner::RunAsync(ParsedCommand parsed) {
    if (parsed.Error) {
        co_return ErrorResponse(parsed.Id, "", parsed.Error->Type, parsed.Error->Message);
    }
    const std::string op = ToString(parsed.Command->Op);
    if (auto refusal = Refusal(*parsed.Command)) {
        co_return ErrorResponse(parsed.Id, op, refusal->Type, refusal->Message);
    }
    std::exception_ptr failure;
    try {
        ordered_json result = co_await ExecuteAsync(std::move(*parsed.Command));
        co_return SuccessResponse(parsed.Id, op, std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    std::string message = Platform::ErrorMessage(failure);
    co_return ErrorResponse(parsed.Id, op, Platform::ErrorTypeName(failure),
                            message.empty() ? "Échec sans message." : message);
}

Task<ordered_json> CommandRunner::ExecuteAsync(Command command) {
    switch (command.Op) {
        case Operation::Info:
            co_return co_await InfoAsync();
        case Operation::Battery:
            if (!_reader.IsConnected()) {
                throw Platform::InvalidOperationError("Le lecteur n'est pas connecté.");
            }
            co_return ordered_json{{"battery", _reader.RemainingBattery()}};
        case Operation::Start:
            co_await _reader.StartInventoryAsync();
            co_return ordered_json::object();
        case Operation::Stop:
            Cancel();
            co_await _reader.StopAsync();
            co_return ordered_json::object();
        case Operation::Read:
        case Operation::Write:
            co_return co_await MemoryAsync(std::move(command));
        case Operation::Options:
            co_return co_await OptionsAsync(std::move(command));
    }
    throw Platform::InvalidOperationError("Opération inconnue.");
}

Task<ordered_json> CommandRunner::InfoAsync() {
    const bool scanButton = co_await _reader.GetIsScanButtonEnabledAsync();
    const bool continuous = co_await _reader.GetIsContinuousModeAsync();
    co_return ordered_json{{"reader_type", Devices::ToString(_reader.ReaderType())},
                           {"serial_number", _reader.SerialNumber().value_or("")},
                           {"firmware_version", _reader.FirmwareVersion().value_or("")},
                           {"battery", _reader.RemainingBattery()},
                           {"scan_button", scanButton},
                           {"continuous_mode", continuous}};
}

Task<ordered_json> CommandRunner::OptionsAsync(Command command) {
    if (command.ScanButton) {
        co_await _reader.SetIsScanButtonEnabledAsync(*command.ScanButton);
    }
    if (command.ContinuousMode) {
        co_await _reader.SetIsContinuousModeAsync(*command.ContinuousMode);
    }
    const bool scanButton = co_await _reader.GetIsScanButtonEnabledAsync();
    const bool continuous = co_await _reader.GetIsContinuousModeAsync();
    co_return ordered_json{{"scan_button", scanButton}, {"continuous_mode", continuous}};
}

Task<> CommandRunner::CancelAfter(std::chrono::milliseconds delay, std::stop_token token,
                                  std::shared_ptr<std::stop_source> target) {
    try {
        co_await Platform::Delay(delay, token);
    } catch (const Platform::OperationCanceledError&) {
        co_return;
    }
    target->request_stop();
}

Task<ordered_json> CommandRunner::MemoryAsync(Command command) {
    const bool write = command.Op == Operation::Write;
    auto cancel = std::make_shared<std::stop_source>();
    _memoryCancel = cancel;
    std::stop_source timer;
    CancelAfter(MemoryTimeout, timer.get_token(), cancel).Detach();
    std::optional<Devices::MemoryData> data;
    std::exception_ptr failure;
    try {
        Task<Devices::MemoryData> operation =
            write ? _reader.WriteMemoryAsync(command.Bank, command.Offset, command.Data,
                                             cancel->get_token())
                  : _reader.ReadMemoryAsync(command.Bank, command.Offset, command.Length,
                                            cancel->get_token());
        data = co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    timer.request_stop();
    _memoryCancel.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
    std::string hex =
        write ? Devices::HexConverter::BytesToHex(std::span<const std::uint8_t>(command.Data))
                    .value_or("")
              : data->MemoryHex();
    std::string text = Devices::HexConverter::HexToString(hex);
    co_return ordered_json{{"bank", Devices::ToString(command.Bank)},
                           {"offset", command.Offset},
                           {"length", command.Length},
                           {"tag_code", data->TagCode()},
                           {"error_code", data->ErrorCode()},
                           {"hex", hex},
                           {"text", text}};
}

}  // namespace Varendal::Rfid::Bridge
