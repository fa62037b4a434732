#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qelk {

constexpr std::chrono::milliseconds kKeyringTimeout{3000};

// The attributes of a generic-password item in the desktop's Secret Service. Items are found by
// creator, type, service and account only; the generic attribute and the label are stored with
// an item but never searched by, so a renamed connection still finds its password.
struct ItemAttributes {
    std::optional<std::uint32_t> creator; // four-character codes, first character in the high byte
    std::optional<std::uint32_t> type;
    std::string service;
    std::optional<std::string> generic;
    // The server's port. A search finds the items stored with it; with portlessMatches also the
    // items stored without any port (those belong to the default port).
    std::optional<std::uint32_t> port;
    bool portlessMatches = false;
};

// Every operation talks to the Secret Service over D-Bus and never prompts: a locked keyring, a
// missing service, a service that has not answered within kKeyringTimeout, or any other failure
// is answered with false or nothing and the reason in error.
// Nothing is ever kept anywhere else. The secret itself never appears in an error text.
bool existsItem(const ItemAttributes& attributes, const std::string& account, std::string* error = nullptr);
// The item's secret; nothing when there is none (error empty) or on failure (error says why).
std::optional<std::string> readItem(const ItemAttributes& attributes, const std::string& account,
                                    std::string* error = nullptr);
// Adds the item, or replaces the secret and label of the item that has the same attributes.
bool storeItem(const ItemAttributes& attributes, const std::string& account, const std::string& label,
               const std::string& secret, std::string* error = nullptr);
// Removes every item found by the attributes and account; false when there was none (error
// empty) or on failure.
bool removeItem(const ItemAttributes& attributes, const std::string& account, std::string* error = nullptr);

// The four-character code as its four characters, high byte first.
std::string fourCCString(std::uint32_t code);
constexpr std::uint32_t fourCC(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

} // namespace qelk
