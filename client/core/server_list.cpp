/*
 * Turns loosely typed server dictionaries and typed text into names, addresses, table cells and
 * connection targets. Text and numbers are read through two tolerant readers that turn a missing
 * or malformed field into "" or 0, so later steps test for those values instead of for errors.
 * Browser rows are filtered by a predicate passed in by the caller, which lets one snapshot of
 * local addresses serve a whole list. The marker in "desc" alone decides whether an entry takes
 * its address from the box text. No state is kept between calls.
 */
#include "client/core/server_list.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "client/core/connection_options.h"
#include "client/core/user_options.h"
#include "client/windows/discovery/net_browser.h"

namespace qelc {

namespace {

// A missing key and a value of another kind both give "", so callers cannot tell them apart from
// empty text.
std::string textOf(const qelp::Value& server, const char* key) {
    const qelp::Value* v = server.find(key);
    return v && v->kind() == qelp::Value::Kind::String ? v->text() : std::string();
}

// The browser's list holds its numbers as decimal text ("qel_port": "5900"); the manual entry
// holds numbers.
std::int64_t intOf(const qelp::Value& server, const char* key) {
    const qelp::Value* v = server.find(key);
    if (!v) {
        return 0;
    }
    if (v->kind() != qelp::Value::Kind::String) {
        return v->toInt(0);
    }
    const std::string& text = v->text();
    std::int64_t value = 0;
    // At most 18 characters, sign included, keeps the value below 10^18, so the sum below cannot
    // overflow 64 bits.
    if (text.empty() || text.size() > 18) {
        return 0;
    }
    // One stray character voids the whole number: "59x" gives 0, not 59. A lone "-" skips the loop
    // and gives 0 as well.
    for (size_t i = text[0] == '-' ? 1 : 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -value : value;
}

} // namespace

// The address and port are placeholders: addressForServer replaces both once it recognises the
// "desc" marker, so that marker must stay in step with isManualServerEntry.
qelp::Value manualServerEntry() {
    qelp::Value entry = qelp::Value::dictionary();
    entry.set("id", "0.0.0.0:0");
    entry.set("type", 1);
    entry.set("addr", "0.0.0.0");
    entry.set("name", "");
    entry.set("desc", kManualServerDescription);
    entry.set("sver", "0.0");
    entry.set("qel_pver", "0.0");
    entry.set("qel_port", 0);
    entry.set("cmax", 1);
    entry.set("qel_ccnt", 0);
    entry.set("qel_stat", 1);
    return entry;
}

bool isManualServerEntry(const qelp::Value& server) {
    return textOf(server, "desc") == kManualServerDescription;
}

bool validName(const std::string& name) {
    return !name.empty();
}

bool validAddress(const std::string& address) {
    return !address.empty() && address != "0.0.0.0";
}

std::string addressForServer(const qelp::Value& server, const std::string& boxText) {
    std::string address = textOf(server, "addr");
    std::int64_t port = intOf(server, "qel_port");
    if (isManualServerEntry(server)) {
        address = boxText;
        port = 0;
    }
    const std::string name = textOf(server, "name");
    // With "addr" "mac", "name" "studio-mac" and port 5900 the result is "studio-mac:5900". The
    // swap precedes the ':' test, so a name holding a ':' gets no port either.
    if (address.size() < 7 && validName(name) && name.size() >= 7) {
        address = name;
    }
    if (address.empty() || address.find(':') != std::string::npos || port == 0) {
        return address;
    }
    return address + ":" + std::to_string(port);
}

std::string nameForServer(const qelp::Value& server, const std::string& boxText) {
    const std::string name = textOf(server, "name");
    return validName(name) ? name : addressForServer(server, boxText);
}

// The returned function owns its list and can outlive this call, but misses later interface
// changes. If the interfaces cannot be read the list stays empty and only loopback addresses
// match.
std::function<bool(const std::string&)> localHostAddresses() {
    std::vector<in_addr_t> own;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            // An interface may come without an address, so the pointer is tested before its family
            // is read.
            if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
                own.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            }
        }
        ::freeifaddrs(list);
    }
    return [own = std::move(own)](const std::string& address) {
        in_addr wanted{};
        // Only plain dotted IPv4 text parses; a host name, an IPv6 address or "address:port"
        // counts as not local.
        if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1) {
            return false;
        }
        return (ntohl(wanted.s_addr) >> 24) == 127 || std::find(own.begin(), own.end(), wanted.s_addr) != own.end();
    };
}

