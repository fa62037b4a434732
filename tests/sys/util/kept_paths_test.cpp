// The directory mapping, in a program of its own: the paths are computed once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "sys/util/qel_paths.h"

namespace {

// Points the data and temporary directories at a fresh tree before the first path call, then
// checks the derived paths against that tree. The order matters: a path asked for before the
// environment is set would keep its old value for the whole process. The last part changes the
// environment again, to tell the kept values from the one that is read anew.
TEST(KeptPaths, XdgMappingAndLogFile) {
    char tmpl[] = "/tmp/qel-kept-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    // The trailing slash must not reach the results: "/tmp/" here is expected back as "/tmp"
    // below.
    setenv("TMPDIR", (root + "/tmp/").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    mkdir((root + "/tmp").c_str(), 0700);

    EXPECT_EQ(GetBundleName(), "sysutil_kept_paths_tests");
    EXPECT_EQ(GetUserLibraryDirectory(), root + "/data");
    EXPECT_EQ(GetApplicationSupportDirectory(), root + "/data");
    EXPECT_STREQ(GetLogsDirectoryFS(), (root + "/data/Logs").c_str());
    EXPECT_EQ(GetUserLogsDirectory(), GetLogsDirectory());
    EXPECT_STREQ(GetAppSupportDirectoryFS(), (root + "/data/sysutil_kept_paths_tests").c_str());
    EXPECT_STREQ(GetLogFilePathFS(), (root + "/data/Logs/sysutil_kept_paths_tests.log").c_str());
    EXPECT_STREQ(GetTempDirectoryFS(), (root + "/tmp").c_str());
    EXPECT_EQ(GetBundleIdentifier(), "qelclient");

    const std::string app_temp = root + "/tmp/qelclient-" + std::to_string(getuid());
    EXPECT_STREQ(GetAppTempDirectoryFS(), app_temp.c_str());
    struct stat st;
    // lstat does not follow a symbolic link, so the mode checked next is that of the entry itself.
    ASSERT_EQ(lstat(app_temp.c_str(), &st), 0) << "created on first use";
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_TRUE(CreateLogsDirectory());
    EXPECT_EQ(stat((root + "/data/Logs").c_str(), &st), 0);

    // Kept: later changes of the environment do not move them; the temporary directory follows.
    setenv("XDG_DATA_HOME", "/elsewhere", 1);
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(GetUserLibraryDirectory(), root + "/data");
    EXPECT_EQ(GetTempDirectory(), "/var/tmp");
    EXPECT_STREQ(GetTempDirectoryFS(), (root + "/tmp").c_str());
    std::system(("rm -rf '" + root + "'").c_str());
}

} // namespace
