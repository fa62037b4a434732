/*
 * Keeps options as sections of parameters in m_storage and moves them between memory,
 * property-list files and user defaults. The init methods set the mode, which later decides where
 * flush writes. Getters and setters go through valueForSection and setValue, which reach a section
 * through getSection; that replaces the section by a fresh copy and marks the set dirty, on reads
 * as well. flush then wraps the storage with its version in optionsDictionary and writes it, on
 * the dispatch queue when there is one.
 */
#include "client/core/option_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/core/bundle.h"
#include "client/core/enc_string.h"
#include "platform/base/dispatch.h"
#include "platform/base/log_functions.h"
#include "platform/base/property_list.h"
#include "platform/base/user_defaults.h"

namespace qelc {

const char* const kOptionsVersionKey = "QELOptionsVersion";
const char* const kCurrentOptionsVersion = "1.0";

namespace {

constexpr const char* kWriteMethod = "-[QELCBaseOptionSet writeToFile:atomically:]";
constexpr const char* kFlushMethod = "-[QELCBaseOptionSet flush]";
constexpr const char* kReadMethod = "-[QELCBaseOptionSet initWithContentsOfFile:]";

void logError(const char* method, const char* format, const std::string& detail) {
    const qelp::Value text(detail);
    __NSDHLogPefixFu(2, method, format, &text);
}

// The version of a property list, "1.0" when it has none or one that reads as 0.
std::string versionOf(const Object& list) {
    const Ref version = list.get(kOptionsVersionKey);
    std::string text = version ? version->stringValue().value_or("") : "";
    return optionsVersionValue(text) == 0 ? kCurrentOptionsVersion : text;
}

// Overwrites in place: the file is emptied first, so a failure leaves it incomplete. The mode 0600
// applies when the file is created; an existing one keeps its permissions.
bool writeDirect(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write can take fewer bytes than asked, so the loop goes on from done; a result of 0
        // counts as failure, as it could otherwise repeat forever.
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

} // namespace

// Reads the number at the start, so "1.0.3" is 1 and "1.10" equals "1.1"; text without a number is
// 0, which versionOf and upgradeToVersion take as no version.
float optionsVersionValue(const std::string& version) {
    return static_cast<float>(Object::string(version)->doubleValue().value_or(0));
}

QELCBaseOptionSet::QELCBaseOptionSet() : m_storage(Object::dictionary()), m_runtime(Object::dictionary()) {}

QELCBaseOptionSet::~QELCBaseOptionSet() = default;

const std::string& QELCBaseOptionSet::domainName() {
    return bundleIdentifier();
}

void QELCBaseOptionSet::takeFile(const Ref& list, const std::string& where) {
    m_versionString = versionOf(*list);
    const Ref entry = list->get(optionsTag());
    if (entry && entry->isDictionary()) {
        // A shallow copy: the sections are still those of list until getSection replaces them one
        // by one.
        m_storage = entry->copy();
    } else {
        m_storage = Object::dictionary();
        if (entry) {
            logError(kReadMethod, "The options in '%@' are not a dictionary; they are ignored", where);
        }
    }
}

// Mode and path are set before reading, so a missing or unreadable file leaves a set that a later
// flush can write to path. A file that parses but is no dictionary with a version key throws
// instead.
void QELCBaseOptionSet::initWithContentsOfFile(const std::string& path) {
    m_versionString = kCurrentOptionsVersion;
    m_filePath = path;
    m_optionsMode = kOptionsFile;
    std::string problem;
    const auto text = qelp::readFileBounded(path, qelp::kMaxPropertyListBytes, &problem);
    if (!text) {
        if (!problem.empty()) {
            logError(kReadMethod, "Unreadable options file: %@", problem);
        }
        return;
    }
    const auto value = qelp::readPropertyList(text->data(), text->size());
    if (!value) {
        logError(kReadMethod, "Unreadable options file '%@'", path);
        return;
    }
    const Ref list = Object::fromValue(*value);
    if (!list->isDictionary() || !list->get(kOptionsVersionKey)) {
        throw QELCConfigException("Invalid options file: " + path);
    }
    takeFile(list, path);
}

void QELCBaseOptionSet::initWithResource(const std::string& fileName) {
    if (const auto path = resourcePath(fileName)) {
        initWithContentsOfFile(*path);
    } else {
        m_versionString = kCurrentOptionsVersion;
    }
    // This must follow initWithContentsOfFile, which sets a path and file mode. In resource mode
    // flush writes nothing.
    m_filePath.clear();
    m_optionsMode = kOptionsResource;
}

void QELCBaseOptionSet::initWithUserDefaults(qelp::UserDefaults& store) {
    m_versionString = kCurrentOptionsVersion;
    m_filePath.clear();
    m_optionsMode = kOptionsUserDefaults;
    // The address is kept, not a copy, so the store must outlive the set's last flush.
    m_userDefaults = &store;
    std::string problem;
    const auto domain = store.persistentDomain(domainName(), &problem);
    if (!problem.empty()) {
        logError("-[QELCBaseOptionSet initWithUserDefaults]",
                 "Unreadable user defaults, using the defaults: %@", problem);
    }
    if (domain) {
        const Ref list = Object::fromValue(*domain);
        // flush writes the version key with the options, so a domain without it holds no saved
        // set; its other keys are ignored and the storage stays as it was.
        if (list->get(kOptionsVersionKey)) {
            takeFile(list, store.pathForDomain(domainName()));
        }
    }
}

void QELCBaseOptionSet::initWithStorage(const Ref& storage, const Ref& runtime, const std::string& version) {
    m_versionString = version.empty() ? kCurrentOptionsVersion : version;
    m_optionsMode = kOptionsMemory;
    m_filePath.clear();
    m_storage = storage && storage->isDictionary() ? storage->copy() : Object::dictionary();
    m_runtime = runtime && runtime->isDictionary() ? runtime->copy() : Object::dictionary();
}

// Carries over the contents and the version; mode, path and defaults store are not passed on. A
// Null object inside makes deepCopy fail and the result null.
std::shared_ptr<QELCBaseOptionSet> QELCBaseOptionSet::copy() const {
    Ref storage = m_storage->deepCopy();
    Ref runtime = m_runtime->deepCopy();
    if (!storage || !runtime) {
        return nullptr;
    }
    auto set = makeEmpty();
    set->m_storage = storage;
    set->m_runtime = runtime;
    set->m_versionString = m_versionString;
    return set;
}

Ref QELCBaseOptionSet::optionsDictionary() const {
    Ref dictionary = Object::dictionary();
    dictionary->set(kOptionsVersionKey,
                    Object::string(m_versionString.empty() ? kCurrentOptionsVersion : m_versionString));
    // The storage goes in by reference, so a later change to it shows in the returned dictionary
    // until that is converted.
    dictionary->set(optionsTag(), m_storage);
    return dictionary;
}

// Puts a shallow copy in place of the section and returns it, so changes to the result reach the
// storage but not another set or list that shared the old section. The next call replaces it
// again: a reference kept across calls no longer points to the stored section.
Ref QELCBaseOptionSet::getSection(const std::string& section) {
    const Ref found = m_storage->get(section);
    if (!found || !found->isDictionary()) {
        return nullptr;
    }
    Ref fresh = found->copy();
    m_storage->set(section, fresh);
    markDirty();
    return fresh;
}

void QELCBaseOptionSet::addSection(const std::string& section) {
    m_storage->set(section, Object::dictionary());
    markDirty();
}

bool QELCBaseOptionSet::removeSection(const std::string& section) {
    if (!m_storage->erase(section)) {
        return false;
    }
    markDirty();
    return true;
}

bool QELCBaseOptionSet::clearSection(const std::string& section) {
    const Ref found = m_storage->get(section);
    if (!found || !found->isDictionary()) {
        return false;
    }
    m_storage->set(section, Object::dictionary());
    markDirty();
    return true;
}

bool QELCBaseOptionSet::removeSection(const std::string& section, const std::string& param) {
    if (isReadOnly()) {
        return false;
    }
    const Ref found = getSection(section);
    if (!found || !found->erase(param)) {
        return false;
    }
    markDirty();
    return true;
}

bool QELCBaseOptionSet::clearSection(const std::string& section, const std::string& param) {
    if (isReadOnly()) {
        return false;
    }
    const Ref found = getSection(section);
    const Ref value = found ? found->get(param) : nullptr;
    if (!value) {
        return false;
    }
    // Containers, strings and data have an empty form and keep their kind, so the key remains;
    // numbers, dates and Null have none and the key is removed.
    switch (value->kind()) {
    case Object::Kind::Dictionary:
        found->set(param, Object::dictionary());
        break;
    case Object::Kind::Array:
        found->set(param, Object::array());
        break;
    case Object::Kind::String:
        found->set(param, Object::string(""));
        break;
    case Object::Kind::Data:
        found->set(param, Object::data(""));
        break;
    default:
        found->erase(param);
        break;
    }
    markDirty();
    return true;
}

void QELCBaseOptionSet::checkSection(const std::string& section, bool forceCreation) {
    // getSection also answers null for an entry that is not a dictionary, so forcing creation
    // replaces such an entry by an empty section.
    if (forceCreation && !getSection(section)) {
        addSection(section);
    }
}

Ref QELCBaseOptionSet::valueForSection(const std::string& section, const std::string& param,
                                       const Ref& defaultValue) {
    if (section.empty()) {
        return nullptr;
    }
    checkSection(section, false);
    const Ref found = getSection(section);
    // An empty param asks for the whole section. With a default given, the same call falls through
    // and answers the default.
    if (param.empty() && !defaultValue) {
        return found;
    }
    const Ref value = found && !param.empty() ? found->get(param) : nullptr;
    if (!value) {
        return defaultValue;
    }
    // A stored Null hides the default: the caller gets a null reference, not defaultValue.
    return value->kind() == Object::Kind::Null ? nullptr : value;
}

std::optional<std::string>
QELCBaseOptionSet::stringForSection(const std::string& section, const std::string& param,
                                    const std::optional<std::string>& defaultValue) {
    const Ref value = valueForSection(section, param, defaultValue ? Object::string(*defaultValue) : nullptr);
    if (!value) {
        return std::nullopt;
    }
    // A dictionary that is not in the enc form has no text, and the default is not used in its
    // place.
    if (value->isDictionary()) {
        return isQelCfgString(*value) ? qelCfgString(*value) : std::nullopt;
    }
    return value->stringValue();
}

std::int32_t QELCBaseOptionSet::integerForSection(const std::string& section, const std::string& param,
                                                  std::int32_t defaultValue) {
    // No default is passed down, so a missing value, a Null and one without a number all end at
    // defaultValue. "12abc" gives 12, and 4294967297 gives 1.
    const Ref value = valueForSection(section, param, nullptr);
    const auto number = value ? value->integerValue() : std::nullopt;
    // Kept to the low 32 bits, as the i32 answer has always been.
    return number ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*number)) : defaultValue;
}

