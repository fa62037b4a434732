// The loader record is made once per process, so each scenario is its own executable, built from
// this file with QEL_LOADER_SCENARIO and its library directory QEL_LOADER_DIR.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/qel_core.h"
#include "framework/qel_var_impl.h"

// Numbering starts at 1 because the preprocessor reads an undefined name as 0. A build that
// forgets QEL_LOADER_SCENARIO therefore matches no branch and stops at the #error.
#define SCENARIO_REAL 1
#define SCENARIO_EMPTY 2
#define SCENARIO_FAKE 3
#define SCENARIO_LONG 4

namespace {

// Set before any test runs, so before the process's first core call.
const int g_libraryDirSet = setenv("QEL_LIBRARY_BIN", QEL_LOADER_DIR, 1);

#if QEL_LOADER_SCENARIO == SCENARIO_REAL

// The length argument counts characters without the terminating zero, hence 7 for a buffer of 8. A
// null name is refused before anything is written.
TEST(LibraryPath, NullNameLeavesBufferAlone) {
    char buffer[8] = "keep";
    EXPECT_FALSE(QELLibraryPath(nullptr, buffer, 7));
    EXPECT_STREQ(buffer, "keep");
}

TEST(LibraryPath, JoinsDirectoryAndName) {
    setenv("QEL_LIBRARY_BIN", "/opt/lib", 1);
    char buffer[64];
    ASSERT_TRUE(QELLibraryPath("libqelcom.so", buffer, sizeof(buffer) - 1));
    EXPECT_STREQ(buffer, "/opt/lib/libqelcom.so");
    // With no directory set the result is the bare name, without a leading slash or dot, which
    // leaves the search to the dynamic loader.
    unsetenv("QEL_LIBRARY_BIN");
    ASSERT_TRUE(QELLibraryPath("libqelcom.so", buffer, sizeof(buffer) - 1));
    EXPECT_STREQ(buffer, "libqelcom.so");
}

// The variable overrides; without it the folder beside the program's own, which a test program
// in the build tree does not have (the staged programs' tests show that one).
TEST(BundleFolder, TheVariableOverridesAndNothingIsMadeUp) {
    // "/opt/Res" has 8 characters, so a length of 8 just fits and 7 is refused as a whole. An
    // empty variable ends like an unset one: nothing found and an empty buffer.
    struct Case {
        const char* value; // nullptr: unset
        uint32_t length;
        bool found;
        const char* expected;
    } cases[] = {
        {"/opt/Res", 63, true, "/opt/Res"},
        {"/opt/Res", 8, true, "/opt/Res"},
        {"/opt/Res", 7, false, ""},
        {"", 63, false, ""},
        {nullptr, 63, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("QEL_TEST_BUNDLE_FOLDER", c.value, 1);
        else
            unsetenv("QEL_TEST_BUNDLE_FOLDER");
        char buffer[64];
        // Filled with a non-zero byte so that an expected empty string proves the function wrote
        // the terminator itself.
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(QELBundleFolder("QEL_TEST_BUNDLE_FOLDER", "Resources", buffer, c.length), c.found);
        EXPECT_STREQ(buffer, c.expected);
    }
    unsetenv("QEL_TEST_BUNDLE_FOLDER");
}

TEST(LibraryPath, PathThatDoesNotFitIsRefusedNotCut) {
    setenv("QEL_LIBRARY_BIN", "/opt/lib", 1);
    // "/opt/lib/libqelcom.so" is 21 characters.
    char buffer[32];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(QELLibraryPath("libqelcom.so", buffer, 21));
    EXPECT_STREQ(buffer, "/opt/lib/libqelcom.so");
    // The buffer still holds the full path from the call above, so an empty string here shows that
    // a refusal clears it and leaves no old or shortened path behind.
    EXPECT_FALSE(QELLibraryPath("libqelcom.so", buffer, 20));
    EXPECT_STREQ(buffer, "");
}

// Defined first: run on its own (one ctest entry per case) it makes the process's first call.
TEST(LoaderRealCore, ConcurrentFirstCallsShareOneRecord) {
    // A null instance proves that no earlier call has made the record; without that the threads
    // below would not race for the first call.
    ASSERT_EQ(QELCommonCoreModule::m_instance.load(), nullptr) << "must run first in its process";
    std::vector<QELCommonCoreModule*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that is already full size, so no lock is
    // needed. The allocation comes first so that the race goes through an ordinary wrapper.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            QELCoreFree(QELCoreMalloc(8));
            seen[i] = QELCommonCoreModule::Get();
        });
    for (auto& t : threads)
        t.join();
    for (QELCommonCoreModule* r : seen)
        EXPECT_EQ(r, seen[0]);
    EXPECT_EQ(QELCommonCoreModule::m_instance.load(), seen[0]);
}

