#include <gtest/gtest.h>

#include "sys/util/qel_keymap.h"

namespace {

// Checks the key translation tables through their lookup functions: a direct code lookup, the
// choice of a table from kind, tags, flags and masks, and the values read from a chosen table.
// Tables are named by index, so reordering them breaks these expectations even if their contents
// stay the same. The last test walks tables 0 and 1 together to show that one reverses the other.
TEST(KeyMap, MacKeyToQelKey) {
    struct Case {
        uint32_t code, key;
    } cases[] = {
        {0x00, 0x41}, {0x24, 0x0D}, {0x4C, 0x0D}, {0x37, 0x5B}, {0x3A, 0x12},
        {0x72, 0x2D}, {0x51, 0x6C}, {0x6E, 0x5D}, {0x7E, 0x26}, {0x36, 0xFF},
        {0x0A, 0xFF}, {0x47, 0xFF}, {0x3F, 0xFF}, {300, 0xFF},  {256, 0xFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MacKeyToQelKey(c.code), c.key) << std::hex << c.code;
}

TEST(KeyMap, TablesAreFoundByKindTagsAndMasks) {
    // The source mask picks among tables of one kind and source: for kind 0, 0x82 gives table 5,
    // 0x80 gives 4, 0x02 gives 3 and 0 gives 2. A mask of 0x100, or source flags of 1, finds none.
    struct Case {
        uint32_t kind, src, src_flags, src_mask, dst;
        int table; // -1: none
    } cases[] = {
        {0, kQELKeySetWin, 0, 0x82, kQELKeySetQel, 5},  {0, kQELKeySetWin, 0, 0x02, kQELKeySetQel, 3},
        {0, kQELKeySetWin, 0, 0x80, kQELKeySetQel, 4},  {0, kQELKeySetWin, 0, 0x00, kQELKeySetQel, 2},
        {0, kQELKeySetWin, 1, 0x00, kQELKeySetQel, -1}, {0, kQELKeySetWin, 0, 0x100, kQELKeySetQel, -1},
        {2, kQELKeySetQel, 0, 0x09, kQELKeySetQel, 9},  {2, kQELKeySetQel, 0, 0x01, kQELKeySetQel, 8},
        {2, kQELKeySetQel, 0, 0x08, kQELKeySetQel, 7},  {2, kQELKeySetQel, 0, 0x00, kQELKeySetQel, 6},
        {1, kQELKeySetMac, 0, 0x00, kQELKeySetQel, 0},  {1, kQELKeySetQel, 0, 0xFF, kQELKeySetMac, 1},
        {1, kQELKeySetWin, 0, 0x00, kQELKeySetQel, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " mask 0x" << std::hex << c.src_mask);
        const QELKeyMap* m = FindKeyMap(c.kind, c.src, c.src_flags, c.src_mask, c.dst, 0, 0);
        EXPECT_EQ(m, c.table < 0 ? nullptr : KeyMapAt(uint32_t(c.table)));
    }
    EXPECT_EQ(KeyMapCount(), 10u);
    EXPECT_EQ(KeyMapAt(10), nullptr);
    // The same query with a destination mask of 0 finds table 2.
    EXPECT_EQ(FindKeyMap(0, kQELKeySetWin, 0, 0, kQELKeySetQel, 0, 0x100), nullptr) << "destination mask";
}

TEST(KeyMap, Entries) {
    struct Case {
        int table;
        uint32_t code, value;
    } cases[] = {
        {9, 0x41, 0x61}, {9, 0x31, 0x21}, {9, 0x60, 0xFF}, {9, 0xE7, 0x00}, {9, 0xDE, 0x22}, {8, 0x41, 0x41},
        {8, 0x31, 0x31}, {8, 0x65, 0x35}, {8, 0xBA, 0x3B}, {7, 0x41, 0x41}, {7, 0x32, 0x40}, {6, 0x5A, 0x7A},
        {6, 0x69, 0x39}, {6, 0x6F, 0x2F}, {5, 0x35, 0x6F}, {4, 0x35, 0x6F}, {2, 0x35, 0xBF}, {3, 0x35, 0xBF},
        {2, 0x47, 0x24}, {3, 0x47, 0x67}, {3, 0x53, 0x6E}, {5, 0x5C, 0x5B}, {5, 0x36, 0x10}, {5, 0x54, 0xFF},
        {1, 0x0D, 0x24}, {1, 0x5C, 0x37}, {1, 0x5B, 0x37}, {1, 0x41, 0x00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyMapEntry(KeyMapAt(uint32_t(c.table)), c.code), c.value)
            << "table " << c.table << " code 0x" << std::hex << c.code;
    EXPECT_EQ(KeyMapEntry(KeyMapAt(5), 256), kQELNoKey) << "codes from a peer past the table";
    EXPECT_EQ(KeyMapEntry(nullptr, 1), kQELNoKey);
}

// Table 1 undoes table 0 everywhere except keypad Enter, which comes back as Return.
TEST(KeyMap, PlatformTablesAreInverses) {
    const QELKeyMap* to_key = KeyMapAt(0);
    const QELKeyMap* to_mac = KeyMapAt(1);
    int mapped = 0;
    for (uint32_t code = 0; code < 256; ++code) {
        const uint32_t key = to_key->entries[code];
        // Zero is a real code here (0x00 maps to 0x41 and back), so only kQELNoKey marks a gap.
        if (key == kQELNoKey) continue;
        ++mapped;
        // 0x24 and 0x4C both map to 0x0D, and that entry can hold only one way back, 0x24.
        EXPECT_EQ(to_mac->entries[key], code == 0x4C ? 0x24u : code) << std::hex << code;
    }
    // Without this count, a table full of gaps would pass the loop with nothing compared.
    EXPECT_EQ(mapped, 100);
}

} // namespace
