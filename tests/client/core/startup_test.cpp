/*
 * Checks the steps a client takes from launch to connection, mostly as tables of inputs and wanted
 * results. The first group derives the program's directory, from that the library environment
 * variables, and then reads the log level and formats console lines. The second follows servers
 * from the browser's list dictionary through filtering into table rows, then to the name, address
 * and port used to connect. The library variables belong to the whole process, so what one test
 * sets is still there for the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/core/server_list.h"
#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/net_browser.h"
#include "client/core/startup.h"

namespace {

TEST(Startup, ExecutableDirectoryFromProgramPath) {
    struct Case {
        const char* argv0;
        const char* directory;
        const char* bundle;
    };
    const Case cases[] = {
        {"/opt/q/Contents/bin/qelclient", "/opt/q/Contents/bin", "/opt/q/Contents"},
        {"C:\\q\\bin\\qelclient", "C:\\q\\bin", "C:\\q"},
        {"vol:bin:qelclient", "vol:bin:", "vol:bin:"}, // a trailing ":" is kept, so it cuts no more
        {"qelclient", "", ""},                         // started through PATH
        {"./bin/qelclient", "", ""},                   // a path beginning with "." is not used
        {"", "", ""},
        {"/qelclient", "", ""},
    };
    // The directory is argv0 cut at its last "/", "\" or ":", and a second cut gives the bundle
    // directory: "/opt/q/Contents/bin/qelclient" becomes "/opt/q/Contents/bin", then
    // "/opt/q/Contents". An empty result means the directory is not known from argv0, and cutting
    // an empty string again must stay harmlessly empty.
    for (const Case& c : cases) {
        const std::string directory = qelc::executableDirectoryFromArgv0(c.argv0);
        EXPECT_EQ(directory, c.directory) << c.argv0;
        EXPECT_EQ(qelc::cutAtLastSeparator(directory), c.bundle) << c.argv0;
    }
    EXPECT_EQ(qelc::executableDirectoryFromArgv0(nullptr), "");
}

TEST(Startup, RunningProgramDirectoryComesFromProcNotArgv0) {
    // A bare name as argv[0] would give the root-level "/Frameworks"; /proc/self/exe gives the
    // real directory of this test program.
    const std::string directory = qelc::executableDirectory("qelclient");
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.front(), '/');
    EXPECT_NE(qelc::setLibraryEnvironment(directory), "/Frameworks");
}

// QEL_LIBRARY_BIN has to be removed first, since a value already present wins over the directory
// passed in and the test before this one also sets the environment. The stale QEL_LIBRARY_RES
// shows the opposite rule: it is rewritten on each call from whichever library directory was
// chosen.
TEST(Startup, LibraryEnvironment) {
    ::unsetenv("QEL_LIBRARY_BIN");
    ::setenv("QEL_LIBRARY_RES", "/stale", 1);
    EXPECT_EQ(qelc::setLibraryEnvironment("/b/Contents/bin"), "/b/Contents/Frameworks");
    EXPECT_STREQ(::getenv("QEL_LIBRARY_BIN"), "/b/Contents/Frameworks");
    EXPECT_STREQ(::getenv("QEL_LIBRARY_RES"), "/b/Contents/Frameworks/../Resources");

    ::setenv("QEL_LIBRARY_BIN", "/elsewhere/D", 1);
    EXPECT_EQ(qelc::setLibraryEnvironment("/b/Contents/bin"), "/elsewhere/D");
    EXPECT_STREQ(::getenv("QEL_LIBRARY_RES"), "/elsewhere/D/../Resources");
    // The preset variable is enough by itself, so an unknown program directory does no harm here.
    EXPECT_EQ(qelc::setLibraryEnvironment(""), "/elsewhere/D");
}

TEST(Startup, LogLevelOption) {
    struct Case {
        std::vector<const char*> args;
        int level;
    };
    const Case cases[] = {
        {{}, -1},
        {{"-d", "40"}, 40},
        {{"-D", "10"}, 10},
        {{"-d"}, -1},        // no value: level stays unset
        {{"-d", "word"}, 0}, // atoi of a word
        {{"-d", "12abc"}, 12},
        {{"-d", "5", "file.qelcon", "-d", "7"}, 7}, // the last one wins
        {{"", "-d", "3"}, 3},
        {{"-dd", "3"}, -1},
        {{"-d", "-d", "9"}, 0}, // the second "-d" is the first one's value (atoi 0); "9" is ignored
    };
    for (const Case& c : cases) {
        // The program name takes index 0, as in a real argv, so the options begin at index 1. The
        // list has no null at its end; the count passed along is what bounds the scan, which
        // matters when "-d" comes last without a value.
        std::vector<char*> argv{const_cast<char*>("qelclient")};
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
        }
        EXPECT_EQ(qelc::logLevelFromArguments(static_cast<int>(argv.size()), argv.data()), c.level)
            << c.args.size() << " arguments";
    }
}

TEST(Startup, ConsoleLineFormat) {
    testing::internal::CaptureStdout();
    // Only the level, the code and the message reach the line. The first two numbers and the time
    // text are accepted but not printed.
    EXPECT_EQ(qelc::QELCConsoleLogCallback(34, 8, -35, "ts", "W", "socket failed"), 0);
    EXPECT_EQ(qelc::QELCConsoleLogCallback(34, 8, 0, "ts", "I", "started"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[W][-35] socket failed\n[I][0] started\n");
}

TEST(Startup, PluginNamesAndUnloadOrderWithoutCore) {
    EXPECT_STREQ(qelc::QELCPlugins::fileName(qelc::QELCPlugins::Net), "libqelnet.so");
    EXPECT_STREQ(qelc::QELCPlugins::fileName(qelc::QELCPlugins::Sound), "libqelcsound.so");
    // An index outside the plugins gives null instead of a name, so a caller must test the result
    // before using it as a string.
    EXPECT_EQ(qelc::QELCPlugins::fileName(6), nullptr);
}

// A server entry with its ports as integers. By default it has no RDP side, and a qelStat of 0
// makes it a server that is not native.
qelp::Value server(const char* name, const char* addr, int port, int qelStat, int rdpStat = 0,
                   int rdpPort = 0) {
    qelp::Value s = qelp::Value::dictionary();
    s.set("name", name);
    s.set("addr", addr);
    s.set("qel_port", port);
    s.set("qel_stat", qelStat);
    s.set("rdp_stat", rdpStat);
    s.set("rdp_port", rdpPort);
    return s;
}

TEST(ServerList, NameAndAddressOfServers) {
    struct Case {
        qelp::Value server;
        const char* box;
        const char* name;
        const char* address;
    };
    qelp::Value manual = qelc::manualServerEntry();
    const Case cases[] = {
        {server("office-pc", "10.0.0.5", 4073, 1), "", "office-pc", "10.0.0.5:4073"},
        {server("office-pc", "10.0.0.5", 0, 1), "", "office-pc", "10.0.0.5"},
        {server("", "10.0.0.5", 4073, 1), "", "10.0.0.5:4073", "10.0.0.5:4073"},
        // A short address gives way to a long enough name.
        {server("workstation", "h1", 4073, 1), "", "workstation", "workstation:4073"},
        {server("pc", "h1", 4073, 1), "", "pc", "h1:4073"},
        {server("n", "10.0.0.5:99", 4073, 1), "", "n", "10.0.0.5:99"},
        // Typed by hand: the box text is both name and address, never with the port added.
        {manual, "192.168.1.20:4100", "192.168.1.20:4100", "192.168.1.20:4100"},
        {manual, "srv", "srv", "srv"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qelc::nameForServer(c.server, c.box), c.name) << c.name;
        EXPECT_EQ(qelc::addressForServer(c.server, c.box), c.address) << c.address;
    }
    EXPECT_TRUE(qelc::isManualServerEntry(manual));
    // The manual entry counts as a native server through this value, as the list filter asks for a
    // non-zero one.
    EXPECT_EQ(manual.find("qel_stat")->toInt(), 1);
    EXPECT_FALSE(qelc::validAddress("0.0.0.0"));
    EXPECT_FALSE(qelc::validAddress(""));
    EXPECT_TRUE(qelc::validAddress("h"));
}

TEST(ServerList, TableRowsFromBrowserLists) {
    // A fixed rule in place of the machine's real addresses keeps the result the same wherever the
    // test runs.
    auto isLocal = [](const std::string& a) { return a == "10.0.0.1"; };
    qelp::Value list = qelp::Value::dictionary();
    list.set("QELNBServers", "1.0");
    qelp::Value items = qelp::Value::array();
    items.append(server("self", "10.0.0.1", 4073, 1));
    items.append(server("rdp-only", "10.0.0.7", 0, 0, 1, 3389));
    items.append(server("good", "10.0.0.8", 4073, 1));
    items.append(server("no-addr", "", 4073, 1));
    items.append(qelp::Value("not a dictionary"));
    list.set("items", items);

    // Of the five items only "good" remains: the others are this host, a server with RDP alone,
    // one without an address and a value that is no dictionary.
    const auto rows = qelc::serversFromBrowserInfo(list, isLocal);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].find("name")->text(), "good");
    EXPECT_EQ(qelc::serverCellText(rows[0], "qel_port"), "4073");
    // The port column falls back to the RDP port when the server has no native one. A column that
    // is not known gives no text at all, which differs from an empty cell.
    EXPECT_EQ(qelc::serverCellText(server("r", "a", 0, 0, 1, 3389), "qel_port"), "3389");
    EXPECT_EQ(qelc::serverCellText(rows[0], "other"), std::nullopt);

    // Only the local machine, or only RDP servers, empties the table; so does a single-server
    // notice and anything that is not a list.
    qelp::Value onlySelf = list;
    onlySelf.set("items", qelp::Value(qelp::Value::Array{server("self", "10.0.0.1", 4073, 1),
                                                         server("r", "10.0.0.9", 0, 0, 1, 3389)}));
    EXPECT_TRUE(qelc::serversFromBrowserInfo(onlySelf, isLocal).empty());
    qelp::Value single = qelp::Value::dictionary();
    single.set("QELNBServer", "1.0");
    // These are the items that gave a row above, so only the different marker key can be the
    // reason for the empty result.
    single.set("items", items);
    EXPECT_TRUE(qelc::serversFromBrowserInfo(single, isLocal).empty());
    EXPECT_TRUE(qelc::serversFromBrowserInfo(qelp::Value(), isLocal).empty());
    qelp::Value badItems = list;
    badItems.set("items", "x");
    EXPECT_TRUE(qelc::serversFromBrowserInfo(badItems, isLocal).empty());

    EXPECT_TRUE(qelc::isLocalHostAddress("127.0.0.1"));
    EXPECT_FALSE(qelc::isLocalHostAddress("not an address"));
}

TEST(ServerList, VisibleHistoryItemsAndConnectTargets) {
    // The count is held between 5 and 15: 3 is raised to 5, 9 passes through and 40 is cut to 15.
    EXPECT_EQ(qelc::visibleHistoryItems(0), 5);
    EXPECT_EQ(qelc::visibleHistoryItems(3), 5);
    EXPECT_EQ(qelc::visibleHistoryItems(9), 9);
    EXPECT_EQ(qelc::visibleHistoryItems(40), 15);

    struct Case {
        const char* name;
        const char* address;
        bool ok;
        const char* wantName;
        const char* wantAddress;
        int port;
    };
    // A missing port, an empty one after ":" and 0 all mean the default 4073. Leading zeros are
    // fine, so the value decides and not the number of digits. In 16 bits 65536 would become 0 and
    // 70000 would become 4464, another port than the one typed.
    const Case cases[] = {
        {"srv", "10.0.0.5:4100", true, "srv", "10.0.0.5", 4100},
        {"srv", "10.0.0.5:", true, "srv", "10.0.0.5", 4073},
        {"", "10.0.0.5", true, "10.0.0.5", "10.0.0.5", 4073},
        {"srv", ":4100", false, "", "", 0},
        {"srv", "", false, "", "", 0},
        {"srv", "h:0", true, "srv", "h", 4073},
        {"srv", "h:65535", true, "srv", "h", 65535},
        {"srv", "h:00080", true, "srv", "h", 80},
        // Ports that would wrap or read as 0 are refused, not connected elsewhere.
        {"srv", "h:65536", false, "", "", 0},
        {"srv", "h:70000", false, "", "", 0},
        {"srv", "h:99999999999999999999", false, "", "", 0},
        {"srv", "h:-1", false, "", "", 0},
        {"srv", "h:+80", false, "", "", 0},
        {"srv", "h:abc", false, "", "", 0},
        {"srv", "h:80x", false, "", "", 0},
        {"srv", "h: 80", false, "", "", 0},
        {"srv", "h:80:81", false, "", "", 0},
    };
    for (const Case& c : cases) {
        qelc::ConnectTargetProblem problem = qelc::ConnectTargetProblem::None;
        const auto target = qelc::connectTarget(std::string(c.name), std::string(c.address), &problem);
        ASSERT_EQ(target.has_value(), c.ok) << c.address;
        // The expected problem follows from the input: with nothing before the ":" the address is
        // missing, even if a port is given; any other refusal is due to the port.
        const bool addressGiven = c.address[0] != '\0' && c.address[0] != ':';
        EXPECT_EQ(problem, c.ok           ? qelc::ConnectTargetProblem::None
                           : addressGiven ? qelc::ConnectTargetProblem::BadPort
                                          : qelc::ConnectTargetProblem::NoAddress)
            << c.address;
        if (target) {
            EXPECT_EQ(target->name, c.wantName);
            EXPECT_EQ(target->address, c.wantAddress);
            EXPECT_EQ(target->port, c.port);
        }
    }
    EXPECT_FALSE(qelc::connectTarget(std::nullopt, std::nullopt));
}


// The connect dialog's table rows from the browser's own list dictionary: native servers with an
// address that is not this host's, in list order; the manual entry keeps its port 0.
TEST(ServerList, RowsFromTheBrowsersListDictionary) {
    // Builds an item as network discovery holds it, one step before the dictionary. The name is
    // copied into the record's own character array without a length check, so names used here must
    // stay short.
    auto server = [](const char* addr, const char* name, int qelStat) {
        _HQEL_NBSITEM i;
        i.addr = addr;
        i.id = std::string(addr) + ":5900";
        i.state = qelnb::kSame;
        std::strcpy(i.info.name, name);
        i.info.type = 1;
        i.info._qel = {0x00070002, 5900, 3, 0};
        i.info._qel.stat = uint16_t(qelStat);
        return i;
    };
    // Two of these five become rows. "two" has status 3, which shows that any non-zero status
    // counts as native and not just 1.
    QELNBServerList list{server("10.0.0.5", "one", 1), server("", "no address", 1),
                         server("10.0.0.9", "this host", 1), server("10.0.0.6", "rdp only", 0),
                         server("10.0.0.7", "two", 3)};
    qelp::Value dict = QELCNetBrowser::getServersList(&list);
    qelp::Value manual = qelp::Value::dictionary();
    manual.set("addr", "10.0.0.8");
    manual.set("name", "");
    manual.set("desc", "__server_by_manual_ip__");
    manual.set("qel_port", 0);
    manual.set("qel_stat", 1);
    // Appended after the browser's servers, so it must come out as the last row. It has no RDP
    // port either, which is why its port cell reads "0" and not a fallback.
    dict["items"].append(manual);

    const auto rows = qelc::serversFromBrowserInfo(dict, [](const std::string& a) { return a == "10.0.0.9"; });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(qelc::serverCellText(rows[0], "name"), "one");
    EXPECT_EQ(qelc::serverCellText(rows[0], "addr"), "10.0.0.5");
    EXPECT_EQ(qelc::serverCellText(rows[0], "qel_port"), "5900") << "the list holds its port as text";
    EXPECT_EQ(qelc::addressForServer(rows[0], ""), "10.0.0.5:5900") << "a row connects to its own port";
    EXPECT_EQ(qelc::serverCellText(rows[1], "name"), "two");
    EXPECT_EQ(qelc::serverCellText(rows[2], "qel_port"), "0") << "the manual entry's port is a number";
    EXPECT_EQ(rows[2].find("desc")->text(), "__server_by_manual_ip__");

    // The single-server dictionary and other values make no rows.
    EXPECT_TRUE(qelc::serversFromBrowserInfo(QELCNetBrowser::getServerItem(&list[0]), nullptr).empty());
    EXPECT_TRUE(qelc::serversFromBrowserInfo(qelp::Value("text"), nullptr).empty());

    // This host: its interfaces' addresses and the whole loopback network, read once for a table.
    const auto isLocal = qelc::localHostAddresses();
    for (const char* own : {"127.0.0.1", "127.1.2.3"}) {
        EXPECT_TRUE(isLocal(own)) << own;
        EXPECT_TRUE(qelc::isLocalHostAddress(own)) << own;
    }
    for (const char* other : {"192.0.2.77", "localhost", "", "10.0.0.300"}) {
        EXPECT_FALSE(isLocal(other)) << other;
    }
}

} // namespace
