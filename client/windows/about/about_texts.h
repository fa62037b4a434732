#pragma once

#include <string>

namespace qelc::about {

struct SystemInfo {
    std::string model;     // the machine's product name
    std::string osName;    // os-release NAME
    std::string osVersion; // os-release VERSION (or VERSION_ID)
    std::string cpuBrand;  // cpuinfo "model name"
    std::string cpuVendor; // cpuinfo "vendor_id"
};

// Reads the files below root ("" for the running system); a missing file leaves its fields empty.
SystemInfo readSystemInfo(const std::string& root = "");

// "GenuineIntel" is shown as "Intel".
std::string vendorText(const std::string& vendor);
// "%@ %@ / %@" of name, version and environment.
std::string shortOSEnvironment(const SystemInfo& info);
// "v.%@/%@ on %@", or "v.%@ on %@" without a build date.
std::string versionInfoString(const std::string& version, const std::string& buildDate,
                              const SystemInfo& info);
std::string supportBlock(const std::string& progName, const std::string& versionInfo,
                         const std::string& buildInfo, const SystemInfo& info);
// The compact block of the support button's advanced form: program, version and build date,
// model, system with its environment, processor.
std::string advancedInfoBlock(const std::string& progName, const std::string& version,
                              const std::string& buildDate, const SystemInfo& info);
// Everything but the unreserved URL characters, as UTF-8 bytes.
std::string percentEscape(const std::string& text);
std::string supportMailAddress(const std::string& mail, const std::string& progName,
                               const std::string& block);

} // namespace qelc::about
