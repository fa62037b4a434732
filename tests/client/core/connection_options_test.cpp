/*
 * Tests of one connection's option set and of the user set's connection history. The first part
 * works on sets in memory: defaults of each key, keys pinned to their default, address parsing,
 * keyring queries and loading from property-list bytes. The History tests build a configuration
 * over a private defaults directory, change the history through the user set, and read the result
 * back either through names() or, after a flush, from the file on disk. History entries are newest
 * first throughout, so index 0 is the latest insertion.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/config.h"
#include "config_fixture.h"
#include "platform/base/notification_center.h"
#include "platform/base/user_defaults.h"

namespace {

using qelc::Object;
using qelc::QELCConnectionOptions;
using qelc::Ref;

// A null argument leaves its key unset, which is not the same as storing an empty string: the
// history matching and the keyring queries below depend on the difference.
std::shared_ptr<QELCConnectionOptions> connection(const char* name, const char* address, const char* user) {
    auto c = QELCConnectionOptions::connectionWithValues(nullptr);
    if (name) c->setConnectionName(std::string(name));
    if (address) c->setConnectionAddress(std::string(address));
    if (user) c->setString(std::string(user), "logon", "username");
    return c;
}

// Every connection key with its code default, read from an empty set; pinned keys also from a set
// that stores contrary values.
TEST(ConnectionKeys, DefaultsAndPinnedValues) {
    struct Case {
        const char* section;
        const char* param;
        char kind; // b bool, i integer
        std::int64_t codeDefault;
        // A pinned key reads as its code default whatever the storage holds, and a write to it
        // reports success without storing.
        bool pinned;
    } cases[] = {
        {"host", "wol", 'b', 0, false},
        {"logon", "remember", 'b', 0, false},
        {"security", "encmethod", 'i', 1, false},
        {"security", "encmode", 'i', 0, false},
        {"screen", "compress", 'b', 1, true},
        {"screen", "synclb", 'b', 1, true},
        {"screen", "syncurs", 'b', 1, true},
        {"screen", "dev_rend_inter", 'i', 4, true},
        {"screen", "dev_rend_down_inter", 'i', 2, true},
        {"screen", "dev_rend_anti", 'b', 0, true},
        {"screen", "perfprof", 'i', 0, true},
        {"screen", "simode", 'i', 0x2001ff00, false},
        {"screen", "syncmode", 'i', -1, false},
        {"world", "fscreen", 'b', 0, false},
        {"world", "proport", 'b', 1, false},
        {"world", "grayout", 'b', 1, false},
        {"world", "noscale", 'b', 0, false},
        {"world", "aggressivemode", 'b', 1, false},
        {"world", "sound", 'b', 1, false},
        {"world", "print", 'b', 1, false},
        {"world", "rdpmode", 'b', 1, false},
        {"world", "prefscreen", 'i', 0, false},
        {"world", "left", 'i', 0, false},
    };
    auto empty = QELCConnectionOptions::connectionWithValues(nullptr);
    auto contrary = QELCConnectionOptions::connectionWithValues(nullptr);
    for (const auto& c : cases) {
        // The contrary value differs from the default for every row: a bool is negated and an
        // integer moves by 3, so syncmode goes from -1 to 2 and dev_rend_inter from 4 to 7.
        const std::int64_t other = c.kind == 'b' ? !c.codeDefault : c.codeDefault + 3;
        // Pinned keys refuse the write quietly (YES, nothing stored); so the contrary value goes
        // straight into the storage.
        Ref section = contrary->storage()->get(c.section);
        // Several rows share a section, so the dictionary is made once and later rows add to it.
        // Replacing it would lose the keys stored before.
        if (!section) {
            section = Object::dictionary();
            contrary->storage()->set(c.section, section);
        }
        section->set(c.param, c.kind == 'b' ? Object::boolean(other) : Object::integer(other));
        if (c.kind == 'b') {
            EXPECT_EQ(empty->boolForSection(c.section, c.param, c.codeDefault), bool(c.codeDefault))
                << c.param;
            EXPECT_EQ(contrary->boolForSection(c.section, c.param, c.codeDefault),
                      c.pinned ? bool(c.codeDefault) : bool(other))
                << c.param;
        } else {
            // The table holds 64-bit values for both kinds, while the integer getter takes a
            // 32-bit default; 0x2001ff00 still fits.
            const auto d = static_cast<std::int32_t>(c.codeDefault);
            EXPECT_EQ(empty->integerForSection(c.section, c.param, d), d) << c.param;
            EXPECT_EQ(contrary->integerForSection(c.section, c.param, d), c.pinned ? d : other) << c.param;
        }
        if (c.pinned) {
            // The integer setter is used for pinned bool keys as well; the pin is expected to hold
            // whichever setter is called.
            EXPECT_TRUE(empty->setInteger(other, c.section, c.param));
        }
    }
    // The unpinned keys of this section, simode and syncmode, were only read from this set, so
    // even the section dictionary must be missing.
    EXPECT_EQ(empty->storage()->get("screen"), nullptr); // the pinned writes stored nothing
    EXPECT_TRUE(empty->remotePrintingEnabled());
    EXPECT_TRUE(empty->previousInstanceOK());
    // The previous-instance flag is changed without marking the set for a flush, so the dirty
    // state is compared with what it was before rather than with a fixed value.
    const bool dirty = empty->needsFlush();
    empty->setPreviousInstanceOK(false);
    EXPECT_FALSE(empty->previousInstanceOK());
    EXPECT_EQ(empty->needsFlush(), dirty);
}

TEST(ConnectionKeys, IdentityAddressesAndFiles) {
    auto c = connection("Office", "172.31.0.5:4000", "ann");
    EXPECT_EQ(c->connectionDisplayName(), "Office (ann)");
    EXPECT_EQ(connection("Office", nullptr, nullptr)->connectionDisplayName(), "Office");
    // The name is what makes a display name: a user alone gives none, and a name alone is shown
    // without brackets.
    EXPECT_EQ(connection(nullptr, nullptr, "ann")->connectionDisplayName(), std::nullopt);

    struct Address {
        const char* address;
        std::uint32_t hostOrder;
        bool isPrivate;
    } addresses[] = {
        {"172.31.0.5:4000", 0xAC1F0005, true},
        {"172.32.0.5", 0xAC200005, false},
        {"10.0.0.5", 0x0A000005, true},
        {"192.168.1.1:1", 0xC0A80101, true},
        {"192.169.1.1", 0xC0A90101, false},
        {"172.15.255.255", 0xAC0FFFFF, false},
        {"127.0.0.1", 0x7F000001, false},
        {"localhost", 0x7F000001, false},
        {"no-such-host.invalid", 0, false},
        {"", 0, false},
        {":4000", 0, false},
    };
    for (const auto& a : addresses) {
        auto set = connection("n", a.address, nullptr);
        // The address comes back in network order, hence the conversion before comparing.
        EXPECT_EQ(ntohl(set->connectionIPAddress()), a.hostOrder) << a.address;
        EXPECT_EQ(set->storesPrivateIPAddress(), a.isPrivate) << a.address;
    }
    // Two ports of one host share the keyring service.
    EXPECT_EQ(connection("a", "10.0.0.5:4000", "u")->_basicConnectionSIQuery(false)->service, "10.0.0.5");
    EXPECT_EQ(connection("a", "10.0.0.5", "u")->_basicConnectionSIQuery(true)->service, "10.0.0.5");
    // The argument decides whether the query carries the connection's name as a label; the service
    // is the host without its port either way.
    EXPECT_EQ(connection("a", "10.0.0.5", "u")->_basicConnectionSIQuery(true)->label, "a");
    EXPECT_FALSE(connection("a", "10.0.0.5", "u")->_basicConnectionSIQuery(false)->label);
    // No query can be made without a host, whether the address is unset or holds only a port, as
    // in ":1".
    EXPECT_FALSE(connection("a", nullptr, "u")->_basicConnectionSIQuery(true));
    EXPECT_FALSE(connection("a", ":1", "u")->_basicConnectionSIQuery(true));
    // Without a user there is no password to read or write, and the keyring is not asked.
    EXPECT_EQ(connection("a", "h", nullptr)->stringForSection("logon", "password"), std::nullopt);
    EXPECT_FALSE(connection("a", "h", nullptr)->setString(std::string("pw"), "logon", "password"));

    // A valid file needs both the version string and the QELClientConnect dictionary. The dialogs
    // and keymaps entries are there for the round trip at the end of the test.
    const std::string good =
        "<plist><dict><key>QELOptionsVersion</key><string>1.0</string><key>QELClientConnect</key><dict>"
        "<key>host</key><dict><key>name</key><string>F</string></dict>"
        "<key>dialogs</key><dict><key>nomessg</key><true/></dict><key>keymaps</key><array><integer>1</"
        "integer>"
        "</array></dict></dict></plist>";
    // Each failing row breaks one thing: not a property list at all, the options under another
    // key, no version, a file cut in half, and no bytes.
    struct Data {
        std::string bytes;
        bool ok;
    } files[] = {
        {good, true},
        {"not a property list", false},
        {"<plist><dict><key>QELOptionsVersion</key><string>1.0</string><key>options</key><dict/></dict></"
         "plist>",
         false},
        {"<plist><dict><key>QELClientConnect</key><dict/></dict></plist>", false},
        {good.substr(0, good.size() / 2), false},
        {"", false},
    };
    for (const auto& f : files) {
        qelc::ConfigError error;
        auto set = QELCConnectionOptions::connectionWithData(f.bytes.data(), f.bytes.size(), &error);
        EXPECT_EQ(bool(set), f.ok) << f.bytes;
        if (!f.ok) {
            EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
            EXPECT_EQ(error.code, 259);
        }
        // The dictionary the bytes hold makes the same set, or meets the same error.
        const auto value = qelp::readPropertyList(f.bytes.data(), f.bytes.size());
        qelc::ConfigError listError;
        auto fromList = QELCConnectionOptions::connectionWithPropertyList(
            value ? Object::fromValue(*value) : nullptr, &listError);
        // An assertion rather than an expectation, because the good case dereferences fromList
        // next.
        ASSERT_EQ(bool(fromList), f.ok) << f.bytes;
        if (f.ok) {
            EXPECT_EQ(fromList->connectionName(), set->connectionName());
            EXPECT_EQ(fromList->versionString(), set->versionString());
        } else {
            EXPECT_EQ(listError.domain, "NSCocoaErrorDomain");
            EXPECT_EQ(listError.code, 259);
        }
    }
    // Names the application never reads stay as they were through a round trip.
    auto set = QELCConnectionOptions::connectionWithData(good.data(), good.size());
    ASSERT_TRUE(set);
    EXPECT_EQ(set->optionsMode(), qelc::kOptionsMemory);
    char dir[] = "/tmp/qelconn-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string path = std::string(dir) + "/c.qelc";
    // Changing one value before writing shows that a changed key and the untouched unknown ones
    // end up in the same file.
    set->setConnectionName(std::string("G"));
    ASSERT_TRUE(set->writeToFile(path, true));
    auto leaves = cfgtest::plistlibLeaves(path);
    EXPECT_EQ(leaves["/QELClientConnect/dialogs/nomessg"], "bool True");
    EXPECT_EQ(leaves["/QELClientConnect/keymaps/0"], "int 1");
    EXPECT_EQ(leaves["/QELClientConnect/host/name"], "str 'G'");
    ::unlink(path.c_str());
    ::rmdir(dir);
}

// A user set with an empty history over a store in the private configuration home.
class History : public cfgtest::TempHome {
protected:
    void SetUp() override {
        // The base must run first: defaultsDir() is built from the path it sets.
        TempHome::SetUp();
        m_store = std::make_unique<qelp::UserDefaults>(defaultsDir());
        m_config = std::make_unique<qelc::QELCConfig>(*m_store);
        m_user = m_config->user();
        m_user->clearHistory();
    }
    void TearDown() override {
        // The user set and the configuration go before the directory is removed, and before the
        // store the configuration was built on, which lives until the fixture is destroyed.
        m_user.reset();
        m_config.reset();
        TempHome::TearDown();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Walks up from index 0 until the history returns null, so the list also shows the order.
        // A missing name prints as "?", a missing address or user as nothing: "A/h1/".
        for (std::int32_t i = 0; auto c = m_user->connectionAtHistoryIndex(i); ++i) {
            out.push_back(c->connectionName().value_or("?") + "/" + c->connectionAddress().value_or("") +
                          "/" + c->connectionUserName().value_or(""));
        }
        return out;
    }

    std::unique_ptr<qelp::UserDefaults> m_store;
    // Hides the base's string of the same name; defaultsDir() still uses the base's own.
    std::unique_ptr<qelc::QELCConfig> m_config;
    std::shared_ptr<qelc::QELCUserOptions> m_user;
};

TEST_F(History, InsertMovesDuplicatesAndKeepsAHundred) {
    for (int i = 0; i < 101; ++i) {
        ASSERT_TRUE(m_user->insertConnection(connection(("c" + std::to_string(i)).c_str(), "h", nullptr)));
    }
    EXPECT_EQ(m_user->history()->count(), 100u);
    EXPECT_EQ(names().front(), "c100/h/");
    EXPECT_EQ(names().back(), "c1/h/"); // c0, the oldest, dropped
    // c50 is already among the hundred, so it moves to the front and nothing is dropped.
    m_user->insertConnection(connection("c50", "h", nullptr));
    EXPECT_EQ(m_user->history()->count(), 100u);
    EXPECT_EQ(names().front(), "c50/h/");
    m_user->setMaxHistoryCount(20);
    // A limit above 100 reads back as 100, the same bound the 101 insertions met.
    m_user->setMaxHistoryCount(500);
    EXPECT_EQ(m_user->maxHistoryCount(), 100u);
    // The configuration's temporary set is refused as a history entry.
    EXPECT_FALSE(m_user->insertConnection(m_config->temp()));
}

// The steps build on each other: every row starts from the list the row before it left. A part
// that is given must match, and a part that is null matches anything. In the fifth row A at h1
// without a user removes both A/h1/u1 and A/h1/u2 but leaves A/h2/u1.
TEST_F(History, MatchingByNameAddressAndUser) {
    struct Step {
        const char* name;
        const char* address;
        const char* user;
        std::vector<std::string> after;
    } steps[] = {
        {"A", "h1", "u1", {"A/h1/u1"}},
        {"A", "h1", "u2", {"A/h1/u2", "A/h1/u1"}}, // another user: a distinct entry
        {"A", "h2", "u1", {"A/h2/u1", "A/h1/u2", "A/h1/u1"}},
        {"A", "h1", "u1", {"A/h1/u1", "A/h2/u1", "A/h1/u2"}}, // moves only its own duplicate
        {"A", "h1", nullptr, {"A/h1/", "A/h2/u1"}},           // no user: every user of A at h1
        {"B", "h1", "u1", {"B/h1/u1", "A/h1/", "A/h2/u1"}},
        {"A", nullptr, "u9", {"A//u9", "B/h1/u1", "A/h1/", "A/h2/u1"}}, // only u9's
        {"A", nullptr, nullptr, {"A//", "B/h1/u1"}},                    // no address, no user: every A
    };
    for (const auto& s : steps) {
        m_user->insertConnection(connection(s.name, s.address, s.user));
        EXPECT_EQ(names(), s.after) << s.name << " " << (s.address ? s.address : "-") << " "
                                    << (s.user ? s.user : "-");
    }
    EXPECT_EQ(m_user->indexesOfConnections("A", std::nullopt), std::vector<std::int32_t>{0});
    EXPECT_EQ(m_user->indexOfConnection("B", std::string("h1"), std::string("u1")), 1);
    // An empty user is a value to match, unlike a missing one, so it does not find the entry of
    // u1.
    EXPECT_EQ(m_user->indexOfConnection("B", std::string("h1"), std::string("")), qelc::kNotFound);
    EXPECT_EQ(m_user->connectionWithName("B", std::nullopt)->connectionUserName(), "u1");
    EXPECT_EQ(m_user->connectionAtHistoryIndex(-1), nullptr);
    // Two entries are left, so 2 is the first index past the end.
    EXPECT_EQ(m_user->connectionAtHistoryIndex(2), nullptr);
}

TEST_F(History, CurrentConnectionFallbacksAndNotification) {
    int notified = 0;
    auto& centre = qelp::NotificationCenter::defaultCenter();
    // Only notifications sent for this user set are counted. The count is read straight after each
    // call, so they must arrive before the call returns.
    const auto token = centre.addObserver(this, qelc::kCfgHistoryUpdated, m_user.get(),
                                          [&](const qelp::Notification&) { ++notified; });
    EXPECT_EQ(m_user->indexOfCurrentConnection(), qelc::kNotFound);
    EXPECT_TRUE(m_user->currentConnection()); // the default connection
    m_user->insertConnection(connection("Z", "hz", "uz"));
    m_user->setCurrentConnection(connection("A", "h1", "u1"));
    // One notification for the insertion and the change of current connection together.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(m_user->indexOfCurrentConnection(), 0);
    struct Case {
        const char* user;
        const char* address;
        std::int32_t index;
    } cases[] = {
        {"u1", "h1", 0},
        {"nobody", "h1", 0},    // the user matches nothing: name and address
        {"nobody", "other", 0}, // then the name alone
        {nullptr, nullptr, 0},
    };
    // Making A current also copied its identity into the user set's own keys. The loop rewrites
    // user and address there while the name stays A, so each row must still find A at 0, ahead of
    // Z.
    for (const auto& c : cases) {
        m_user->setString(c.user ? std::optional<std::string>(c.user) : std::nullopt, "logon", "username");
        m_user->setString(c.address ? std::optional<std::string>(c.address) : std::nullopt, "host", "addr");
        EXPECT_EQ(m_user->indexOfCurrentConnection(), c.index);
    }
    // The name is the last thing the search falls back to; with no entry of that name nothing is
    // found.
    m_user->setString(std::string("nothing"), "host", "name");
    EXPECT_EQ(m_user->indexOfCurrentConnection(), qelc::kNotFound);

    // updateConnection replaces the entry found under the given identity.
    auto renamed = connection("A2", "h1", "u1");
    m_user->updateConnection(renamed, std::string("A"), std::string("h1"), std::string("u1"));
    EXPECT_EQ(names().front(), "A2/h1/u1");
    EXPECT_EQ(notified, 2);
    // Without an old identity, and with no such entry in the history, the connection becomes the
    // newest one.
    m_user->updateConnection(connection("New", "h", nullptr));
    EXPECT_EQ(names().front(), "New/h/");
    EXPECT_EQ(notified, 3);
    // The temporary set is refused here too, and a refused update sends nothing.
    m_user->updateConnection(m_config->temp());
    EXPECT_EQ(notified, 3);
    // The centre is shared by the whole process and the observer refers to a local counter, so it
    // must be gone before the test returns.
    centre.removeObserver(token);
}

TEST_F(History, ChangesThroughTheInsertedSetReachTheFlushedFile) {
    auto current = connection("Work", "10.1.1.1", "kim");
    // The history entry shares the storage of this set instead of copying it, which is why the
    // later changes to current need no second insertion.
    m_user->setCurrentConnection(current);
    ASSERT_TRUE(m_config->flush());
    // The workspace keeps changing its current options; they reach the file with the user set's
    // next flush (any read of the user set makes it dirty).
    current->setInteger(1024, "world", "left");
    current->setInteger(2, "world", "prefscreen");
    EXPECT_EQ(m_user->indexOfCurrentConnection(), 0);
    ASSERT_TRUE(m_config->flush());
    const auto leaves = cfgtest::plistlibLeaves(defaultsFile());
    EXPECT_EQ(leaves.at("/QELClientSettings/connect/custom/0/world/left"), "int 1024");
    EXPECT_EQ(leaves.at("/QELClientSettings/connect/custom/0/world/prefscreen"), "int 2");
    EXPECT_EQ(leaves.at("/QELClientSettings/host/name"), "str 'Work'");
    // Sets made from the history have storages of their own.
    auto copy = m_user->connectionAtHistoryIndex(0);
    copy->setConnectionName(std::string("Changed"));
    EXPECT_EQ(names().front(), "Work/10.1.1.1/kim");
}

TEST_F(History, DefaultConnectionAndReset) {
    EXPECT_FALSE(m_user->resetAllHistory()); // empty history
    auto source = connection("S", "h", "u");
    // compress is a pinned key, so this write reports success but stores nothing.
    source->setInteger(0, "screen", "compress");
    source->setInteger(7, "security", "encmode");
    source->setBool(false, "world", "sound");
    m_user->setDefaultConnection(source);
    auto defaults = m_user->defaultConnection();
    // Defaults apply to any connection, so they drop the identity sections host and logon and keep
    // the rest. This happens on a copy, as the source's name below shows.
    EXPECT_FALSE(defaults->storage()->get("host"));
    EXPECT_FALSE(defaults->storage()->get("logon"));
    EXPECT_EQ(defaults->integerForSection("security", "encmode"), 7);
    EXPECT_EQ(source->connectionName(), "S"); // the source keeps its own

    auto a = connection("A", "ha", "ua");
    a->setInteger(3, "security", "encmode");
    m_user->insertConnection(a);
    m_user->insertConnection(connection("B", "hb", nullptr));
    // An entry that is not a dictionary must be dropped by the reset, not carried over or stop it.
    m_user->mutableHistory()->items().push_back(Object::string("not a dictionary"));
    ASSERT_TRUE(m_user->resetAllHistory());
    // The reset keeps order, name and address but loses the user: A/ha/ua becomes A/ha/. The other
    // options come from the defaults, so A's encmode goes from 3 to 7.
    EXPECT_EQ(names(), (std::vector<std::string>{"B/hb/", "A/ha/"}));
    EXPECT_EQ(m_user->connectionAtHistoryIndex(1)->integerForSection("security", "encmode"), 7);
    // The fallback passed is true, so false can only come from the stored default.
    EXPECT_FALSE(m_user->connectionAtHistoryIndex(1)->boolForSection("world", "sound", true));

    // Passing null removes the stored defaults altogether.
    m_user->setDefaultConnection(nullptr);
    EXPECT_EQ(m_user->storage()->get("connect")->get("common"), nullptr);
    // Reading it again makes a fresh, empty one.
    EXPECT_EQ(m_user->defaultConnection()->storage()->count(), 0u);
}

} // namespace
