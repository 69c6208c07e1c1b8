// One tag in the simulated field: four memory banks addressed in 16-bit words.
//
// Banks: Reserved 8 bytes (kill and access passwords, zero), EPC = CRC word,
// PC word and the code, TID 12 bytes (a maker prefix and a serial derived from
// the tag's number), User as configured (zero-filled). The code the tag
// reports is read from the EPC bank (the PC word's length field says how many
// words), and the CRC word is recomputed after every write to that bank past
// word 0. Not thread-safe: its owner, the reader core, serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sim/Clock.h"
#include "sim/TagSpec.h"

namespace Varendal::Rfid::Sim {

class SimulatedTag {
  public:
    // `number` (from 1) seeds the TID serial. Fails with ArgumentOutOfRangeError
    // for a code that is not a whole number of hexadecimal words.
    SimulatedTag(const TagSpec& tag, std::size_t number);

    // The code as the tag reports it: upper-case hex of the EPC bank's code words.
    std::string Code() const;
    const Bytes& Memory(Bank bank) const { return _banks[Index(bank)]; }
    BankLock Lock(Bank bank) const { return _locks[Index(bank)]; }

    // Reads `wordCount` words from `wordAddress` into `data`; returns the
    // reader error code (NoError, MemoryLocked, MemoryOverrun).
    int Read(Bank bank, std::uint64_t wordAddress, std::uint64_t wordCount, Bytes& data) const;
    // Writes the words (big-endian byte pairs); returns the reader error code.
    // Nothing is written when the write fails.
    int Write(Bank bank, std::uint64_t wordAddress, std::span<const std::uint16_t> words);

  private:
    static std::size_t Index(Bank bank) { return static_cast<std::size_t>(bank); }
    void UpdateCrc();

    std::array<Bytes, 4> _banks;
    std::array<BankLock, 4> _locks;
};

}  // namespace Varendal::Rfid::Sim
