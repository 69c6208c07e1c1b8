// One tag seen by the reader during an inventory.
//
// Promises:
// - An immutable value, safe to copy and to hand between threads.
// - TagCode() is never empty: the constructor refuses an empty code with
//   ArgumentNullError("tagCode"). A code made only of blanks is accepted.
// - FromResponsePacket (library-internal) decodes a TagReadEvent packet: the
//   whole payload, as ASCII, is the tag code, and the packet's error code is
//   taken over. It does not check the packet's command. Failures:
//   ArgumentNullError("responsePacket") for a null packet,
//   ArgumentNullError("tagCode") for an empty payload.
#pragma once

#include <cstdint>
#include <string>

namespace Varendal::Rfid::Devices {

namespace Internal::AT188 {
class ResponsePacket;
}

class TagData {
  public:
    TagData(std::int32_t errorCode, std::string tagCode);

    static TagData FromResponsePacket(const Internal::AT188::ResponsePacket* responsePacket);

    std::int32_t ErrorCode() const noexcept { return _errorCode; }
    const std::string& TagCode() const noexcept { return _tagCode; }

  private:
    std::int32_t _errorCode;
    std::string _tagCode;
};

}  // namespace Varendal::Rfid::Devices
