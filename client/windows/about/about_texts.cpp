/*
 * Gathers the machine's model, system and processor from text files below a root directory and
 * formats them, with version and build strings, into the texts an About window shows, copies or
 * mails. readSystemInfo fills one SystemInfo, and the formatting functions only read it and keep
 * no state between calls. The mail link is the last stage: it takes a finished block of text and
 * escapes it into the link's body.
 */
#include "client/windows/about/about_texts.h"

#include <fstream>

namespace qelc::about {
namespace {

// A line of at most this many bytes is read; these files are small and a longer one is not ours.
constexpr std::streamsize kMaxLine = 4096;

// Returns false only at the end of input with nothing collected, so an empty line still counts as
// a line and a last line without a newline is delivered. Bytes past the limit are consumed but
// dropped, which leaves the next call at the start of the following line.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    char c;
    while (in.get(c)) {
        if (c == '\n') {
            return true;
        }
        if (static_cast<std::streamsize>(line.size()) < kMaxLine) {
            line.push_back(c);
        }
    }
    return !line.empty();
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string unquote(std::string v) {
    // The length check keeps a lone quote from matching itself as both ends. One matching pair is
    // removed; quotes further inside stay.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

} // namespace

SystemInfo readSystemInfo(const std::string& root) {
    SystemInfo info;
    std::string line;
    if (std::ifstream dmi(root + "/sys/class/dmi/id/product_name"); dmi && readLine(dmi, line)) {
        info.model = trim(line);
    }
    std::ifstream cpu(root + "/proc/cpuinfo");
    // Stops once both fields are filled, so with several processors listed the first values win.
    // The exact key comparison below keeps "model" from being taken for "model name".
    while (cpu && readLine(cpu, line) && (info.cpuBrand.empty() || info.cpuVendor.empty())) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (key == "model name" && info.cpuBrand.empty()) {
            info.cpuBrand = value;
        } else if (key == "vendor_id" && info.cpuVendor.empty()) {
            info.cpuVendor = value;
        }
    }
    std::ifstream os(root + "/etc/os-release");
    std::string versionId;
    // A repeated key overwrites the earlier value. VERSION_ID is held apart so that it serves only
    // when VERSION is absent or empty, whichever line comes first.
    while (os && readLine(os, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = unquote(trim(line.substr(eq + 1)));
        if (key == "NAME") {
            info.osName = value;
        } else if (key == "VERSION") {
            info.osVersion = value;
        } else if (key == "VERSION_ID") {
            versionId = value;
        }
    }
    if (info.osVersion.empty()) {
        info.osVersion = versionId;
    }
    return info;
}

std::string vendorText(const std::string& vendor) {
    return vendor == "GenuineIntel" ? "Intel" : vendor;
}

std::string shortOSEnvironment(const SystemInfo& info) {
    return info.osName + " " + info.osVersion + " / " + vendorText(info.cpuVendor);
}

std::string versionInfoString(const std::string& version, const std::string& buildDate,
                              const SystemInfo& info) {
    const std::string v = buildDate.empty() ? version : version + "/" + buildDate;
    return "v." + v + " on " + shortOSEnvironment(info);
}

std::string supportBlock(const std::string& progName, const std::string& versionInfo,
                         const std::string& buildInfo, const SystemInfo& info) {
    std::string block = progName + "\n" + versionInfo;
    if (!buildInfo.empty()) {
        block += "\nbuild " + buildInfo;
    }
    block += "\n\nSystem Information\nModel:  \t" + info.model + "\nOS:     \t" + info.osName + " " +
             info.osVersion + "\nCPU:    \t" + info.cpuBrand + "\n";
    return block;
}

std::string advancedInfoBlock(const std::string& progName, const std::string& version,
                              const std::string& buildDate, const SystemInfo& info) {
    return progName + " v." + version + "/" + buildDate + "\nModel:  \t" + info.model + "\nOS:     \t" +
           info.osName + " " + info.osVersion + " on " + vendorText(info.cpuVendor) + "\nCPU:    \t" +
           info.cpuBrand + "\n";
}

std::string percentEscape(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 0x7F from becoming negative table indexes: the UTF-8
    // bytes C3 A9 come out as %C3%A9, a newline as %0A.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

std::string supportMailAddress(const std::string& mail, const std::string& progName,
                               const std::string& block) {
    const std::string subject = progName + " Support request";
    const std::string body = "\n\n\n--------------------\nSupport information:\n\n" + block;
    // Escaping both parts keeps an & inside them from starting a new field; the address goes in as
    // given.
    return "mailto:" + mail + "?subject=" + percentEscape(subject) + "&body=" + percentEscape(body);
}

} // namespace qelc::about