bool QELCBaseOptionSet::boolForSection(const std::string& section, const std::string& param,
                                       bool defaultValue) {
    const Ref value = valueForSection(section, param, nullptr);
    return (value ? value->boolValue() : std::nullopt).value_or(defaultValue);
}

double QELCBaseOptionSet::doubleForSection(const std::string& section, const std::string& param,
                                           double defaultValue) {
    const Ref value = valueForSection(section, param, nullptr);
    return (value ? value->doubleValue() : std::nullopt).value_or(defaultValue);
}

bool QELCBaseOptionSet::setValue(const Ref& value, const std::string& section, const std::string& param) {
    if (section.empty() || isReadOnly()) {
        return false;
    }
    // Without a param the value replaces the whole section, so parameters it lacks are gone. It
    // must be a dictionary, and is copied so that the caller's own stays separate.
    if (param.empty()) {
        if (!value || !value->isDictionary()) {
            return false;
        }
        m_storage->set(section, value->copy());
        markDirty();
        return true;
    }
    checkSection(section, true);
    const Ref found = getSection(section);
    if (!found) {
        return false;
    }
    // A null value removes the parameter; the section stays, even if it was created just now. The
    // value is stored by reference, not copied.
    found->set(param, value);
    m_storage->set(section, found);
    markDirty();
    return true;
}

