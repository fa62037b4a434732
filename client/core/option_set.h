#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/core/object.h"

namespace qelp {
class Queue;
class UserDefaults;
} // namespace qelp

namespace qelc {

// Raised for a file that holds a property list without "QELOptionsVersion".
class QELCConfigException : public std::runtime_error {
public:
    explicit QELCConfigException(const std::string& reason) : std::runtime_error(reason) {}
    static const char* name() { return "QELCConfigException"; }
};

constexpr std::uint32_t kOptionsMemory = 0;
constexpr std::uint32_t kOptionsUserDefaults = 1;
constexpr std::uint32_t kOptionsFile = 2;
constexpr std::uint32_t kOptionsResource = 3;

extern const char* const kOptionsVersionKey;     // "QELOptionsVersion"
extern const char* const kCurrentOptionsVersion; // "1.0"

// The version text as a number, read as a float from its start ("1.0" is 1, "abc" 0).
float optionsVersionValue(const std::string& version);

// An option set: a dictionary of sections of parameters, stored as the property list
// {"QELOptionsVersion": version, tag: {section: {parameter: value}}} in memory, in the user
// defaults, in a file or in a read-only resource. Sets are shared by reference.
class QELCBaseOptionSet : public std::enable_shared_from_this<QELCBaseOptionSet> {
public:
    QELCBaseOptionSet();
    virtual ~QELCBaseOptionSet();
    QELCBaseOptionSet(const QELCBaseOptionSet&) = delete;
    QELCBaseOptionSet& operator=(const QELCBaseOptionSet&) = delete;

    static const char* tag() { return "options"; }
    virtual std::string optionsTag() const { return tag(); }
    static const std::string& domainName();

    // Creation. Each fills a new set (as made by the constructor).
    // Throws QELCConfigException for a property list without a version; a missing or unreadable
    // file gives an empty set (a bad file is logged).
    void initWithContentsOfFile(const std::string& path);
    void initWithResource(const std::string& fileName);
    void initWithUserDefaults(qelp::UserDefaults& store);
    void initWithStorage(const Ref& storage, const Ref& runtime, const std::string& version);

    template <class T> static std::shared_ptr<T> optionsWithContentsOfFile(const std::string& path) {
        auto set = std::make_shared<T>();
        set->initWithContentsOfFile(path);
        return set;
    }
    template <class T> static std::shared_ptr<T> optionsWithResource(const std::string& fileName) {
        auto set = std::make_shared<T>();
        set->initWithResource(fileName);
        return set;
    }
    template <class T> static std::shared_ptr<T> optionsWithUserDefaults(qelp::UserDefaults& store) {
        auto set = std::make_shared<T>();
        set->initWithUserDefaults(store);
        return set;
    }
    template <class T>
    static std::shared_ptr<T> optionsWithStorage(const Ref& storage, const Ref& runtime,
                                                 const std::string& version) {
        auto set = std::make_shared<T>();
        set->initWithStorage(storage, runtime, version);
        return set;
    }

    // A set of the same class over deep copies (memory mode, no file, no queue); null when the
    // storage cannot be copied.
    std::shared_ptr<QELCBaseOptionSet> copy() const;

    float version() const { return optionsVersionValue(m_versionString); }
    const std::string& versionString() const { return m_versionString; }
    void setVersionString(const std::string& version) { m_versionString = version; }
    const std::string& filePath() const { return m_filePath; }
    void setFilePath(const std::string& path) { m_filePath = path; }
    std::uint32_t optionsMode() const { return m_optionsMode; }
    void setOptionsMode(std::uint32_t mode) { m_optionsMode = mode; }
    const Ref& storage() const { return m_storage; }
    const Ref& runtime() const { return m_runtime; }
    bool needsFlush() const { return m_needsFlush; }
    void setNeedsFlush(bool dirty) { m_needsFlush = dirty; }
    bool hasData() const { return m_storage->count() > 0; }
    bool isReadOnly() const { return m_optionsMode > kOptionsFile; }
    void reset() {}
    Ref optionsDictionary() const;

    // The queue on which flushes and history changes run (none by default).
    const std::shared_ptr<qelp::Queue>& dispatchQueue() const { return m_dispatchQueue; }
    void setDispatchQueue(std::shared_ptr<qelp::Queue> queue) { m_dispatchQueue = std::move(queue); }
    // The user-defaults store of a mode-1 set.
    qelp::UserDefaults* userDefaults() const { return m_userDefaults; }

