#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/config.h"
#include "config_fixture.h"
#include "platform/base/user_defaults.h"
#include "platform/keychain/secret_store.h"

namespace {

using qelc::QELCConnectionOptions;

struct Item {
    std::map<std::string, std::string> fields; // "label", "secret", "attribute.service", ...
};

// The items that secret-tool finds for the attribute, as an independent reader of the keyring.
std::vector<Item> itemsWith(const std::string& attribute, const std::string& value) {
    std::istringstream out(cfgtest::run("secret-tool search --all " + attribute + " '" + value + "' 2>&1"));
    std::vector<Item> items;
    for (std::string line; std::getline(out, line);) {
        // The item's path opens it; attributes come on standard error.
        if (line.find("[/") != std::string::npos) {
            items.emplace_back();
        } else if (!items.empty() && line.find(" = ") != std::string::npos) {
            const size_t eq = line.find(" = ");
            items.back().fields[line.substr(0, eq)] = line.substr(eq + 3);
        }
    }
    return items;
}

std::shared_ptr<QELCConnectionOptions> connection(const char* name, const char* address, const char* user) {
    auto c = QELCConnectionOptions::connectionWithValues(nullptr);
    c->setConnectionName(std::string(name));
    c->setConnectionAddress(std::string(address));
    c->setString(std::string(user), "logon", "username");
    return c;
}

bool setPassword(QELCConnectionOptions& c, const char* password) {
    return c.setValue(password ? qelc::Object::string(password) : nullptr, "logon", "password");
}

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "needs a D-Bus session with a keyring (run through with-keyring.sh)";
        }
    }
};

TEST_F(Keychain, PasswordItemHasTheConnectionAttributes) {
    auto office = connection("Office", "10.0.0.5:4000", "ann");
    EXPECT_EQ(office->stringForSection("logon", "password"), std::nullopt);
    ASSERT_TRUE(setPassword(*office, "pw-1"));
    auto items = itemsWith("service", "10.0.0.5");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].fields["label"], "Office");
    EXPECT_EQ(items[0].fields["secret"], "pw-1");
    EXPECT_EQ(items[0].fields["attribute.account"], "ann");
    EXPECT_EQ(items[0].fields["attribute.type"], std::to_string(qelk::fourCC("rlog")));
    EXPECT_EQ(items[0].fields["attribute.creator"], std::to_string(qelk::fourCC("QELC")));
    EXPECT_EQ(items[0].fields["attribute.generic"], "qelp");
    EXPECT_EQ(items[0].fields["attribute.port"], "4000");
    EXPECT_EQ(office->stringForSection("logon", "password"), "pw-1");
    // The password never enters the storage, or a file written from it.
    EXPECT_EQ(office->storage()->get("logon")->get("password"), nullptr);

    // Another name on the same host and port, with the same user, shares the item; another user
    // or another port of the host does not get it.
    auto samehost = connection("Other name", "10.0.0.5:4000", "ann");
    EXPECT_EQ(samehost->stringForSection("logon", "password"), "pw-1");
    EXPECT_EQ(connection("Office", "10.0.0.5:4000", "bob")->stringForSection("logon", "password"),
              std::nullopt);
    for (const char* other : {"10.0.0.5", "10.0.0.5:4073", "10.0.0.5:4001", "10.0.0.5:400", "10.0.0.5:abc"}) {
        EXPECT_EQ(connection("Office", other, "ann")->stringForSection("logon", "password"), std::nullopt)
            << other;
    }

    // Writing the same password again keeps the one item.
    ASSERT_TRUE(setPassword(*samehost, "pw-1"));
    items = itemsWith("service", "10.0.0.5");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].fields["label"], "Office");

    // A renamed connection still finds its item, and a new password is stored under the new name.
    office->setConnectionName(std::string("Renamed"));
    ASSERT_TRUE(setPassword(*office, "pw-2"));
    items = itemsWith("service", "10.0.0.5");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].fields["label"], "Renamed");
    EXPECT_EQ(items[0].fields["secret"], "pw-2");

    // The default connection takes no user and no password, and leaves the item alone.
    qelp::UserDefaults store(std::string(std::getenv("XDG_CONFIG_HOME")) + "/defaults-test");
    qelc::QELCConfig config(store);
    config.user()->setDefaultConnection(office);
    EXPECT_EQ(config.user()->defaultConnection()->connectionUserName(), std::nullopt);
    EXPECT_EQ(itemsWith("service", "10.0.0.5").size(), 1u);
    EXPECT_EQ(office->stringForSection("logon", "password"), "pw-2");

    // Turning "remember" off removes the item.
    ASSERT_TRUE(setPassword(*office, nullptr));
    EXPECT_TRUE(itemsWith("service", "10.0.0.5").empty());
    EXPECT_FALSE(setPassword(*office, nullptr)); // nothing left to remove
}

