// A second process for the configuration tests, over the standard user defaults of
// $XDG_CONFIG_HOME:
//   write N   stores N (and a blob filled with N % 256) in the user set and flushes
//   loop      does the same for N = 1, 2, ... printing "writing N" before and "flushed N" after each
//             flush, until killed
//   read      prints what a fresh start reads: "counter N blob OK|BAD syncmode S"
//   resolve A prints the IPv4 address (host order, hex) and the private-address answer of a
//             connection to A
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/core/config.h"

namespace {

void store(qelc::QELCUserOptions& user, long n) {
    user.setInteger(n, "test", "counter");
    // Sizes vary so that the kills land at different points of the write.
    const size_t size = 512 * 1024 + static_cast<size_t>(n % 7) * 160 * 1024;
    user.setValue(qelc::Object::data(std::string(size, static_cast<char>(n % 256))), "test", "blob");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    auto& config = qelc::QELCConfig::sharedConfig();
    auto user = config.user();
    if (!std::strcmp(argv[1], "write") && argc == 3) {
        store(*user, std::atol(argv[2]));
        return config.flush() ? 0 : 1;
    }
    if (!std::strcmp(argv[1], "loop")) {
        for (long n = 1;; ++n) {
            store(*user, n);
            std::printf("writing %ld\n", n);
            std::fflush(stdout);
            if (!config.flush()) {
                return 1;
            }
            std::printf("flushed %ld\n", n);
            std::fflush(stdout);
        }
    }
    if (!std::strcmp(argv[1], "resolve") && argc == 3) {
        auto connection = qelc::QELCConnectionOptions::connectionWithValues(nullptr);
        connection->setConnectionAddress(std::string(argv[2]));
        std::printf("%08x %d\n", ntohl(connection->connectionIPAddress()),
                    connection->storesPrivateIPAddress());
        return 0;
    }
    if (!std::strcmp(argv[1], "read")) {
        const long n = user->integerForSection("test", "counter", -100);
        const qelc::Ref blob = user->valueForSection("test", "blob");
        bool ok = blob && blob->isData() && !blob->text().empty();
        for (size_t i = 0; ok && i < blob->text().size(); ++i) {
            ok = blob->text()[i] == static_cast<char>(n % 256);
        }
        const auto defaults = user->defaultConnection();
        std::printf("counter %ld blob %s syncmode %d\n", n, ok ? "OK" : "BAD",
                    defaults ? defaults->integerForSection("screen", "syncmode", 0) : 0);
        return 0;
    }
    return 2;
}
