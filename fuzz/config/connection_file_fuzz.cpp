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
    // The connection file is read by the same reader: bytes that are no property list are turned
    // away there as an empty file is (reading them twice took a third of a run).
    const auto value = qelp::readPropertyList(data, size);
    auto connection =
        qelc::QELCConnectionOptions::connectionWithData(value ? data : nullptr, value ? size : 0);
    if (connection) {
        readAll(*connection);
        (void)connection->connectionDisplayName();
        (void)connection->_basicConnectionSIQuery(true);
        (void)connection->previousInstanceOK();
    }
    if (!value) {
        return 0;
    }
    const qelc::Ref list = qelc::Object::fromValue(*value);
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
