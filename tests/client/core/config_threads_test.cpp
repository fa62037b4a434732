#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/core/config.h"
#include "config_fixture.h"
#include "platform/base/user_defaults.h"

namespace {

class ConfigThreads : public cfgtest::TempHome {};

// History changes from one thread and flushes from another meet only on the configuration's queue:
// every flush writes a whole history, and the last one holds every change.
TEST_F(ConfigThreads, HistoryChangesAndFlushesFromTwoThreads) {
    qelp::UserDefaults store(defaultsDir());
    qelc::QELCConfig config(store);
    auto user = config.user();
    user->clearHistory();
    constexpr int kChanges = 150;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kChanges; ++i) {
            auto c = qelc::QELCConnectionOptions::connectionWithValues(nullptr);
            c->setConnectionName("c" + std::to_string(i));
            c->setConnectionAddress(std::string("h"));
            user->setCurrentConnection(c);
        }
        done = true;
    });
    int flushes = 0;
    while (!done) {
        EXPECT_TRUE(config.flush());
        ++flushes;
    }
    writer.join();
    user->indexOfCurrentConnection(); // a read makes the set dirty, as at quit
    ASSERT_TRUE(config.flush());
    const auto leaves = cfgtest::plistlibLeaves(defaultsFile());
    EXPECT_EQ(leaves.at("/QELClientSettings/host/name"), "str 'c149'");
    EXPECT_EQ(leaves.at("/QELClientSettings/connect/custom/0/host/name"), "str 'c149'");
    EXPECT_EQ(leaves.at("/QELClientSettings/connect/custom/99/host/name"), "str 'c50'");
    EXPECT_EQ(leaves.count("/QELClientSettings/connect/custom/100/host/name"), 0u);
    EXPECT_GT(flushes, 0);
}

} // namespace
