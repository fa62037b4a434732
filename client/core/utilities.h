#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The base64 codec of the option strings. Flags: 0x1 no "=" padding, 0x2 no line breaks; lines
// hold 76 characters and are joined by CR LF.
constexpr std::uint32_t kBase64NoPadding = 0x1;
constexpr std::uint32_t kBase64NoLineBreaks = 0x2;

// The output capacity that Base64Encode requires; -1 for a negative length or one whose encoding
// would not fit in an i32.
std::int32_t Base64EncodedLength(std::int32_t length, std::uint32_t flags);
// Encodes; *outLength gives the capacity and receives the number of characters written (no
// terminating zero). False, writing nothing, when a pointer is missing or the capacity is short.
bool Base64Encode(const void* source, std::int32_t length, char* destination, std::int32_t* outLength,
                  std::uint32_t flags);
std::int32_t Base64DecodedLength(std::int32_t length);
// Decodes, skipping every character outside the alphabet; *outLength gives the capacity and
// receives the full decoded length. Without a destination only measures (and answers false); with
// a short one fills what fits with whole groups and answers false.
bool Base64Decode(const char* source, std::int32_t length, void* destination, std::int32_t* outLength);
std::int32_t Base64CharValue(char c);

// Whole-string helpers over the codec.
std::string base64EncodeString(const std::string& bytes, std::uint32_t flags);
std::string base64DecodeString(const std::string& text);

// The localized string of the key, or the default for a missing key; a missing key without a
// usable default gives "" when a default was given (an empty one) and nothing when none was.
std::optional<std::string> LocalizedStringWithDefault(const char* key, const char* defaultValue);
// Every "qelclient" in the text replaced by the localized string of the key "qelclient".
std::string LocalizeBrandInString(const std::string& text);
// The text of a UTF-8 C string; nothing for a null pointer or bytes that are not UTF-8.
std::optional<std::string> NSStringFromUTF8(const char* text);

namespace qelc {
// Overwrites a secret in place before its storage is given back, then empties it.
void wipeSecret(std::string* secret);
} // namespace qelc
