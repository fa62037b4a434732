/*
 * Keeps the user's connection history and default connection in section "connect": "custom" is the
 * history array, newest insertion first, and "common" the dictionary of defaults. Lookups read
 * through history(), while edits of single entries go through mutableHistory(), which stores a
 * copy and hands it out for changing. "host" and "logon" hold the current selection, which
 * indexOfCurrentConnection resolves to a history index. Methods that change the history for a
 * caller post kCfgHistoryUpdated once the change is in place; insertConnection leaves that to its
 * caller.
 */
#include "client/core/user_options.h"

#include "client/core/connection_options.h"
#include "platform/base/notification_center.h"

namespace qelc {

const char* const kCfgHistoryUpdated = "QELCLN_CfgHistoryUpdated";

void QELCUserOptions::checkSection(const std::string& section, bool forceCreation) {
    QELCBaseOptionSet::checkSection(section, forceCreation || section == "connect");
}

// For "connect"/"common" defaultValue is ignored: a missing dictionary is created and stored, so
// asking for the defaults can itself change the options.
Ref QELCUserOptions::valueForSection(const std::string& section, const std::string& param,
                                     const Ref& defaultValue) {
    if (section != "connect" || param != "common") {
        return QELCBaseOptionSet::valueForSection(section, param, defaultValue);
    }
    if (Ref found = QELCBaseOptionSet::valueForSection(section, param, nullptr)) {
        return found;
    }
    Ref common = Object::dictionary();
    QELCBaseOptionSet::setValue(common, section, param);
    return common;
}

// Asking uses up the answer: the first call stores the key and returns true, and later calls
// return false while the key remains.
bool QELCUserOptions::isFirstStart() {
    if (storage()->get("key_firstStart")) {
        return false;
    }
    storage()->set("key_firstStart", Object::boolean(true));
    return true;
}

// Replaces a missing or wrongly typed value with an empty stored array, so callers can use the
// result without a null check.
Ref QELCUserOptions::history() {
    Ref found = valueForSection("connect", "custom");
    if (found && found->isArray()) {
        return found;
    }
    Ref fresh = Object::array();
    setValue(fresh, "connect", "custom");
    return fresh;
}

// The copy is stored before the caller edits it, and insertConnection and updateConnection do no
// second setValue. Both therefore rely on the stored array being the one returned here.
Ref QELCUserOptions::mutableHistory() {
    Ref copy = history()->copy();
    setValue(copy, "connect", "custom");
    return copy;
}

std::shared_ptr<QELCConnectionOptions> QELCUserOptions::defaultConnection() {
    const Ref common = valueForSection("connect", "common");
    if (!common || !common->isDictionary()) {
        return nullptr;
    }
    return optionsWithStorage<QELCConnectionOptions>(common, nullptr, versionString());
}

void QELCUserOptions::setDefaultConnection(const std::shared_ptr<QELCConnectionOptions>& connection) {
    if (!connection) {
        removeSection("connect", "common");
        return;
    }
    auto defaults = QELCConnectionOptions::connectionWithValues(connection->storage());
    // The defaults must not carry one connection's identity, so host and logon go before they are
    // stored.
    defaults->storage()->erase("host");
    defaults->storage()->erase("logon");
    // Through the section copy, so the connection's own "screen" keeps its values.
    for (const char* pinned : {"compress", "synclb", "syncurs"}) {
        defaults->removeSection("screen", pinned);
    }
    setValue(defaults->storage(), "connect", "common");
}

void QELCUserOptions::clearHistory() {
    setValue(Object::array(), "connect", "custom");
    notifyHistoryChanged();
}

bool QELCUserOptions::resetAllHistory() {
    const Ref entries = history();
    const auto defaults = defaultConnection();
    if (entries->count() == 0 || !defaults) {
        return false;
    }
    Ref fresh = Object::array();
    for (const Ref& entry : entries->items()) {
        if (!entry || !entry->isDictionary()) {
            continue;
        }
        auto connection = optionsWithStorage<QELCConnectionOptions>(entry, nullptr, versionString());
        // Name and address are read before setOptions applies the defaults and put back after it,
        // so the entry can still be found by them.
        const auto name = connection->connectionName();
        const auto address = connection->connectionAddress();
        connection->setOptions(*defaults);
        connection->setConnectionName(name);
        connection->setConnectionAddress(address);
        fresh->items().push_back(connection->storage());
    }
    setValue(fresh, "connect", "custom");
    notifyHistoryChanged();
    return true;
}

// A name is required on both sides, while an absent address or user matches anything. An entry
// without a user name counts as "": it matches a search for user "" but not one for "guest". An
// entry without an address fails as soon as an address is asked for.
bool QELCUserOptions::matches(const Ref& entry, const std::optional<std::string>& name,
                              const std::optional<std::string>& address,
                              const std::optional<std::string>& user) {
    if (!entry || !entry->isDictionary()) {
        return false;
    }
    auto connection = QELCConnectionOptions::connectionWithValues(entry);
    const auto entryName = connection->connectionName();
    if (!entryName || !name || *entryName != *name) {
        return false;
    }
    if (address && connection->connectionAddress() != address) {
        return false;
    }
    return !user || connection->connectionUserName().value_or("") == *user;
}

std::int32_t QELCUserOptions::indexOfConnection(const std::optional<std::string>& name,
                                                const std::optional<std::string>& address,
                                                const std::optional<std::string>& user) {
    const Ref entries = history();
    for (size_t i = 0; i < entries->items().size(); ++i) {
        if (matches(entries->items()[i], name, address, user)) {
            return static_cast<std::int32_t>(i);
        }
    }
    return kNotFound;
}

std::vector<std::int32_t> QELCUserOptions::indexesOfConnections(const std::optional<std::string>& name,
                                                                const std::optional<std::string>& address,
                                                                const std::optional<std::string>& user) {
    std::vector<std::int32_t> found;
    const Ref entries = history();
    for (size_t i = 0; i < entries->items().size(); ++i) {
        if (matches(entries->items()[i], name, address, user)) {
            found.push_back(static_cast<std::int32_t>(i));
        }
    }
    return found;
}

std::int32_t QELCUserOptions::indexOfCurrentConnection() {
    // Turns an empty field into "not given", which matches() treats as a wildcard; an empty user
    // would otherwise match only entries without one.
    auto nonEmpty = [](std::optional<std::string> s) { return s && !s->empty() ? s : std::nullopt; };
    const auto name = stringForSection("host", "name");
    const auto address = nonEmpty(stringForSection("host", "addr"));
    const auto user = nonEmpty(stringForSection("logon", "username"));
    if (!name || name->empty()) {
        return kNotFound;
    }
    std::int32_t index = indexOfConnection(name, address, user);
    // The search widens step by step: name, address and user, then name and address, then the name
    // alone. A step is skipped when the field it would drop was not given, as it would repeat the
    // search before it.
    if (index == kNotFound && user) {
        index = indexOfConnection(name, address);
    }
    if (index == kNotFound && address) {
        index = indexOfConnection(name, std::nullopt);
    }
    return index;
}

std::shared_ptr<QELCConnectionOptions> QELCUserOptions::currentConnection() {
    const std::int32_t index = indexOfCurrentConnection();
    if (index != kNotFound) {
        if (auto connection = connectionAtHistoryIndex(index)) {
            return connection;
        }
    }
    return defaultConnection();
}

std::shared_ptr<QELCConnectionOptions> QELCUserOptions::connectionAtHistoryIndex(std::int32_t index) {
    const Ref entries = history();
    if (index < 0 || static_cast<size_t>(index) >= entries->items().size()) {
        return nullptr;
    }
    const Ref entry = entries->items()[static_cast<size_t>(index)];
    if (!entry || !entry->isDictionary()) {
        return nullptr;
    }
    return optionsWithStorage<QELCConnectionOptions>(entry, nullptr, versionString());
}

std::shared_ptr<QELCConnectionOptions>
QELCUserOptions::connectionWithName(const std::optional<std::string>& name,
                                    const std::optional<std::string>& address,
                                    const std::optional<std::string>& user) {
    const std::int32_t index = indexOfConnection(name, address, user);
    return index == kNotFound ? nullptr : connectionAtHistoryIndex(index);
}

bool QELCUserOptions::insertConnection(const std::shared_ptr<QELCBaseOptionSet>& set) {
    const auto connection = std::dynamic_pointer_cast<QELCConnectionOptions>(set);
    if (!connection) {
        return false;
    }
    // The block captures locals by reference, and updateConnection calls this method from inside
    // its own block, so onQueue has to finish before it returns and to allow nesting.
    onQueue([&] {
        const auto name = connection->connectionName();
        const auto address = connection->connectionAddress();
        const auto user = connection->connectionUserName();
        const Ref entries = mutableHistory();
        auto& items = entries->items();
        // Removing matches before the insertion moves a known connection to the front: with A, B,
        // C stored, inserting B gives B, A, C. The same name with another user is a separate entry
        // and stays. Without a name nothing matches, so nothing is removed. Trimming comes last
        // and drops entries from the old end.
        std::erase_if(items, [&](const Ref& entry) { return matches(entry, name, address, user); });
        items.insert(items.begin(), connection->storage());
        if (items.size() > maxHistoryCount()) {
            items.resize(maxHistoryCount());
        }
    });
    return true;
}

void QELCUserOptions::setCurrentConnection(const std::shared_ptr<QELCBaseOptionSet>& set) {
    if (!insertConnection(set)) {
        return;
    }
    const auto connection = std::dynamic_pointer_cast<QELCConnectionOptions>(set);
    onQueue([&] {
        setString(connection->connectionName(), "host", "name");
        setString(connection->connectionAddress(), "host", "addr");
        markDirty();
    });
    // Posted after the selection is written as well, so a listener that asks for the current
    // connection sees the new name and address.
    notifyHistoryChanged();
}

void QELCUserOptions::updateConnection(const std::shared_ptr<QELCBaseOptionSet>& set,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& address,
                                       const std::optional<std::string>& user) {
    const auto connection = std::dynamic_pointer_cast<QELCConnectionOptions>(set);
    if (!connection) {
        return;
    }
    bool changed = false;
    onQueue([&] {
        auto n = name, a = address, u = user;
        // Without search terms the connection's own identity is used. A caller that renames a
        // connection must pass the old name, or the old entry is not found and a second one is
        // inserted. An address or user without a name finds nothing either.
        if (!n && !a && !u) {
            n = connection->connectionName();
            a = connection->connectionAddress();
            u = connection->connectionUserName();
        }
        const std::int32_t index = indexOfConnection(n, a, u);
        if (index == kNotFound) {
            changed = insertConnection(connection);
            if (changed) {
                markDirty();
            }
            return;
        }
        const Ref entries = mutableHistory();
        // Replaces the entry where it stands, so an update keeps its place in the history, unlike
        // an insertion.
        entries->items()[static_cast<size_t>(index)] = connection->storage();
        changed = true;
        markDirty();
    });
    // The flag is set inside the block and read here, so the notification goes out after the block
    // and only for a real change.
    if (changed) {
        notifyHistoryChanged();
    }
}

void QELCUserOptions::notifyHistoryChanged() {
    qelp::NotificationCenter::defaultCenter().post(kCfgHistoryUpdated, this);
}

} // namespace qelc
