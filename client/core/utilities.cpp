/*
 * Converts option strings to and from base64, looks up localized text, checks UTF-8 and erases
 * secrets. The string helpers size a buffer with the length functions, run the pointer-level codec
 * on it, then cut the buffer to the count the codec reports. Base64Encode refuses a capacity below
 * what Base64EncodedLength computes for the same flags, so a change to the line or padding rules
 * must be made in both.
 */
#include "client/core/utilities.h"

#include <cstring>
#include <limits>

#include "client/core/bundle.h"
#include "platform/base/format.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kGroupsPerLine = 19; // 76 characters
constexpr const char* kPlaceholder = "__PlacE-HoldeR___";

} // namespace

// Gives an upper bound rather than the exact count, because the encoder writes a CR LF after the
// last whole group and then steps back over it. With flags 0, 5 bytes give 20 / 3 = 6, plus 5 % 3
// = 2, so 8 characters; one line adds 2. The capacity is 10, and 8 are reported as written.
std::int32_t Base64EncodedLength(std::int32_t length, std::uint32_t flags) {
    if (length < 0) {
        return -1;
    }
    // In 64 bits, since length * 4 no longer fits in an i32 from 536870912 bytes on.
    std::int64_t n = static_cast<std::int64_t>(length) * 4 / 3;
    if (!(flags & kBase64NoPadding)) {
        n += length % 3;
    }
    // A full last line counts an empty one after it: 57 bytes make 76 characters, so 2 lines and a
    // capacity of 80, of which 78 are kept.
    const std::int64_t lines = n / 76 + 1;
    const std::int64_t tail = n % 76;
    // Rounds up to a whole group even without padding: 4 bytes give 5, then 8, though the encoder
    // writes 6 characters.
    if (tail != 0 && tail % 4 != 0) {
        n += 4 - tail % 4;
    }
    const std::int64_t total = (flags & kBase64NoLineBreaks) ? n : n + 2 * lines;
    return total > std::numeric_limits<std::int32_t>::max() ? -1 : static_cast<std::int32_t>(total);
}

bool Base64Encode(const void* source, std::int32_t length, char* destination, std::int32_t* outLength,
                  std::uint32_t flags) {
    if (!source || !destination || !outLength || length < 0) {
        return false;
    }
    // The one capacity check: the writes below are not tested one by one, so they must stay within
    // this length.
    const std::int32_t needed = Base64EncodedLength(length, flags);
    if (needed < 0 || *outLength < needed) {
        return false;
    }
    const auto* in = static_cast<const std::uint8_t*>(source);
    const bool breaks = !(flags & kBase64NoLineBreaks);
    char* out = destination;
    const std::int32_t groups = length / 3;
    for (std::int32_t g = 0; g < groups; ++g) {
        const std::uint8_t* b = in + 3 * g;
        *out++ = kAlphabet[b[0] >> 2];
        *out++ = kAlphabet[((b[0] & 0x03) << 4) | (b[1] >> 4)];
        *out++ = kAlphabet[((b[1] & 0x0F) << 2) | (b[2] >> 6)];
        *out++ = kAlphabet[b[2] & 0x3F];
        if (breaks && (g + 1) % kGroupsPerLine == 0) {
            *out++ = '\r', *out++ = '\n';
        }
    }
    // The last line, possibly empty, ends with CR LF too; the last CR LF written is then taken
    // back, so an input of whole lines still ends with one.
    if (breaks) {
        *out++ = '\r', *out++ = '\n';
        out -= 2;
    }
    const std::int32_t rest = length % 3;
    // One or two bytes remain. A single byte gives two characters, with b1 = 0 filling the low
    // bits of the second; two bytes give three. Padding completes the four: "A" becomes "QQ==", or
    // "QQ" without padding.
    if (rest > 0) {
        const std::uint8_t* b = in + 3 * groups;
        const std::uint8_t b1 = rest == 2 ? b[1] : 0;
        *out++ = kAlphabet[b[0] >> 2];
        *out++ = kAlphabet[((b[0] & 0x03) << 4) | (b1 >> 4)];
        if (rest == 2) {
            *out++ = kAlphabet[(b1 & 0x0F) << 2];
        }
        if (!(flags & kBase64NoPadding)) {
            for (std::int32_t k = rest + 1; k < 4; ++k) {
                *out++ = '=';
            }
        }
    }
    *outLength = static_cast<std::int32_t>(out - destination);
    return true;
}

// An upper bound, as four characters decode to at most three bytes; the decoder reports the exact
// count.
std::int32_t Base64DecodedLength(std::int32_t length) {
    return length;
}

