/*
 * Checks how rows from the discovery client become dictionaries, and how its events become
 * notifications and log lines. The row tests build a _HQEL_NBSITEM with Item, convert it through
 * static methods of QELCNetBrowser and compare keys. The event tests call
 * QELCNetBrowserEventCallback directly, without a running client, then look at what the fixture's
 * observer and the log callback collected. They share one browser object and one captured log, so
 * the test that destroys the browser has to stay last.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/net_browser.h"
#include "framework/qel_core.h"

namespace {

using qelp::Value;

// Gives a complete row that tests then vary in one place. Both service parts are filled whatever
// the type, so a key missing for type 2 was left out by the conversion. A version word holds its
// two numbers in its halves: 0x00070002 is expected as "7.2".
_HQEL_NBSITEM Item(uint8_t type) {
    _HQEL_NBSITEM item;
    item.addr = "10.0.0.5";
    item.id = "10.0.0.5:5900";
    item.state = qelnb::kSame;
    _HQEL_NBINF& d = item.info;
    d.type = type;
    d.cmax = 9;
    std::strcpy(d.name, "Main Hall");
    std::strcpy(d.desc, "Ünïcode desc");
    d.sver[0] = 4, d.sver[1] = 1, d.sver[2] = 0, d.sver[3] = 12;
    d._qel = {0x00070002, 5900, 3, 0};
    d._rdp = {0x00050001, 3389, 2, 1};
    return item;
}

std::string Text(const Value& d, const char* key) {
    const Value* v = d.find(key);
    return v && v->kind() == Value::Kind::String ? v->text() : "<none>";
}

TEST(NetBrowserRows, ServerDictionaries) {
    struct Case {
        const char* what;
        _HQEL_NBSITEM item;
        std::vector<std::pair<const char*, Value>> expected; // None: the key is absent
    };
    auto edited = [](uint8_t type, auto edit) {
        _HQEL_NBSITEM item = Item(type);
        edit(item);
        return item;
    };
    const Case cases[] = {
        {"type 1 has every key",
         Item(1),
         {{"id", "10.0.0.5:5900"},
          {"type", 1},
          {"addr", "10.0.0.5"},
          {"name", "Main Hall"},
          {"desc", "Ünïcode desc"},
          {"sver", "4.1.0.12"},
          {"qel_pver", "7.2"},
          {"qel_port", "5900"},
          {"cmax", 9},
          {"qel_ccnt", 3},
          {"qel_stat", 0},
          {"rdp_pver", "5.1"},
          {"rdp_port", "3389"},
          {"rdp_ccnt", 2},
          {"rdp_stat", 1}}},
        {"other types report the service available and nothing of the RDP part",
         Item(2),
         {{"type", 2},
          {"qel_stat", 1},
          {"cmax", Value()},
          {"qel_ccnt", Value()},
          {"rdp_pver", Value()},
          {"rdp_port", Value()},
          {"rdp_ccnt", Value()},
          {"rdp_stat", Value()}}},
        {"ports print signed",
         edited(1,
                [](_HQEL_NBSITEM& i) {
                    // Ports with the top bit set print as negative 32-bit numbers: 0xFFFFFFFF
                    // becomes -1. The halves of a version stay unsigned, so 0xFFFF0000 reads
                    // 65535.0.
                    i.info._qel.port = 2147483648u;
                    i.info._rdp.port = 0xFFFFFFFFu;
                    i.info._qel.pver = 0xFFFF0000u;
                }),
         {{"qel_port", "-2147483648"}, {"rdp_port", "-1"}, {"qel_pver", "65535.0"}}},
        {"a name that fills its field ends at the field",
         edited(1, [](_HQEL_NBSITEM& i) { std::memset(i.info.name, 'A', sizeof i.info.name); }),
         {{"name", std::string(64, 'A')}}},
    };
    // The last case leaves no terminator in name: its 64 bytes must come back as exactly 64
    // characters, without running on into what follows the field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Value d = QELCNetBrowser::serverItem(&c.item);
        ASSERT_EQ(d.kind(), Value::Kind::Dictionary);
        // Just the listed keys are looked at, so a case names what matters to it; an additional
        // key in the dictionary goes unnoticed.
        for (const auto& [key, value] : c.expected) {
            const Value* got = d.find(key);
            if (value.isNone())
                EXPECT_EQ(got, nullptr) << key;
            else if (!got)
                ADD_FAILURE() << "missing " << key;
            else
                EXPECT_TRUE(*got == value)
                    << key << ": " << (got->kind() == Value::Kind::String ? got->text() : "");
        }
    }
    EXPECT_TRUE(QELCNetBrowser::serverItem(nullptr).isNone());
}

TEST(NetBrowserRows, TextMustBeUtf8) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"Ä€𝄞", true},
        {"\xC0\xAF", false} /* overlong */,
        {"\xED\xA0\x80", false} /* surrogate */,
        {"\xF4\x90\x80\x80", false} /* past U+10FFFF */,
        {"ok\xE2\x82", false} /* cut */,
        {"\x80", false},
        {"\xFF", false},
    };
    // The bad text goes into name, then into desc with name made good again, so each field is
    // shown to turn the whole row into None by itself.
    for (const Case& c : cases) {
        EXPECT_EQ(stringWithQELNBString(c.bytes, std::strlen(c.bytes)).has_value(), c.valid) << c.bytes;
        _HQEL_NBSITEM item = Item(1);
        std::strcpy(item.info.name, c.bytes);
        EXPECT_EQ(QELCNetBrowser::serverItem(&item).isNone(), !c.valid);
        std::strcpy(item.info.name, "fine");
        std::strcpy(item.info.desc, c.bytes);
        EXPECT_EQ(QELCNetBrowser::getServerItem(&item).isNone(), !c.valid);
    }
    // The width bounds the text: a cut multi-byte character at the end is invalid, not overread.
    const char field[4] = {'a', 'b', char(0xC3), char(0xA4)};
    // Four bytes hold the complete character C3 A4. With a width of three the text ends after C3,
    // and there is no result rather than a shortened "ab".
    EXPECT_EQ(stringWithQELNBString(field, 4), std::optional<std::string>("ab\xC3\xA4"));
    EXPECT_FALSE(stringWithQELNBString(field, 3));
}

