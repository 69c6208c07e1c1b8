// What a simulated tag is made of: its code and the locks of its four banks.
// Plain values; the functions are stateless and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Varendal::Rfid::Sim {

// The four memory banks, numbered as the read and write requests number them.
enum class Bank { Reserved = 0, EPC = 1, TID = 2, User = 3 };

enum class BankLock {
    Unlocked,
    WriteLocked,  // readable, writes refused with MemoryLocked
    Locked,       // reads and writes refused with MemoryLocked
};

struct TagSpec {
    // The tag code as hexadecimal digits, a whole number of 16-bit words (a
    // multiple of four digits), normally 24 digits. It is stored in the EPC
    // bank after the CRC and PC words, and the tag reports whatever the EPC
    // bank holds, so writes to that bank change the code it reports.
    std::string Code;
    // Indexed by Bank. The TID bank is write-locked, as on real tags.
    std::array<BankLock, 4> Locks{BankLock::Unlocked, BankLock::Unlocked, BankLock::WriteLocked,
                                  BankLock::Unlocked};
    // Size of the User bank in bytes (even).
    std::size_t UserBytes = 64;
};

// Three tags with 24-digit codes.
std::vector<TagSpec> DefaultTags();

// `count` tags with distinct 24-digit codes: "E2801160600000" and the tag's number, from 1,
// as ten hex digits.
std::vector<TagSpec> GeneratedTags(std::size_t count);

}  // namespace Varendal::Rfid::Sim
