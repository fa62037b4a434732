/*
 * Checks the mapping between a set of connection options and the values shown in the options
 * sheet, without any widgets. The main path is: controlsFromOptions reads the set into a
 * ControlState, the test edits it, checkChanges compares it with the set, and optionsFromControls
 * writes it back. The comparison has to come before the write-back, after which the set already
 * holds the edits. SyncContext carries what isn't in the set, such as the password snapshot and
 * the screen origins. Separate tests cover the quality scale, the enabling of controls and the
 * title.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/windows/options/option_controls.h"

namespace {

using qelc::Object;
using qelc::QELCTempOptions;
using qelc::Ref;
using namespace qelc::options;

// A launch list holding one start item. A null path leaves the key out altogether, which differs
// from storing an empty path.
Ref startList(std::int64_t mode, std::int64_t show, std::int64_t quit, const char* path) {
    Ref item = Object::dictionary();
    item->set("mode", Object::integer(mode));
    item->set("show", Object::integer(show));
    item->set("quit", Object::integer(quit));
    if (path) {
        item->set("path", Object::string(path));
    }
    Ref list = Object::array();
    list->items().push_back(item);
    return list;
}

// The depth is an entry that no edit here touches; it shows that a new size changes width and
// height inside the stored dictionary instead of replacing it.
Ref sizeDict(std::int64_t w, std::int64_t h) {
    Ref d = Object::dictionary();
    d->set("width", Object::integer(w));
    d->set("height", Object::integer(h));
    d->set("depth", Object::integer(32));
    return d;
}

TEST(OptionsImageQuality, PositionsAndWords) {
    struct Case {
        std::uint32_t word;
        int position;
        std::uint32_t writtenBack;
    };
    // The second-lowest byte picks the position in steps of 0x22, rounding down: 0x80 is 128 / 34,
    // so 3, and is written back as 0x66; 0xFE gives 7 and 0xEE. 0xFF is position 8, and 0x20010001
    // also shows 8 although that byte is zero. The upper half is ignored when reading and written
    // as 0x2001, so 0x1234FF00 comes back as 0x2001FF00.
    const Case cases[] = {
        {0x2001FF00, 8, 0x2001FF00}, {0x20018800, 4, 0x20018800}, {0x20018000, 3, 0x20016600},
        {0x20010001, 8, 0x2001FF00}, {0x2001FE00, 7, 0x2001EE00}, {0x20010000, 0, 0x20010000},
        {0x1234FF00, 8, 0x2001FF00}, {0x20012100, 0, 0x20010000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(simToPosition(c.word), c.position);
        EXPECT_EQ(simFromPosition(simToPosition(c.word)), c.writtenBack);
    }
    // Positions outside 0 to 8 are pulled to the nearer end.
    EXPECT_EQ(simFromPosition(-3), 0x20010000u);
    EXPECT_EQ(simFromPosition(12), 0x2001FF00u);
    // Each position survives being written and read, so repeated write-backs don't drift, even
    // though a stored word may be rounded the first time.
    for (int p = 0; p <= 8; ++p) {
        EXPECT_EQ(simToPosition(simFromPosition(p)), p);
    }
}

struct Stored {
    const char* name;
    std::function<void(QELCTempOptions&)> fill;
};

// Every control shows a representable stored value; reading it into the controls and writing
// the controls back must leave the set as it was and find no change.
TEST(OptionsControlTable, RoundTripLeavesOptionsUnchanged) {
    // The first set stores a host name alone and shows that the write-back adds no keys for what
    // is missing; the last stores its values explicitly and shows that it drops none.
    const std::vector<Stored> sets = {
        {"host only", [](QELCTempOptions& o) { o.setString(std::string("h"), "host", "name"); }},
        {"connection",
         [](QELCTempOptions& o) {
             o.setString(std::string("server1"), "host", "name");
             o.setString(std::string("192.168.1.5"), "host", "addr");
             o.setBool(true, "host", "wol");
             o.setBool(true, "logon", "remember");
             o.setString(std::string("alice"), "logon", "username");
             o.setInteger(0, "security", "encmethod");
             o.setInteger(1, "security", "encmode");
             o.setInteger(1, "screen", "syncmode");
             o.setValue(sizeDict(1280, 1024), "screen", "current");
             o.setInteger(1, "world", "noscale");
             o.setInteger(0, "world", "print");
             o.setInteger(0, "world", "sound");
             o.setInteger(0x20018800, "screen", "simode");
             o.setBool(false, "world", "aggressivemode");
             o.setValue(startList(1, 0, 2, "/usr/bin/editor"), "launch", "remote");
         }},
        {"match cell and quit only",
         [](QELCTempOptions& o) {
             o.setString(std::string("h"), "host", "name");
             o.setInteger(0, "screen", "syncmode");
             o.setValue(startList(1, 1, 1, "calc"), "launch", "remote");
         }},
        {"explicit defaults",
         [](QELCTempOptions& o) {
             o.setString(std::string("h"), "host", "name");
             o.setInteger(1, "security", "encmethod");
             o.setInteger(-1, "screen", "syncmode");
             o.setInteger(0x2001FF00, "screen", "simode");
             o.setBool(true, "world", "aggressivemode");
         }},
    };
    for (const Stored& s : sets) {
        SCOPED_TRACE(s.name);
        QELCTempOptions options;
        s.fill(options);
        // A deep copy, because a shared reference would change together with the options and the
        // comparison at the end would prove nothing.
        const Ref before = options.storage()->deepCopy();
        SyncContext ctx;
        ctx.haveResolutions = true;
        ctx.needCheckPass = true;
        ControlState c = controlsFromOptions(options, ctx);
        // The password is judged against this snapshot rather than the set, so it is filled from
        // the same reading to count as untouched.
        ctx.passwordSnapshot = c.password;
        EXPECT_EQ(checkChanges(c, options, ctx), Changes{});
        optionsFromControls(c, options, ctx);
        EXPECT_TRUE(options.storage()->equals(*before));
    }
    // Default options have no host name: the write-back stores the empty one once.
    QELCTempOptions defaults;
    const ControlState c = controlsFromOptions(defaults, {});
    EXPECT_EQ(checkChanges(c, defaults, {}), Changes{});
    optionsFromControls(c, defaults, {});
    // The getter gives an optional, so a stored empty text is told from a missing one. The second
    // write-back below must then change nothing.
    EXPECT_EQ(defaults.stringForSection("host", "name"), "");
    const Ref once = defaults.storage()->deepCopy();
    optionsFromControls(controlsFromOptions(defaults, {}), defaults, {});
    EXPECT_TRUE(defaults.storage()->equals(*once));
}

// Stored values the controls cannot show: they count as changes, and the write-back replaces
// them by what the controls show.
TEST(OptionsControlTable, UnrepresentableValuesAreChanges) {
    struct Case {
        const char* section;
        const char* param;
        std::int64_t stored;
        // First whether anything changed, then whether the change needs a reconnect.
        Changes expected;
        std::int64_t written;
    };
    // The controls show something they can express: noscale 2 and print 3 become 1, and quality
    // 0x20018000 becomes position 3, written as 0x20016600. For 0x7001FF00 just the upper half
    // differs from what is written, which still counts as a change.
    const Case cases[] = {
        {"screen", "simode", 0x20018000, {true, true}, 0x20016600},
        {"screen", "simode", 0x7001FF00, {true, true}, 0x2001FF00},
        {"security", "encmethod", 2, {true, true}, 1},
        {"security", "encmode", 0x180, {true, true}, 0}, // low byte 0x80 is negative: shown off
        {"world", "noscale", 2, {true, false}, 1},
        {"world", "print", 3, {true, true}, 1},
        {"screen", "syncmode", 2, {true, false}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.section) + "/" + k.param + "=" + std::to_string(k.stored));
        QELCTempOptions options;
        // No host name is stored, which is no change by itself, so the flags come from this one
        // key.
        options.setInteger(k.stored, k.section, k.param);
        SyncContext ctx;
        ctx.haveResolutions = true;
        const ControlState c = controlsFromOptions(options, ctx);
        EXPECT_EQ(checkChanges(c, options, ctx), k.expected);
        optionsFromControls(c, options, ctx);
        EXPECT_EQ(options.integerForSection(k.section, k.param, -99), k.written);
    }
}

TEST(OptionsControlTable, EditsAndTheReconnectRule) {
    struct Case {
        const char* name;
        // Alters the state read from the set, as a user would; verify then looks at the options
        // after the write-back.
        std::function<void(ControlState&)> edit;
        Changes expected;
        std::function<void(QELCTempOptions&)> verify;
    };
    // Encryption, sound, aggressive mode and quality need a reconnect; the other edits here don't.
    // The default 7 in several checks tells a missing key from a written 0, and in the syncmode
    // case it shows that nothing was stored.
    const std::vector<Case> cases = {
        {"wol",
         [](ControlState& c) { c.wol = true; },
         {true, false},
         [](QELCTempOptions& o) { EXPECT_TRUE(o.boolForSection("host", "wol")); }},
        {"host name",
         [](ControlState& c) { c.hostName = "other"; },
         {true, false},
         [](QELCTempOptions& o) { EXPECT_EQ(o.stringForSection("host", "name"), "other"); }},
        {"empty host name is no change but is stored",
         [](ControlState& c) { c.hostName.clear(); },
         {false, false},
         [](QELCTempOptions& o) { EXPECT_EQ(o.stringForSection("host", "name"), ""); }},
        {"encryption",
         [](ControlState& c) { c.useEncryption = false; },
         {true, true},
         [](QELCTempOptions& o) { EXPECT_EQ(o.integerForSection("security", "encmethod", 7), 0); }},
        {"sound",
         [](ControlState& c) { c.sound = false; },
         {true, true},
         [](QELCTempOptions& o) { EXPECT_EQ(o.integerForSection("world", "sound", 7), 0); }},
        {"aggressive",
         [](ControlState& c) { c.aggressive = false; },
         {true, true},
         [](QELCTempOptions& o) { EXPECT_FALSE(o.boolForSection("world", "aggressivemode", true)); }},
        {"quality",
         [](ControlState& c) { c.qualityPosition = 2; },
         {true, true},
         [](QELCTempOptions& o) { EXPECT_EQ(o.integerForSection("screen", "simode"), 0x20014400); }},
        {"noscale",
         [](ControlState& c) { c.noScale = true; },
         {true, false},
         [](QELCTempOptions& o) { EXPECT_EQ(o.integerForSection("world", "noscale"), 1); }},
        {"match cell",
         [](ControlState& c) { c.resolutionCell = ResolutionCell::Match; },
         {true, false},
         [](QELCTempOptions& o) { EXPECT_EQ(o.integerForSection("screen", "syncmode", 7), 0); }},
        {"no known cell keeps syncmode",
         [](ControlState& c) { c.resolutionCell = ResolutionCell::None; },
         {false, false},
         [](QELCTempOptions& o) { EXPECT_EQ(o.integerForSection("screen", "syncmode", 7), 7); }},
        {"selected size keeps other entries",
         [](ControlState& c) {
             // The fraction is cut off, not rounded: 1440.7 is stored as 1440.
             c.selectedSize = {1440.7, 900};
         },
         {true, false},
         [](QELCTempOptions& o) {
             // The size goes to two places: into the current dictionary, where depth must survive,
             // and to width and height in the world section.
             Ref cur = o.valueForSection("screen", "current");
             ASSERT_TRUE(cur);
             EXPECT_EQ(cur->get("width")->integerValue(), 1440);
             EXPECT_EQ(cur->get("depth")->integerValue(), 32);
             EXPECT_EQ(o.integerForSection("world", "width"), 1440);
             EXPECT_EQ(o.integerForSection("world", "height"), 900);
         }},
        {"zero size is a change but writes nothing",
         [](ControlState& c) { c.selectedSize = {}; },
         {true, false},
         [](QELCTempOptions& o) { EXPECT_EQ(o.integerForSection("world", "width", -1), -1); }},
        {"monitor",
         [](ControlState& c) { c.monitorIndex = 1; },
         {true, false},
         [](QELCTempOptions& o) {
             // Index 1 picks {1920, -200} from screenOrigins below, and that origin is stored as
             // left and top; the negative coordinate must come through.
             EXPECT_EQ(o.integerForSection("world", "prefscreen"), 1);
             EXPECT_EQ(o.integerForSection("world", "left"), 1920);
             EXPECT_EQ(o.integerForSection("world", "top"), -200);
         }},
        {"start app on with a path",
         [](ControlState& c) {
             // Both quit settings together are stored as quit 2. The item gets show 1 though the
             // edit doesn't touch it, because startAppAtTop reads as on when there is no item.
             c.startApp = true;
             c.startAppPath = "notes";
             c.startAppQuit = true;
             c.startAppTermination = true;
         },
         {true, false},
         [](QELCTempOptions& o) {
             Ref list = o.valueForSection("launch", "remote");
             ASSERT_TRUE(list && list->isArray() && list->count() == 1);
             const Ref& item = list->items()[0];
             EXPECT_EQ(item->get("mode")->integerValue(), 1);
             EXPECT_EQ(item->get("show")->integerValue(), 1);
             EXPECT_EQ(item->get("quit")->integerValue(), 2);
             EXPECT_EQ(item->get("path")->stringValue(), "notes");
         }},
        {"start app with an empty path writes no item",
         [](ControlState& c) { c.startApp = true; },
         {true, false},
         [](QELCTempOptions& o) { EXPECT_FALSE(o.valueForSection("launch", "remote")); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QELCTempOptions options;
        options.setString(std::string("server1"), "host", "name");
        options.setValue(sizeDict(1280, 1024), "screen", "current");
        SyncContext ctx;
        ctx.haveResolutions = true;
        ctx.screenOrigins = {{0, 0}, {1920, -200}};
        ControlState c = controlsFromOptions(options, ctx);
        k.edit(c);
        EXPECT_EQ(checkChanges(c, options, ctx), k.expected);
        optionsFromControls(c, options, ctx);
        k.verify(options);
        // Reading the written set again must show no change, also for edits that are not stored,
        // such as the zero size or the start app without a path: those are gone from the fresh
        // state.
        EXPECT_EQ(checkChanges(controlsFromOptions(options, ctx), options, ctx), Changes{});
    }
}

TEST(OptionsControlTable, StartItemShapes) {
    QELCTempOptions options;
    // A value of the wrong kind reads as no start item, with startAppAtTop on. It is removed
    // before any write-back, while its neighbour in the section stays.
    options.setString(std::string("not a list"), "launch", "remote");
    options.setString(std::string("kept"), "launch", "other");
    SyncContext ctx;
    ControlState c = controlsFromOptions(options, ctx);
    EXPECT_FALSE(c.startApp);
    EXPECT_TRUE(c.startAppAtTop);
    checkChanges(c, options, ctx);
    EXPECT_FALSE(options.valueForSection("launch", "remote"));
    EXPECT_EQ(options.stringForSection("launch", "other"), "kept");

    // Turning the start item off removes the whole section; a second element is dropped on edit.
    options.setValue(startList(1, 1, 0, "a"), "launch", "remote");
    options.valueForSection("launch", "remote")->items().push_back(startList(1, 1, 0, "b")->items()[0]);
    c = controlsFromOptions(options, ctx);
    // Editing the first item makes the list be written anew with one element.
    c.startAppAtTop = false;
    optionsFromControls(c, options, ctx);
    EXPECT_EQ(options.valueForSection("launch", "remote")->count(), 1u);
    c.startApp = false;
    optionsFromControls(c, options, ctx);
    // The empty parameter asks for the section as a whole: the neighbour that was kept above goes
    // with it.
    EXPECT_FALSE(options.valueForSection("launch", ""));

    // An item without "path" shows an empty field, which differs from the missing path.
    Ref list = startList(1, 1, 0, nullptr);
    options.setValue(list, "launch", "remote");
    c = controlsFromOptions(options, ctx);
    EXPECT_EQ(c.startAppPath, "");
    EXPECT_TRUE(checkChanges(c, options, ctx).hasChanges);
}

// Records the order in which logon values are written or removed.
class RecordingOptions : public QELCTempOptions {
public:
    // One entry per write to the logon section, such as "set remember" or "remove password"; other
    // sections aren't recorded.
    std::vector<std::string> log;
    // A null value means removal. The entry is made before the base class acts, so the log has the
    // order of the calls.
    bool setValue(const Ref& value, const std::string& section, const std::string& param) override {
        if (section == "logon") {
            log.push_back((value ? "set " : "remove ") + param);
        }
        return QELCTempOptions::setValue(value, section, param);
    }
};

TEST(OptionsControlTable, LogonWriteBack) {
    struct Case {
        const char* name;
        bool needCheckPass;
        bool autoLogon;
        const char* user;
        const char* password;
        std::vector<std::string> log;
        Changes expected;
    };
    // The password goes before the user name because connection options find the keyring item
    // through the user name; the other way round it would stay behind. The final set would look
    // alike in either order, so the log is what shows it. An empty user name switches remember off
    // even with autoLogon set. Without needCheckPass, user name and password are left alone
    // although remember is turned off.
    const Case cases[] = {
        {"untouched", true, true, "alice", "secret", {}, {}},
        {"remember off removes password first",
         true,
         false,
         "alice",
         "secret",
         {"set remember", "remove password", "remove username"},
         {true, false}},
        {"remember with empty user is off",
         true,
         true,
         "",
         "secret",
         {"set remember", "remove password", "remove username"},
         {true, false}},
        {"without the check nothing but remember",
         false,
         false,
         "alice",
         "secret",
         {"set remember"},
         {true, false}},
        {"new password", true, true, "alice", "other", {"set password"}, {true, false}},
        {"cleared password is removed", true, true, "alice", "", {"remove password"}, {true, false}},
        {"new user", true, true, "bob", "secret", {"set username"}, {true, false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingOptions options;
        options.QELCTempOptions::setBool(true, "logon", "remember");
        options.QELCTempOptions::setString(std::string("alice"), "logon", "username");
        options.QELCTempOptions::setString(std::string("secret"), "logon", "password");
        // Seeding may already have gone through the virtual setValue, and just the write-back is
        // to be in the log.
        options.log.clear();
        SyncContext ctx;
        ctx.needCheckPass = k.needCheckPass;
        ctx.passwordSnapshot = "secret";
        ControlState c = controlsFromOptions(options, ctx);
        c.autoLogon = k.autoLogon;
        c.userName = k.user;
        c.password = k.password;
        EXPECT_EQ(checkChanges(c, options, ctx), k.expected);
        optionsFromControls(c, options, ctx);
        EXPECT_EQ(options.log, k.log);
    }
    // A missing snapshot differs from any field text.
    QELCTempOptions options;
    options.setBool(true, "logon", "remember");
    options.setString(std::string("alice"), "logon", "username");
    SyncContext ctx;
    const ControlState c = controlsFromOptions(options, ctx);
    // Nothing was edited here; the unset snapshot alone makes the change.
    EXPECT_EQ(checkChanges(c, options, ctx), (Changes{true, false}));
}

TEST(OptionsControlTable, ServerRejectedSize) {
    QELCTempOptions options;
    options.setValue(sizeDict(1280, 1024), "screen", "current");
    SyncContext ctx;
    ctx.optfl = kOptflServerRejectedSize;
    ctx.haveResolutions = true;
    ControlState c = controlsFromOptions(options, ctx);
    // With the flag set, the stored 1280 by 1024 is not offered as the selection, while the cell
    // still stands at Selected.
    EXPECT_TRUE(c.selectedSize.isZero());
    EXPECT_EQ(c.resolutionCell, ResolutionCell::Selected);
    // The flag writes the chosen size even when it equals the stored one.
    c.selectedSize = {1280, 1024};
    optionsFromControls(c, options, ctx);
    EXPECT_EQ(options.integerForSection("world", "width"), 1280);
    EXPECT_EQ(options.integerForSection("screen", "syncmode"), 1);
    // Without known resolutions even a stored syncmode of 1 reads as DontChange; the rejection
    // flag is still set at this point.
    ctx.haveResolutions = false;
    options.setInteger(1, "screen", "syncmode");
    EXPECT_EQ(controlsFromOptions(options, ctx).resolutionCell, ResolutionCell::DontChange);
}

TEST(OptionsEnableRules, Table) {
    struct Case {
        const char* name;
        EnableInputs in;
        EnableState out;
    };
    // A row states what differs from a named host with OK enabled. The user name counts as empty
    // until a row says otherwise.
    auto in = [](auto edit) {
        EnableInputs i;
        i.hostNameEmpty = false;
        edit(i);
        return i;
    };
    auto out = [](auto edit) {
        EnableState s;
        s.okEnabled = true;
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"plain", in([](EnableInputs&) {}), out([](EnableState&) {})},
        {"default mode", in([](EnableInputs& i) {
             // For default options neither the missing host name nor auto-logon without a user
             // blocks OK, and the logon fields stay disabled.
             i.defaultOptions = true;
             i.hostNameEmpty = true;
             i.autoLogon = true;
         }),
         out([](EnableState&) {})},
        {"missing host name", in([](EnableInputs& i) { i.hostNameEmpty = true; }), out([](EnableState& s) {
             s.hostNameMissing = true;
             s.okEnabled = false;
         })},
        {"auto-logon without user", in([](EnableInputs& i) { i.autoLogon = true; }), out([](EnableState& s) {
             // The password field waits for a user name: it opens in the next row, where one is
             // given.
             s.userNameEnabled = true;
             s.userNameMissing = true;
             s.okEnabled = false;
         })},
        {"auto-logon with user", in([](EnableInputs& i) {
             i.autoLogon = true;
             i.userNameEmpty = false;
         }),
         out([](EnableState& s) {
             s.userNameEnabled = true;
             s.passwordEnabled = true;
         })},
        {"encryption and wol", in([](EnableInputs& i) {
             i.useEncryption = true;
             i.privateAddress = true;
         }),
         out([](EnableState& s) {
             s.secureOnlyEnabled = true;
             s.wolEnabled = true;
         })},
        {"monitors in full screen", in([](EnableInputs& i) {
             // Full screen wins over the monitors: the choice stays disabled although there are
             // some.
             i.haveMonitors = true;
             i.fullScreen = true;
         }),
         out([](EnableState&) {})},
        {"monitors and sizes", in([](EnableInputs& i) {
             i.haveMonitors = true;
             i.selectedSizeCell = true;
             i.haveResolutions = true;
         }),
         out([](EnableState& s) {
             s.monitorEnabled = true;
             s.resolutionTableEnabled = true;
         })},
        {"start app and quit", in([](EnableInputs& i) {
             i.startApp = true;
             i.startAppQuit = true;
         }),
         out([](EnableState& s) {
             // Termination depends on both startApp and startAppQuit; the last row shows that quit
             // alone enables nothing.
             s.startAppFieldsEnabled = true;
             s.startAppTerminationEnabled = true;
         })},
        {"quit without start app", in([](EnableInputs& i) { i.startAppQuit = true; }),
         out([](EnableState&) {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole state is compared, so a control enabled by mistake fails a row just as a
        // missing one does.
        EXPECT_EQ(enableRules(c.in), c.out);
    }
}

TEST(OptionsTitle, ThreeForms) {
    // With an empty name the flag chooses between the default title and the general one.
    EXPECT_EQ(optionsTitle("srv", true), "Workspace options for \"srv\"");
    EXPECT_EQ(optionsTitle("", true), "Default workspace options");
    EXPECT_EQ(optionsTitle("", false), "Workspace options");
}

} // namespace