TEST_F(Keychain, ApplicationItemAndItemsWrittenByOthers) {
    std::string error;
    EXPECT_FALSE(qelc::QELCConfig::existsValueSIForKey("token", nullptr, &error));
    EXPECT_EQ(error, "");
    ASSERT_TRUE(qelc::QELCConfig::setValueSI("s3cret", "token", nullptr, &error)) << error;
    EXPECT_TRUE(qelc::QELCConfig::existsValueSIForKey("token"));
    EXPECT_EQ(qelc::QELCConfig::valueSIForKey("token"), "s3cret");
    const auto items = itemsWith("account", "token");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().fields.at("label"), "qelclient");
    EXPECT_EQ(items.front().fields.at("attribute.service"), "qelclient");
    EXPECT_EQ(items.front().fields.count("attribute.type"), 0u);
    EXPECT_TRUE(qelc::QELCConfig::removeValueSIForKey("token"));
    EXPECT_FALSE(qelc::QELCConfig::existsValueSIForKey("token"));
    EXPECT_FALSE(qelc::QELCConfig::setValueSI("x", "", nullptr));

    // An item stored by another program with the same attributes is read.
    const std::string store = "printf %s 'from outside' | secret-tool store --label=Ext xdg:schema "
                              "qelclient.GenericPassword creator " +
                              std::to_string(qelk::fourCC("QELC")) + " type " +
                              std::to_string(qelk::fourCC("rlog")) +
                              " service host2 account bob generic qelp";
    ASSERT_EQ(std::system(store.c_str()), 0);
    // It carries no port: it is the default port's.
    const struct {
        const char* address;
        std::optional<std::string> password;
    } lookups[] = {
        {"host2", "from outside"},
        {"host2:4073", "from outside"},
        {"host2:0", "from outside"},
        {"host2:99", std::nullopt},
    };
    for (const auto& l : lookups) {
        EXPECT_EQ(connection("Ext", l.address, "bob")->stringForSection("logon", "password"), l.password)
            << l.address;
    }
    // One stored for the default port is found by every spelling of it, and by no other port; a
    // port-less item of the host is not confused with another port's.
    auto plain = connection("Plain", "host2:4073", "bob");
    ASSERT_TRUE(setPassword(*plain, "default port"));
    auto other = connection("Other", "host2:99", "bob");
    ASSERT_TRUE(setPassword(*other, "port 99"));
    EXPECT_EQ(connection("Ext", "host2:99", "bob")->stringForSection("logon", "password"), "port 99");
    EXPECT_EQ(connection("Ext", "host2:98", "bob")->stringForSection("logon", "password"), std::nullopt);
    ASSERT_TRUE(setPassword(*other, nullptr));
    EXPECT_EQ(connection("Ext", "host2:99", "bob")->stringForSection("logon", "password"), std::nullopt);
    const auto plainPassword = connection("Ext", "host2", "bob")->stringForSection("logon", "password");
    EXPECT_TRUE(plainPassword == "default port" || plainPassword == "from outside");
    ASSERT_TRUE(setPassword(*plain, nullptr));
    EXPECT_EQ(connection("Ext", "host2", "bob")->stringForSection("logon", "password"), std::nullopt)
        << "forgetting the default port's password removes the port-less item too";
}

TEST_F(Keychain, NoSecretReachesAFile) {
    const std::string home = std::getenv("HOME");
    qelp::UserDefaults store(home + "/config/qelclient");
    qelc::QELCConfig config(store);
    auto c = connection("Files", "192.168.7.7", "eve");
    ASSERT_TRUE(setPassword(*c, "Unmistakable-Secret-77"));
    config.user()->setCurrentConnection(c);
    c->setString(std::string("Unmistakable-Secret-77"), "logon", "password");
    ASSERT_TRUE(config.flush());
    ASSERT_TRUE(c->writeToFile(home + "/conn.qelc", true));
    EXPECT_NE(cfgtest::readFile(home + "/config/qelclient/qelclient.plist").find("eve"), std::string::npos);
    // Neither the settings, the connection file nor the keyring's own file holds it in the clear.
    EXPECT_EQ(cfgtest::run("grep -r -l -F Unmistakable-Secret-77 '" + home + "' 2>/dev/null"), "");
    EXPECT_EQ(c->stringForSection("logon", "password"), "Unmistakable-Secret-77");
}

