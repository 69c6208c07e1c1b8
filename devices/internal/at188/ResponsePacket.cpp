/*
 * Turns a received block of bytes into packet objects and formats their trace line. Both FromBytes
 * overloads run the same walk, Split, and differ only in where a finished packet goes. Split
 * checks the framing and decodes the error field, then passes on spans into the block. The
 * constructor copies those bytes, so a packet does not depend on the caller's buffer once it is
 * built.
 */
#include "devices/internal/at188/ResponsePacket.h"

#include <algorithm>
#include <cstring>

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
    // The bounds test comes first because a header may end exactly at the end of the block, which
    // leaves nothing to search.
    const void* end =
        from < bytes.size()
            ? std::memchr(bytes.data() + from, Constants::PacketSuffix1, bytes.size() - from)
            : nullptr;
    if (end == nullptr) {
        throw Platform::IndexOutOfRangeError();
    }
    // The result counts from the start of the block, not from `from`, so it compares directly with
    // the other positions in Split.
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - bytes.data());
}

}  // namespace

ResponsePacket::ResponsePacket(ConstructionKey, AT188::Command command, std::int32_t errorCode,
                               std::span<const std::uint8_t> head,
                               std::span<const std::uint8_t> tail)
    : _errorCode(errorCode), _command(command), _size(head.size() + tail.size()) {
    std::uint8_t* out;
    // A payload of 64 bytes stays inside the packet, one of 65 goes to the heap. The destructor
    // and Data() repeat this comparison to tell which storage is in use, so the three must agree.
    if (_size <= InlineDataSize) {
        out = _inlineData.data();
    } else {
        _longData = new std::uint8_t[_size];
        out = _longData;
    }
    out = std::copy(head.begin(), head.end(), out);
    std::copy(tail.begin(), tail.end(), out);
}

ResponsePacket::~ResponsePacket() {
    // _longData is left unset for an inline payload, so the size must be tested before the pointer
    // is touched.
    if (_size > InlineDataSize) {
        delete[] _longData;
    }
}

namespace {

// Splits the block as FromBytes promises; `file` makes and hands over each packet.
template <typename File>
void Split(std::span<const std::uint8_t> bytes, File file) {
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
        const bool tagRead = command == Commands::TagReadEvent();
        // A tag read has no error field: those four bytes open the tag code,
        // whatever they are, so a code shorter than four bytes breaks the framing.
        const std::int32_t errorCode =
            tagRead ? 0 : Platform::Text::ParseHexInt32(Platform::Text::AsciiDecode(errorField));
        // For 7E 52 76 30 30 30 30 31 2E 32 0D 0A the payload starts at 7 and the carriage return
        // is at 10, so the payload is the three bytes 31 2E 32 and the walk goes on at 12.
        const std::size_t payloadEnd = FindPayloadEnd(bytes, payloadStart);
        const auto payload = bytes.subspan(payloadStart, payloadEnd - payloadStart);
        // For a tag read with the code ABCDEF, `head` is ABCD and `tail` is EF; the constructor
        // joins them again.
        file(command, errorCode, tagRead ? errorField : std::span<const std::uint8_t>(), payload);
        // The closing byte is skipped unchecked: a block that ends without it ends here.
        position = payloadEnd + 2;
    }
}

}  // namespace

void ResponsePacket::FromBytes(std::span<const std::uint8_t> bytes, const PacketHandler& onPacket) {
    Split(bytes, [&](AT188::Command command, std::int32_t errorCode,
                     std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
        onPacket(
            std::make_shared<ResponsePacket>(ConstructionKey{}, command, errorCode, head, tail));
    });
}

void ResponsePacket::FromBytes(std::span<const std::uint8_t> bytes,
                               std::vector<std::shared_ptr<ResponsePacket>>& packets) {
    Split(bytes, [&](AT188::Command command, std::int32_t errorCode,
                     std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
        packets.push_back(
            std::make_shared<ResponsePacket>(ConstructionKey{}, command, errorCode, head, tail));
    });
}

std::string ResponsePacket::TraceText() const {
    // The error code is padded to four digits, so 10 prints as 000A.
    return fmt::format("RESPONSE <== [{}] (Error={:04X}, Data={})", _command.ToString(),
                       static_cast<std::uint32_t>(_errorCode), Platform::Text::AsciiDecode(Data()));
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