TEST(NetBrowserRows, ListsLeaveOutLostAndUnreadableServers) {
    QELNBServerList list;
    // An empty list still gives the wrapper with its version and zero items; None is kept for a
    // null list.
    EXPECT_EQ(QELCNetBrowser::getServersList(&list).find("items")->size(), 0u);
    EXPECT_EQ(Text(QELCNetBrowser::getServersList(&list), "QELNBServers"), "1.0");
    for (uint32_t state : {qelnb::kAwaiting, qelnb::kNew, qelnb::kSame, qelnb::kLost}) {
        _HQEL_NBSITEM item = Item(1);
        item.state = state;
        // The id carries the number of the state, so the check for id0, id1 and id2 also fixes the
        // three kept states to 0, 1 and 2.
        item.id = "id" + std::to_string(state);
        list.push_back(item);
    }
    _HQEL_NBSITEM bad = Item(1);
    bad.info.name[0] = char(0xFF);
    list.push_back(bad);
    const Value d = QELCNetBrowser::getServersList(&list);
    const Value* items = d.find("items");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Text(items->items()[i], "id"), "id" + std::to_string(i)) << "in list order";
    EXPECT_TRUE(QELCNetBrowser::getServersList(nullptr).isNone());

    const Value one = QELCNetBrowser::getServerItem(&list[0]);
    EXPECT_EQ(Text(one, "QELNBServer"), "1.0");
    EXPECT_EQ(one.find("items")->size(), 1u);
}

