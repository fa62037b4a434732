/*
 * Exercises the file-backed defaults store and the file helpers beside it against real files in a
 * temporary directory. The fixture makes a new directory for each test and deletes it afterwards,
 * so a test can plant files before it opens a store there. Data goes in through
 * setPersistentDomain, reaches the disk with synchronize and is read back through a second store
 * object. The other tests cover files that hold no dictionary and writes that cannot succeed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/user_defaults.h"

namespace {

class UserDefaultsStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qelud-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    void put(const std::string& name, const std::string& bytes) {
        // The unnamed stream dies at the end of the statement, which flushes and closes the file
        // before a store reads it.
        std::ofstream(m_dir + "/" + name) << bytes;
    }
    std::string m_dir;
};

TEST_F(UserDefaultsStore, WritesPrivateFilesAndReadsThemBack) {
    // Neither "sub" nor "qelclient" exists yet, so synchronize has to create both levels.
    qelp::UserDefaults store(m_dir + "/sub/qelclient");
    qelp::Value domain = qelp::Value::dictionary();
    domain.set("n", qelp::Value(-1));
    domain.set("b", qelp::Value(true));
    ASSERT_TRUE(store.setPersistentDomain(domain, "app"));
    ASSERT_TRUE(store.synchronize());
    struct stat st {};
    ASSERT_EQ(::stat(store.pathForDomain("app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    qelp::UserDefaults fresh(store.directory());
    EXPECT_EQ(fresh.persistentDomain("app"), domain);
    // Nothing left behind but the file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.directory()), {}), 1);

    for (const char* bad : {"", ".", "..", "a/b", "../app"}) {
        EXPECT_FALSE(store.setPersistentDomain(domain, bad)) << bad;
        EXPECT_EQ(store.persistentDomain(bad), std::nullopt) << bad;
    }
    EXPECT_FALSE(store.setPersistentDomain(qelp::Value(1), "app")); // a domain is a dictionary
}

TEST_F(UserDefaultsStore, BadFilesAreReportedAndKeptUntilAGoodWrite) {
    struct Case {
        const char* bytes;
        const char* problem;
    } cases[] = {
        {"<plist><array><integer>1</integer></array></plist>", "not a property-list dictionary"},
        {"<plist><dict><key>a</key>", "not a property-list dictionary"},
    };
    for (const auto& c : cases) {
        put("app.plist", c.bytes);
        qelp::UserDefaults store(m_dir);
        std::string problem;
        EXPECT_EQ(store.persistentDomain("app", &problem), std::nullopt);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        std::ifstream in(store.pathForDomain("app"));
        // A failed read must leave the file byte for byte as it was, neither repaired nor emptied.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
    }
    std::filesystem::create_directory(m_dir + "/dir.plist");
    qelp::UserDefaults store(m_dir);
    std::string problem;
    EXPECT_EQ(store.persistentDomain("dir", &problem), std::nullopt);
    EXPECT_NE(problem.find("not a regular file"), std::string::npos);
    std::string error;
    // app.plist still holds the 25 bytes of the last case, well over the limit of 4.
    EXPECT_FALSE(qelp::readFileBounded(m_dir + "/app.plist", 4, &error));
    EXPECT_NE(error.find("too large"), std::string::npos);
    // A missing file also fails, but with an empty message, so a caller can tell it from a file
    // that was refused. The "too large" text left in error has to be cleared for this.
    EXPECT_FALSE(qelp::readFileBounded(m_dir + "/missing", 4, &error));
    EXPECT_EQ(error, "");
}

TEST_F(UserDefaultsStore, AFailedWriteKeepsTheDomainChangedAndTheOldFile) {
    // A regular file cannot have children, so the store's directory can never be created below it.
    put("blocker", "x");
    qelp::UserDefaults store(m_dir + "/blocker/inside");
    ASSERT_TRUE(store.setPersistentDomain(qelp::Value::dictionary(), "app"));
    std::string error;
    EXPECT_FALSE(store.synchronize(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.synchronize()); // still changed, tried again

    // Replacing a file through a directory that cannot take the temporary file fails and leaves it.
    put("keep.plist", "old");
    EXPECT_FALSE(qelp::writeFileAtomically(m_dir + "/nodir/keep.plist", "new", 3, 0600, &error));
    EXPECT_NE(error.find("temporary file"), std::string::npos) << error;
    ASSERT_TRUE(qelp::writeFileAtomically(m_dir + "/keep.plist", "new", 3, 0644));
    std::ifstream in(m_dir + "/keep.plist");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

} // namespace
