#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/core/option_set.h"
#include "client/core/si_query.h"

namespace qelc {

// The error of connectionWithData: the domain and code of an unreadable file.
struct ConfigError {
    std::string domain;
    int code = 0;
};
constexpr int kFileReadCorruptFileError = 259;

// Whether an IPv4 address (network byte order) is in 10/8, 172.16/12 or 192.168/16.
bool isPrivateIPv4(std::uint32_t address);

// The options of one connection. The password is never in the storage: "logon" / "password" reads
// and writes the connection's item in the keyring. A few screen parameters are pinned.
class QELCConnectionOptions : public QELCBaseOptionSet {
    QELC_OPTION_SET_CLASS(QELCConnectionOptions, "QELClientConnect")

    // Throws QELCConfigException for an invalid file.
    static std::shared_ptr<QELCConnectionOptions> connectionWithContentsOfFile(const std::string& path);
    // Null, and the error NSCocoaErrorDomain 259, for data that is not an option-set property list
    // holding "QELClientConnect".
    static std::shared_ptr<QELCConnectionOptions> connectionWithData(const void* bytes, size_t size,
                                                                     ConfigError* error = nullptr);
    // What connectionWithData makes of the bytes once they are read: the file's top dictionary.
    static std::shared_ptr<QELCConnectionOptions> connectionWithPropertyList(const Ref& list,
                                                                             ConfigError* error = nullptr);
    // A set over a shallow copy of the dictionary, version "1.0".
    static std::shared_ptr<QELCConnectionOptions> connectionWithValues(const Ref& dictionary);

    std::optional<std::string> connectionName() { return stringForSection("host", "name"); }
    void setConnectionName(const std::optional<std::string>& name) { setString(name, "host", "name"); }
    std::optional<std::string> connectionAddress() { return stringForSection("host", "addr"); }
    void setConnectionAddress(const std::optional<std::string>& address) {
        setString(address, "host", "addr");
    }
    Ref connectionPhysicalAddress() { return valueForSection("host", "physaddr"); }
    void setConnectionPhysicalAddress(const Ref& address) { setValue(address, "host", "physaddr"); }
    std::optional<std::string> connectionUserName() { return stringForSection("logon", "username"); }
    // "name (user)", the name alone without a user, nothing without a name.
    std::optional<std::string> connectionDisplayName();

    // The IPv4 address of the host part in network byte order; 0 when there is no address or the
    // name does not resolve. A host name is asked of the resolver and the call waits for it: the
    // main thread uses HostLookup instead (client/core/host_lookup.h).
    std::uint32_t connectionIPAddress();
    bool storesPrivateIPAddress();

    bool remotePrintingEnabled() { return boolForSection("world", "print", true); }
    void setRemotePrintingEnabled(bool enabled) { setBool(enabled, "world", "print"); }
    // "key_previousInstanceOK" at the top of the storage; absent reads as true. Setting it leaves
    // the dirty flag alone.
    bool previousInstanceOK();
    void setPreviousInstanceOK(bool ok);

    Ref valueForSection(const std::string& section, const std::string& param,
                        const Ref& defaultValue) override;
    using QELCBaseOptionSet::valueForSection;
    bool setValue(const Ref& value, const std::string& section, const std::string& param) override;

    // The keyring attributes of the connection's password; nothing without an address.
    std::optional<SIQuery> _basicConnectionSIQuery(bool withLabel);
};

} // namespace qelc
