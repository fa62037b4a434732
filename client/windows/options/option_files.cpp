/*
 * Exports an option set to a file without its password and imports one back, turning a failed or
 * empty read into null so that the caller has one case to test.
 */
#include "client/windows/options/option_files.h"

namespace qelc::options {

const char* const kOptionFileSuffix = "qelp";

bool exportOptionFile(const QELCBaseOptionSet& options, const std::string& path) {
    std::shared_ptr<QELCBaseOptionSet> copy = options.copy();
    if (!copy) {
        return false;
    }
    // Straight on the copied storage: the set's own setters would reach the keyring.
    if (Ref logon = copy->storage()->get("logon"); logon && logon->isDictionary()) {
        logon->erase("password");
    }
    return copy->writeToFile(path, true);
}

std::shared_ptr<QELCConnectionOptions> importOptionFile(const std::string& path) {
    // A read that throws QELCConfigException ends as null, like an empty set does.
    try {
        auto set = QELCBaseOptionSet::optionsWithContentsOfFile<QELCConnectionOptions>(path);
        if (!set || !set->hasData()) {
            return nullptr;
        }
        return set;
    } catch (const QELCConfigException&) {
        return nullptr;
    }
}

} // namespace qelc::options
