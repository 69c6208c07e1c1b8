/*
 * Turns a command and an optional payload into the bytes that go to the reader, and into the
 * matching trace line. Both are built afresh from the stored members on each call.
 */
#include "devices/internal/at188/RequestPacket.h"

#include "devices/internal/at188/Constants.h"
#include "platform/Text.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

RequestPacket::RequestPacket(AT188::Command command,
                             std::optional<AT188::Command> expectedResponseCommand,
                             std::optional<std::vector<std::uint8_t>> data)
    : _command(command),
      _expectedResponseCommand(expectedResponseCommand),
      _data(std::move(data)) {}

std::vector<std::uint8_t> RequestPacket::ToBytes() const {
    const std::size_t payloadSize = _data ? _data->size() : 0;
    std::vector<std::uint8_t> bytes;
    // Five bytes surround the payload: the prefix, two identifier bytes and two closing bytes. A
    // 3-byte payload therefore gives 8 bytes, and an absent one gives 5.
    bytes.reserve(payloadSize + 5);
    bytes.push_back(Constants::PacketPrefix);
    bytes.push_back(_command.Code());
    bytes.push_back(_command.SubCode());
    if (_data) {
        bytes.insert(bytes.end(), _data->begin(), _data->end());
    }
    bytes.push_back(Constants::PacketSuffix1);
    bytes.push_back(Constants::PacketSuffix2);
    return bytes;
}

std::string RequestPacket::TraceText() const {
    std::string text = "REQUEST  ==> [";
    text += _command.ToString();
    text += "] (Data=";
    if (_data) {
        text += Platform::Text::AsciiDecode(*_data);
    }
    text += ")";
    return text;
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
