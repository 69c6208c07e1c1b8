// Fuzzes the splitter of received blocks: any bytes either give packets that
// keep the framing's promises or fail with one of the three documented kinds,
// and the list form gives the same packets and the same failure as the
// handler form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <typeinfo>
#include <vector>

#include "FuzzSupport.h"
#include "devices/internal/at188/Commands.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "platform/Errors.h"

using Varendal::Rfid::Devices::Internal::AT188::Commands;
using Varendal::Rfid::Devices::Internal::AT188::ResponsePacket;
using Varendal::Rfid::Fuzz::Require;

namespace {

// The documented failure kinds by name; anything else escapes the fuzzer.
const std::type_info* FailureKind(const std::exception_ptr& failure) {
    if (!failure) {
        return nullptr;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Varendal::Platform::InvalidOperationError&) {
        return &typeid(Varendal::Platform::InvalidOperationError);
    } catch (const Varendal::Platform::IndexOutOfRangeError&) {
        return &typeid(Varendal::Platform::IndexOutOfRangeError);
    } catch (const Varendal::Platform::FormatError&) {
        return &typeid(Varendal::Platform::FormatError);
    }
    return nullptr;  // not reached: any other failure escapes
}

bool SamePacket(const ResponsePacket& a, const ResponsePacket& b) {
    return a.Command() == b.Command() && a.ErrorCode() == b.ErrorCode() &&
           std::ranges::equal(a.Data(), b.Data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> block(data, size);
    std::vector<std::shared_ptr<ResponsePacket>> handed;
    std::exception_ptr handlerFailure;
    std::size_t consumed = 0;
    try {
        ResponsePacket::FromBytes(block, [&](std::shared_ptr<ResponsePacket> packet) {
            handed.push_back(packet);
            Require(packet != nullptr, "packets are never null");
            Require(packet->ErrorCode() >= 0 && packet->ErrorCode() <= 0xFFFF,
                    "error codes come from four hexadecimal characters");
            if (packet->Command() == Commands::TagReadEvent()) {
                Require(packet->ErrorCode() == 0, "tag reads carry no error code");
                Require(packet->Data().size() >= 4, "tag reads carry at least four bytes");
            }
            // Prefix and identifier, the error field unless it is a tag read (whose
            // four header bytes are in its payload), payload, carriage return, closing byte.
            const bool tagRead = packet->Command() == Commands::TagReadEvent();
            consumed += 3 + (tagRead ? 0 : 4) + packet->Data().size() + 2;
            (void)packet->TraceText();
        });
        Require(consumed == size || consumed == size + 1,
                "a walk that succeeds uses the whole block, closing byte aside");
    } catch (...) {
        handlerFailure = std::current_exception();
    }
    std::vector<std::shared_ptr<ResponsePacket>> listed;
    std::exception_ptr listFailure;
    try {
        ResponsePacket::FromBytes(block, listed);
    } catch (...) {
        listFailure = std::current_exception();
    }
    Require(FailureKind(listFailure) == FailureKind(handlerFailure), "both forms fail alike");
    Require(listed.size() == handed.size(), "both forms give as many packets");
    for (std::size_t i = 0; i < listed.size(); ++i) {
        Require(SamePacket(*listed[i], *handed[i]), "both forms give the same packets");
    }
    return 0;
}
