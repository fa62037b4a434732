/*
 * Turns the browser's list dictionary into table rows and tells whether an IPv4 address belongs to
 * this machine. Both functions keep no state, and the second fits the first's isLocalHost
 * parameter.
 */
#include "client/windows/discovery/available_servers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "client/windows/discovery/net_browser.h"

using qelp::Value;

std::vector<AvailableServerRow>
AvailableServerRows(const Value& list, const std::function<bool(const std::string&)>& isLocalHost) {
    std::vector<AvailableServerRow> rows;
    // The "QELNBServers" key only marks the dictionary as a server list; the rows come from
    // "items".
    const Value* items = list.find("QELNBServers") ? list.find("items") : nullptr;
    if (!items || items->kind() != Value::Kind::Array) return rows;
    auto text = [](const Value& server, const char* key) {
        const Value* v = server.find(key);
        if (!v) return std::string();
        // The manual entry holds its port as a number.
        return v->kind() == Value::Kind::String ? v->text() : std::to_string(v->toInt());
    };
    for (const Value& server : items->items()) {
        if (server.kind() != Value::Kind::Dictionary) continue;
        const std::string addr = text(server, "addr");
        // Without an isLocalHost function the host's own servers stay in, since calling an empty
        // std::function would throw.
        if (addr.empty() || (isLocalHost && isLocalHost(addr)) || !isQELServer(server)) continue;
        rows.push_back({text(server, "name"), addr, text(server, "qel_port"), server});
    }
    return rows;
}

bool IsLocalHostAddress(const std::string& addr) {
    in_addr a;
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
    if ((ntohl(a.s_addr) >> 24) == 127) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool local = false;
    for (ifaddrs* i = list; i && !local; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            local = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
    freeifaddrs(list);
    return local;
}
