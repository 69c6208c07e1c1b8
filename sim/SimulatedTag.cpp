/*
 * Models a tag as four byte vectors that the reader core reads and writes by word. The constructor
 * lays the banks out from the configured code and number; afterwards Code derives the reported
 * code from the EPC bank, so a write there changes what the tag reports. Read and Write check the
 * lock first and the range second, before touching any data.
 */
#include "sim/SimulatedTag.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/Errors.h"
#include "sim/ReaderErrors.h"

namespace Varendal::Rfid::Sim {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

Bytes CodeBytes(const std::string& code) {
    // Four digits make one word; this check also guarantees that every digit has a partner at i +
    // 1 below.
    if (code.size() % 4 != 0) {
        throw Platform::ArgumentOutOfRangeError(
            "Code", fmt::format("The tag code {} is not a whole number of 16-bit words.", code));
    }
    Bytes bytes;
    for (std::size_t i = 0; i < code.size(); i += 2) {
        int high = HexDigit(code[i]);
        int low = HexDigit(code[i + 1]);
        if (high < 0 || low < 0) {
            throw Platform::ArgumentOutOfRangeError(
                "Code", fmt::format("The tag code {} is not hexadecimal.", code));
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// The 16-bit CRC tags store ahead of their PC word: polynomial 0x1021, preset
// 0xFFFF, complemented result.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        // Bits are processed most significant first, so each byte enters at the top of the
        // register.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return static_cast<std::uint16_t>(~crc);
}

bool InRange(const Bytes& bank, std::uint64_t wordAddress, std::uint64_t wordCount) {
    std::uint64_t words = bank.size() / 2;
    // Subtracting instead of adding avoids overflow with huge addresses. A bank of 8 bytes has 4
    // words: address 3 with count 2 fails because 2 > 4 - 3, while address 4 with count 0 passes.
    return wordAddress <= words && wordCount <= words - wordAddress;
}

}  // namespace

SimulatedTag::SimulatedTag(const TagSpec& tag, std::size_t number) : _locks(tag.Locks) {
    Bytes code = CodeBytes(tag.Code);
    _banks[Index(Bank::Reserved)] = Bytes(8, 0);

    Bytes& epc = _banks[Index(Bank::EPC)];
    // The code's length in words sits in the top five bits: a 12-byte code gives 6 << 11 = 0x3000,
    // stored as 0x30 0x00.
    std::uint16_t pc = static_cast<std::uint16_t>((code.size() / 2) << 11);
    epc = {0, 0, static_cast<std::uint8_t>(pc >> 8), static_cast<std::uint8_t>(pc & 0xFF)};
    epc.insert(epc.end(), code.begin(), code.end());
    UpdateCrc();

    Bytes& tid = _banks[Index(Bank::TID)];
    tid = {0xE2, 0x80, 0x11, 0x60, 0x20, 0x00};
    // Appends the number as six bytes, highest first, so tag 1 ends in 00 01 and the bank reaches
    // 12 bytes.
    for (int shift = 40; shift >= 0; shift -= 8) {
        tid.push_back(
            static_cast<std::uint8_t>((static_cast<std::uint64_t>(number) >> shift) & 0xFF));
    }

    // An odd size is rounded up to a whole word, so 5 becomes 6.
    _banks[Index(Bank::User)] = Bytes(tag.UserBytes + tag.UserBytes % 2, 0);
}

std::string SimulatedTag::Code() const {
    const Bytes& epc = _banks[Index(Bank::EPC)];
    std::size_t words = epc.size() >= 4 ? static_cast<std::size_t>(epc[2] >> 3) : 0;
    // A write can set the length field beyond the bank, so the end is clamped to the bytes that
    // exist. A first PC byte of 0x30 gives 6 words and an end of 16.
    std::size_t end = std::min(epc.size(), 4 + 2 * words);
    std::string code;
    for (std::size_t i = 4; i < end; ++i) {
        code += fmt::format("{:02X}", epc[i]);
    }
    return code;
}

int SimulatedTag::Read(Bank bank, std::uint64_t wordAddress, std::uint64_t wordCount,
                       Bytes& data) const {
    // Only Locked refuses a read, whereas Write refuses every state but Unlocked.
    if (Lock(bank) == BankLock::Locked) {
        return ReaderErrors::MemoryLocked;
    }
    const Bytes& memory = Memory(bank);
    if (!InRange(memory, wordAddress, wordCount)) {
        return ReaderErrors::MemoryOverrun;
    }
    auto begin = memory.begin() + static_cast<std::ptrdiff_t>(wordAddress * 2);
    data.assign(begin, begin + static_cast<std::ptrdiff_t>(wordCount * 2));
    return ReaderErrors::NoError;
}

int SimulatedTag::Write(Bank bank, std::uint64_t wordAddress,
                        std::span<const std::uint16_t> words) {
    if (Lock(bank) != BankLock::Unlocked) {
        return ReaderErrors::MemoryLocked;
    }
    Bytes& memory = _banks[Index(bank)];
    if (!InRange(memory, wordAddress, words.size())) {
        return ReaderErrors::MemoryOverrun;
    }
    std::size_t at = static_cast<std::size_t>(wordAddress * 2);
    for (std::uint16_t word : words) {
        memory[at++] = static_cast<std::uint8_t>(word >> 8);
        memory[at++] = static_cast<std::uint8_t>(word & 0xFF);
    }
    // True when the write reached past word 0. A write to word 0 alone leaves the given CRC value
    // in place.
    if (bank == Bank::EPC && !words.empty() && wordAddress + words.size() > 1) {
        UpdateCrc();
    }
    return ReaderErrors::NoError;
}

void SimulatedTag::UpdateCrc() {
    Bytes& epc = _banks[Index(Bank::EPC)];
    std::size_t words = static_cast<std::size_t>(epc[2] >> 3);
    std::size_t end = std::min(epc.size(), 4 + 2 * words);
    // Covers the PC word and the code words it announces, not the CRC itself: for 6 words that is
    // 14 bytes from offset 2.
    std::uint16_t crc = Crc16(std::span(epc).subspan(2, end - 2));
    epc[0] = static_cast<std::uint8_t>(crc >> 8);
    epc[1] = static_cast<std::uint8_t>(crc & 0xFF);
}

}  // namespace Varendal::Rfid::Sim