bool QELCBaseOptionSet::setString(const std::optional<std::string>& value, const std::string& section,
                                  const std::string& param) {
    // No value removes the parameter, whereas an empty string is stored as an empty string.
    return setValue(value ? Object::string(*value) : nullptr, section, param);
}

bool QELCBaseOptionSet::setEncString(const std::string& value, const std::string& section,
                                     const std::string& param) {
    // An empty text gives a null reference here, so unlike setString it removes the parameter.
    return setValue(qelCfgStringWithString(value), section, param);
}

bool QELCBaseOptionSet::setInteger(std::int64_t value, const std::string& section, const std::string& param) {
    return setValue(Object::integer(value), section, param);
}

bool QELCBaseOptionSet::setBool(bool value, const std::string& section, const std::string& param) {
    return setValue(Object::boolean(value), section, param);
}

bool QELCBaseOptionSet::setDouble(double value, const std::string& section, const std::string& param) {
    return setValue(Object::real(value), section, param);
}

void QELCBaseOptionSet::setOptions(const QELCBaseOptionSet& other) {
    if (isReadOnly() || !acceptsOptionsOf(other)) {
        return;
    }
    // Both copies are made before either is assigned, so a failed one leaves this set unchanged.
    Ref storage = other.m_storage->deepCopy();
    Ref runtime = other.m_runtime->deepCopy();
    if (!storage || !runtime) {
        return;
    }
    m_storage = storage;
    m_runtime = runtime;
    m_versionString = other.m_versionString;
    markDirty();
}

