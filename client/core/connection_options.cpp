/*
 * Builds connection option sets from a file, raw bytes, a property list or plain values, and puts
 * special cases in front of the base class's option storage. Reads and writes by section and
 * parameter pass the same checks in the same order: an empty section is refused, fixed screen
 * values come next, then the logon password, and the rest goes to the base class. The password is
 * kept through QELCConfig, under the user name and a query built from the connection's address.
 * User name and address must therefore be set before a password can be stored or found.
 */
#include "client/core/connection_options.h"

#include <arpa/inet.h>

#include <cstring>

#include "client/core/config.h"
#include "client/core/host_lookup.h"
#include "client/core/server_list.h"
#include "platform/base/property_list.h"

namespace qelc {

namespace {

// The screen parameters that a connection always answers with these values.
Ref pinnedScreenValue(const std::string& param) {
    // Null means that the parameter is not pinned. Both the getter and the setter rely on that, so
    // a parameter added here becomes read-only at once.
    if (param == "compress" || param == "synclb" || param == "syncurs") return Object::integer(1);
    if (param == "dev_rend_inter") return Object::integer(4);
    if (param == "dev_rend_down_inter") return Object::integer(2);
    if (param == "dev_rend_anti") return Object::boolean(false);
    if (param == "perfprof") return Object::integer(0);
    return nullptr;
}

bool isPassword(const std::string& section, const std::string& param) {
    return section == "logon" && param == "password";
}

} // namespace

std::shared_ptr<QELCConnectionOptions>
QELCConnectionOptions::connectionWithContentsOfFile(const std::string& path) {
    return optionsWithContentsOfFile<QELCConnectionOptions>(path);
}

std::shared_ptr<QELCConnectionOptions>
QELCConnectionOptions::connectionWithData(const void* bytes, size_t size, ConfigError* error) {
    // readPropertyList refuses more than kMaxPropertyListBytes and any nesting past its bound.
    const auto value = qelp::readPropertyList(bytes, size);
    // Unreadable bytes become a null list, which the callee rejects with the same error as a list
    // of the wrong shape.
    return connectionWithPropertyList(value ? Object::fromValue(*value) : nullptr, error);
}

// Accepts a list only when it has a version key and a dictionary under tag(); otherwise the result
// is null, and error is filled if the caller passed one.
std::shared_ptr<QELCConnectionOptions> QELCConnectionOptions::connectionWithPropertyList(const Ref& list,
                                                                                         ConfigError* error) {
    const Ref entry = list ? list->get(tag()) : nullptr;
    if (!list || !list->get(kOptionsVersionKey) || !entry || !entry->isDictionary()) {
        if (error) {
            *error = ConfigError{"NSCocoaErrorDomain", kFileReadCorruptFileError};
        }
        return nullptr;
    }
    const Ref version = list->get(kOptionsVersionKey);
    return optionsWithStorage<QELCConnectionOptions>(entry, nullptr, version->stringValue().value_or(""));
}

// Bare values carry no version of their own, so they are taken as written by the running version.
std::shared_ptr<QELCConnectionOptions> QELCConnectionOptions::connectionWithValues(const Ref& dictionary) {
    return optionsWithStorage<QELCConnectionOptions>(dictionary, nullptr, QELCConfig::versionString());
}

std::optional<std::string> QELCConnectionOptions::connectionDisplayName() {
    const auto name = connectionName();
    if (!name || name->empty()) {
        return std::nullopt;
    }
    const auto user = connectionUserName();
    if (!user || user->empty()) {
        return name;
    }
    return *name + " (" + *user + ")";
}

std::uint32_t QELCConnectionOptions::connectionIPAddress() {
    return lookUpIPv4(connectionHost(connectionAddress().value_or("")));
}

bool isPrivateIPv4(std::uint32_t address) {
    address = ntohl(address);
    return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1) ||
           (address >> 16) == ((192u << 8) | 168);
}

bool QELCConnectionOptions::storesPrivateIPAddress() {
    return isPrivateIPv4(connectionIPAddress());
}

bool QELCConnectionOptions::previousInstanceOK() {
    const Ref flag = storage()->get("key_previousInstanceOK");
    // A missing flag, or one that doesn't read as a boolean, counts as true.
    return flag ? flag->boolValue().value_or(true) : true;
}

void QELCConnectionOptions::setPreviousInstanceOK(bool ok) {
    storage()->set("key_previousInstanceOK", Object::boolean(ok));
}

Ref QELCConnectionOptions::valueForSection(const std::string& section, const std::string& param,
                                           const Ref& defaultValue) {
    if (section.empty()) {
        return nullptr;
    }
    if (section == "screen") {
        if (Ref pinned = pinnedScreenValue(param)) {
            return pinned;
        }
    }
    if (isPassword(section, param)) {
        const auto user = connectionUserName();
        const auto query = _basicConnectionSIQuery(false);
        if (!user || user->empty() || !query) {
            // defaultValue is not used for a password: without a user, a usable address or a
            // stored item the answer is null.
            return nullptr;
        }
        const auto password = QELCConfig::valueSIForKey(*user, &*query);
        return password ? Object::string(*password) : nullptr;
    }
    return QELCBaseOptionSet::valueForSection(section, param, defaultValue);
}

bool QELCConnectionOptions::setValue(const Ref& value, const std::string& section, const std::string& param) {
    if (section.empty()) {
        return false;
    }
    if (section == "screen" && pinnedScreenValue(param)) {
        // Reports success without storing anything, since the getter would go on answering the
        // pinned value.
        return true;
    }
    if (isPassword(section, param)) {
        const auto user = connectionUserName();
        if (!user || user->empty()) {
            return false;
        }
        // A null value deletes the stored password; the result is false when the address gives no
        // query.
        if (!value) {
            const auto query = _basicConnectionSIQuery(false);
            return query && QELCConfig::removeValueSIForKey(*user, &*query);
        }
        const auto text = value->stringValue();
        const auto query = _basicConnectionSIQuery(true);
        return text && query && QELCConfig::setValueSI(*text, *user, &*query);
    }
    return QELCBaseOptionSet::setValue(value, section, param);
}

std::optional<SIQuery> QELCConnectionOptions::_basicConnectionSIQuery(bool withLabel) {
    const auto name = connectionName();
    // Without a host the search would match the passwords of every host. A password belongs to
    // the host and port it was given for: a file naming the host with another port must not
    // receive it. Items stored without a port are the default port's.
    const auto target = connectTarget(std::string(), connectionAddress());
    if (!target) {
        return std::nullopt;
    }
    SIQuery query;
    query.creator = kCreatorQELC;
    query.type = kTypeRemoteLogin;
    query.service = target->address;
    query.port = static_cast<std::uint32_t>(target->port);
    query.portlessMatches = target->port == kDefaultConnectionPort;
    query.generic = "qelp";
    // Only the query for storing carries the connection's name. Lookups and removals leave it out,
    // so they don't depend on what the connection is called.
    if (withLabel && name && !name->empty()) {
        query.label = name;
    }
    return query;
}

} // namespace qelc
