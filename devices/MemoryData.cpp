/*
 * Builds a MemoryData from a reader response and renders its bytes as text. FromResponsePacket
 * decodes the payload to ASCII, splits it at commas, gathers the bytes of the memory fields, and
 * only then calls the private constructor, which refuses an empty tag code. A malformed memory
 * field is therefore reported before an empty tag code.
 */
#include "devices/MemoryData.h"

#include <string_view>

#include "devices/HexConverter.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "platform/Errors.h"
#include "platform/Text.h"

namespace Varendal::Rfid::Devices {

namespace {

constexpr std::size_t kTagCodeField = 2;
constexpr std::size_t kFirstMemoryField = 3;

// The views point into the caller's text, which must outlive them. Empty fields are kept, so
// "0,1," gives three, the last one empty.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

void AppendMemoryField(std::string_view field, std::vector<std::uint8_t>& bytes) {
    if (field.size() < 2) {
        return;
    }
    for (std::size_t i = 0; i < field.size(); i += 2) {
        // For "ABC" the pair "AB" is appended first, then i = 2 finds 4 > 3 and throws.
        if (i + 2 > field.size()) {
            throw Platform::ArgumentOutOfRangeError(
                "length",
                "L'index et la longueur doivent désigner un emplacement dans la chaîne. "
                "(Paramètre 'length')");
        }
        bytes.push_back(
            static_cast<std::uint8_t>(Platform::Text::ParseHexInt32(field.substr(i, 2))));
    }
}

}  // namespace

MemoryData::MemoryData(std::int32_t errorCode, std::string tagCode,
                       std::vector<std::uint8_t> memoryBytes)
    : _errorCode(errorCode), _tagCode(std::move(tagCode)), _memoryBytes(std::move(memoryBytes)) {
    // Tests the member, since the parameter has already been moved from.
    if (_tagCode.empty()) {
        throw Platform::ArgumentNullError("tagCode");
    }
}

MemoryData MemoryData::FromResponsePacket(const Internal::AT188::ResponsePacket* responsePacket) {
    if (responsePacket == nullptr) {
        throw Platform::ArgumentNullError("responsePacket");
    }
    const std::string text = Platform::Text::AsciiDecode(responsePacket->Data());
    if (text.empty()) {
        throw Platform::InvalidOperationError(
            "Impossible de charger les données mémoire à partir d'une chaine vide.");
    }
    const std::vector<std::string_view> fields = SplitFields(text);
    // Exactly three fields are enough: the loop below then does not run and the memory is empty.
    if (fields.size() <= kTagCodeField) {
        throw Platform::IndexOutOfRangeError();
    }
    std::vector<std::uint8_t> memoryBytes;
    for (std::size_t i = kFirstMemoryField; i < fields.size(); ++i) {
        AppendMemoryField(fields[i], memoryBytes);
    }
    return MemoryData(responsePacket->ErrorCode(), std::string(fields[kTagCodeField]),
                      std::move(memoryBytes));
}

std::string MemoryData::MemoryHex() const {
    return *HexConverter::BytesToHex(_memoryBytes);
}

std::string MemoryData::MemoryString() const {
    std::string text = Platform::Text::AsciiDecode(_memoryBytes);
    const std::size_t end = text.find_last_not_of('\0');
    // For 41 00 42 00 00 the last non-zero index is 2, so three characters stay; npos means the
    // text is empty or all zeros.
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace Varendal::Rfid::Devices