TEST(LoaderRealCore, ServesEveryWrapper) {
    ASSERT_TRUE(QELCoreAvailable());
    QELCommonCoreModule* core = QELCommonCoreModule::Get();
    ASSERT_NE(core->handle, nullptr);

    void* p = QELCoreMalloc(16);
    ASSERT_NE(p, nullptr);
    // The mark in the last of the 16 bytes has to survive the growth to 4096. Only q is valid
    // after that, so only q is freed.
    std::memset(p, 0x5A, 16);
    void* q = QELCoreRealloc(p, 4096);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(q)[15], 0x5A);
    EXPECT_EQ(QELCoreFree(q), 0);
    EXPECT_EQ(QELCoreFree(nullptr), 0);

    // The next value would be 0xFFFFFF00, which is skipped, so the counter wraps to 1 and then
    // gives 2. Zero is not a usable id.
    uint32_t counter32 = 0xFFFFFEFFu;
    EXPECT_EQ(QELCoreGenId(&counter32), 1u); // 0xFFFFFF00 is never handed out
    EXPECT_EQ(QELCoreGenId(&counter32, 4), 2u);
    // With size 2 the value 0xFF00 is handed out, and the wrap to 1 comes one step later. A size
    // of 3 is not supported and yields 0.
    uint16_t counter16 = 0xFEFF;
    EXPECT_EQ(QELCoreGenId(&counter16, 2), 0xFF00u);
    EXPECT_EQ(QELCoreGenId(&counter16, 2), 1u);
    EXPECT_EQ(QELCoreGenId(&counter32, 3), 0u);
    EXPECT_NE(QELCoreGenId(nullptr), 0u);

    // The fallback comes back only for codes the core has no text for: -14 has one, -44 does not.
    EXPECT_STREQ(QELCoreErrToStr(-14, "fallback"), "Invalid Class ID.");
    EXPECT_STREQ(QELCoreErrToStr(-44, "fallback"), "fallback");
    EXPECT_STRNE(QELCoreHintToStr(1, "fallback"), "fallback");
    EXPECT_STREQ(QELCoreHintToStr(0, "fallback"), "fallback");
    EXPECT_NE(QELCoreLogFn(), &QELCoreLogFallback);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The unique directory keeps parallel runs from sharing a log file.
    char dir[] = "/tmp/qel-loader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/test.log";
    ASSERT_EQ(QELCoreLogStart(log.c_str(), 20, 0), 0);
    EXPECT_EQ(QELCoreLogLevel(), 20);
    EXPECT_EQ(QELCoreLogFn()(20, 8, 0, "%s", "line"), 0);
    // Logging stops before the file is deleted, and the file goes before the directory, since
    // rmdir only removes an empty one.
    EXPECT_EQ(QELCoreLogStop(), 0);
    std::remove(log.c_str());
    rmdir(dir);

    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(QELCoreCreateBundle("{no-such-class}", nullptr, &obj), QEL_E_CLASS_ID);
}

TEST(LoaderRealCore, LaterCallsReuseTheFirstRecord) {
    // Makes the record if this test runs alone in its process, so that the load below does not
    // depend on another test.
    QELCoreAvailable();
    QELCommonCoreModule* first = QELCommonCoreModule::m_instance.load();
    ASSERT_NE(first, nullptr);
    void* handle = first->handle;
    QELCoreFree(QELCoreMalloc(1));
    EXPECT_EQ(QELCommonCoreModule::Get(), first);
    EXPECT_EQ(first->handle, handle);
}

#elif QEL_LOADER_SCENARIO == SCENARIO_EMPTY || QEL_LOADER_SCENARIO == SCENARIO_LONG

#if QEL_LOADER_SCENARIO == SCENARIO_EMPTY
// Gives the shared test below a suite name of its own in each scenario.
#define NO_CORE_SUITE LoaderEmptyDir
#else
#define NO_CORE_SUITE LoaderLongPath
#endif

// Without a core (an empty library directory, or a path too long for the loader's buffer even
// though it names the real core) every wrapper gives its soft result.
TEST(NO_CORE_SUITE, EveryWrapperGivesItsSoftResult) {
    ASSERT_EQ(g_libraryDirSet, 0);
    // Available is true even without a core: the loader's record exists and only its library
    // handle is null. Code that needs the real core has to look at the results of the calls.
    ASSERT_TRUE(QELCoreAvailable());
    EXPECT_EQ(QELCommonCoreModule::Get()->handle, nullptr);
    EXPECT_EQ(QELCoreMalloc(16), nullptr);
    EXPECT_EQ(QELCoreRealloc(nullptr, 16), nullptr);
    EXPECT_EQ(QELCoreFree(nullptr), 0);
    // A local variable was never allocated by the core, so the wrapper must return -1 without
    // trying to free it. Freeing null counts as success even here.
    int block;
    EXPECT_EQ(QELCoreFree(&block), -1);
    EXPECT_EQ(QELCoreGenId(nullptr), 0u);
    EXPECT_EQ(QELCoreGenId(nullptr, 2), 0u);
    EXPECT_EQ(QELCoreLogLevel(), -1);
    EXPECT_EQ(QELCoreLogFn(), &QELCoreLogFallback);
    EXPECT_EQ(QELCoreLogFn()(34, 8, 0, "text %d", 1), -1);
    EXPECT_STREQ(QELCoreErrToStr(-14, "fallback"), "fallback");
    EXPECT_STREQ(QELCoreHintToStr(1, "fallback"), "fallback");
    void* out = nullptr;
    EXPECT_EQ(QELCoreCreateBundle("{any}", nullptr, &out), -1);
    EXPECT_EQ(QELCoreLoadModule("x", &out), -1);
    EXPECT_EQ(QELCoreUnloadModule(&block), -1);
    EXPECT_EQ(QELCoreLogStart("x", 34, 0), -1);
    EXPECT_EQ(QELCoreLogStop(), -1);
    EXPECT_EQ(QELCoreLogRegCb(nullptr), -1);
    EXPECT_EQ(QELCoreLogUnregCb(nullptr), -1);
}

