#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qelc {
class QELCBaseOptionSet;
class QELCConfig;
class QELCConnectionOptions;
} // namespace qelc

// A handle on one option set, with plain C-string, integer, boolean and double access. Texts are
// returned as strings of their own, so a result stays valid whatever other calls follow.
class QELCCfgSet {
public:
    QELCCfgSet() = default;
    explicit QELCCfgSet(std::shared_ptr<qelc::QELCBaseOptionSet> set) : m_set(std::move(set)) {}

    // The stored text, else the default (empty for a null default).
    std::string GetString(const char* section, const char* param, const char* defaultValue) const;
    std::int32_t GetInteger(const char* section, const char* param, std::int32_t defaultValue) const;
    bool GetBool(const char* section, const char* param, bool defaultValue) const;
    double GetDouble(const char* section, const char* param, double defaultValue) const;
    bool SetInteger(const char* section, const char* param, std::int32_t value);
    bool SetBool(const char* section, const char* param, bool value);
    // With scrambled, the "enc" form: an obfuscation, never for a secret.
    bool SetString(const char* section, const char* param, const char* value, bool scrambled);
    bool SetDouble(const char* section, const char* param, double value);

    const std::shared_ptr<qelc::QELCBaseOptionSet>& set() const { return m_set; }
    void take(std::shared_ptr<qelc::QELCBaseOptionSet> set) { m_set = std::move(set); }

private:
    std::shared_ptr<qelc::QELCBaseOptionSet> m_set;
};

// The configuration for code that is not written against the option-set classes: one instance per
// process, used on the main thread and at exit.
class QELCCfg {
public:
    static QELCCfg& Instance();
    virtual ~QELCCfg() = default;

    // Bit 0x2 selects the user set, bit 0x1 the common set, of the shared configuration (or of the
    // one given).
    void Init(std::uint32_t which);
    void Init(std::uint32_t which, qelc::QELCConfig& config);
    // The common set, then the user set; false when a write failed.
    bool Flush();
    QELCCfgSet& User() { return m_user; }
    QELCCfgSet& Common() { return m_common; }

    static std::string BrandName();
    static std::int32_t BrandId();
    // prefix, brand name and suffix with nothing between them.
    static std::string BrandStr(const char* prefix, const char* suffix);
    static std::string String(const char* key);
    // Null for a null path; an invalid file throws qelc::QELCConfigException.
    static std::shared_ptr<qelc::QELCConnectionOptions> LoadConnection(const char* path);
    // Only a connection set, and only with a path.
    static bool SaveConnection(const std::shared_ptr<qelc::QELCBaseOptionSet>& options, const char* path);

private:
    qelc::QELCConfig* m_config = nullptr;
    QELCCfgSet m_user;
    QELCCfgSet m_common;
};