TEST(NetBrowserRows, ServerQuestions) {
    Value manual = Value::dictionary();
    manual.set("addr", "0.0.0.0");
    manual.set("desc", "__server_by_manual_ip__");
    manual.set("qel_port", 0);
    manual.set("qel_stat", 1);
    const Value qel = QELCNetBrowser::serverItem([] {
        // Static, since the pointer is used after the lambda has returned. Type 1 is needed
        // because for type 2 the reported status doesn't come from these fields.
        static _HQEL_NBSITEM i = Item(1);
        i.info._qel.stat = 0x8001;
        i.info._rdp.stat = 0;
        return &i;
    }());
    const Value rdp = QELCNetBrowser::serverItem([] {
        static _HQEL_NBSITEM i = Item(1);
        return &i; // qel_stat 0, rdp_stat 1
    }());
    Value textual = Value::dictionary();
    textual.set("qel_stat", "3");
    struct Case {
        const char* what;
        const Value& server;
        bool qel, rdp;
    };
    const Case cases[] = {
        {"manual entry", manual, true, false},
        {"native", qel, true, false},
        {"rdp only", rdp, false, true},
        {"status as text", textual, true, false},
        {"no keys", Value::dictionary(), false, false},
    };
    // A status of 1, 0x8001 or the text "3" counts as present, 0 or a missing key as absent.
    for (const Case& c : cases) {
        EXPECT_EQ(isQELServer(c.server), c.qel) << c.what;
        EXPECT_EQ(isRDPServer(c.server), c.rdp) << c.what;
        EXPECT_EQ(isActiveServer(c.server), c.qel || c.rdp) << c.what;
    }
    auto at = [](const char* addr) {
        Value v = Value::dictionary();
        v.set("addr", addr);
        return v;
    };
    // The left side holds nothing but addr, so the address alone decides. Equal text isn't enough:
    // "nowhere" doesn't even equal itself.
    EXPECT_TRUE(isEqualToServer(at("10.0.0.5"), qel));
    EXPECT_FALSE(isEqualToServer(at("10.0.0.6"), qel));
    EXPECT_FALSE(isEqualToServer(at("nowhere"), at("nowhere")));
}

// The core's log lines, through the core library that the test build stages.
std::mutex g_logMutex;
// Grows for the life of the process, so a new check needs a text that no earlier test logs.
std::vector<std::pair<int, std::string>> g_log;
int Capture(int level, int flags, int code, const char*, const char*, const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back({flags, text});
    return 0;
}

// Opens a core log in a file named after the process, hooks Capture to it and collects the
// browser's notifications. The browser is the shared one and keeps its state from test to test.
class NetBrowserEvents : public ::testing::Test {
protected:
    void SetUp() override {
        logPath = std::filesystem::temp_directory_path() / ("qelnb-" + std::to_string(getpid()) + ".log");
        ASSERT_EQ(QELCoreLogStart(logPath.c_str(), QEL_LOG_LEVEL_DEFAULT, 0), 0) << "core library staged?";
        QELCoreLogRegCb(&Capture);
        browser = &QELCNetBrowser::sharedNetBrowser();
        qelp::NotificationCenter::defaultCenter().addObserver(this, kQELNBEventNotification, nullptr,
                                                              [this](const qelp::Notification& n) {
                                                                  EXPECT_EQ(n.sender, browser);
                                                                  posted.push_back(n.userInfo);
                                                              });
    }
    void TearDown() override {
        // The observer's lambda holds this, so it has to go before the fixture does; the callback
        // is taken off before the log stops.
        qelp::NotificationCenter::defaultCenter().removeObserver(this);
        QELCoreLogUnregCb(&Capture);
        QELCoreLogStop();
        std::filesystem::remove(logPath);
    }
    bool Logged(int flags, const std::string& text) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        for (const auto& [f, t] : g_log)
            if (f == flags && t.find(text) != std::string::npos) return true;
        return false;
    }

    std::filesystem::path logPath;
    QELCNetBrowser* browser = nullptr;
    std::vector<Value> posted;
};

