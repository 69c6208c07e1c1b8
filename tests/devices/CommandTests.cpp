/*
 * Checks the AT188 command identifiers, each a pair of bytes, against a table whose keys and names
 * are written out as literals. One test walks that table in step with Commands::All() and looks up
 * each key in Commands::KnownCommands(), so bytes, key, name and order must all agree. The others
 * cover identifiers without a name, equality and key uniqueness, and how BuildKnownCommands merges
 * entries that share a key. The tests share only the constant table, so they can run in any order.
 */
#include "devices/internal/at188/Commands.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <unordered_set>

#include "devices/internal/at188/Command.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {
namespace {

// Holds a pointer to the accessor rather than a Command, which lets the table be constexpr while
// the accessor itself runs inside the test.
struct CommandRow {
    Command (*Accessor)();
    const char* Name;
    char Code;
    char SubCode;
    // The first byte times 10000 plus the second: 'r' is 114 and 'v' is 118, giving 1140118. Upper
    // case gives another key, as 'R' is 82 and leads to 820118.
    std::int32_t Key;
};

// The command table, in declaration order, with the keys worked out by hand.
constexpr std::array<CommandRow, 24> kCommandTable{{
    {&Commands::FirmwareVersionRequest, "FirmwareVersionRequest", 'r', 'v', 1140118},
    {&Commands::FirmwareVersionResponse, "FirmwareVersionResponse", 'R', 'v', 820118},
    {&Commands::SerialNumberRequest, "SerialNumberRequest", 'r', 'S', 1140083},
    {&Commands::SerialNumberResponse, "SerialNumberResponse", 'R', 'S', 820083},
    {&Commands::RemainingBatteryRequest, "RemainingBatteryRequest", 'r', 'e', 1140101},
    {&Commands::RemainingBatteryResponse, "RemainingBatteryResponse", 'R', 'e', 820101},
    {&Commands::GetIsScanButtonEnabledRequest, "GetIsScanButtonEnabledRequest", 'r', 'k', 1140107},
    {&Commands::GetIsScanButtonEnabledResponse, "GetIsScanButtonEnabledResponse", 'R', 'k', 820107},
    {&Commands::SetIsScanButtonEnabledRequest, "SetIsScanButtonEnabledRequest", 'w', 'k', 1190107},
    {&Commands::SetIsScanButtonEnabledResponse, "SetIsScanButtonEnabledResponse", 'W', 'k', 870107},
    {&Commands::GetIsContinuousModeRequest, "GetIsContinuousModeRequest", 'r', 'c', 1140099},
    {&Commands::GetIsContinuousModeResponse, "GetIsContinuousModeResponse", 'R', 'c', 820099},
    {&Commands::SetIsContinuousModeRequest, "SetIsContinuousModeRequest", 'w', 'c', 1190099},
    {&Commands::SetIsContinuousModeResponse, "SetIsContinuousModeResponse", 'W', 'c', 870099},
    {&Commands::StartInventoryRequest, "StartInventoryRequest", 'a', 'f', 970102},
    {&Commands::StartReadMemoryRequest, "StartReadMemoryRequest", 'a', 'r', 970114},
    {&Commands::StopRequest, "StopRequest", 'a', 's', 970115},
    {&Commands::StartWriteMemoryRequest, "StartWriteMemoryRequest", 'a', 'w', 970119},
    {&Commands::StartedInventoryEvent, "StartedInventoryEvent", 'A', 'f', 650102},
    {&Commands::StartedReadMemoryEvent, "StartedReadMemoryEvent", 'A', 'r', 650114},
    {&Commands::StoppedEvent, "StoppedEvent", 'A', 's', 650115},
    {&Commands::StartedWriteMemoryEvent, "StartedWriteMemoryEvent", 'A', 'w', 650119},
    {&Commands::TagReadEvent, "TagReadEvent", 'e', 'T', 1010084},
    {&Commands::MemoryReadEvent, "MemoryReadEvent", 'e', 'A', 1010065},
}};

TEST(CommandsTest, EveryIdentifierHasItsBytesKeyAndNameInTableOrder) {
    const auto all = Commands::All();
    // Must stop the test on a mismatch, because the loop indexes both sequences with the same i.
    ASSERT_EQ(all.size(), kCommandTable.size());
    const auto& known = Commands::KnownCommands();
    // Equal sizes, together with the lookup of each row's key below, mean the map has no extra
    // entries and no two commands were merged under one key.
    EXPECT_EQ(known.size(), kCommandTable.size());
    for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
        const CommandRow& row = kCommandTable[i];
        SCOPED_TRACE(row.Name);
        const Command expected(static_cast<std::uint8_t>(row.Code),
                               static_cast<std::uint8_t>(row.SubCode));
        EXPECT_EQ(row.Accessor(), expected);
        EXPECT_EQ(expected.GetHashCode(), row.Key);
        EXPECT_EQ(expected.ToString(), row.Name);
        EXPECT_EQ(all[i].Name, row.Name);
        EXPECT_EQ(all[i].Value, expected);
        // Ends the test on a missing key, before at() would throw for it.
        ASSERT_TRUE(known.contains(row.Key));
        EXPECT_EQ(known.at(row.Key), row.Name);
    }
    for (const auto& [key, name] : known) {
        EXPECT_NE(name, "KnownCommands");
    }
}

