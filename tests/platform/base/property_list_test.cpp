/*
 * Checks that property lists survive writing and reading in XML and binary form, and that bad
 * input is refused. One sample dictionary goes through the library's own writers and readers and
 * through Python's plistlib, in both directions. Further down, small helpers assemble binary and
 * XML lists by hand, so that nesting, shared children, cycles and odd dates can be produced that
 * the writers are not asked for. Results come back as optionals, so each test checks for a value
 * before it looks inside.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/property_list.h"

using qelp::Value;

namespace qelp {
// Test failures show a value as its text.
void PrintTo(const Value& value, std::ostream* os) {
    *os << describe(value);
}
} // namespace qelp

namespace {

// Seconds from 2001-01-01 to 2020-01-02 03:04:05 UTC.
constexpr double kSampleDate = 599627045.0;

// The Python program below spells out the same contents as its expected dictionary, so a change
// here needs the same change there.
Value sampleDictionary() {
    Value inner = Value::dictionary();
    inner.set("empty", Value::array());
    Value list = Value::array();
    list.append("x");
    list.append(1);
    list.append(inner);
    Value d = Value::dictionary();
    d.set("text", "a<&>\xC3\xBC");
    d.set("neg", -5);
    // This is 3 * 2^32: cut down to 32 bits it would become 0.
    d.set("big", 12884901888LL);
    d.set("min", static_cast<long long>(INT64_MIN));
    d.set("real", 0.75);
    d.set("yes", true);
    d.set("no", false);
    const unsigned char blob[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    // The first byte is zero, so the length has to come from sizeof and not from a terminator.
    d.set("blob", Value::data(blob, sizeof blob));
    d.set("when", Value::date(kSampleDate));
    d.set("list", list);
    d.set("nothing", Value::dictionary());
    return d;
}

std::string scratchDir() {
    char pattern[] = "/tmp/qelp-plist-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array. On
    // failure the result is an empty string, which the caller has to check before building paths
    // from it.
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

void writeFile(const std::string& path, const void* data, size_t size) {
    // The stream is closed when the function returns, so the bytes are in the file before Python
    // or a later read opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a Python program with plistlib; returns its exit status.
int runPython(const std::string& program, const std::string& dir) {
    const std::string script = dir + "/check.py";
    writeFile(script, program.data(), program.size());
    // The quotes keep each path one shell argument. The result is useful for comparison with 0,
    // which means that the script ran and ended with exit status 0.
    return std::system(("python3 '" + script + "' '" + dir + "'").c_str());
}

// What plistlib must read from our files, and what it writes for us to read.
const char kPythonPeer[] = R"PY(
import datetime, plistlib, sys
d = sys.argv[1]
expected = {
    "text": "a<&>\u00fc", "neg": -5, "big": 12884901888, "min": -2**63, "real": 0.75,
    "yes": True, "no": False, "blob": bytes([0, 1, 0x7f, 0x80, 0xff]),
    "when": datetime.datetime(2020, 1, 2, 3, 4, 5),
    "list": ["x", 1, {"empty": []}], "nothing": {},
}
for name in ("ours.xml", "ours.bin"):
    with open(d + "/" + name, "rb") as f:
        got = plistlib.load(f)
    if got != expected:
        print(name, "differs:", got)
        sys.exit(1)
with open(d + "/theirs.xml", "wb") as f:
    plistlib.dump(expected, f, fmt=plistlib.FMT_XML)
with open(d + "/theirs.bin", "wb") as f:
    plistlib.dump(expected, f, fmt=plistlib.FMT_BINARY)
)PY";

class RoundTrip : public ::testing::TestWithParam<Value> {};

// The names go by position: index 0 is the sample dictionary and index 6 the empty array. A value
// added to the instantiation needs a name at the same place, or the lookup runs past the table.
std::string valueName(const ::testing::TestParamInfo<Value>& info) {
    static const char* const names[] = {"Dictionary", "String", "Integer",   "Real",
                                        "EmptyData",  "Date",   "EmptyArray"};
    return names[info.index];
}

} // namespace

TEST_P(RoundTrip, XmlAndBinaryGiveBackTheSameValue) {
    auto xml = qelp::writeXmlPropertyList(GetParam());
    ASSERT_TRUE(xml.has_value());
    auto fromXml = qelp::readPropertyList(xml->data(), xml->size());
    ASSERT_TRUE(fromXml.has_value()) << *xml;
    EXPECT_EQ(*fromXml, GetParam()) << *xml;

    auto bin = qelp::writeBinaryPropertyList(GetParam());
    ASSERT_TRUE(bin.has_value());
    // The size is checked first because the next line takes eight bytes from the start.
    ASSERT_GE(bin->size(), 8u);
    EXPECT_EQ(std::string(bin->begin(), bin->begin() + 8), "bplist00");
    // The same reader takes both forms and gets no hint about which one it is given.
    auto fromBin = qelp::readPropertyList(bin->data(), bin->size());
    ASSERT_TRUE(fromBin.has_value());
    EXPECT_EQ(*fromBin, GetParam());
}

// Apart from the sample these are lists whose top value is not a dictionary. The date is negative:
// 366 days of 86400 seconds before 2001, which is the start of 2000.
INSTANTIATE_TEST_SUITE_P(Values, RoundTrip,
                         ::testing::Values(sampleDictionary(), Value("plain"), Value(-1), Value(0.1),
                                           Value::data(nullptr, 0), Value::date(-31622400.0), Value::array()),
                         valueName);

TEST(PropertyList, PythonPlistlibReadsOursAndWeReadItsOwn) {
    const std::string dir = scratchDir();
    ASSERT_FALSE(dir.empty());
    const Value sample = sampleDictionary();
    auto xml = qelp::writeXmlPropertyList(sample);
    auto bin = qelp::writeBinaryPropertyList(sample);
    ASSERT_TRUE(xml && bin);
    writeFile(dir + "/ours.xml", xml->data(), xml->size());
    writeFile(dir + "/ours.bin", bin->data(), bin->size());
    // The script writes its own two files only after both of ours compared equal, so a failure has
    // to stop the test before they are read.
    ASSERT_EQ(runPython(kPythonPeer, dir), 0);
    for (const char* name : {"theirs.xml", "theirs.bin"}) {
        const std::string bytes = readFile(dir + "/" + name);
        auto read = qelp::readPropertyList(bytes.data(), bytes.size());
        ASSERT_TRUE(read.has_value()) << name;
        // Comparing with the sample closes the circle: Python wrote its own expected dictionary,
        // not a copy of the bytes it was given.
        EXPECT_EQ(*read, sample) << name;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(PropertyList, BinaryDatesKeepTheirFractionOnBothSidesOfTheEpoch) {
    // Both fractions are exact in a double. The negative one is -31622401 + 0.5 or -31622400 -
    // 0.5; mixing the two ways of splitting it would shift the date by a whole second.
    for (double seconds : {-31622400.5, 599627045.25}) {
        auto bin = qelp::writeBinaryPropertyList(Value::date(seconds));
        ASSERT_TRUE(bin.has_value());
        auto read = qelp::readPropertyList(bin->data(), bin->size());
        ASSERT_TRUE(read.has_value());
        EXPECT_DOUBLE_EQ(read->dateSeconds(), seconds);
    }
}

TEST(PropertyList, XmlIsEscapedAndKeysAreSorted) {
    Value d = Value::dictionary();
    // "b" is set before "a", so output in insertion order would fail the comparison of positions
    // below.
    d.set("b", "<&>");
    d.set("a", 1);
    auto xml = qelp::writeXmlPropertyList(d);
    ASSERT_TRUE(xml.has_value());
    EXPECT_NE(xml->find("&lt;&amp;&gt;"), std::string::npos) << *xml;
    EXPECT_LT(xml->find("<key>a</key>"), xml->find("<key>b</key>"));
}

TEST(PropertyList, ValuesThatCannotBeStoredAreRefused) {
    EXPECT_FALSE(qelp::writeXmlPropertyList(Value()).has_value());
    Value withNone = Value::array();
    // The value that cannot be stored sits one level down, so the writer must refuse the whole
    // list and not just look at the top.
    withNone.append(Value());
    EXPECT_FALSE(qelp::writeBinaryPropertyList(withNone).has_value());
    // The format's dates are 32-bit seconds.
    EXPECT_FALSE(qelp::writeXmlPropertyList(Value::date(1e12)).has_value());
}

TEST(PropertyList, MalformedInputGivesNothing) {
    auto bin = qelp::writeBinaryPropertyList(sampleDictionary());
    ASSERT_TRUE(bin.has_value());
    // The first half keeps the header but loses the trailer, which the binary format puts at the
    // end and which is needed to find the objects.
    const std::string truncated(bin->begin(), bin->begin() + static_cast<long>(bin->size() / 2));
    std::string deep;
    // The tags are balanced, so it is the depth, ten past the limit before the innermost array,
    // that makes this input bad.
    for (size_t i = 0; i < qelp::kMaxPropertyListDepth + 10; ++i) {
        deep += "<array>";
    }
    for (size_t i = 0; i < qelp::kMaxPropertyListDepth + 10; ++i) {
        deep += "</array>";
    }
    deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + deep + "</plist>";
    // A dictionary key holding a NUL character would make the library abort the process.
    const std::string binaryNulKey(
        "bplist00\xd1\x01\x02\x53\x61\x00\x62\x10\x01\x08\x0b\x0f\x00\x00\x00\x00\x00"
        "\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11",
        52);
    std::string badOffsetTable(bin->begin(), bin->end());
    badOffsetTable[badOffsetTable.size() - 1] = '\x7f'; // offset table past the end
    // Inputs with raw NUL bytes are built with an explicit length, since a std::string made from a
    // plain literal ends at the first NUL.
    const std::string cases[] = {
        "",
        binaryNulKey,
        badOffsetTable,
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a&#0;b</key><true/></dict></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a&#x000;</string></plist>",
        std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a\0b</string></plist>", 70),
        truncated,
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>x",
        "bplist00",
        std::string("\x00\x01\x02", 3),
        deep,
    };
    for (const std::string& input : cases) {
        // The message is cut to 40 characters because the deeply nested input would flood the log.
        EXPECT_FALSE(qelp::readPropertyList(input.data(), input.size()).has_value()) << input.substr(0, 40);
    }
    // A null pointer is refused even when the length claims that there are bytes.
    EXPECT_FALSE(qelp::readPropertyList(nullptr, 10).has_value());
    // A character reference to anything but NUL is fine.
    const std::string amp =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>&#65;&#x10;&amp;</string></plist>";
    auto read = qelp::readPropertyList(amp.data(), amp.size());
    ASSERT_TRUE(read.has_value());
    // The three references become "A" (decimal 65), the control character 0x10 and "&".
    EXPECT_EQ(read->text(), "A\x10&");
}

TEST(PropertyList, TypedReadsFallBackForOtherKinds) {
    const Value d = sampleDictionary();
    EXPECT_EQ(d.find("neg")->toInt(), -5);
    EXPECT_EQ(d.find("real")->toInt(), 0);
    EXPECT_DOUBLE_EQ(d.find("neg")->toReal(), -5.0);
    EXPECT_EQ(d.find("text")->toInt(42), 42);
    EXPECT_TRUE(d.find("yes")->toBool());
    // A missing key gives a null pointer, so the other lines may dereference find() only because
    // the sample sets those keys.
    EXPECT_EQ(d.find("missing"), nullptr);
    EXPECT_EQ(d.find("list")->size(), 3u);
    EXPECT_TRUE(d.find("text")->items().empty());
    // 1e300 is beyond any 64-bit integer, and converting such a double is undefined in C++, so the
    // fallback comes back instead.
    EXPECT_EQ(Value(1e300).toInt(9), 9);
}

namespace {

// A binary property list from its objects' bytes: four-byte offsets and references, the first
// object on top.
std::string binaryList(const std::vector<std::string>& objects) {
    // The layout is header, objects, offset table, trailer. For one five-byte object the object
    // starts at 8 and the table at 13; four bytes of offset and 32 of trailer make 49 in all.
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        out += object;
    }
    // Has to be taken before the offsets are appended, because it is the position where they
    // begin.
    const uint64_t table = out.size();
    // Writes the high byte first: put(8, 4) appends 00 00 00 08.
    auto put = [&out](uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    for (uint32_t offset : offsets) {
        put(offset, 4);
    }
    // The trailer has a fixed size of 32 bytes: these six, the two sizes, and three numbers of
    // eight bytes.
    out += std::string(6, '\0');
    out += '\x04'; // offset size
    out += '\x04'; // reference size
    put(objects.size(), 8);
    put(0, 8); // the top object
    put(table, 8);
    return out;
}

// The four bytes must agree with the reference size that binaryList writes into the trailer.
std::string ref(uint32_t object) {
    std::string r;
    for (int i = 3; i >= 0; --i) {
        r += static_cast<char>((object >> (8 * i)) & 0xFF);
    }
    return r;
}

// Arrays nested `levels` deep: the top one holds the next, the last one is empty.
std::string binaryNested(size_t levels) {
    std::vector<std::string> objects;
    // Written as i + 1 < levels so that 0 does not wrap around; 0 and 1 both give a single empty
    // array. For 3 the objects are an array holding object 1, an array holding object 2, and an
    // empty one.
    for (size_t i = 0; i + 1 < levels; ++i) {
        // The low four bits of the marker are the number of elements, so 0xA1 is followed by one
        // reference and 0xA0 by none.
        objects.push_back("\xA1" + ref(static_cast<uint32_t>(i + 1)));
    }
    objects.push_back("\xA0");
    return binaryList(objects);
}

// The comment holds an <array> tag that must not count as nesting; if it did, the case at the
// bound would be refused.
std::string xmlNested(size_t levels) {
    std::string xml = "<?xml version=\"1.0\"?><!-- <array> --><plist version=\"1.0\">";
    for (size_t i = 0; i < levels; ++i) {
        xml += "<array>";
    }
    for (size_t i = 0; i < levels; ++i) {
        xml += "</array>";
    }
    return xml + "</plist>";
}

// Counts the arrays that hold exactly one element. The innermost is empty and not counted, so
// bound + 1 nested arrays give bound. It walks in a loop, so its own stack does not grow with the
// depth.
size_t nestingOf(const Value& value) {
    size_t depth = 0;
    for (const Value* v = &value; v->kind() == Value::Kind::Array && v->size() == 1; v = &v->items()[0]) {
        ++depth;
    }
    return depth;
}

} // namespace

// The library builds and frees its tree by recursion: hostile nesting must be refused before it
// gets the bytes (these crashed the process), and a list of shared children or a cycle must not
// expand.
TEST(PropertyList, NestingAndExpansionAreMeasuredBeforeTheTreeIsBuilt) {
    const size_t bound = qelp::kMaxPropertyListDepth;
    // Object i holds object i+1 twice: `levels` of them expand to 2^(levels+1) - 1 values.
    auto sharedChain = [](uint32_t levels) {
        // With levels = 2 the top array holds object 1 twice and that holds object 2 twice: 1 + 2
        // + 4 = 7 values from three objects. The input grows by one object per level while the
        // values double.
        std::vector<std::string> objects;
        for (uint32_t i = 0; i < levels; ++i) {
            objects.push_back("\xA2" + ref(i + 1) + ref(i + 1));
        }
        objects.push_back("\xA0");
        return binaryList(objects);
    };
    // The shared chains of 15 and 16 levels are chosen for this limit: they expand to 65535 and
    // 131071 values, either side of 65536. Another limit needs other lengths.
    static_assert(qelp::kMaxPropertyListNodes == 1 << 16);
    // An array whose count follows the marker as an integer object (0x12: four bytes).
    std::vector<std::string> wide{"\xAF\x12" + ref(9), "\x09"};
    // The low four bits of 0xAF say that the count comes separately; ref(9) serves there as the
    // four-byte integer 9. The nine references all name object 1, which is allowed while the total
    // stays small.
    for (int i = 0; i < 9; ++i) {
        wide[0] += ref(1);
    }
    const struct {
        const char* what;
        std::string bytes;
        bool read;
        size_t nesting;
    } cases[] = {
        {"binary at the bound", binaryNested(bound + 1), true, bound},
        {"binary one past the bound", binaryNested(bound + 2), false, 0},
        {"binary 90,000 deep", binaryNested(90000), false, 0},
        {"binary shared children, 2^41 values", sharedChain(40), false, 0},
        {"binary shared children at the bound", sharedChain(15), true, 0},
        {"binary shared children past the bound", sharedChain(16), false, 0},
        {"binary array holding itself", binaryList({"\xA1" + ref(0)}), false, 0},
        {"binary reference past the objects", binaryList({"\xA1" + ref(5)}), false, 0},
        {"binary long count", binaryList(wide), true, 0},
        {"XML at the bound", xmlNested(bound + 1), true, bound},
        {"XML one past the bound", xmlNested(bound + 2), false, 0},
        {"XML 200,000 deep", xmlNested(200000), false, 0},
        {"XML unterminated tag", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array", false, 0},
        {"XML unterminated comment", "<?xml version=\"1.0\"?><plist><!-- <true/></plist>", false, 0},
    };
    for (const auto& c : cases) {
        const auto value = qelp::readPropertyList(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(value.has_value(), c.read) << c.what;
        // A nesting of 0 means that the depth is not compared, as for the shared chains, whose
        // arrays hold two elements and which nestingOf would not follow.
        if (value && c.nesting) {
            EXPECT_EQ(nestingOf(*value), c.nesting) << c.what;
        }
    }
    const std::string longCount = binaryList(wide);
    // Nine elements show that the separate count was used; the marker's low bits alone would say
    // 15.
    EXPECT_EQ(qelp::readPropertyList(longCount.data(), longCount.size())->size(), 9u);
}

// A binary date is a double; one the library cannot turn into seconds comes back as the most
// negative 32-bit numbers, which must be read without overflow.
TEST(PropertyList, DatesOutsideTheFormatsRangeReadWithoutOverflow) {
    for (const char* bits : {"\x7f\xf8\x00\x00\x00\x00\x00\x00", "\xc3\x00\x00\x00\x00\x00\x00\x00",
                             "\x7f\xf0\x00\x00\x00\x00\x00\x00"}) {
        // The entries contain NUL bytes, so the length 8 is given explicitly. The marker 0x33 in
        // front makes each a date object.
        const std::string list = binaryList({"\x33" + std::string(bits, 8)});
        const auto value = qelp::readPropertyList(list.data(), list.size());
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->kind(), Value::Kind::Date);
    }
}
