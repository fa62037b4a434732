/*
 * Checks saving a set of connection options to a file and loading it again. One test exports a
 * set, searches the raw text of the file and compares the values read back; the other feeds in
 * files that must give no set. Both work under the fixture's temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client/core/config_fixture.h"
#include "client/windows/options/option_files.h"

namespace {

using namespace qelc::options;

class OptionFiles : public cfgtest::TempHome {
protected:
    std::string path(const char* name) const { return m_root + "/" + name; }
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the import opens the file.
    static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(OptionFiles, ExportNeverWritesThePasswordAndImportReadsTheRest) {
    qelc::QELCConnectionOptions options;
    options.setString(std::string("server1"), "host", "name");
    options.setString(std::string("10.1.2.3"), "host", "addr");
    options.setString(std::string("alice"), "logon", "username");
    // A password held in the set's own storage, as an old file may have brought it; the
    // connection options' setter would send it to the keyring instead.
    options.storage()->get("logon")->set("password", qelc::Object::string("hunter2-secret"));
    options.setInteger(0x20018800, "screen", "simode");
    const std::string file = path("server1.qelp");
    ASSERT_TRUE(exportOptionFile(options, file));

    const std::string text = read(file);
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
    // Finding the user name shows that values stand in the file as plain text; without that, the
    // search for the password would prove nothing.
    EXPECT_NE(text.find("alice"), std::string::npos);
    // The set being exported keeps its own storage.
    EXPECT_TRUE(options.storage()->get("logon")->get("password"));

    auto imported = importOptionFile(file);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->stringForSection("host", "name"), "server1");
    EXPECT_EQ(imported->stringForSection("host", "addr"), "10.1.2.3");
    EXPECT_EQ(imported->integerForSection("screen", "simode"), 0x20018800);
    EXPECT_EQ(imported->stringForSection("logon", "username"), "alice");
}

TEST_F(OptionFiles, BadFilesGiveNoSet) {
    write(path("plain.qelp"), R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>host</key><dict><key>name</key><string>x</string></dict></dict></plist>
)");
    // The length is given because the text starts with a zero byte: nine characters and the
    // terminator make 10, where the pointer alone would give an empty string.
    write(path("garbage.qelp"), std::string("\0\x01\xff<plist", 10));
    write(path("empty.qelp"), "");
    for (const char* name : {"plain.qelp", "garbage.qelp", "empty.qelp", "missing.qelp"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(importOptionFile(path(name)));
    }
    // Export reports failure when the directory is missing and doesn't create it.
    EXPECT_FALSE(exportOptionFile(qelc::QELCTempOptions(), path("no-such-dir/x.qelp")));
}

} // namespace