#if QEL_LOADER_SCENARIO == SCENARIO_EMPTY
// Without a core a value gets no buffer: it stays empty instead of claiming a size.
TEST(LoaderEmptyDir, ValuesStayEmptyAndReportTheFailure) {
    // The constructor cannot return an error, so the failed allocation shows only as size 0 and
    // kind 0. SetData and Resize do report it, with -1.
    QELVarImpl<> text("abc");
    uint32_t size = 1;
    EXPECT_EQ(text.GetSize(&size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(QELGetVarKind(&text), 0u);
    EXPECT_EQ(text.SetData(3, 4, "abcd"), -1);
    EXPECT_EQ(text.Resize(8), -1);
    EXPECT_EQ(QELGetVarData(&text), nullptr);
    EXPECT_EQ(text.SetData(66, 0, nullptr), 0); // nothing to allocate
}
#endif

#if QEL_LOADER_SCENARIO == SCENARIO_LONG
// The directory is chosen so that the first 1023 characters of the full path name a readable file.
// A loader that cut the path to fit a 1024-byte buffer would open that file, so the refusal is the
// only correct result.
TEST(LoaderLongPath, CutPathWouldNameTheRealCore) {
    const char* dir = std::getenv("QEL_LIBRARY_BIN");
    ASSERT_NE(dir, nullptr);
    const std::string full = std::string(dir) + "/libqelcom.so";
    ASSERT_GT(full.size(), 1023u);
    EXPECT_EQ(access(full.substr(0, 1023).c_str(), R_OK), 0);
    char small[1024];
    EXPECT_FALSE(QELLibraryPath("libqelcom.so", small, 1023));
    EXPECT_STREQ(small, "");
}
#endif

#elif QEL_LOADER_SCENARIO == SCENARIO_FAKE

// The fake core returns a different value from each entry, so a wrapper bound to the wrong one
// shows up at once.
TEST(LoaderFakeCore, ServesAllWrappersButTheMissingEntry) {
    ASSERT_TRUE(QELCoreAvailable());
    QELCommonCoreModule* core = QELCommonCoreModule::Get();
    ASSERT_NE(core->handle, nullptr);
    // One entry that cannot be found leaves its pointer null and affects its own wrapper only; the
    // others still reach the library.
    EXPECT_EQ(core->hintToStr, nullptr);
    EXPECT_STREQ(QELCoreHintToStr(1, "fallback"), "fallback");

    EXPECT_STREQ(QELCoreErrToStr(-14, "fallback"), "fake error text");
    // The size argument picks the entry: the default gives the 32-bit value and 2 gives the 16-bit
    // one.
    EXPECT_EQ(QELCoreGenId(nullptr), 0xABCD0001u);
    EXPECT_EQ(QELCoreGenId(nullptr, 2), 0xAB01u);
    EXPECT_EQ(QELCoreLogLevel(), 42);
    EXPECT_EQ(QELCoreLogFn()(34, 8, 0, "x"), 5);
    void* out = nullptr;
    EXPECT_EQ(QELCoreCreateBundle("{any}", nullptr, &out), 77);
    EXPECT_EQ(QELCoreLoadModule("x", &out), 78);
    // The null goes through to the core, whose 79 comes back unchanged; the wrapper does not
    // reject it first.
    EXPECT_EQ(QELCoreUnloadModule(nullptr), 79);
    EXPECT_EQ(QELCoreLogStart("x", 1, 0), 80);
    EXPECT_EQ(QELCoreLogStop(), 81);
    EXPECT_EQ(QELCoreLogRegCb(nullptr), 82);
    EXPECT_EQ(QELCoreLogUnregCb(nullptr), 83);
    void* p = QELCoreMalloc(8);
    ASSERT_NE(p, nullptr);
    p = QELCoreRealloc(p, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QELCoreFree(p), 0);
}

#else
#error "QEL_LOADER_SCENARIO is not set"
#endif

} // namespace
