#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/option_set.h"

namespace qelc {

class QELCConnectionOptions;

constexpr std::int32_t kNotFound = 0x7fffffff;
extern const char* const kCfgHistoryUpdated; // "QELCLN_CfgHistoryUpdated"

// The user's settings: the connection history ("connect" / "custom", most recent first, at most
// 100 entries), the default connection ("connect" / "common") and the current connection ("host").
// A history entry made by insertConnection is the inserted set's own storage, so later changes
// through that set reach the history; sets made from the history get a storage of their own.
class QELCUserOptions : public QELCBaseOptionSet {
    QELC_OPTION_SET_CLASS(QELCUserOptions, "QELClientSettings")

    void checkSection(const std::string& section, bool forceCreation) override;
    Ref valueForSection(const std::string& section, const std::string& param,
                        const Ref& defaultValue) override;
    using QELCBaseOptionSet::valueForSection;

    // True the first time; stores "key_firstStart" without making the set dirty.
    bool isFirstStart();
    std::uint32_t maxHistoryCount() const { return 100; }
    void setMaxHistoryCount(std::uint32_t) {}

    Ref history();
    Ref mutableHistory();
    std::shared_ptr<QELCConnectionOptions> defaultConnection();
    void setDefaultConnection(const std::shared_ptr<QELCConnectionOptions>& connection);
    void clearHistory();
    bool resetAllHistory();

    std::int32_t indexOfCurrentConnection();
    // A missing address or user matches every entry with the name.
    std::int32_t indexOfConnection(const std::optional<std::string>& name,
                                   const std::optional<std::string>& address,
                                   const std::optional<std::string>& user = std::nullopt);
    std::vector<std::int32_t> indexesOfConnections(const std::optional<std::string>& name,
                                                   const std::optional<std::string>& address,
                                                   const std::optional<std::string>& user = std::nullopt);
    std::shared_ptr<QELCConnectionOptions> currentConnection();
    void setCurrentConnection(const std::shared_ptr<QELCBaseOptionSet>& connection);
    std::shared_ptr<QELCConnectionOptions> connectionAtHistoryIndex(std::int32_t index);
    std::shared_ptr<QELCConnectionOptions>
    connectionWithName(const std::optional<std::string>& name, const std::optional<std::string>& address,
                       const std::optional<std::string>& user = std::nullopt);
    void updateConnection(const std::shared_ptr<QELCBaseOptionSet>& connection,
                          const std::optional<std::string>& name = std::nullopt,
                          const std::optional<std::string>& address = std::nullopt,
                          const std::optional<std::string>& user = std::nullopt);
    bool insertConnection(const std::shared_ptr<QELCBaseOptionSet>& connection);
    // Posts kCfgHistoryUpdated with this set as the sender, on the calling thread.
    void notifyHistoryChanged();

private:
    bool matches(const Ref& entry, const std::optional<std::string>& name,
                 const std::optional<std::string>& address, const std::optional<std::string>& user);
};

} // namespace qelc
