#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/property_list.h"

// The rows of the connect dialog's "Available Servers" table, made from the browser's list
// dictionary (the data of its list event, or getServers).
struct AvailableServerRow {
    std::string name;
    std::string addr;
    std::string port;   // "qel_port": every row is a native server
    qelp::Value server; // the server dictionary the row shows
};

// Servers with a non-empty address that does not name this host and that answer isQELServer, in
// list order. Anything that is not a list dictionary with items gives no rows. isLocalHost says
// whether an address is one of this host's.
std::vector<AvailableServerRow>
AvailableServerRows(const qelp::Value& list, const std::function<bool(const std::string&)>& isLocalHost);

// Whether an IPv4 address in dotted form is one of this host's: a loopback address or the address
// of one of its interfaces.
bool IsLocalHostAddress(const std::string& addr);
