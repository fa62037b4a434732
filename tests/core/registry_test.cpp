/*
 * Exercises the class registry of the core library: loading fixture modules, creating objects by
 * class id and unloading again. The fixture opens the library, starts its log and registers
 * Capture, so the registry's log lines land in g_lines beside the returned codes. Both matter,
 * since several different causes share the code -14 and are told apart by whether a line was
 * logged. Tests that expect an exact number of lines rely on the list being emptied in SetUp or
 * just before the step. Modules loaded successfully are mostly unloaded at the end of the test,
 * which also removes their classes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_lib.h"
#include "fixtures/fixture_ids.h"
#include "fixtures/fixture_object.h"

namespace {

struct LogLine {
    int flags;
    int code;
    std::string text;
};
// Global because the log callback is a plain function pointer and has no argument through which a
// test could pass its own list.
std::vector<LogLine> g_lines;

int Capture(int, int flags, int code, const char*, const char*, const char* text) {
    // Copies the text into a std::string, so the line can be checked after the callback has
    // returned.
    g_lines.push_back({flags, code, text});
    return 0;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(core.Open()) << dlerror();
        g_lines.clear();
        core.LogStart(nullptr, 34, 0);
        core.LogRegCb(&Capture);
    }
    void TearDown() override {
        // The callback goes before the log is stopped, the reverse of the order in SetUp.
        core.LogUnregCb(&Capture);
        core.LogStop();
    }
    int Load(const char* fixture, void** module) {
        return core.LoadModule(CoreLib::FixturePath(fixture).c_str(), module);
    }
    // Creates an object and releases it again; returns the create result.
    int CreateAndRelease(const std::string& id) {
        void* out = nullptr;
        int r = core.CreateBundle(id.c_str(), nullptr, &out);
        // The out pointer is read as an iQELRef, the interface the fixture classes are handed out
        // through. Releasing it gives back the reference that came with the creation.
        if (r == 0) static_cast<iQELRef*>(out)->Release();
        return r;
    }
    CoreLib core;
};

TEST_F(Registry, BadArgumentsAndNothingRegistered) {
    void* out = nullptr;
    // A missing id, an empty id and a missing out pointer count as bad arguments and give -8,
    // before the question whether the class exists, which gives -14.
    EXPECT_EQ(core.CreateBundle(nullptr, nullptr, &out), -8);
    EXPECT_EQ(core.CreateBundle("", nullptr, &out), -8);
    EXPECT_EQ(core.CreateBundle(kAlphaId, nullptr, nullptr), -8);
    EXPECT_EQ(core.LoadModule(nullptr, nullptr), -8);
    EXPECT_EQ(core.LoadModule("", nullptr), -8);
    EXPECT_EQ(core.UnloadModule(nullptr), -8);
    // No table yet: -14 without a log line.
    EXPECT_EQ(core.CreateBundle(kAlphaId, nullptr, &out), -14);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(Registry, LookupIgnoresCaseButCreateFunctionComparesExactly) {
    void* module = nullptr;
    ASSERT_EQ(Load("libfx_classes.so", &module), 0);
    ASSERT_NE(module, nullptr);

    EXPECT_EQ(CreateAndRelease(kAlphaId), 0);
    EXPECT_EQ(CreateAndRelease(kBetaId), 0);
    // The registry finds the class whichever case the caller writes, but the class's own create
    // function receives the id as written and refuses a different spelling.
    EXPECT_EQ(CreateAndRelease(Upper(kAlphaId)), -14);
    EXPECT_EQ(CreateAndRelease(Lower(kBetaId)), -14);
    EXPECT_TRUE(g_lines.empty()) << "a refusal by the create function is not logged by the registry";
    // Starts as a non-null marker; with null as the start value, the check below could not show
    // that the call cleared it.
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(core.CreateBundle(Upper(kAlphaId).c_str(), nullptr, &refused), -14);
    EXPECT_EQ(refused, nullptr) << "cleared before the create function runs";

    void* out = nullptr;
    ASSERT_EQ(core.CreateBundle(kAlphaId, nullptr, &out), 0);
    // The cast goes back through iQELRef because a void pointer must first become the type it was
    // made from; only then can the compiler adjust it to the derived class.
    EXPECT_STREQ(static_cast<FixtureObject*>(static_cast<iQELRef*>(out))->ClassId(), kAlphaId);
    static_cast<iQELRef*>(out)->Release();

    // An unknown id does get a line, with flags 2. The id is passed in lower case without braces
    // and logged in upper case within braces.
    EXPECT_EQ(CreateAndRelease("01234567-89ab-cdef-0123-456789abcdef"), -14);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].flags, 2);
    EXPECT_EQ(g_lines[0].code, -14);
    EXPECT_EQ(g_lines[0].text, "Class does not registered: {01234567-89AB-CDEF-0123-456789ABCDEF}");

    EXPECT_EQ(core.UnloadModule(module), 0);
}

TEST_F(Registry, CreateFunctionMayCreateOnTheSameThread) {
    void* module = nullptr;
    ASSERT_EQ(Load("libfx_classes.so", &module), 0);
    // Needs the registry to let a thread in again while one of its own create calls is still
    // running.
    EXPECT_EQ(CreateAndRelease(kNestingId), 0);
    core.UnloadModule(module);
}

// A log callback that hands work to another thread and waits for it: the registry's lines are
// logged after its lock is released, so that thread can create a component meanwhile.
CoreLib* g_core = nullptr;
// -100 stands for no answer yet, so a timeout in the callback can be told from a result of
// CreateBundle.
std::atomic<int> g_createdFromCallback{-100};
int CreateOnAnotherThread(int, int, int, const char*, const char*, const char* text) {
    // Reacts only to the line about an unknown class, and only while a test has set g_core; other
    // lines pass through without starting a thread.
    if (!g_core || std::string(text).find("Class does not registered") == std::string::npos) return 0;
    // Shared with the thread, which is detached and may outlive this call if the wait runs out.
    // The promise must then still exist when the result is set.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread([done] {
        void* out = nullptr;
        const int r = g_core->CreateBundle(kBetaId, nullptr, &out);
        if (r == 0) static_cast<iQELRef*>(out)->Release();
        done->set_value(r);
    }).detach();
    // If the registry still held its lock while logging, the other thread could not finish. The
    // wait would end after 10 s and leave -100 in place, so the test fails instead of hanging.
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        g_createdFromCallback = result.get();
    return 0;
}

TEST_F(Registry, LogCallbackMayWaitForAThreadThatCreates) {
    void* module = nullptr;
    ASSERT_EQ(Load("libfx_classes.so", &module), 0);
    g_core = &core;
    g_createdFromCallback = -100;
    core.LogRegCb(&CreateOnAnotherThread);
    EXPECT_EQ(CreateAndRelease("{no-such-class}"), -14);
    // Unregistered before g_core is cleared, so the callback does not outlast the test's use of
    // it.
    core.LogUnregCb(&CreateOnAnotherThread);
    g_core = nullptr;
    EXPECT_EQ(g_createdFromCallback.load(), 0) << "the other thread could not create within 10 s";
    core.UnloadModule(module);
}

TEST_F(Registry, ThrowingConstructorLeavesRegistryUsable) {
    void* module = nullptr;
    ASSERT_EQ(Load("libfx_classes.so", &module), 0);
    void* out = nullptr;
    // The exception thrown while the object is built passes through CreateBundle to the caller,
    // unlike one thrown during registration, which LoadModule turns into -1.
    EXPECT_THROW(core.CreateBundle(kThrowingId, nullptr, &out), std::runtime_error);
    // Another thread can still take the registry lock.
    int r = -100;
    // The probe runs on another thread because a lock left behind by this thread might let this
    // thread in again and hide the problem.
    std::thread t([&] { r = CreateAndRelease(kBetaId); });
    t.join();
    EXPECT_EQ(r, 0);
    core.UnloadModule(module);
}

TEST_F(Registry, LoadingTheSameModuleTwiceKeepsTheFirstLoad) {
    void* first = nullptr;
    void* second = reinterpret_cast<void*>(1);
    ASSERT_EQ(Load("libfx_classes.so", &first), 0);
    // The code 2 reports the duplicate. Undoing the second load must leave the classes of the
    // first alone, which the two creations at the end confirm.
    EXPECT_EQ(Load("libfx_classes.so", &second), 2);
    EXPECT_EQ(second, reinterpret_cast<void*>(1)) << "a failed load does not write the handle";
    // Just one line, for kAlphaId, although the module has further classes: the load gives up at
    // the first duplicate. The line has flags 4 and code 0, while the load itself returns 2.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].flags, 4);
    EXPECT_EQ(g_lines[0].code, 0);
    EXPECT_EQ(g_lines[0].text, "Class already registered: {" + Upper(kAlphaId) + "}");
    EXPECT_EQ(CreateAndRelease(kAlphaId), 0);
    EXPECT_EQ(CreateAndRelease(kBetaId), 0);
    core.UnloadModule(first);
}

TEST_F(Registry, DuplicateAcrossModulesRollsBackTheFailedLoad) {
    void* classes = nullptr;
    ASSERT_EQ(Load("libfx_classes.so", &classes), 0);
    void* dup = nullptr;
    EXPECT_EQ(Load("libfx_dup.so", &dup), 2);
    EXPECT_EQ(dup, nullptr);
    // The failed module's own class was erased again before it was closed.
    g_lines.clear();
    EXPECT_EQ(CreateAndRelease(kDupFirstId), -14);
    // The other module's classes keep the table alive, so this lookup does log a line, unlike one
    // made after the last entry has gone.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "Class does not registered: {" + Upper(kDupFirstId) + "}");
    EXPECT_EQ(CreateAndRelease(kAlphaId), 0);
    core.UnloadModule(classes);
}

TEST_F(Registry, ThrowingRegistrationGivesCriticalError) {
    const std::string path = CoreLib::FixturePath("libfx_throw_reg.so");
    void* module = nullptr;
    // An exception from the module's registration does not reach the caller: the load returns -1,
    // leaves the handle null and logs the path with code 0.
    EXPECT_EQ(core.LoadModule(path.c_str(), &module), -1);
    EXPECT_EQ(module, nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].flags, 2);
    EXPECT_EQ(g_lines[0].code, 0);
    EXPECT_EQ(g_lines[0].text, "Module registration failed: " + path);
}

TEST_F(Registry, MissingFileAndMissingEntry) {
    void* module = nullptr;
    const std::string missing = CoreLib::FixturePath("libdoes_not_exist.so");
    EXPECT_EQ(core.LoadModule(missing.c_str(), &module), -15);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].code, -15);
    EXPECT_EQ(g_lines[0].text, "Could not load module: " + missing);

    // A module without the registration entry still loads with 0 and gives a handle; it just adds
    // no classes.
    ASSERT_EQ(Load("libfx_noentry.so", &module), 0);
    ASSERT_NE(module, nullptr);
    // Unloading a module that registered nothing, while no table exists, still closes it.
    EXPECT_EQ(core.UnloadModule(module), 0);
}

TEST_F(Registry, UnloadErasesTheModulesClasses) {
    void* module = nullptr;
    ASSERT_EQ(Load("libfx_classes.so", &module), 0);
    EXPECT_EQ(core.UnloadModule(module), 0);
    g_lines.clear();
    // The table went with the last entry: -14 and no log line.
    EXPECT_EQ(CreateAndRelease(kAlphaId), -14);
    EXPECT_TRUE(g_lines.empty());
    // And a new load creates it again.
    ASSERT_EQ(Load("libfx_classes.so", &module), 0);
    EXPECT_EQ(CreateAndRelease(kAlphaId), 0);
    core.UnloadModule(module);
}

TEST_F(Registry, NestedLoadClearsTheModuleBeingLoaded) {
    void* module = nullptr;
    // The inner load succeeds and its class stays; the outer module's own registration comes after
    // the inner load returned and fails with -15.
    EXPECT_EQ(Load("libfx_nested.so", &module), -15);
    EXPECT_EQ(CreateAndRelease(kInnerId), 0);
    // The outer class never got into the table, while the inner one above can be created although
    // the outer load failed.
    EXPECT_EQ(CreateAndRelease(kOuterId), -14);
}

} // namespace
