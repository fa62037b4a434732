/*
 * Turns option text into a scrambled dictionary and back. Writing scrambles the bytes and then
 * base64-encodes them; reading undoes the two steps in reverse, and picks the decoding by the
 * number stored under enc.
 */
#include "client/core/enc_string.h"

#include <array>
#include <cstdint>

#include "client/core/utilities.h"
#include "platform/base/format.h"

namespace qelc {

namespace {

constexpr std::array<std::uint8_t, 32> kScrambleTable = {
    0x5a, 0xc3, 0x17, 0x8e, 0x2b, 0xf4, 0x61, 0x09, 0xd7, 0x3c, 0xa5, 0x70, 0x1e, 0xb9, 0x44, 0xe2,
    0x86, 0x2f, 0xcb, 0x53, 0x98, 0x0d, 0x7a, 0xe6, 0x31, 0xbe, 0x4f, 0x95, 0x6c, 0x02, 0xd8, 0xa1,
};

// XOR with the same table undoes itself, so this one function both scrambles and restores. The
// table repeats: index 33 uses entry 1 again.
std::string scramble(std::string bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^
                                     kScrambleTable[i % kScrambleTable.size()]);
    }
    return bytes;
}

std::int64_t encOf(const Object& dictionary) {
    const Ref enc = dictionary.get("enc");
    return enc ? enc->integerValue().value_or(0) : 0;
}

} // namespace

Ref qelCfgStringWithString(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    Ref dictionary = Object::dictionary();
    dictionary->set("item", Object::data(base64EncodeString(scramble(text), 0)));
    dictionary->set("enc", Object::integer(2));
    return dictionary;
}

bool isQelCfgString(const Object& dictionary) {
    return dictionary.isDictionary() && encOf(dictionary) > 0;
}

std::optional<std::string> qelCfgString(const Object& dictionary) {
    const Ref item = dictionary.get("item");
    if (!item) {
        return std::nullopt;
    }
    // An enc of 1 holds the scrambled bytes directly; a higher number is taken as base64, so 3
    // reads like 2.
    const std::int64_t enc = encOf(dictionary);
    if (enc > 0 && item->isData()) {
        std::string text = scramble(enc == 1 ? item->text() : base64DecodeString(item->text()));
        // Damaged bytes may not decode to text; the item then has no value.
        if (!qelp::isValidUtf8(text)) {
            return std::nullopt;
        }
        return text;
    }
    return item->stringValue();
}

} // namespace qelc