void QELCBaseOptionSet::upgradeToVersion(const std::string& version, const QELCBaseOptionSet*) {
    // Changes the version alone, not the options. A text that reads as 0 is ignored, since
    // versionOf would later replace it by "1.0".
    const float wanted = optionsVersionValue(version);
    if (wanted != 0 && wanted != this->version()) {
        m_versionString = version;
        markDirty();
    }
}

bool QELCBaseOptionSet::onQueue(const std::function<void()>& work) {
    if (!m_dispatchQueue) {
        work();
        return true;
    }
    // The work passed in captures locals by reference, so sync must have finished it when it
    // returns; callers take false as a failure.
    return m_dispatchQueue->sync(work);
}

// m_needsFlush is cleared after a successful write, so a failed flush is tried again by the next
// one. In the modes without a destination nothing is written, the flag stays and the answer is
// true.
bool QELCBaseOptionSet::flush() {
    if (!m_needsFlush) {
        return true;
    }
    bool ok = true;
    const bool ran = onQueue([&] {
        switch (m_optionsMode) {
        case kOptionsUserDefaults: {
            // toValue gives nothing when an option holds a Null object, and then nothing is
            // written.
            const auto list = optionsDictionary()->toValue();
            if (!list || !m_userDefaults || domainName().empty()) {
                __NSDHLogPefixFu(2, kFlushMethod, "Failed to write options");
                ok = false;
                return;
            }
            // The set's two keys replace theirs; keys that other code keeps in the same domain
            // (the connect dialog's "wspaceadvanced") stay.
            qelp::Value domain =
                m_userDefaults->persistentDomain(domainName()).value_or(qelp::Value::dictionary());
            for (const auto& [key, item] : list->entries()) {
                domain.set(key, item);
            }
            m_userDefaults->setPersistentDomain(std::move(domain), domainName());
            std::string error;
            if (!m_userDefaults->synchronize(&error)) {
                logError(kFlushMethod, "Failed to write options to '%@'", error);
                ok = false;
                return;
            }
            m_needsFlush = false;
            break;
        }
        case kOptionsFile:
            if (!m_filePath.empty()) {
                if (writeToFile(m_filePath, true)) {
                    m_needsFlush = false;
                } else {
                    ok = false;
                }
            }
            break;
        default:
            break;
        }
    });
    return ran && ok;
}

bool QELCBaseOptionSet::writeFileNow(const std::string& path, const Ref& dictionary) {
    const auto list = dictionary->toValue();
    const auto xml = list ? qelp::writeXmlPropertyList(*list) : std::nullopt;
    if (!xml) {
        return false;
    }
    return qelp::writeFileAtomically(path, xml->data(), xml->size(), 0600);
}

bool QELCBaseOptionSet::writeToFile(const std::string& path, bool atomically) {
    const Ref dictionary = optionsDictionary();
    bool written = false;
    const bool ran = onQueue([&] {
        if (atomically) {
            written = writeFileNow(path, dictionary);
            return;
        }
        const auto list = dictionary->toValue();
        const auto xml = list ? qelp::writeXmlPropertyList(*list) : std::nullopt;
        // writeDirect empties the file, so it is called just when the text exists; options that
        // cannot be serialised leave the old file alone.
        written = xml && writeDirect(path, *xml);
    });
    if (!ran || !written) {
        logError(kWriteMethod, "Failed to write options to '%@'", path);
        return false;
    }
    return true;
}

} // namespace qelc