// Run in a keyring session of its own: once locked, the keyring cannot be unlocked without a prompt.
TEST_F(Keychain, LockedKeyringFailsClearlyWithoutPrompting) {
    auto c = connection("Locked", "10.9.9.9", "lee");
    ASSERT_TRUE(setPassword(*c, "before-lock"));
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    ASSERT_TRUE(service);
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &err);
    ASSERT_TRUE(collection);
    GList* objects = g_list_append(nullptr, collection);
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1);
    g_list_free(objects);

    const auto start = std::chrono::steady_clock::now();
    std::string error;
    qelk::ItemAttributes attributes{qelk::fourCC("QELC"), qelk::fourCC("rlog"), "10.9.9.9", "qelp", std::nullopt, false};
    EXPECT_EQ(qelk::readItem(attributes, "lee", &error), std::nullopt);
    EXPECT_EQ(error, "the keyring is locked");
    EXPECT_FALSE(qelk::storeItem(attributes, "lee", "Locked", "after", &error));
    EXPECT_EQ(error, "the keyring is locked");
    EXPECT_FALSE(qelk::removeItem(attributes, "lee", &error));
    EXPECT_EQ(error, "the keyring is locked");
    EXPECT_EQ(c->stringForSection("logon", "password"), std::nullopt);
    EXPECT_FALSE(setPassword(*c, "after"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    g_object_unref(collection);
    g_object_unref(service);
}

// A keyring that does not answer (its daemon stopped) holds no caller longer than the bound: the
// D-Bus default would be 25 s per call. Run in a keyring session of its own (it stops the daemon).
TEST_F(Keychain, AKeyringThatDoesNotAnswerFailsWithinTheBound) {
    auto c = connection("Stalled", "10.8.8.8", "sam");
    ASSERT_TRUE(setPassword(*c, "kept"));
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_TRUE(bus);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    ASSERT_TRUE(reply);
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    g_object_unref(bus);
    ASSERT_GT(pid, 1u);
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    const qelk::ItemAttributes attributes{qelk::fourCC("QELC"), qelk::fourCC("rlog"), "10.8.8.8", "qelp",
                                          std::nullopt, false};
    const struct {
        const char* what;
        std::function<bool(std::string*)> call;
    } calls[] = {
        {"read", [&](std::string* e) { return qelk::readItem(attributes, "sam", e).has_value(); }},
        {"exists", [&](std::string* e) { return qelk::existsItem(attributes, "sam", e); }},
        {"store", [&](std::string* e) { return qelk::storeItem(attributes, "sam", "Stalled", "new", e); }},
        {"remove", [&](std::string* e) { return qelk::removeItem(attributes, "sam", e); }},
    };
    for (const auto& call : calls) {
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(call.call(&error)) << call.what;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, qelk::kKeyringTimeout + std::chrono::seconds(4)) << call.what;
        EXPECT_NE(error.find("the keyring did not answer in time"), std::string::npos) << call.what << ": " << error;
    }
    ASSERT_EQ(::kill(pid_t(pid), SIGCONT), 0);
    EXPECT_EQ(c->stringForSection("logon", "password"), "kept") << "an answering keyring is read again";
}

// Run with a session bus address that leads nowhere.
TEST(KeychainAbsent, EveryCallFailsWithAReason) {
    std::string error;
    qelk::ItemAttributes attributes{qelk::fourCC("QELC"), std::nullopt, "qelclient", std::nullopt, std::nullopt, false};
    EXPECT_EQ(qelk::readItem(attributes, "k", &error), std::nullopt);
    EXPECT_NE(error.find("the Secret Service is not available"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(qelk::storeItem(attributes, "k", "l", "v", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(qelc::QELCConfig::setValueSI("v", "k"));
    EXPECT_FALSE(qelc::QELCConfig::existsValueSIForKey("k"));
    EXPECT_EQ(qelk::fourCCString(qelk::fourCC("rlog")), "rlog");
    EXPECT_EQ(qelk::fourCC("QELC"), qelc::kCreatorQELC);
}

} // namespace
