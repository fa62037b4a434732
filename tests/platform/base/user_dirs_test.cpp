/*
 * Checks how the per-user directories follow from the environment, and the helpers that create
 * directories and temporary files on disk. The fixture points HOME and TMPDIR into a new directory
 * and clears the XDG variables, so a test starts from the defaults and sets what it needs itself.
 * Results are expected to follow a variable changed between two calls.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/user_dirs.h"

namespace {

class UserDirs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qelp-dirs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        // The environment belongs to the whole process and outlives the test; the next SetUp
        // overwrites or clears what a test has set.
        setenv("HOME", (m_root + "/home").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_RUNTIME_DIR");
        // The value ends in a slash but temporaryDirectory is expected without it, so that paths
        // built from it have no double slash.
        setenv("TMPDIR", (m_root + "/tmp/").c_str(), 1);
        mkdir((m_root + "/tmp").c_str(), 01777);
    }
    void TearDown() override { std::system(("rm -rf '" + m_root + "'").c_str()); }

    // lstat looks at a link itself and not at its target. A path that cannot be examined gives 0,
    // which matches none of the modes expected here.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    std::string m_root;
};

} // namespace

TEST_F(UserDirs, DefaultsUnderHomeAndXdgVariablesWhenAbsolute) {
    EXPECT_EQ(qelp::libraryDirectory(), m_root + "/home/.local/share");
    EXPECT_EQ(qelp::applicationSupportDirectory(), m_root + "/home/.local/share");
    EXPECT_EQ(qelp::logsDirectory(), m_root + "/home/.local/share/Logs");
    EXPECT_EQ(qelp::configDirectory(), m_root + "/home/.config");
    EXPECT_EQ(qelp::temporaryDirectory(), m_root + "/tmp");
    setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", "relative/config", 1); // relative values do not count
    EXPECT_EQ(qelp::logsDirectory(), m_root + "/data/Logs");
    EXPECT_EQ(qelp::configDirectory(), m_root + "/home/.config");
}

TEST_F(UserDirs, CreateDirectoriesMakesTheMissingParents) {
    const std::string deep = m_root + "/a/b/c";
    EXPECT_TRUE(qelp::createDirectories(deep, 0700));
    EXPECT_EQ(modeOf(m_root + "/a/b"), 0700u);
    EXPECT_TRUE(qelp::createDirectories(deep)); // already there
    const std::string file = m_root + "/plain";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // "plain" is a regular file, so nothing can be created below it and the call must fail.
    EXPECT_FALSE(qelp::createDirectories(file + "/below"));
}

TEST_F(UserDirs, PrivateTemporaryDirectoryIsOursAloneOrRefused) {
    // Under TMPDIR the user id is part of the name, for example qelclient-1000; under
    // XDG_RUNTIME_DIR the bare name is used, as the end of this test shows.
    const std::string expected = m_root + "/tmp/qelclient-" + std::to_string(getuid());
    EXPECT_EQ(qelp::privateTemporaryDirectory("qelclient"), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(qelp::privateTemporaryDirectory("qelclient"), expected);

    // Someone made it first, open to others; or planted a link to a directory elsewhere.
    const std::string open = m_root + "/tmp/opened-" + std::to_string(getuid());
    mkdir(open.c_str(), 0755);
    // mkdir's mode is cut by the umask; with 077 the directory would come out as 0700 and no
    // longer be open to others.
    chmod(open.c_str(), 0755);
    EXPECT_EQ(qelp::privateTemporaryDirectory("opened"), "");
    // The target is itself private and owned by this user, so only the link can be the reason for
    // the refusal.
    mkdir((m_root + "/elsewhere").c_str(), 0700);
    ASSERT_EQ(symlink((m_root + "/elsewhere").c_str(),
                      (m_root + "/tmp/linked-" + std::to_string(getuid())).c_str()),
              0);
    EXPECT_EQ(qelp::privateTemporaryDirectory("linked"), "");

    for (const char* bad : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(qelp::privateTemporaryDirectory(bad), "") << bad;
    }
    setenv("XDG_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
    mkdir((m_root + "/run").c_str(), 0700);
    EXPECT_EQ(qelp::privateTemporaryDirectory("qelclient"), m_root + "/run/qelclient");
}

TEST_F(UserDirs, TemporaryFilesAreNewAndPrivate) {
    const std::string dir = qelp::privateTemporaryDirectory("files");
    ASSERT_FALSE(dir.empty());
    std::string first, second;
    const int a = qelp::createTemporaryFile(dir, "job-", &first);
    const int b = qelp::createTemporaryFile(dir, "job-", &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    // rfind starting at position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(first.rfind(dir + "/job-", 0), 0u);
    EXPECT_EQ(modeOf(first), 0600u);
    close(a);
    close(b);
    EXPECT_EQ(qelp::createTemporaryFile(dir, "a/b", nullptr), -1);
    EXPECT_EQ(qelp::createTemporaryFile(m_root + "/missing", "x", nullptr), -1);
}
