#include "devices/internal/at188/ResponsePacket.h"

#include <algorithm>

#include <fmt/format.h>

#include "devices/internal/at188/Commands.h"
#include "devices/internal/at188/Constants.h"
#include "platform/Errors.h"
#include "platform/Text.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

namespace {

// Prefix, two identifier bytes and the four-character error field.
constexpr std::size_t kHeaderSize = 7;
constexpr std::size_t kErrorFieldOffset = 3;
constexpr std::size_t kErrorFieldSize = 4;

// Position of the carriage return that ends the payload starting at `from`.
std::size_t FindPayloadEnd(std::span<const std::uint8_t> bytes, std::size_t from) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = std::find(begin, bytes.end(), Constants::PacketSuffix1);
    if (end == bytes.end()) {
        throw Platform::IndexOutOfRangeError();
    }
    return static_cast<std::size_t>(end - bytes.begin());
}

}  // namespace

ResponsePacket::ResponsePacket(ConstructionKey, AT188::Command command, std::int32_t errorCode,
                               std::vector<std::uint8_t> data)
    : _command(command), _errorCode(errorCode), _data(std::move(data)) {}

void ResponsePacket::FromBytes(std::span<const std::uint8_t> bytes, const PacketHandler& onPacket) {
    const std::size_t size = bytes.size();
    std::size_t position = 0;
    while (position < size) {
        if (bytes[position] != Constants::PacketPrefix) {
            throw Platform::InvalidOperationError(
                fmt::format("L'octet attendu à la position {0} était {1}. Trouvé : {2}.", position,
                            static_cast<unsigned>(Constants::PacketPrefix),
                            static_cast<unsigned>(bytes[position])));
        }
        if (size - position < kHeaderSize) {
            throw Platform::IndexOutOfRangeError();
        }
        const AT188::Command command(bytes[position + 1], bytes[position + 2]);
        const auto errorField = bytes.subspan(position + kErrorFieldOffset, kErrorFieldSize);
        const std::size_t payloadStart = position + kHeaderSize;

        std::int32_t errorCode = 0;
        std::vector<std::uint8_t> data;
        if (command == Commands::TagReadEvent()) {
            // A tag read has no error field: those four bytes open the tag code,
            // whatever they are, so a code shorter than four bytes breaks the framing.
            const std::size_t payloadEnd = FindPayloadEnd(bytes, payloadStart);
            data.reserve(kErrorFieldSize + payloadEnd - payloadStart);
            data.insert(data.end(), errorField.begin(), errorField.end());
            data.insert(data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(payloadStart),
                        bytes.begin() + static_cast<std::ptrdiff_t>(payloadEnd));
            position = payloadEnd + 1;
        } else {
            errorCode = Platform::Text::ParseHexInt32(Platform::Text::AsciiDecode(errorField));
            const std::size_t payloadEnd = FindPayloadEnd(bytes, payloadStart);
            data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(payloadStart),
                        bytes.begin() + static_cast<std::ptrdiff_t>(payloadEnd));
            position = payloadEnd + 1;
        }
        onPacket(std::make_shared<ResponsePacket>(ConstructionKey{}, command, errorCode,
                                                  std::move(data)));
        // The closing byte is skipped unchecked: a block that ends without it ends here.
        position += 1;
    }
}

std::string ResponsePacket::TraceText() const {
    return fmt::format("RESPONSE <== [{}] (Error={:04X}, Data={})", _command.ToString(),
                       static_cast<std::uint32_t>(_errorCode), Platform::Text::AsciiDecode(_data));
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
