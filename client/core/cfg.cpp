/*
 * Gives plain C-string and number access to the option sets of a QELCConfig. Each QELCCfgSet call
 * turns null texts into empty ones and passes the work to the set it holds; without a set, reads
 * give the default and writes answer false. QELCCfg::Init hands the user and common sets to these
 * handles, so it has to run before their values mean anything.
 */
#include "client/core/cfg.h"

#include "client/core/config.h"

namespace {

std::string text(const char* s) {
    return s ? s : "";
}

} // namespace

std::string QELCCfgSet::GetString(const char* section, const char* param, const char* defaultValue) const {
    // A null default is passed on as no fallback, which the set can tell from an empty one.
    std::optional<std::string> fallback;
    if (defaultValue) {
        fallback = defaultValue;
    }
    const auto value = m_set ? m_set->stringForSection(text(section), text(param), fallback) : std::nullopt;
    return value ? *value : text(defaultValue);
}

std::int32_t QELCCfgSet::GetInteger(const char* section, const char* param, std::int32_t defaultValue) const {
    return m_set ? m_set->integerForSection(text(section), text(param), defaultValue) : defaultValue;
}

bool QELCCfgSet::GetBool(const char* section, const char* param, bool defaultValue) const {
    return m_set ? m_set->boolForSection(text(section), text(param), defaultValue) : defaultValue;
}

double QELCCfgSet::GetDouble(const char* section, const char* param, double defaultValue) const {
    return m_set ? m_set->doubleForSection(text(section), text(param), defaultValue) : defaultValue;
}

bool QELCCfgSet::SetInteger(const char* section, const char* param, std::int32_t value) {
    return m_set && m_set->setInteger(value, text(section), text(param));
}

bool QELCCfgSet::SetBool(const char* section, const char* param, bool value) {
    return m_set && m_set->setBool(value, text(section), text(param));
}

bool QELCCfgSet::SetString(const char* section, const char* param, const char* value, bool scrambled) {
    if (!m_set) {
        return false;
    }
    // A null value is stored as empty text in the scrambled form, but the plain form below passes
    // it on as no value at all.
    if (scrambled) {
        return m_set->setEncString(text(value), text(section), text(param));
    }
    return m_set->setString(value ? std::optional<std::string>(value) : std::nullopt, text(section),
                            text(param));
}

bool QELCCfgSet::SetDouble(const char* section, const char* param, double value) {
    return m_set && m_set->setDouble(value, text(section), text(param));
}

QELCCfg& QELCCfg::Instance() {
    static QELCCfg instance;
    return instance;
}

void QELCCfg::Init(std::uint32_t which) {
    Init(which, qelc::QELCConfig::sharedConfig());
}

// Only the address is kept, so config has to outlive this object or the next Init. The two bits
// are independent: 3 takes both sets, and a set that is not selected keeps its earlier handle.
void QELCCfg::Init(std::uint32_t which, qelc::QELCConfig& config) {
    m_config = &config;
    config.checkFirstStart();
    if (which & 0x2) {
        m_user.take(config.user());
    }
    if (which & 0x1) {
        m_common.take(config.common());
    }
}

bool QELCCfg::Flush() {
    // Before any Init this flushes the shared configuration, creating it if need be.
    return (m_config ? *m_config : qelc::QELCConfig::sharedConfig()).flush();
}

std::string QELCCfg::BrandName() {
    return qelc::QELCConfig::brandName();
}

std::int32_t QELCCfg::BrandId() {
    return qelc::QELCConfig::brandId();
}

std::string QELCCfg::BrandStr(const char* prefix, const char* suffix) {
    return text(prefix) + BrandName() + text(suffix);
}

std::string QELCCfg::String(const char* key) {
    return key ? qelc::QELCConfig::string(key) : std::string();
}

std::shared_ptr<qelc::QELCConnectionOptions> QELCCfg::LoadConnection(const char* path) {
    return path ? qelc::QELCConfig::connectionWithContentsOfFile(path) : nullptr;
}

bool QELCCfg::SaveConnection(const std::shared_ptr<qelc::QELCBaseOptionSet>& options, const char* path) {
    // The cast gives null both for null options and for a set of another type, so either answers
    // false.
    const auto connection = std::dynamic_pointer_cast<qelc::QELCConnectionOptions>(options);
    return connection && path && qelc::QELCConfig::writeConnection(connection, path, true);
}