// The -1 also covers "=", CR and LF, which is how the decoder passes over padding and line breaks.
std::int32_t Base64CharValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool Base64Decode(const char* source, std::int32_t length, void* destination, std::int32_t* outLength) {
    if (!source || !outLength || length < 0) {
        return false;
    }
    const std::int32_t capacity = destination ? *outLength : 0;
    auto* out = static_cast<std::uint8_t*>(destination);
    std::int64_t total = 0;
    bool writing = destination != nullptr;
    std::uint32_t bits = 0;
    int count = 0;
    // Turns the collected characters into bytes: 4, 3, 2 or 1 of them give 3, 2, 1 or 0. For "QQ"
    // the count is 2 and bits is 1040; shifted left by 12 that is 0x410000, whose top byte is
    // 0x41, "A".
    auto flush = [&]() {
        const int bytes = count * 6 / 8;
        // The group's bits, high first, aligned to the top of 24.
        const std::uint32_t group = bits << (6 * (4 - count));
        // Once a group does not fit, writing stays off, so a shorter last group cannot land behind
        // a gap. The total goes on growing to report the full length.
        if (writing && total + bytes > capacity) {
            writing = false;
        }
        for (int k = 0; k < bytes; ++k) {
            if (writing) {
                out[total + k] = static_cast<std::uint8_t>(group >> (16 - 8 * k));
            }
        }
        total += bytes;
        bits = 0, count = 0;
    };
    for (std::int32_t i = 0; i < length; ++i) {
        const std::int32_t v = Base64CharValue(source[i]);
        if (v < 0) {
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            flush();
        }
    }
    // A last group of fewer than four characters is normal here, since "=" never counts.
    if (count > 0) {
        flush();
    }
    *outLength = static_cast<std::int32_t>(total); // at most 3/4 of an i32 length
    return destination != nullptr && writing;
}

// Too long an input gives an empty string, the same answer as for empty input.
std::string base64EncodeString(const std::string& bytes, std::uint32_t flags) {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) {
        return {};
    }
    const auto length = static_cast<std::int32_t>(bytes.size());
    const std::int32_t capacity = Base64EncodedLength(length, flags);
    if (capacity < 0) {
        return {};
    }
    std::string text(static_cast<size_t>(capacity), '\0');
    std::int32_t written = capacity;
    if (!Base64Encode(bytes.data(), length, text.data(), &written, flags)) {
        return {};
    }
    text.resize(static_cast<size_t>(written));
    return text;
}

std::string base64DecodeString(const std::string& text) {
    if (text.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) {
        return {};
    }
    const auto length = static_cast<std::int32_t>(text.size());
    std::string bytes(static_cast<size_t>(Base64DecodedLength(length)), '\0');
    std::int32_t written = static_cast<std::int32_t>(bytes.size());
    // The result can be ignored: the capacity equals the text length, which the decoded bytes
    // never exceed.
    Base64Decode(text.data(), length, bytes.data(), &written);
    bytes.resize(static_cast<size_t>(written));
    return bytes;
}

std::optional<std::string> LocalizedStringWithDefault(const char* key, const char* defaultValue) {
    if (!key) {
        return std::nullopt;
    }
    const bool usable = defaultValue && *defaultValue;
    // Without a usable default the placeholder is passed instead, so getting it back shows that
    // the key is missing.
    const std::string answer = qelc::localizedString(key, usable ? defaultValue : kPlaceholder);
    if (answer == kPlaceholder) {
        return defaultValue ? std::optional<std::string>("") : std::nullopt;
    }
    return answer;
}

std::string LocalizeBrandInString(const std::string& text) {
    static const std::string word = "qelclient";
    if (text.find(word) == std::string::npos) {
        return text;
    }
    const std::string brand = qelc::localizedString(word, "");
    std::string out;
    size_t at = 0;
    // Searches the source text and not the output, so a localized name that itself contains the
    // word is not replaced again.
    for (size_t hit; (hit = text.find(word, at)) != std::string::npos; at = hit + word.size()) {
        out.append(text, at, hit - at).append(brand);
    }
    return out.append(text, at, std::string::npos);
}

std::optional<std::string> NSStringFromUTF8(const char* text) {
    if (!text) {
        return std::nullopt;
    }
    std::string s(text);
    if (!qelp::isValidUtf8(s)) {
        return std::nullopt;
    }
    return s;
}

namespace qelc {

void wipeSecret(std::string* secret) {
    if (!secret) {
        return;
    }
    // Writes through a volatile pointer, since plain stores just before clear() could be dropped
    // as having no effect.
    volatile char* bytes = secret->data();
    for (size_t i = 0; i < secret->size(); ++i) {
        bytes[i] = 0;
    }
    secret->clear();
}

} // namespace qelc