bool isLocalHostAddress(const std::string& address) {
    return localHostAddresses()(address);
}

std::vector<qelp::Value> serversFromBrowserInfo(const qelp::Value& info,
                                                const std::function<bool(const std::string&)>& isLocal) {
    std::vector<qelp::Value> servers;
    // The presence of "QELNBServers" is enough; its value is not looked at.
    if (info.kind() != qelp::Value::Kind::Dictionary || !info.find("QELNBServers")) {
        return servers;
    }
    const qelp::Value* items = info.find("items");
    if (!items || items->kind() != qelp::Value::Kind::Array) {
        return servers;
    }
    for (const qelp::Value& server : items->items()) {
        if (server.kind() != qelp::Value::Kind::Dictionary) {
            continue;
        }
        const std::string address = textOf(server, "addr");
        if (!address.empty() && !isLocal(address) && isQELServer(server)) {
            servers.push_back(server);
        }
    }
    return servers;
}

// Nothing is returned for an unknown column, or for the port of a server of neither kind, whereas
// a missing name or address gives "". The native test comes first, so a server passing both shows
// its native port.
std::optional<std::string> serverCellText(const qelp::Value& server, const std::string& column) {
    if (column == "name" || column == "addr") {
        return textOf(server, column.c_str());
    }
    if (column == "qel_port") {
        if (isQELServer(server)) {
            return std::to_string(intOf(server, "qel_port"));
        }
        if (isRDPServer(server)) {
            return std::to_string(intOf(server, "rdp_port"));
        }
    }
    return std::nullopt;
}

int visibleHistoryItems(size_t historyCount) {
    // Clamping before the cast keeps a huge count within int: 0 gives 5, 8 stays 8 and 40 gives
    // 15.
    return static_cast<int>(std::clamp<size_t>(historyCount, 5, 15));
}

std::shared_ptr<QELCConnectionOptions> optionsForName(QELCUserOptions& user, const std::string& name,
                                                      const std::string& address,
                                                      const std::optional<std::string>& userName) {
    if (auto stored = user.connectionWithName(name, address, userName)) {
        return stored;
    }
    if (!validName(name) && !validAddress(address)) {
        return nullptr;
    }
    auto options = std::make_shared<QELCConnectionOptions>();
    if (auto defaults = user.defaultConnection()) {
        // Must come before the setters below, since it replaces the storage they write to. It
        // takes deep copies, so those edits leave the default connection unchanged.
        options->setOptions(*defaults);
    }
    options->setConnectionName(name);
    options->setConnectionAddress(address);
    if (userName) {
        options->setString(*userName, "logon", "username");
        // Removes a password copied from the default connection, which would otherwise be paired
        // with the given user name.
        options->setString(std::nullopt, "logon", "password");
    }
    return options;
}

std::optional<ConnectTarget> connectTarget(const std::optional<std::string>& name,
                                           const std::optional<std::string>& address,
                                           ConnectTargetProblem* problem) {
    // Stands in when the caller passes no `problem`, so the code below can set a reason without
    // testing the pointer.
    ConnectTargetProblem ignored;
    ConnectTargetProblem& why = problem ? *problem : ignored;
    why = ConnectTargetProblem::None;
    ConnectTarget target;
    target.name = name.value_or("");
    target.address = address.value_or("");
    const size_t colon = target.address.find(':');
    if (colon != std::string::npos) {
        const std::string digits = target.address.substr(colon + 1);
        target.address.resize(colon);
        if (target.address.empty()) {
            why = ConnectTargetProblem::NoAddress;
            return std::nullopt;
        }
        long port = 0;
        for (char c : digits) {
            // Testing the port before each multiplication keeps it at 655359 or less, so a long
            // digit string cannot overflow.
            if (c < '0' || c > '9' || port > 65535) {
                why = ConnectTargetProblem::BadPort;
                return std::nullopt;
            }
            port = port * 10 + (c - '0');
        }
        // The loop tests only the digits before the current one, so "70000" leaves it with 70000
        // and is caught here.
        if (port > 65535) {
            why = ConnectTargetProblem::BadPort;
            return std::nullopt;
        }
        target.port = static_cast<int>(port);
    }
    if (target.address.empty()) {
        why = ConnectTargetProblem::NoAddress;
        return std::nullopt;
    }
    if (target.name.empty()) {
        target.name = target.address;
    }
    // Also covers a bare trailing colon: "host:" has no digits to read and leaves the port at 0.
    if (target.port == 0) {
        target.port = kDefaultConnectionPort;
    }
    return target;
}

} // namespace qelc
