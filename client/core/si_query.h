#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qelc {

constexpr std::uint32_t kCreatorQELC = 0x51454C43;     // 'QELC'
constexpr std::uint32_t kTypeRemoteLogin = 0x726C6F67; // 'rlog'

// The attributes of a keyring item: a generic password found by its class, creator, type and
// service (plus the account the callers add); the generic attribute and the label are written
// with the item and never searched by.
struct SIQuery {
    std::string itemClass = "genp";
    std::optional<std::uint32_t> creator;
    std::optional<std::uint32_t> type;
    std::optional<std::string> service;
    std::optional<std::string> generic;
    std::optional<std::string> label;
    // A server's port: searched by; an item stored without one is found for portlessMatches.
    std::optional<std::uint32_t> port;
    bool portlessMatches = false;
};

} // namespace qelc
