/*
 * Checks the base64 routines against the system's base64 tool, the scrambled string form kept in
 * option sets, and the lookups that put the brand name into text. The base64 tests build
 * repeatable input, turn the tool's output into the expected text and compare the two. The
 * scrambled-string tests make dictionaries with an item and an enc entry, then read them back
 * directly or through an option set. No state is shared between tests; the comparison text goes
 * through a temporary file that is removed after use.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/core/config.h"
#include "client/core/enc_string.h"
#include "client/core/utilities.h"
#include "config_fixture.h"

namespace {

// 37 is odd, so the first 256 bytes all differ and the 300-byte input holds every byte value, zero
// included. The values start 11, 48, 85 and wrap at i = 7, where 270 becomes 14.
std::string bytesOf(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    }
    return s;
}

// What the encoder must give, built from coreutils' base64 with 76-character lines: CR LF between
// lines, and after the last full line when the input fills whole lines.
std::string reference(const std::string& bytes, std::uint32_t flags) {
    // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/qelb64-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    cfgtest::writeFile(path, bytes);
    std::string lf = cfgtest::run(std::string("base64 -w 76 ") + path);
    ::unlink(path);
    // The tool ends its last line with a newline whatever the length. Dropping it leaves the break
    // after a full last line to the rule below.
    while (!lf.empty() && lf.back() == '\n') {
        lf.pop_back();
    }
    // 57 bytes make 76 characters (57 / 3 * 4), so 57 or 114 bytes end on a full line and 58 do
    // not. Empty input needs its own test because 0 % 57 is 0 as well.
    if (!bytes.empty() && bytes.size() % 57 == 0) {
        lf += "\n";
    }
    std::string out;
    for (char c : lf) {
        if (c == '\n') {
            if (!(flags & kBase64NoLineBreaks)) out += "\r\n";
        } else if (c != '=' || !(flags & kBase64NoPadding)) {
            out += c;
        }
    }
    return out;
}

TEST(Base64, EncodesAsCoreutilsWithTheLineRule) {
    // The sizes sit on both sides of a three-byte group and of the first and second line ends; 300
    // bytes give 400 characters, five full lines and a short one.
    for (int n : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 300}) {
        for (std::uint32_t flags : {0u, 1u, 2u, 3u}) {
            const std::string in = bytesOf(n);
            const std::int32_t capacity = Base64EncodedLength(n, flags);
            std::string out(static_cast<size_t>(capacity), '\0');
            // The length goes in as the room available and comes back as the number of characters
            // written, which is why the output is resized to it.
            std::int32_t length = capacity;
            ASSERT_TRUE(Base64Encode(in.data(), n, out.data(), &length, flags)) << n << " " << flags;
            out.resize(static_cast<size_t>(length));
            EXPECT_EQ(out, reference(in, flags)) << n << " bytes, flags " << flags;
            // The capacity is a hard bound: one less fails and writes nothing.
            std::string short_(static_cast<size_t>(capacity), '#');
            // '#' is outside the base64 alphabet, so even one character written before the failure
            // would show in the comparison.
            std::int32_t shortLength = capacity - 1;
            EXPECT_FALSE(Base64Encode(in.data(), n, short_.data(), &shortLength, flags));
            EXPECT_EQ(short_, std::string(static_cast<size_t>(capacity), '#'));
        }
    }
}

TEST(Base64, KnownShapes) {
    struct Case {
        std::string in;
        std::uint32_t flags;
        std::string out;
    } cases[] = {
        {"abc", 0, "YWJj"},
        {"a", 0, "YQ=="},
        {"a", 1, "YQ"},
        {"", 0, ""},
        {bytesOf(57), 0, reference(bytesOf(57), 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64EncodeString(c.in, c.flags), c.out);
    }
    // 76 characters plus the closing CR LF make 78; flag 2 drops the break and leaves 76.
    EXPECT_EQ(base64EncodeString(bytesOf(57), 0).size(), 78u);
    EXPECT_EQ(base64EncodeString(bytesOf(57), 2).size(), 76u);
    const std::string b58 = base64EncodeString(bytesOf(58), 0);
    // 76 characters, CR LF, then four for the single byte left over: two characters and "==",
    // which start at offset 80.
    ASSERT_EQ(b58.size(), 82u);
    EXPECT_EQ(b58.substr(76, 2), "\r\n");
    EXPECT_EQ(b58.substr(80), "==");
    EXPECT_EQ(Base64EncodedLength(-1, 0), -1);
    // This many bytes would need about 2.86 billion characters, more than a signed 32-bit length
    // holds, so the answer is -1 as for a negative size.
    EXPECT_EQ(Base64EncodedLength(0x7fffffff, 0), -1);
}

TEST(Base64, DecodesSkippingNoiseAndReportsShortBuffers) {
    // A lone "Y" carries six bits, too few for a byte, so it gives nothing. "YWI" carries 18,
    // enough for two bytes even without padding.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"YQ==\r\n", "a"}, {"Y", ""}, {"YWJj", "abc"}, {" Y W\nJ j ", "abc"}, {"YWI", "ab"}, {"!!==", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64DecodeString(c.in), c.out) << c.in;
    }
    const std::string text = base64EncodeString(bytesOf(114), 0);
    std::string out(10, '\0');
    // Room for ten bytes takes three whole groups, nine bytes; a fourth group would need twelve.
    std::int32_t length = 10;
    EXPECT_FALSE(Base64Decode(text.data(), static_cast<std::int32_t>(text.size()), out.data(), &length));
    EXPECT_EQ(length, 114); // the full length, though only whole groups that fit were written
    EXPECT_EQ(out.substr(0, 9), bytesOf(9));
    // A null buffer with length 0 works as a size query: the call returns false but still reports
    // the bytes needed.
    length = 0;
    EXPECT_FALSE(Base64Decode(text.data(), static_cast<std::int32_t>(text.size()), nullptr, &length));
    EXPECT_EQ(length, 114);
    EXPECT_EQ(base64DecodeString(text), bytesOf(114));
    EXPECT_EQ(Base64CharValue('/'), 63);
    EXPECT_EQ(Base64CharValue('='), -1);
}

TEST(EncString, ScramblesReversiblyAndIsNotTheText) {
    // Three x's encode to "eHh4", so a run of them would repeat that group if the text were
    // encoded without scrambling. 58 bytes also carry the item past its first line.
    const std::string text(58, 'x');
    const qelc::Ref enc = qelc::qelCfgStringWithString(text);
    ASSERT_TRUE(enc);
    const qelc::Ref item = enc->get("item");
    ASSERT_TRUE(item && item->isData());
    EXPECT_EQ(item->text().size(), 82u);
    EXPECT_EQ(item->text().substr(76, 2), "\r\n");
    EXPECT_EQ(item->text().substr(80), "==");
    EXPECT_EQ(enc->get("enc")->integerValue(), 2);
    EXPECT_EQ(item->text().find("eHh4"), std::string::npos); // not plain base64 of the text
    EXPECT_EQ(qelc::qelCfgString(*enc), text);

    // enc 1 keeps the scrambled bytes as they are.
    const qelc::Ref raw = qelc::Object::dictionary();
    raw->set("item", qelc::Object::data(base64DecodeString(item->text())));
    raw->set("enc", qelc::Object::integer(1));
    EXPECT_EQ(qelc::qelCfgString(*raw), text);
    EXPECT_FALSE(qelc::qelCfgStringWithString(""));
}

TEST(EncString, StringGetterReadsEncFormsAndRefusesOthers) {
    qelc::QELCTempOptions set;
    ASSERT_TRUE(set.setEncString("Ünïcode text", "s", "p"));
    EXPECT_EQ(set.stringForSection("s", "p"), "Ünïcode text");
    EXPECT_TRUE(set.valueForSection("s", "p")->isDictionary()); // stored scrambled

    // The change is made on a copy of a good value, so the enc entry is all that differs from one
    // that reads back.
    const qelc::Ref notEnc = qelc::qelCfgStringWithString("hidden")->copy();
    notEnc->set("enc", qelc::Object::integer(0));
    set.setValue(notEnc, "s", "zero");
    // The default does not stand in for a value that is present but unreadable; the getter answers
    // nothing.
    EXPECT_EQ(set.stringForSection("s", "zero", "default"), std::nullopt);
    const qelc::Ref noEnc = notEnc->copy();
    noEnc->erase("enc");
    set.setValue(noEnc, "s", "none");
    EXPECT_EQ(set.stringForSection("s", "none"), std::nullopt);
    // Bytes that are not UTF-8 after unscrambling read as nothing.
    const qelc::Ref bad = qelc::Object::dictionary();
    // 0xFF occurs in no UTF-8 sequence, so the result is not text whatever comes before it.
    bad->set("item", qelc::Object::data(std::string("\x5a\xc3\x17\x71", 4))); // XORs to 00 00 00 FF
    bad->set("enc", qelc::Object::integer(1));
    set.setValue(bad, "s", "bad");
    EXPECT_EQ(set.stringForSection("s", "bad"), std::nullopt);
}

TEST(LocalizedStrings, MissingKeysAndBrand) {
    EXPECT_EQ(LocalizedStringWithDefault(nullptr, "x"), std::nullopt);
    EXPECT_EQ(LocalizedStringWithDefault("no such key", nullptr), std::nullopt);
    // An empty default is a real answer, distinct from the null default above, which gives no
    // string.
    EXPECT_EQ(LocalizedStringWithDefault("no such key", ""), "");
    EXPECT_EQ(LocalizedStringWithDefault("no such key", "fallback"), "fallback");
    EXPECT_EQ(LocalizedStringWithDefault("QELIDS_BRANDNAME", nullptr), "QELClient");

    EXPECT_EQ(qelc::QELCConfig::brandName(), "QELClient");
    EXPECT_EQ(qelc::QELCConfig::brandId(), 1);
    // A missing key with no value answers the key itself.
    EXPECT_EQ(qelc::QELCConfig::string("no such key"), "no such key");
    EXPECT_EQ(LocalizeBrandInString("About qelclient, qelclient!"), "About QELClient, QELClient!");

    // A prefix that is not null is followed by two spaces, even when empty, and a null one leaves
    // a single space. The suffix follows one space, so " Connection error." ends up after two.
    struct Case {
        const char* prefix;
        const char* suffix;
        std::string out;
    } cases[] = {
        {"", " Connection error.", "  QELClient  Connection error."},
        {nullptr, nullptr, " QELClient "},
        {"P", "S", "P  QELClient S"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qelc::QELCConfig::brandStrWithPrefix(c.prefix, c.suffix), c.out);
    }
    EXPECT_EQ(NSStringFromUTF8(nullptr), std::nullopt);
    // 0xC3 opens a two-byte sequence whose second byte is missing here.
    EXPECT_EQ(NSStringFromUTF8("\xc3"), std::nullopt);
    EXPECT_EQ(NSStringFromUTF8("ok"), "ok");
}

} // namespace
