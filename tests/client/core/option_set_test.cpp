/*
 * Checks how option sets store typed values under a section and a parameter name, convert them on
 * reading, and move them to and from property list files and the user defaults. Most tests build a
 * set, change it and then look at it through the getters, the needsFlush() flag or the bytes on
 * disk. Files are also read back through cfgtest::plistlibLeaves(), so that the written form is
 * judged by a second reader and not just by the code that wrote it. The later tests go up a layer,
 * to QELCConfig start-up over a UserDefaults store and to the QELCCfg facade on top of it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "client/core/cfg.h"
#include "client/core/config.h"
#include "config_fixture.h"
#include "platform/base/property_list.h"
#include "platform/base/user_defaults.h"
#include "platform/base/user_dirs.h"

namespace {

using qelc::Object;
using qelc::Ref;

// The fixture supplies m_root, defaultsDir() and defaultsFile(), and the tests keep the files they
// make below these paths.
class OptionSet : public cfgtest::TempHome {};

TEST_F(OptionSet, GettersSettersAndConversions) {
    qelc::QELCTempOptions set;
    // Setters take the value first, then the section, then the parameter; getters take section,
    // parameter and an optional default.
    ASSERT_TRUE(set.setInteger(-1, "screen", "syncmode"));
    ASSERT_TRUE(set.setBool(true, "world", "proport"));
    ASSERT_TRUE(set.setDouble(2.5, "screen", "rrate"));
    // The leading blank and the trailing letters are deliberate: the integer getter below must
    // skip the one and stop at the other to give 42, and the same text must count as true.
    ASSERT_TRUE(set.setString(std::string(" 42abc"), "s", "text"));
    ASSERT_TRUE(set.setString(std::string("yes"), "s", "yes"));
    ASSERT_TRUE(set.setValue(Object::data("\x01\x02"), "s", "data"));

    EXPECT_EQ(set.integerForSection("screen", "syncmode", 7), -1);
    EXPECT_EQ(set.stringForSection("screen", "syncmode"), "-1");
    EXPECT_TRUE(set.boolForSection("world", "proport"));
    EXPECT_EQ(set.integerForSection("world", "proport"), 1);
    EXPECT_DOUBLE_EQ(set.doubleForSection("screen", "rrate", 0.0), 2.5);
    // Reading a double as an integer drops the fraction: 2.5 gives 2, while the text form keeps it
    // as "2.5".
    EXPECT_EQ(set.integerForSection("screen", "rrate"), 2);
    EXPECT_EQ(set.stringForSection("screen", "rrate"), "2.5");
    EXPECT_EQ(set.integerForSection("s", "text"), 42);
    EXPECT_TRUE(set.boolForSection("s", "text"));
    EXPECT_TRUE(set.boolForSection("s", "yes"));
    // Data answers no number and no text: the defaults apply.
    EXPECT_EQ(set.integerForSection("s", "data", 9), 9);
    // The text getter differs from the integer one here: data that is present gives nullopt, and
    // the "d" passed in is not used. That default serves for a missing parameter, as the "D" lines
    // below show.
    EXPECT_EQ(set.stringForSection("s", "data", "d"), std::nullopt);
    // Missing values give the caller's default, or the short forms' zero values.
    EXPECT_FALSE(set.boolForSection("s", "missing"));
    EXPECT_DOUBLE_EQ(set.doubleForSection("s", "missing"), 0.0);
    EXPECT_EQ(set.stringForSection("s", "missing", "D"), "D");
    EXPECT_EQ(set.stringForSection("nosection", "p", "D"), "D");
    // An empty section name is refused on writing, and on reading it gives null even though a
    // default is passed.
    EXPECT_FALSE(set.setValue(Object::integer(1), "", "p"));
    EXPECT_EQ(set.valueForSection("", "p", Object::integer(1)), nullptr);

    // A null value removes the parameter and answers YES.
    EXPECT_TRUE(set.setValue(nullptr, "s", "yes"));
    EXPECT_EQ(set.valueForSection("s", "yes"), nullptr);
}

// Object::null() and nullptr are different inputs to setValue: the first is stored as a value, the
// second removes the parameter. A stored null then hides the default from valueForSection, but the
// integer getter finds no number in it and falls back to its 5.
TEST_F(OptionSet, NullEmptyParameterAndSections) {
    qelc::QELCTempOptions set;
    set.setValue(Object::null(), "s", "null");
    EXPECT_EQ(set.valueForSection("s", "null", Object::integer(5)), nullptr); // not the default
    EXPECT_EQ(set.integerForSection("s", "null", 5), 5);
    // An empty parameter name: the whole section without a default, the default with one.
    const Ref whole = set.valueForSection("s", "");
    ASSERT_TRUE(whole && whole->isDictionary());
    // The null is still an entry of the section dictionary, although valueForSection answers
    // nullptr for it.
    EXPECT_TRUE(whole->get("null"));
    EXPECT_EQ(set.valueForSection("s", "", Object::integer(3))->integerValue(), 3);
    // An empty parameter with a dictionary replaces the section; other values are refused.
    const Ref replacement = Object::dictionary();
    // The new dictionary holds just "k", so finding "v" under s/k afterwards shows that it has
    // become the section.
    replacement->set("k", Object::string("v"));
    EXPECT_TRUE(set.setValue(replacement, "s", ""));
    EXPECT_EQ(set.stringForSection("s", "k"), "v");
    EXPECT_FALSE(set.setValue(Object::integer(1), "s", ""));

    // With two arguments removeSection takes out one parameter, with one argument the whole
    // section. Either form answers true only if there was something to remove, so repeating the
    // call gives false.
    EXPECT_TRUE(set.removeSection("s", "k"));
    EXPECT_FALSE(set.removeSection("s", "k"));
    EXPECT_FALSE(set.removeSection("nosuch", "k"));
    // A section without parameters still exists, which is why the first removal succeeds.
    set.addSection("t");
    EXPECT_TRUE(set.removeSection("t"));
    EXPECT_FALSE(set.removeSection("t"));
    set.setInteger(1, "u", "a");
    EXPECT_TRUE(set.clearSection("u"));
    EXPECT_EQ(set.valueForSection("u", "a"), nullptr);
}

TEST_F(OptionSet, CopiesAndTakingOptions) {
    auto made = qelc::QELCConnectionOptions::connectionWithValues(nullptr);
    qelc::QELCConnectionOptions& set = *made;
    set.setInteger(5, "world", "left");
    auto copy = set.copy();
    ASSERT_TRUE(std::dynamic_pointer_cast<qelc::QELCConnectionOptions>(copy));
    // Changing the copy to 6 must leave the original at 5; a shared section dictionary would show
    // 6 in both.
    copy->setInteger(6, "world", "left");
    EXPECT_EQ(set.integerForSection("world", "left"), 5); // deep
    EXPECT_EQ(copy->optionsMode(), qelc::kOptionsMemory);

    // A set holding a null cannot be copied as a property list: nothing, and a warning.
    set.setValue(Object::null(), "world", "null");
    // The capture has to be in place before copy() runs, because the warning is logged during that
    // call.
    cfgtest::LogCapture log;
    EXPECT_EQ(set.copy(), nullptr);
    EXPECT_NE(log.text().find("Error [3851]: NSCocoaErrorDomain: Property list invalid for format"),
              std::string::npos)
        << log.text();

    // setOptions takes only a set of the receiver's class (or a subclass).
    qelc::QELCUserOptions user;
    // The user set gets a value of its own first, so that a refused setOptions can be told from
    // one that replaced the contents: "a" must still be 1.
    user.setInteger(1, "mine", "a");
    user.setOptions(*copy);
    EXPECT_EQ(user.integerForSection("mine", "a"), 1);
    qelc::QELCConnectionOptions other;
    // Starting from "0.5" makes it visible that setOptions brings the version along with the data:
    // it reads "1.0" afterwards.
    other.setVersionString("0.5");
    other.setOptions(*copy);
    EXPECT_EQ(other.integerForSection("world", "left"), 6);
    EXPECT_EQ(other.versionString(), "1.0");
    // The flag is cleared by hand so that the check after the two upgrades without effect depends
    // on them alone, not on the earlier changes.
    other.setNeedsFlush(false);
    other.upgradeToVersion("0", nullptr);
    other.upgradeToVersion("1.0", nullptr);
    EXPECT_FALSE(other.needsFlush()); // a zero or an equal version changes nothing
    other.upgradeToVersion("2.0", nullptr);
    EXPECT_EQ(other.versionString(), "2.0");
    EXPECT_TRUE(other.needsFlush());
}

TEST_F(OptionSet, ReadingASectionMakesTheNextFlushWrite) {
    {
        qelp::UserDefaults store(defaultsDir());
        auto set = qelc::QELCBaseOptionSet::optionsWithUserDefaults<qelc::QELCUserOptions>(store);
        set->setInteger(3, "world", "left");
        ASSERT_TRUE(set->flush());
        EXPECT_FALSE(set->needsFlush());
        // The result is dropped on purpose: the read itself turns the flag on again after the
        // flush had cleared it. Code that uses needsFlush() to detect changes must allow for this.
        set->integerForSection("world", "left");
        EXPECT_TRUE(set->needsFlush());
        set->integerForSection("missing", "left");
    }
    qelc::QELCTempOptions memory;
    memory.setInteger(1, "a", "b");
    // Success from flush() does not mean that something was written: a memory set answers true and
    // stays marked.
    EXPECT_TRUE(memory.flush());
    EXPECT_TRUE(memory.needsFlush()); // memory sets are never written

    qelc::QELCBaseOptionSet fileSet;
    // The file does not exist, which is accepted. Emptying the path afterwards leaves flush()
    // without a destination, so the flag must stay on.
    fileSet.initWithContentsOfFile(m_root + "/none.qelc");
    fileSet.setFilePath("");
    fileSet.setInteger(1, "a", "b");
    fileSet.flush();
    EXPECT_TRUE(fileSet.needsFlush()); // no path, nothing written
}

TEST_F(OptionSet, FilesRoundTripWithKindsThatPlistlibReads) {
    const std::string path = m_root + "/set.qelc";
    qelc::QELCConnectionOptions set;
    set.setInteger(-1, "screen", "syncmode");
    // plistlib shows this in decimal: 0x20000000 is 536870912 and 0x1ff00 is 130816, together
    // 537001728.
    set.setInteger(0x2001ff00, "screen", "simode");
    set.setBool(false, "world", "fscreen");
    set.setBool(true, "world", "proport");
    set.setDouble(59.94, "screen", "rrate");
    set.setString(std::string("a <&> b"), "host", "name");
    // The length 6 is needed because the first byte is zero: built from the bare literal, the
    // string would end there and be empty.
    set.setValue(Object::data(std::string("\x00\x11\x22\x33\x44\x55", 6)), "host", "physaddr");
    ASSERT_TRUE(set.writeToFile(path, true));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits only; 0600 means that the owner alone can read and write
    // the file, which a change to the writing code must preserve.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto leaves = cfgtest::plistlibLeaves(path);
    EXPECT_EQ(leaves["/QELOptionsVersion"], "str '1.0'");
    EXPECT_EQ(leaves["/QELClientConnect/screen/syncmode"], "int -1");
    EXPECT_EQ(leaves["/QELClientConnect/screen/simode"], "int 537001728");
    EXPECT_EQ(leaves["/QELClientConnect/world/fscreen"], "bool False");
    EXPECT_EQ(leaves["/QELClientConnect/world/proport"], "bool True");
    EXPECT_EQ(leaves["/QELClientConnect/screen/rrate"], "float 59.94");
    EXPECT_EQ(leaves["/QELClientConnect/host/name"], "str 'a <&> b'");
    // Python prints printable bytes as characters, so 0x22, 0x33, 0x44 and 0x55 show up as "3DU
    // after the two escaped bytes.
    EXPECT_EQ(leaves["/QELClientConnect/host/physaddr"], "bytes b'\\x00\\x11\"3DU'");
    EXPECT_EQ(leaves.count("error"), 0u);

    auto back = qelc::QELCConnectionOptions::connectionWithContentsOfFile(path);
    EXPECT_EQ(back->optionsMode(), qelc::kOptionsFile);
    EXPECT_EQ(back->integerForSection("screen", "syncmode"), -1);
    // The kind is compared because the getters convert between booleans and numbers: a false that
    // came back as the integer 0 could pass a check by value.
    EXPECT_EQ(back->valueForSection("world", "fscreen")->kind(), Object::Kind::Boolean);
    // connectionName() answers what was stored as host/name, here with the escaped markup
    // characters restored.
    EXPECT_EQ(back->connectionName(), "a <&> b");

    // An empty set still writes the version and its tag.
    qelc::QELCTempOptions empty;
    ASSERT_TRUE(empty.writeToFile(m_root + "/empty.plist", false));
    leaves = cfgtest::plistlibLeaves(m_root + "/empty.plist");
    EXPECT_EQ(leaves["/QELOptionsVersion"], "str '1.0'");
    EXPECT_NE(cfgtest::readFile(m_root + "/empty.plist").find("<key>options</key>"), std::string::npos);
}

// The cases separate two outcomes. Bytes that do not parse, or a tag of the wrong kind, load as an
// empty set at version "1.0"; a list that parses but has no version at its top level, including
// one whose top level is an array, raises QELCConfigException.
TEST_F(OptionSet, BadFilesGiveEmptySetsOrTheException) {
    struct Case {
        const char* name;
        // A std::string, not a C string, so that zero bytes survive: the binary case is 8
        // characters and 4 further bytes, 12 in all, the last of them zero.
        std::string bytes;
        bool throws;
    } cases[] = {
        {"truncated", "<?xml version=\"1.0\"?><plist><dict><key>QELOptionsVersion</key><str", false},
        {"binary garbage", std::string("bplist00\xff\xff\xff\x00", 12), false},
        {"no version", "<plist><dict><key>QELClientConnect</key><dict/></dict></plist>", true},
        {"an array", "<plist><array><string>x</string></array></plist>", true},
        {"tag not a dictionary",
         "<plist><dict><key>QELOptionsVersion</key><string>1.0</string><key>QELClientConnect</key><integer>3"
         "</integer></dict></plist>",
         false},
    };
    for (const auto& c : cases) {
        const std::string path = m_root + "/bad.qelc";
        cfgtest::writeFile(path, c.bytes);
        if (c.throws) {
            try {
                qelc::QELCConnectionOptions::connectionWithContentsOfFile(path);
                // Reached only when the load returned without throwing.
                ADD_FAILURE() << c.name;
            } catch (const qelc::QELCConfigException& e) {
                EXPECT_EQ(std::string(e.what()), "Invalid options file: " + path) << c.name;
            }
        } else {
            auto set = qelc::QELCConnectionOptions::connectionWithContentsOfFile(path);
            EXPECT_FALSE(set->hasData()) << c.name;
            EXPECT_EQ(set->versionString(), "1.0") << c.name;
        }
    }
    // A missing file raises nothing and counts as an empty set.
    auto missing = qelc::QELCConnectionOptions::connectionWithContentsOfFile(m_root + "/missing");
    EXPECT_FALSE(missing->hasData());
}

TEST_F(OptionSet, WriteFailuresAreReportedAndKeepTheSetDirty) {
    // A path through a regular file fails for every user, root included.
    cfgtest::writeFile(m_root + "/afile", "x");
    cfgtest::LogCapture log;
    qelc::QELCConnectionOptions set;
    set.setInteger(1, "a", "b");
    EXPECT_FALSE(set.writeToFile(m_root + "/afile/sub.qelc", true));
    EXPECT_NE(log.text().find("[-[QELCBaseOptionSet writeToFile:atomically:]]: Failed to write options to '" +
                              m_root + "/afile/sub.qelc'"),
              std::string::npos)
        << log.text();

    // Loading from a path that cannot be read still gives a set tied to that path, so the flush
    // below tries to write there and fails.
    auto fileSet = qelc::QELCConnectionOptions::connectionWithContentsOfFile(m_root + "/afile/x.qelc");
    fileSet->setInteger(1, "a", "b");
    EXPECT_FALSE(fileSet->flush());
    EXPECT_TRUE(fileSet->needsFlush());

    // The user defaults: a store whose directory cannot be made fails the flush, which stays dirty.
    qelp::UserDefaults store(m_root + "/afile/qelclient");
    auto user = qelc::QELCBaseOptionSet::optionsWithUserDefaults<qelc::QELCUserOptions>(store);
    user->setInteger(1, "a", "b");
    EXPECT_FALSE(user->flush());
    EXPECT_TRUE(user->needsFlush());
    EXPECT_NE(log.text().find("Failed to write options to"), std::string::npos);
}

TEST_F(OptionSet, StartUpSeedsUpgradesAndKeepsOtherDomainKeys) {
    ASSERT_TRUE(qelp::createDirectories(defaultsDir()));
    {
        // An empty domain: the resource's settings are copied in, not yet written.
        qelp::UserDefaults store(defaultsDir());
        // Seeding and upgrading take place in this constructor, so the state is checked right
        // after it, before an explicit flush.
        qelc::QELCConfig config(store);
        EXPECT_TRUE(config.user()->needsFlush());
        EXPECT_EQ(::access(defaultsFile().c_str(), F_OK), -1);
        EXPECT_EQ(config.user()->defaultConnection()->integerForSection("screen", "syncmode"), -1);
        // The first call answers true and records the fact, so the second answers false; the flush
        // then carries the record to disk as key_firstStart.
        EXPECT_TRUE(config.checkFirstStart());
        EXPECT_FALSE(config.checkFirstStart());
        EXPECT_TRUE(config.flush());
        const auto leaves = cfgtest::plistlibLeaves(defaultsFile());
        EXPECT_EQ(leaves.at("/QELClientSettings/connect/common/screen/syncmode"), "int -1");
        EXPECT_EQ(leaves.at("/QELClientSettings/key_firstStart"), "bool True");
    }
    {
        // Version 0.9 with data: stamped 1.0 and written at once, nothing merged in; a key that other
        // code keeps in the domain survives the flush.
        cfgtest::writeFile(defaultsFile(),
                           "<plist><dict><key>QELOptionsVersion</key><string>0.9</string>"
                           "<key>wspaceadvanced</key><true/>"
                           "<key>QELClientSettings</key><dict><key>host</key><dict><key>name</key><string>old"
                           "</string></dict></dict></dict></plist>");
        // The store is created after the file has been replaced, and the block above has already
        // ended the life of the earlier store and config, so this one starts from the 0.9
        // contents.
        qelp::UserDefaults store(defaultsDir());
        qelc::QELCConfig config(store);
        EXPECT_EQ(config.user()->versionString(), "1.0");
        // The constructor has already written the upgrade, which is why the file can be inspected
        // next without a flush.
        EXPECT_FALSE(config.user()->needsFlush());
        const auto leaves = cfgtest::plistlibLeaves(defaultsFile());
        EXPECT_EQ(leaves.at("/QELOptionsVersion"), "str '1.0'");
        EXPECT_EQ(leaves.at("/QELClientSettings/host/name"), "str 'old'");
        // Seeding is for an empty domain only: with data present, the resource's syncmode must not
        // appear.
        EXPECT_EQ(leaves.count("/QELClientSettings/connect/common/screen/syncmode"), 0u);
        EXPECT_EQ(leaves.at("/wspaceadvanced"), "bool True");
    }
}

TEST_F(OptionSet, HostileDefaultsGiveDefaultsAndStayUntilAGoodWrite) {
    ASSERT_TRUE(qelp::createDirectories(defaultsDir()));
    // Unlike the other two cases this one parses; its trouble is in the kinds. The history holds
    // strings at even and integers at odd indexes, 10000 of each, where connections are expected.
    std::string huge =
        "<plist><dict><key>QELOptionsVersion</key><string>1.0</string><key>QELClientSettings</key>"
        "<dict><key>connect</key><dict><key>custom</key><array>";
    for (int i = 0; i < 20000; ++i) {
        huge += i % 2 ? "<integer>7</integer>" : "<string>x</string>";
    }
    huge += "</array><key>common</key><string>wrong kind</string></dict></dict></dict></plist>";
    // The explicit length 11, four zero bytes and seven letters, keeps the second case from ending
    // at its first byte.
    const std::string cases[] = {
        std::string("<?xml version=\"1.0\"?><plist><dict><key>QELOptio"),
        std::string("\0\0\0\0garbage", 11),
        huge,
    };
    for (const auto& bytes : cases) {
        cfgtest::writeFile(defaultsFile(), bytes);
        // The capture starts before the store and the config are created, since the complaint
        // about unreadable defaults is logged while they load.
        cfgtest::LogCapture log;
        qelp::UserDefaults store(defaultsDir());
        qelc::QELCConfig config(store);
        auto user = config.user();
        // Wrong kinds read as nothing; every history read stays in bounds.
        EXPECT_EQ(user->connectionAtHistoryIndex(0), nullptr);
        EXPECT_EQ(user->indexOfCurrentConnection(), qelc::kNotFound);
        if (bytes == huge) {
            EXPECT_EQ(user->defaultConnection(), nullptr); // "common" is not a dictionary
            // Entries of the wrong kind still count towards the length, yet index 0, a string,
            // gave no connection above. A valid index therefore does not guarantee a connection.
            EXPECT_EQ(user->history()->count(), 20000u);
        } else {
            EXPECT_NE(log.text().find("Unreadable user defaults"), std::string::npos) << log.text();
            EXPECT_EQ(cfgtest::readFile(defaultsFile()), bytes); // not replaced before a good write
            // Unreadable defaults are treated like an empty domain and get the resource's
            // settings, hence -1; the readable but misshapen list is not seeded and has no default
            // connection.
            EXPECT_EQ(user->defaultConnection()->integerForSection("screen", "syncmode"), -1);
        }
        ASSERT_TRUE(config.flush());
        EXPECT_EQ(cfgtest::plistlibLeaves(defaultsFile()).count("error"), 0u);
    }
}

TEST_F(OptionSet, FacadeAccessAndConnectionSaving) {
    qelp::UserDefaults store(defaultsDir());
    qelc::QELCConfig config(store);
    QELCCfg cfg;
    // After this call User() has a set and Common() has none, so the null check on Common() comes
    // before the work on the user set.
    cfg.Init(0x2, config);
    EXPECT_FALSE(cfg.Common().set());
    QELCCfgSet& user = cfg.User();
    ASSERT_TRUE(user.set());
    EXPECT_EQ(user.GetString("s", "missing", "D"), "D");
    const std::string first = user.GetString("s", "missing", "first");
    EXPECT_EQ(user.GetString("s", "other", "second"), "second");
    EXPECT_EQ(first, "first"); // an earlier answer stays valid
    EXPECT_EQ(user.GetString("s", "missing", nullptr), "");
    EXPECT_TRUE(user.SetDouble("s", "d", 2.5));
    EXPECT_DOUBLE_EQ(user.GetDouble("s", "d", 0.0), 2.5);
    EXPECT_TRUE(user.SetInteger("s", "i", -7));
    EXPECT_EQ(user.GetInteger("s", "i", 0), -7);
    EXPECT_TRUE(user.SetBool("s", "b", true));
    EXPECT_TRUE(user.GetBool("s", "b", false));
    // With the last argument true the text is stored as a dictionary instead of a string, and
    // GetString turns it back. The checks below cover both sides: the stored kind, and the absence
    // of the plain word from the flushed file.
    EXPECT_TRUE(user.SetString("s", "enc", "hidden", true));
    EXPECT_EQ(user.GetString("s", "enc", ""), "hidden");
    EXPECT_TRUE(config.user()->valueForSection("s", "enc")->isDictionary());
    EXPECT_TRUE(cfg.Flush());
    EXPECT_NE(cfgtest::readFile(defaultsFile()).find("<integer>-7</integer>"), std::string::npos);
    EXPECT_EQ(cfgtest::readFile(defaultsFile()).find("hidden"), std::string::npos);

    const Ref mirror = config.commonDictionaryWithTemp();
    EXPECT_EQ(mirror->get("QELClientSettings"), config.user()->storage());
    EXPECT_EQ(mirror->get("QELTempOptions"), config.temp()->storage());
    EXPECT_EQ(config.commonDictionary()->count(), 2u);

    cfg.Init(0x1, config);
    EXPECT_FALSE(cfg.Common().SetInteger("s", "i", 1)); // the common set is read-only
    EXPECT_EQ(QELCCfg::BrandStr("P", ""), "PQELClient");
    EXPECT_EQ(QELCCfg::BrandStr("<", ">"), "<QELClient>");
    EXPECT_EQ(QELCCfg::String(nullptr), "");

    const std::string path = m_root + "/saved.qelc";
    // A set that is not a connection is refused before anything is created on disk, as the access
    // check confirms; a null path is refused as well.
    EXPECT_FALSE(QELCCfg::SaveConnection(config.temp(), path.c_str()));
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
    auto connection = qelc::QELCConnectionOptions::connectionWithValues(nullptr);
    connection->setConnectionName(std::string("n"));
    EXPECT_FALSE(QELCCfg::SaveConnection(connection, nullptr));
    ASSERT_TRUE(QELCCfg::SaveConnection(connection, path.c_str()));
    EXPECT_EQ(QELCCfg::LoadConnection(path.c_str())->connectionName(), "n");
    EXPECT_EQ(QELCCfg::LoadConnection(nullptr), nullptr);
}

} // namespace
