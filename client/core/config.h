#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/core/connection_options.h"
#include "client/core/option_set.h"
#include "client/core/si_query.h"
#include "client/core/user_options.h"

namespace qelp {
class SerialQueue;
class UserDefaults;
} // namespace qelp

namespace qelc {

// The application's configuration: the read-only common set (resource "qelclient.qelg"), the
// user set in the user defaults (seeded from the resource "qelclient.qelc") and a memory-only
// temporary set. The user set's flushes and history changes run on the serial queue "QELCConfig".
class QELCConfig {
public:
    // The process's configuration, over the standard user defaults.
    static QELCConfig& sharedConfig();
    // A configuration over another store (the start-up runs here).
    explicit QELCConfig(qelp::UserDefaults& store);
    ~QELCConfig();
    QELCConfig(const QELCConfig&) = delete;
    QELCConfig& operator=(const QELCConfig&) = delete;

    static const std::string& identifier();
    static const char* versionString() { return "1.0"; }
    static float version() { return 1.0f; }

    const std::shared_ptr<QELCCommonOptions>& common() const { return m_common; }
    const std::shared_ptr<QELCUserOptions>& user() const { return m_user; }
    const std::shared_ptr<QELCTempOptions>& temp() const { return m_temp; }

    // The common set, then the user set; false when a write failed.
    bool flush();
    bool checkFirstStart() { return m_user->isFirstStart(); }
    Ref commonDictionary() const;
    Ref commonDictionaryWithTemp() const;

    static std::shared_ptr<QELCConnectionOptions> connectionWithContentsOfFile(const std::string& path);
    static bool writeConnection(const std::shared_ptr<QELCConnectionOptions>& connection,
                                const std::string& path, bool atomically);

    // Keyring items. The key is the account; null attributes stand for the application's own item
    // (_basicSIQuery). Failures answer false or nothing; error, when given, says why.
    static std::optional<SIQuery> _basicSIQuery();
    static std::optional<SIQuery> _siSearchQueryForAttributes(const SIQuery& attributes);
    static bool existsValueSIForKey(const std::string& key, const SIQuery* attributes = nullptr,
                                    std::string* error = nullptr);
    static std::optional<std::string>
    valueSIForKey(const std::string& key, const SIQuery* attributes = nullptr, std::string* error = nullptr);
    static bool setValueSI(const std::string& value, const std::string& key,
                           const SIQuery* attributes = nullptr, std::string* error = nullptr);
    static bool removeValueSIForKey(const std::string& key, const SIQuery* attributes = nullptr,
                                    std::string* error = nullptr);

    // Brand strings from the string table.
    static std::string string(const std::string& key);
    static std::int32_t brandId();
    static std::string brandName();
    // prefix, a space when a prefix was given (even an empty one), the brand name, a space, suffix.
    static std::string brandStrWithPrefix(const char* prefix, const char* suffix);

private:
    std::shared_ptr<qelp::SerialQueue> m_queue;
    std::shared_ptr<QELCCommonOptions> m_common;
    std::shared_ptr<QELCUserOptions> m_user;
    std::shared_ptr<QELCTempOptions> m_temp;
};

} // namespace qelc
