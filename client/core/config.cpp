/*
 * Builds the application's option sets and keeps its keyring items. The constructor loads the
 * common set, opens the user set on the given store, seeds and upgrades it where needed, and adds
 * an empty temporary set. The keyring methods are static and share one path: lookup picks the
 * caller's attributes or the application's own item, derives the search from them, and
 * itemAttributes turns the result into what the store takes. The user set shares the serial queue
 * made here, and the destructor has to take it back before the queue goes.
 */
#include "client/core/config.h"

#include "client/core/bundle.h"
#include "platform/base/dispatch.h"
#include "platform/base/log_functions.h"
#include "platform/base/user_defaults.h"
#include "platform/keychain/secret_store.h"

namespace qelc {

namespace {

// The label and item class are left behind: setValueSI passes the label separately, and the class
// has been checked by the search step. A missing service becomes empty text.
qelk::ItemAttributes itemAttributes(const SIQuery& query) {
    qelk::ItemAttributes attributes;
    attributes.creator = query.creator;
    attributes.type = query.type;
    attributes.service = query.service.value_or("");
    attributes.generic = query.generic;
    attributes.port = query.port;
    attributes.portlessMatches = query.portlessMatches;
    return attributes;
}

// The given attributes, or the application's item for none, and the search made from them.
struct Lookup {
    // Kept beside the search because setValueSI stores with the full attributes, including the
    // generic one that a search drops.
    std::optional<SIQuery> item;
    std::optional<SIQuery> search;
};
// Both parts stay empty when there is no item to start from; an item of another class leaves only
// the search empty. Callers test search, and a filled search implies a filled item.
Lookup lookup(const SIQuery* attributes) {
    Lookup l;
    l.item = attributes ? std::optional<SIQuery>(*attributes) : QELCConfig::_basicSIQuery();
    l.search = l.item ? QELCConfig::_siSearchQueryForAttributes(*l.item) : std::nullopt;
    return l;
}

// One missing set fails the whole mirror, so a caller gets either every requested key or null, not
// a partial dictionary.
Ref mirror(const char* method, std::initializer_list<std::pair<const char*, const QELCBaseOptionSet*>> sets) {
    Ref dictionary = Object::dictionary();
    for (const auto& [key, set] : sets) {
        if (!set) {
            __NSDHLogPefixFu(2, method, "Failed to mirror options storage");
            return nullptr;
        }
        dictionary->set(key, set->storage());
    }
    return dictionary;
}

} // namespace

QELCConfig& QELCConfig::sharedConfig() {
    static QELCConfig config(qelp::UserDefaults::standard());
    return config;
}

QELCConfig::QELCConfig(qelp::UserDefaults& store)
    : m_queue(std::make_shared<qelp::SerialQueue>("QELCConfig")) {
    m_common = QELCBaseOptionSet::optionsWithResource<QELCCommonOptions>("qelclient.qelg");
    m_user = QELCBaseOptionSet::optionsWithUserDefaults<QELCUserOptions>(store);
    // Set before the start-up work below, since that may already change and flush the user set.
    m_user->setDispatchQueue(m_queue);
    // A set without data first gets the shipped defaults, if there are any. The version is then
    // read again, so the upgrade and flush run only if the set is still older than version(). A
    // current set that holds data skips the whole block.
    if (m_user->version() < version() || !m_user->hasData()) {
        const auto defaults = QELCBaseOptionSet::optionsWithResource<QELCUserOptions>("qelclient.qelc");
        if (defaults->hasData() && !m_user->hasData()) {
            m_user->setOptions(*defaults);
        }
        if (m_user->version() < version()) {
            m_user->upgradeToVersion(versionString(), defaults.get());
            m_user->flush();
        }
    }
    m_temp = std::make_shared<QELCTempOptions>();
}

QELCConfig::~QELCConfig() {
    // The user set keeps the queue; it must not outlive the thread that the queue joins here.
    m_user->setDispatchQueue(nullptr);
}

const std::string& QELCConfig::identifier() {
    return bundleIdentifier();
}

bool QELCConfig::flush() {
    // Both flushes run before the results are combined; joining the calls with && would skip the
    // user set whenever the common one failed.
    const bool common = m_common->flush();
    const bool user = m_user->flush();
    return common && user;
}

Ref QELCConfig::commonDictionary() const {
    return mirror("-[QELCConfig commonDictionary]",
                  {{"QELGeneralOptions", m_common.get()}, {"QELClientSettings", m_user.get()}});
}

Ref QELCConfig::commonDictionaryWithTemp() const {
    return mirror("-[QELCConfig commonDictionaryWithTemp]", {{"QELGeneralOptions", m_common.get()},
                                                             {"QELClientSettings", m_user.get()},
                                                             {"QELTempOptions", m_temp.get()}});
}

std::shared_ptr<QELCConnectionOptions> QELCConfig::connectionWithContentsOfFile(const std::string& path) {
    return QELCConnectionOptions::connectionWithContentsOfFile(path);
}

bool QELCConfig::writeConnection(const std::shared_ptr<QELCConnectionOptions>& connection,
                                 const std::string& path, bool atomically) {
    return connection && connection->writeToFile(path, atomically);
}

std::optional<SIQuery> QELCConfig::_basicSIQuery() {
    if (identifier().empty()) {
        return std::nullopt;
    }
    SIQuery query;
    query.creator = kCreatorQELC;
    query.service = identifier();
    return query;
}

std::optional<SIQuery> QELCConfig::_siSearchQueryForAttributes(const SIQuery& attributes) {
    // Only generic passwords are kept; the generic attribute and the label never take part in a
    // search, so an item is found whatever name it was given.
    if (attributes.itemClass != "genp") {
        return std::nullopt;
    }
    SIQuery search;
    search.creator = attributes.creator;
    search.type = attributes.type;
    search.service = attributes.service;
    search.port = attributes.port;
    search.portlessMatches = attributes.portlessMatches;
    return search;
}

bool QELCConfig::existsValueSIForKey(const std::string& key, const SIQuery* attributes, std::string* error) {
    const auto search = lookup(attributes).search;
    if (key.empty() || !search) {
        return false;
    }
    return qelk::existsItem(itemAttributes(*search), key, error);
}

std::optional<std::string> QELCConfig::valueSIForKey(const std::string& key, const SIQuery* attributes,
                                                     std::string* error) {
    const auto search = lookup(attributes).search;
    if (key.empty() || !search) {
        return std::nullopt;
    }
    return qelk::readItem(itemAttributes(*search), key, error);
}

bool QELCConfig::setValueSI(const std::string& value, const std::string& key, const SIQuery* attributes,
                            std::string* error) {
    const auto base = lookup(attributes);
    if (key.empty() || !base.search) {
        return false;
    }
    // The read has its own error text, so an item that does not exist yet leaves no message in the
    // caller's error. A failed read counts as a difference and goes on to the store.
    std::string readError;
    const auto current = valueSIForKey(key, &*base.item, &readError);
    // An equal value ends here without a write, so a new label alone is not stored.
    if (current && *current == value) {
        return true;
    }
    SIQuery item = *base.item;
    // The search above keeps a missing creator open, but the item that is written gets one.
    if (!item.creator) {
        item.creator = kCreatorQELC;
    }
    const std::string label = item.label.value_or(identifier());
    // The item is stored by its full attributes, which replaces the existing one in place: its
    // label (a renamed connection) changes with the secret.
    return qelk::storeItem(itemAttributes(item), key, label, value, error);
}

bool QELCConfig::removeValueSIForKey(const std::string& key, const SIQuery* attributes, std::string* error) {
    const auto search = lookup(attributes).search;
    if (key.empty() || !search) {
        return false;
    }
    return qelk::removeItem(itemAttributes(*search), key, error);
}

std::string QELCConfig::string(const std::string& key) {
    return localizedString(key, "");
}

std::int32_t QELCConfig::brandId() {
    // A missing entry gives back the key's own text; where no integer can be read from the text,
    // the id is 0.
    return static_cast<std::int32_t>(Object::string(string("QELIDS_BRANDID"))->integerValue().value_or(0));
}

std::string QELCConfig::brandName() {
    return string("QELIDS_BRANDNAME");
}

std::string QELCConfig::brandStrWithPrefix(const char* prefix, const char* suffix) {
    return std::string(prefix ? prefix : "") + (prefix ? " " : "") + " " + brandName() + " " +
           (suffix ? suffix : "");
}

} // namespace qelc
