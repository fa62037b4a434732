// The test codec itself, pinned to the literal bytes of the wire layout, so that the tests that
// use it to judge the product rest on a known base.
#include <gtest/gtest.h>

#include "support/native_wire.h"

using namespace wire;

// Each message is encoded, compared with literal bytes and decoded again; the used count must
// cover the whole input. "two parts" takes 4 + (8 + 4) + (8 + 3) = 27 bytes, because a text part
// includes its closing zero.
TEST(WireCodec, EncodesTheLayoutByteForByte) {
    struct Case {
        const char* name;
        Message message;
        const char* bytes;
    } cases[] = {
        {"version record", version(0x00070000, 0),
         "02 00 01 00 40 00 00 00 08 00 00 00 00 00 07 00 00 00 00 00"},
        {"hello", message(HELLO), "FE 3F 00 00"},
        {"two parts", message(0x1234, {u32_part(0xA1B2C3D4), text_part("ab")}),
         "34 12 02 00 03 00 00 00 04 00 00 00 D4 C3 B2 A1 42 00 00 00 03 00 00 00 61 62 00"},
        {"empty part", message(7, {bytes_part(0, {})}), "07 00 01 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        Bytes b = encode(c.message);
        EXPECT_EQ(hex(b), c.bytes) << c.name;
        Message back;
        auto used = decode(b, back);
        ASSERT_TRUE(used) << c.name;
        EXPECT_EQ(*used, b.size()) << c.name;
        EXPECT_EQ(back, c.message) << c.name;
    }
}

TEST(WireCodec, WaitsForWholeMessages) {
    Bytes b = encode(message(9, {u32_part(1), text_part("xyz")}));
    Message m;
    // The message is 4 + 12 + 12 = 28 bytes long, so all prefixes from 0 to 27 bytes must be
    // refused, including cuts inside a header.
    for (size_t n = 0; n < b.size(); ++n)
        EXPECT_FALSE(decode(b.data(), n, m)) << n << " bytes";
    EXPECT_TRUE(decode(b.data(), b.size(), m));
}

TEST(WireCodec, ReadsPartsAsU32) {
    // A short part is read as little-endian and filled up with zeros: 34 12 gives 0x1234. Five
    // bytes, no bytes and index 4, past the last part, all give 0.
    Message m = message(1, {bytes_part(5, {0x34, 0x12}), bytes_part(64, Bytes(5, 1)), bytes_part(0, {}),
                            u32_part(0x01000003)});
    EXPECT_EQ(part_u32(m, 0), 0x1234u);
    EXPECT_EQ(part_u32(m, 1), 0u);
    EXPECT_EQ(part_u32(m, 2), 0u);
    EXPECT_EQ(part_u32(m, 3), 0x01000003u);
    EXPECT_EQ(part_u32(m, 4), 0u);
}