TEST(CommandTest, IdentifiersOutsideTheTableShowTheirBytesInDecimal) {
    struct Case {
        Command Value;
        std::int32_t Key;
        const char* Text;
    };
    // The second case is the largest possible key, and the third shows that a default Command is
    // two zero bytes. The last swaps the bytes of FirmwareVersionRequest, which matches no named
    // command, so the text falls back to the numbers.
    const Case cases[] = {
        {Command(0x41, 0x42), 650066, "65, 66"},
        {Command(0xFF, 0xFF), 2550255, "255, 255"},
        {Command(), 0, "0, 0"},
        {Command('v', 'r'), 1180114, "118, 114"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(c.Value.GetHashCode(), c.Key);
        EXPECT_EQ(c.Value.ToString(), c.Text);
    }
}

TEST(CommandTest, ComparesBothBytesAndCaseMatters) {
    const Command rv('r', 'v');
    EXPECT_EQ(rv, Commands::FirmwareVersionRequest());
    EXPECT_TRUE(rv.Equals(Commands::FirmwareVersionRequest()));
    EXPECT_TRUE(Command::Equals(rv, Command('r', 'v')));
    EXPECT_NE(rv, Commands::FirmwareVersionResponse());
    // Order counts: the same two bytes swapped are a different identifier.
    EXPECT_FALSE(rv.Equals(Command('v', 'r')));
    EXPECT_NE(Command('r', 'v'), Command('r', 'w'));

    // Distinct keys for every possible identifier is what lets Command key a hash map.
    std::unordered_set<Command> set;
    for (int code = 0; code < 256; ++code) {
        // Steps of 51 reach 0, 51, 102, 153, 204 and 255, so both ends of the byte range are
        // covered with 6 values per code, 1536 identifiers in all.
        for (int subCode = 0; subCode < 256; subCode += 51) {
            set.insert(
                Command(static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(subCode)));
        }
    }
    std::unordered_set<std::int32_t> keys;
    for (Command c : set) {
        keys.insert(c.GetHashCode());
    }
    // A collision would leave fewer keys than identifiers. None occurs because the second byte is
    // at most 255, well below the factor of 10000.
    EXPECT_EQ(keys.size(), set.size());
}

// "Other" sits between entries that share a key, so the join has to work for duplicates that are
// not adjacent and still keep table order.
TEST(CommandsTest, IdentifiersSharingAKeyJoinTheirNamesEarliestFirst) {
    const NamedCommand table[] = {
        {"First", Command('x', 'y')},
        {"Other", Command('x', 'z')},
        {"Second", Command('x', 'y')},
        {"Third", Command('x', 'y')},
    };
    const auto map = Commands::BuildKnownCommands(table);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(Command('x', 'y').GetHashCode()), "First / Second / Third");
    EXPECT_EQ(map.at(Command('x', 'z').GetHashCode()), "Other");
}

}  // namespace
}  // namespace Varendal::Rfid::Devices::Internal::AT188
