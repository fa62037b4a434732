#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/property_list.h"

// The connect dialog's server choices without the widgets: server descriptions from the LAN
// browser or typed by hand, the connection name and address derived from them, and the rows of
// the server table.

namespace qelc {

class QELCConnectionOptions;
class QELCUserOptions;

constexpr const char* kManualServerDescription = "__server_by_manual_ip__";

// The description that stands for a server typed into the combo box.
qelp::Value manualServerEntry();
bool isManualServerEntry(const qelp::Value& server);

bool validName(const std::string& name);
bool validAddress(const std::string& address);

// "addr" (the box text for the manual entry), or the name when the address is shorter than 7
// characters and the name is valid and at least 7 long; ":port" is added when the address has no
// ':' and the native port is not 0.
std::string addressForServer(const qelp::Value& server, const std::string& boxText);
// "name" when valid, else the address.
std::string nameForServer(const qelp::Value& server, const std::string& boxText);

// Whether the address is one of this machine's own IPv4 addresses (loopback ones included).
bool isLocalHostAddress(const std::string& address);
// The same test on the addresses read once, now: for a whole table of addresses.
std::function<bool(const std::string&)> localHostAddresses();

// The table rows from a browser dictionary: only a {"QELNBServers", "items": [...]} list counts;
// rows are the native servers with an address that is not this machine's own. Empty otherwise.
std::vector<qelp::Value> serversFromBrowserInfo(const qelp::Value& info,
                                                const std::function<bool(const std::string&)>& isLocal);

// The text of a table cell: "name", "addr", or "qel_port" (the RDP port for an RDP-only server).
std::optional<std::string> serverCellText(const qelp::Value& server, const std::string& column);

// The combo box's visible item count for a history of that many entries: 5 to 15.
int visibleHistoryItems(size_t historyCount);

// A stored connection with the name and address, else new options from the default connection
// (null when neither name nor address is valid); a given user is stored with no password.
std::shared_ptr<QELCConnectionOptions> optionsForName(QELCUserOptions& user, const std::string& name,
                                                      const std::string& address,
                                                      const std::optional<std::string>& userName);

// An address split for connecting: the text before the first ':' and the port after it (4073 when
// there is none or it is 0). Nothing without an address, or when the port is not a decimal number
// up to 65535 (a port taken modulo 65536 would connect somewhere else); `problem` says which.
constexpr int kDefaultConnectionPort = 4073;
struct ConnectTarget {
    std::string name;
    std::string address;
    int port = 0;
};
enum class ConnectTargetProblem { None, NoAddress, BadPort };
std::optional<ConnectTarget> connectTarget(const std::optional<std::string>& name,
                                           const std::optional<std::string>& address,
                                           ConnectTargetProblem* problem = nullptr);

} // namespace qelc
