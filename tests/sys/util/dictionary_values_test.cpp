// Numbers and booleans read out of property-list dictionaries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/base/property_list.h"
#include "sys/util/qel_queries.h"

namespace {

// Both tests read this one dictionary. Its values sit at the edges of the number types: -129 is
// one below the 8-bit minimum, 2 to the 40th needs more than 32 bits, and 2.5 has a fraction that
// no integer keeps. The keys "yes", "one" and "text" hold three kinds of value that all look like
// 1, so a lookup that coerces between kinds is caught.
qelp::Value sample() {
    qelp::Value d = qelp::Value::dictionary();
    d.set("small", 100);
    d.set("negative", -129);
    // int64_t is long on some platforms and long long on others, so the cast settles which type is
    // passed to set.
    d.set("wide", (long long)(int64_t(1) << 40));
    d.set("max64", (long long)std::numeric_limits<int64_t>::max());
    d.set("whole", 42.0);
    d.set("half", 2.5);
    d.set("huge", 1e300);
    // This is 2 to the 63rd, which a double holds exactly. The largest int64_t is one less, but it
    // rounds up to this same number when turned into a double, so an upper bound tested in doubles
    // must exclude it.
    d.set("two63", 9223372036854775808.0);
    d.set("nan", std::nan(""));
    d.set("yes", true);
    d.set("no", false);
    d.set("one", 1);
    d.set("text", "1");
    return d;
}

} // namespace

TEST(DictionaryValues, NumbersConvertWhenTheyFitTheType) {
    const qelp::Value d = sample();
    struct Case {
        const char* key;
        QELNumberType type;
        bool ok;
        double expected; // the stored value, read back as a double
    };
    const Case cases[] = {
        {"small", kQELNumberSInt8, true, 100},
        {"small", kQELNumberFloat32, true, 100},
        {"negative", kQELNumberSInt8, false, 0}, // -129 is below -128
        {"negative", kQELNumberSInt16, true, -129},
        {"wide", kQELNumberSInt32, false, 0},
        {"wide", kQELNumberSInt64, true, 1099511627776.0},
        {"wide", kQELNumberFloat64, true, 1099511627776.0},
        {"max64", kQELNumberSInt64, true, 9223372036854775807.0},
        {"whole", kQELNumberSInt32, true, 42},
        {"half", kQELNumberSInt32, false, 0}, // a fraction would be lost
        {"half", kQELNumberFloat32, true, 2.5},
        {"half", kQELNumberFloat64, true, 2.5},
        {"huge", kQELNumberFloat32, false, 0}, // beyond single precision
        {"huge", kQELNumberFloat64, true, 1e300},
        {"huge", kQELNumberSInt64, false, 0},
        {"two63", kQELNumberSInt64, false, 0}, // one past the largest 64-bit integer
        {"nan", kQELNumberSInt32, false, 0},
        {"yes", kQELNumberSInt32, false, 0}, // booleans are not numbers
        {"text", kQELNumberSInt32, false, 0},
        {"missing", kQELNumberSInt32, false, 0},
        {"small", QELNumberType(7), false, 0},
        {"small", QELNumberType(0), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " as type " << int(c.type));
        unsigned char out[8];
        // The pattern marks bytes that were never written. Eight bytes hold the widest of the
        // types, and a narrower result must leave the tail as it was.
        std::memset(out, 0xAB, sizeof out);
        const bool ok = CFDictionaryGetNumberValue(&d, c.key, c.type, out);
        EXPECT_EQ(ok, c.ok);
        if (!ok) {
            // Nothing is stored on failure.
            for (unsigned char b : out)
                EXPECT_EQ(b, 0xAB);
            continue;
        }
        double got = 0;
        size_t width = 0;
        // Each case copies the value out as its own type and records in width how many bytes that
        // type owns. Types 7 and 0 need no case, because their lookups are expected to fail and
        // take the continue above.
        switch (c.type) {
        case kQELNumberSInt8: {
            int8_t v;
            std::memcpy(&v, out, 1);
            got = v;
            width = 1;
            break;
        }
        case kQELNumberSInt16: {
            int16_t v;
            std::memcpy(&v, out, 2);
            got = v;
            width = 2;
            break;
        }
        case kQELNumberSInt32: {
            int32_t v;
            std::memcpy(&v, out, 4);
            got = v;
            width = 4;
            break;
        }
        case kQELNumberSInt64: {
            int64_t v;
            std::memcpy(&v, out, 8);
            got = double(v);
            width = 8;
            break;
        }
        case kQELNumberFloat32: {
            float v;
            std::memcpy(&v, out, 4);
            got = v;
            width = 4;
            break;
        }
        case kQELNumberFloat64: {
            double v;
            std::memcpy(&v, out, 8);
            got = v;
            width = 8;
            break;
        }
        }
        // Exact comparison is sound here: 100 and 2.5 have exact single-precision forms, and 1e300
        // is only expected back as a double.
        EXPECT_EQ(got, c.expected);
        // Only the type's own bytes are written.
        for (size_t i = width; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 0xAB);
    }
    // The table compares doubles, where 9223372036854775807.0 and double(v) both round to 2 to the
    // 63rd, so it would miss an error in the last digits. Reading the integer itself checks every
    // bit.
    int64_t exact = 0;
    ASSERT_TRUE(CFDictionaryGetNumberValue(&d, "max64", kQELNumberSInt64, &exact));
    EXPECT_EQ(exact, std::numeric_limits<int64_t>::max());
}

TEST(DictionaryValues, BooleansAndMissingArguments) {
    const qelp::Value d = sample();
    EXPECT_TRUE(CFDictionaryGetBoolValue(&d, "yes"));
    EXPECT_FALSE(CFDictionaryGetBoolValue(&d, "no"));
    EXPECT_FALSE(CFDictionaryGetBoolValue(&d, "one")); // a number, not a boolean
    EXPECT_FALSE(CFDictionaryGetBoolValue(&d, "missing"));
    EXPECT_FALSE(CFDictionaryGetBoolValue(&d, nullptr));
    EXPECT_FALSE(CFDictionaryGetBoolValue(nullptr, "yes"));

    // Not a dictionary: an array holding what a dictionary would.
    qelp::Value notDict = qelp::Value::array();
    // The array holds true, so a lookup that took any container's first value for the answer would
    // wrongly succeed.
    notDict.append(true);
    EXPECT_FALSE(CFDictionaryGetBoolValue(&notDict, "yes"));

    // The 5 must survive all the refused calls below, which shows that a bad argument stores
    // nothing.
    int32_t out = 5;
    EXPECT_FALSE(CFDictionaryGetNumberValue(nullptr, "small", kQELNumberSInt32, &out));
    EXPECT_FALSE(CFDictionaryGetNumberValue(&d, nullptr, kQELNumberSInt32, &out));
    EXPECT_FALSE(CFDictionaryGetNumberValue(&d, "small", kQELNumberSInt32, nullptr));
    EXPECT_FALSE(CFDictionaryGetNumberValue(&notDict, "small", kQELNumberSInt32, &out));
    EXPECT_EQ(out, 5);
}
