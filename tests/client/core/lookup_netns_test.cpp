#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config_fixture.h"

namespace {

// Host names are looked up inside a network namespace of the test's own, which has only a loopback
// that is down: a lookup that would ask a name server sends nothing out of the machine.
TEST(AddressLookup, NamesResolveOrGiveNoAddress) {
    if (std::system("unshare -n true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root to make a network namespace (unshare -n)";
    }
    const std::string child = std::string(std::getenv("QEL_BINARY_DIR")) + "/tests/config_child";
    struct Case {
        const char* address;
        const char* answer;
    } cases[] = {
        {"localhost:4000", "7f000001 0"},       // from the hosts file
        {"no-such-host.invalid", "00000000 0"}, // no address, not 255.255.255.255
        {"no-such-host.invalid:1", "00000000 0"}, {"10.1.2.3", "0a010203 1"},
        {"255.255.255.255", "ffffffff 0"}, // a real broadcast address is still itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cfgtest::run("unshare -n " + child + " resolve '" + c.address + "'"),
                  std::string(c.answer) + "\n")
            << c.address;
    }
}

} // namespace