TEST_F(NetBrowserEvents, EveryEventBecomesANotification) {
    QELNBServerList list{Item(1)};
    _HQEL_NBSITEM item = Item(2);
    _HQEL_NBSITEM unreadable = Item(1);
    unreadable.info.name[0] = char(0xC0);
    char text[] = "Could not bind socket";
    struct Case {
        uint32_t event;
        void* data;
        const char* wrapper; // the key of eventData, or null when there is none
    };
    const Case cases[] = {
        {1, nullptr, nullptr},     {2, nullptr, nullptr},      {3, nullptr, nullptr},
        {4, nullptr, nullptr},     {5, &list, "QELNBServers"}, {6, &item, "QELNBServer"},
        {7, &item, "QELNBServer"}, {8, &item, "QELNBServer"},  {7, &unreadable, nullptr},
        {9, text, nullptr},        {10, nullptr, nullptr},     {11, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        posted.clear();
        // Returns 1 for a posted event, and delivery is synchronous: the notification is already
        // in posted when the call returns.
        EXPECT_EQ(QELCNetBrowserEventCallback(c.event, c.data, nullptr), 1);
        ASSERT_EQ(posted.size(), 1u) << c.event;
        const Value& info = posted[0];
        EXPECT_EQ(info.find("eventID")->toInt(), c.event);
        const Value* data = info.find("eventData");
        // Without a wrapper, eventID has to be the sole key. That covers the unreadable row, which
        // is still announced, and the text of event 9, which goes to the log instead.
        if (!c.wrapper) {
            EXPECT_EQ(data, nullptr) << c.event;
            EXPECT_EQ(info.size(), 1u);
        } else {
            ASSERT_TRUE(data) << c.event;
            EXPECT_TRUE(data->find(c.wrapper)) << c.event;
            EXPECT_EQ(data->find("items")->size(), 1u);
        }
    }
    EXPECT_TRUE(Logged(QEL_LOG_INFO, "Net-Browser client started."));
    EXPECT_TRUE(Logged(QEL_LOG_INFO, "Net-Browser client stopped."));
    EXPECT_TRUE(Logged(QEL_LOG_INFO, "Net-Browser client restarted."));
    EXPECT_TRUE(Logged(QEL_LOG_ERROR, "Net-Browser error: Could not bind socket"));
    EXPECT_TRUE(Logged(QEL_LOG_WARNING, "Net-Browser unknown event 11 (no data)"));
}

TEST_F(NetBrowserEvents, ErrorTextIsNeverAFormat) {
    // Taken as a printf format, %n would write through an argument that was never passed; the text
    // has to reach the log character for character.
    char hostile[] = "%s%s%n%x";
    QELCNetBrowserEventCallback(qelnb::kClientError, hostile, nullptr);
    QELCNetBrowserEventCallback(qelnb::kClientError, nullptr, nullptr);
    EXPECT_TRUE(Logged(QEL_LOG_ERROR, "Net-Browser error: %s%s%n%x"));
    EXPECT_TRUE(Logged(QEL_LOG_ERROR, "Net-Browser error: Unknown"));
}

TEST_F(NetBrowserEvents, NotStartedHasNoServers) {
    EXPECT_FALSE(browser->isStarted());
    // None means no running client, unlike an empty list, which gives a dictionary. This holds
    // only while no earlier test has started the browser.
    EXPECT_TRUE(browser->getServers().isNone());
    EXPECT_TRUE(QELNetBrowserGetServers().isNone());
    EXPECT_EQ(QELNetBrowserIsStarted(), 0);
    EXPECT_FALSE(browser->refresh(true)) << "the client isn't running";
    EXPECT_EQ(QELNetBrowserLock(), 0);
    EXPECT_EQ(QELNetBrowserGetLockCount(), 0);
}

// Last: the browser stays destroyed for the rest of the process.
TEST_F(NetBrowserEvents, DestroyedBrowserRefusesAndPostsNothing) {
    browser->onStop();
    EXPECT_TRUE(browser->isDestroyed());
    EXPECT_TRUE(Logged(QEL_LOG_INFO, "Service is stopped."));
    EXPECT_FALSE(browser->start());
    EXPECT_FALSE(browser->stop());
    EXPECT_EQ(QELNetBrowserStart(), 1);
    EXPECT_EQ(QELNetBrowserLock(), int(0x80000008u));
    // Drops whatever onStop may have posted, so the emptiness below speaks for the callback alone,
    // which now returns 0 instead of 1.
    posted.clear();
    EXPECT_EQ(QELCNetBrowserEventCallback(qelnb::kClientStarted, nullptr, nullptr), 0);
    EXPECT_TRUE(posted.empty());
}

} // namespace