    // Sections. Finding a section replaces it by a fresh copy of itself and marks the set dirty.
    Ref getSection(const std::string& section);
    void addSection(const std::string& section);
    bool removeSection(const std::string& section);
    bool clearSection(const std::string& section);
    bool removeSection(const std::string& section, const std::string& param);
    bool clearSection(const std::string& section, const std::string& param);
    virtual void checkSection(const std::string& section, bool forceCreation);

    // Values. An empty parameter name stands for the whole section.
    virtual Ref valueForSection(const std::string& section, const std::string& param,
                                const Ref& defaultValue);
    Ref valueForSection(const std::string& section, const std::string& param) {
        return valueForSection(section, param, nullptr);
    }
    std::optional<std::string>
    stringForSection(const std::string& section, const std::string& param,
                     const std::optional<std::string>& defaultValue = std::nullopt);
    std::int32_t integerForSection(const std::string& section, const std::string& param,
                                   std::int32_t defaultValue = 0);
    bool boolForSection(const std::string& section, const std::string& param, bool defaultValue = false);
    double doubleForSection(const std::string& section, const std::string& param, double defaultValue = 0);

    // A null value removes the parameter.
    virtual bool setValue(const Ref& value, const std::string& section, const std::string& param);
    bool setString(const std::optional<std::string>& value, const std::string& section,
                   const std::string& param);
    // The scrambled form: an obfuscation only, never for a secret.
    bool setEncString(const std::string& value, const std::string& section, const std::string& param);
    bool setInteger(std::int64_t value, const std::string& section, const std::string& param);
    bool setBool(bool value, const std::string& section, const std::string& param);
    bool setDouble(double value, const std::string& section, const std::string& param);

    // Deep copies of the other set's storage, runtime and version, when this set is writable and
    // the other is of this set's class or a subclass.
    void setOptions(const QELCBaseOptionSet& other);
    // Stamps the version (no values are merged from the defaults).
    void upgradeToVersion(const std::string& version, const QELCBaseOptionSet* defaults);

    // Writes a dirty set to where it lives. False when a write was tried and failed; the set then
    // stays dirty. Memory and resource sets, and file sets without a path, are not written and
    // stay dirty.
    bool flush();
    // The set's property list as an XML file, replaced atomically.
    bool writeToFile(const std::string& path, bool atomically);

protected:
    // Whether other is of this set's class or a subclass of it.
    virtual bool acceptsOptionsOf(const QELCBaseOptionSet&) const { return true; }
    virtual std::shared_ptr<QELCBaseOptionSet> makeEmpty() const {
        return std::make_shared<QELCBaseOptionSet>();
    }
    // Runs the work on the set's queue, or in place when there is none or the caller runs on it.
    // False when the queue dropped the work.
    bool onQueue(const std::function<void()>& work);
    void markDirty() { m_needsFlush = true; }
    void takeFile(const Ref& list, const std::string& where);

private:
    bool writeFileNow(const std::string& path, const Ref& dictionary);

    std::uint32_t m_optionsMode = kOptionsMemory;
    std::string m_versionString;
    std::string m_filePath;
    Ref m_storage;
    Ref m_runtime;
    std::atomic<bool> m_needsFlush{false};
    std::shared_ptr<qelp::Queue> m_dispatchQueue;
    qelp::UserDefaults* m_userDefaults = nullptr;
};

// Declares the class-specific parts of an option-set subclass.
#define QELC_OPTION_SET_CLASS(Class, Tag)                                                                    \
public:                                                                                                      \
    static const char* tag() {                                                                               \
        return Tag;                                                                                          \
    }                                                                                                        \
    std::string optionsTag() const override {                                                                \
        return tag();                                                                                        \
    }                                                                                                        \
                                                                                                             \
protected:                                                                                                   \
    bool acceptsOptionsOf(const QELCBaseOptionSet& other) const override {                                   \
        return dynamic_cast<const Class*>(&other) != nullptr;                                                \
    }                                                                                                        \
    std::shared_ptr<QELCBaseOptionSet> makeEmpty() const override {                                          \
        return std::make_shared<Class>();                                                                    \
    }                                                                                                        \
                                                                                                             \
public:

class QELCCommonOptions : public QELCBaseOptionSet {
    QELC_OPTION_SET_CLASS(QELCCommonOptions, "QELGeneralOptions")
};

class QELCTempOptions : public QELCBaseOptionSet {
    QELC_OPTION_SET_CLASS(QELCTempOptions, "options")
};

} // namespace qelc
