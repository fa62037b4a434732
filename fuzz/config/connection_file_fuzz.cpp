#include <cstddef>
#include <cstdint>
#include <string>

#include "client/core/config.h"

namespace {

// Every typed getter over every parameter; the password is left out (it asks the keyring), and so
// is the address lookup (it would resolve names from the input).
void readAll(qelc::QELCBaseOptionSet& set) {
    // Snapshots: every read replaces the section it reads.
    const qelc::Ref storage = set.storage()->copy();
    for (const auto& [section, value] : storage->entries()) {
        if (!value || !value->isDictionary()) {
            continue;
        }
        const qelc::Ref params = value->copy();
        for (const auto& [param, item] : params->entries()) {
            if (section == "logon" && param == "password") {
                continue;
            }
            (void)set.stringForSection(section, param, std::string("d"));
            (void)set.integerForSection(section, param, 1);
            (void)set.boolForSection(section, param, true);
            (void)set.doubleForSection(section, param, 0.5);
        }
    }
    if (const auto list = set.optionsDictionary()->toValue()) {
        (void)qelp::writeXmlPropertyList(*list);
    }
}

} // namespace

// Connection files come from anywhere (a mail, a download); the same bytes also stand for a user
// defaults domain whose history and default connection are walked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Read once, for both uses: the connection file and the defaults domain (reading the bytes
    // again for the connection took a fifth of a run). Bytes that are no property list are
    // turned away as an empty file is.
    const auto value = qelp::readPropertyList(data, size);
    const qelc::Ref list = value ? qelc::Object::fromValue(*value) : nullptr;
    auto connection = qelc::QELCConnectionOptions::connectionWithPropertyList(list);
    if (connection) {
        readAll(*connection);
        (void)connection->connectionDisplayName();
        (void)connection->_basicConnectionSIQuery(true);
        (void)connection->previousInstanceOK();
    }
    if (!list) {
        return 0;
    }
    auto user = qelc::QELCBaseOptionSet::optionsWithStorage<qelc::QELCUserOptions>(
        list->get(qelc::QELCUserOptions::tag()), nullptr, "1.0");
    readAll(*user);
    for (std::int32_t i = 0; auto entry = user->connectionAtHistoryIndex(i); ++i) {
        readAll(*entry);
    }
    (void)user->indexOfCurrentConnection();
    (void)user->currentConnection();
    if (connection) {
        user->insertConnection(connection);
        user->setDefaultConnection(connection);
    }
    (void)user->resetAllHistory();
    return 0;
}
