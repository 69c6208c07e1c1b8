// The result of a tag memory read or write, as the reader reported it.
//
// Promises:
// - An immutable value, safe to copy and to hand between threads. It exists
//   only through FromResponsePacket.
// - TagCode() is never empty; MemoryBytes() may be empty. MemoryHex() and
//   MemoryString() are computed anew on every call: the bytes as upper-case
//   hexadecimal, and as ASCII text with every trailing 0x00 removed (inner
//   0x00 characters stay).
// - A non-zero ErrorCode() still comes with the tag code and bytes the reader
//   sent.
// - FromResponsePacket (library-internal) decodes a MemoryReadEvent payload
//   "f0,f1,TAGCODE,HEX,HEX...": fields 0 and 1 are ignored, field 2 is the tag
//   code, each later field of two characters or more is read two characters
//   at a time as hexadecimal bytes, shorter fields are skipped. It does not
//   check the packet's command. Failures, in the order they are met:
//   ArgumentNullError("responsePacket") for a null packet;
//   InvalidOperationError "Impossible de charger les données mémoire à partir
//   d'une chaine vide." for an empty payload; IndexOutOfRangeError for fewer
//   than three fields; FormatError for a pair that is not hexadecimal;
//   ArgumentOutOfRangeError at the lone last character of a field of odd
//   length; ArgumentNullError("tagCode") for an empty third field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varendal::Rfid::Devices {

namespace Internal::AT188 {
class ResponsePacket;
}

class MemoryData {
  public:
    static MemoryData FromResponsePacket(const Internal::AT188::ResponsePacket* responsePacket);

    std::int32_t ErrorCode() const noexcept { return _errorCode; }
    const std::string& TagCode() const noexcept { return _tagCode; }
    const std::vector<std::uint8_t>& MemoryBytes() const noexcept { return _memoryBytes; }
    std::string MemoryHex() const;
    std::string MemoryString() const;

  private:
    MemoryData(std::int32_t errorCode, std::string tagCode, std::vector<std::uint8_t> memoryBytes);

    std::int32_t _errorCode;
    std::string _tagCode;
    std::vector<std::uint8_t> _memoryBytes;
};

}  // namespace Varendal::Rfid::Devices
