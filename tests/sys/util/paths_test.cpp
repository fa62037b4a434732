#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "sys/util/qel_paths.h"
#include "sys/util/qel_queries.h"

namespace {

// Exercises directory creation, file URLs and tilde expansion on the real file system. Each test
// works in its own temporary tree, made by the constructor and removed by the destructor, also
// when an ASSERT leaves the test early. Several results are confirmed by a separate stat, so a
// true return value alone is not enough there.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/qel-paths-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Paths, CreateDirectories) {
    TempDir t;
    const std::string nested = t.path + "/a/b/c";
    EXPECT_TRUE(CreateDirectoryIfMissing(nested.c_str()));
    EXPECT_TRUE(IsDir(nested));
    EXPECT_TRUE(CreateDirectoryIfMissing(nested.c_str())) << "already there";
    EXPECT_FALSE(CreateDirectoryIfMissing(nullptr));

    EXPECT_TRUE(CreateDirectoryAtURLIfMissing("file://" + t.path + "/with%20space/x"));
    EXPECT_TRUE(IsDir(t.path + "/with space/x"));
    EXPECT_TRUE(CreateDirectoryAtURLIfMissing("file://localhost" + t.path + "/host"));
    EXPECT_FALSE(CreateDirectoryAtURLIfMissing("http://example.invalid" + t.path + "/web"));
    // %00 decodes to a NUL byte, which would end a C string early and name "/nul" instead.
    EXPECT_FALSE(CreateDirectoryAtURLIfMissing("file://" + t.path + "/nul%00x"));

    // A file in the way is not a directory.
    const std::string file = t.path + "/file";
    std::fclose(std::fopen(file.c_str(), "w"));
    EXPECT_FALSE(CreateDirectoryAtPathIfMissing(file));
    EXPECT_FALSE(CreateDirectoryAtPathIfMissing(file + "/below"));
}

TEST(Paths, TildeExpansion) {
    TempDir t;
    setenv("HOME", t.path.c_str(), 1);
    EXPECT_EQ(ExpandTildeInPath("~"), t.path);
    EXPECT_EQ(ExpandTildeInPath("~/x/y"), t.path + "/x/y");
    EXPECT_EQ(ExpandTildeInPath("/abs/~"), "/abs/~");
    EXPECT_EQ(ExpandTildeInPath("~root/x"), "/root/x") << "another user's home, not ours";
    EXPECT_EQ(ExpandTildeInPath("~no-such-user-qel/x"), "");
    EXPECT_TRUE(CreateDirectoryAtPathIfMissing("~/made"));
    EXPECT_TRUE(IsDir(t.path + "/made"));

    char buf[PATH_MAX];
    char real[PATH_MAX];
    // Resolved paths have their symbolic links replaced, so the expected values start from the
    // resolved root in case /tmp is itself a link.
    ASSERT_NE(realpath(t.path.c_str(), real), nullptr);
    EXPECT_STREQ(ResolvePath("~", buf), real);
    // Needs the directory made above, since a path that does not exist gives null.
    EXPECT_STREQ(ResolvePath("~/made/../made", buf), (std::string(real) + "/made").c_str());
    EXPECT_EQ(ResolvePath("~no-such-user-qel/made", buf), nullptr);
    EXPECT_EQ(ResolvePath("~/missing", buf), nullptr);
    EXPECT_EQ(ResolvePath(nullptr, buf), nullptr);
}

} // namespace
