// The network plug-in loaded through the core's module loader: its registration, and channels
// with real sockets created by class id, a connecting one against an accepting one over loopback.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/qel_classes.h"
#include "framework/qel_core_api.h"
#include "support/raw_peer.h"
#include "tests/net/channel/channel_support.h"

using namespace channel_support;

namespace {

constexpr uint32_t kOers = QELCC("oers");
constexpr uint32_t kOerq = QELCC("oerq");
constexpr uint32_t kCredentials = 0x01000001;
constexpr uint32_t kFlushInactive = 0x4;

std::string LibPath(const char* name) {
    const char* dir = std::getenv("QEL_LIBRARY_BIN");
    return std::string(dir ? dir : ".") + "/" + name;
}

// A first thread makes the sanitizers start their own helper threads before a count. Joined, it
// can still be listed for a moment while the kernel finishes it: the count waits until it is not.
void StartHelperThreads() {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    WaitFor([&] { return access(entry.c_str(), F_OK) != 0; });
}

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The core, and libqelnet loaded through it.
struct NetModule {
    NetModule() {
        core = dlopen(LibPath("libqelcom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!core) return;
        create = reinterpret_cast<QELCreateBundleEntryFn>(dlsym(core, "QELCreateBundleEntry"));
        auto load = reinterpret_cast<QELLoadModuleEntryFn>(dlsym(core, "QELLoadModuleEntry"));
        unload = reinterpret_cast<QELUnloadModuleEntryFn>(dlsym(core, "QELUnloadModuleEntry"));
        loaded = load && load(LibPath("libqelnet.so").c_str(), &module) == 0 && module;
    }
    template <typename T> T* Create(const char* classId, const char* iid) {
        void* out = nullptr;
        EXPECT_EQ(create(classId, iid, &out), 0) << classId;
        return static_cast<T*>(out);
    }
    void* core = nullptr;
    void* module = nullptr;
    bool loaded = false;
    QELCreateBundleEntryFn create = nullptr;
    QELUnloadModuleEntryFn unload = nullptr;
};

NetModule& Net() {
    static NetModule net;
    return net;
}

void SetU32(iQELVars* parts, uint32_t index, uint32_t value) {
    iQELObj* item = nullptr;
    if (parts->GetAt(&item, index) == 0) static_cast<iQELVar*>(item)->SetData(3, sizeof(value), &value);
}

uint32_t U32At(iQELVars* parts, uint32_t index) {
    iQELObj* item = nullptr;
    return parts->GetAt(&item, index) == 0 ? QELGetVarU32(static_cast<iQELVar*>(item)) : 0;
}

// One end of a connection: a channel with its socket, both made by class id, and its events.
struct End {
    explicit End(NetModule& net) {
        channel = net.Create<iQELChannel>(QELChannel_Info<>::ClassId(), QELChannel_Info<>::InterfaceId());
        auto* socket = net.Create<iQELSocket>(QELSocket_Info<>::ClassId(), QELSocket_Info<>::InterfaceId());
        if (!channel || !socket) return;
        EXPECT_EQ(channel->AddEvent(&events, nullptr, 0), 0);
        EXPECT_EQ(channel->SetSocket(socket), 0);
        socket->Release(); // the channel holds its own reference
    }
    // The last reference goes; the garbage pool's thread destroys the channel.
    void Release() {
        if (!channel) return;
        EXPECT_EQ(channel->Release(), 1);
        channel = nullptr;
        EXPECT_TRUE(WaitFor([&] { return events.Destroyed(); })) << "channel not destroyed";
        EXPECT_NE(events.Threads().back(), std::this_thread::get_id());
    }
    ~End() { Release(); }
    uint32_t Status() {
        uint32_t s = 0;
        channel->GetStatus(&s);
        return s;
    }
    iQELChannel* channel = nullptr;
    EventRecorder events;
};

// A client and a server channel over loopback, negotiated with a login, plain or with TLS.
struct Connection {
    explicit Connection(bool tls) : client(Net()), server(Net()) {
        server.events.hook = [](iQELBundle*, uint32_t code, iQELVars* parts) {
            if (code == kOers && parts && U32At(parts, 0) == kCredentials)
                SetU32(parts, 2, 1); // the login is accepted
        };
        client.events.hook = [tls](iQELBundle*, uint32_t code, iQELVars* parts) {
            if (code != kOerq || !parts) return;
            const uint32_t word = U32At(parts, 0);
            if ((word & 0xFFFF) == 3 && tls) SetU32(parts, 2, 1);
            if (word == kCredentials) {
                SetU32(parts, 2, 1);
                parts->Append(new QELVarImpl<iQELVar>("user"));
                parts->Append(new QELVarImpl<iQELVar>("secret"));
            }
        };
    }
    bool Open() {
        std::thread accepting([&] {
            const int fd = listener.accept_fd();
            if (fd >= 0) {
                EXPECT_EQ(server.channel->Accept(uint32_t(fd), 0), 0);
            }
        });
        EXPECT_EQ(client.channel->Connect("127.0.0.1", listener.port(), 1), 0);
        accepting.join();
        return WaitFor([&] { return (client.Status() & 0x2) && (server.Status() & 0x2); }, 60000);
    }
    rawpeer::Listener listener;
    End client;
    End server;
};

TEST(NetPlugin, LoadsThroughTheCoreAndRegistersItsClassesInOrder) {
    ASSERT_TRUE(Net().loaded);
    void* lib = dlopen(LibPath("libqelnet.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto entry = reinterpret_cast<QELRegisterBundlesFn>(dlsym(lib, "QELRegisterBundlesEntry"));
    ASSERT_NE(entry, nullptr);

    // A refused registration ends the entry with the callback's result.
    struct Case {
        const char* refused;
        int result;
        size_t calls;
    } cases[] = {{nullptr, 0, 3},
                 {QELChannel_Info<>::ClassId(), -15, 2},
                 {QELSocket_Info<>::ClassId(), -15, 1},
                 {RDPSocket_Info<>::ClassId(), -15, 3}};
    static std::vector<std::string> calls;
    static const char* refused;
    for (const Case& c : cases) {
        calls.clear();
        refused = c.refused;
        const int r = entry([](const char* id, QELCreateInstanceFn fn) {
            calls.push_back(id);
            EXPECT_NE(fn, nullptr);
            return refused && std::string(id) == refused ? -15 : 0;
        });
        EXPECT_EQ(r, c.result);
        const std::vector<std::string> order = {"F919DEA2-AAA4-44CA-8951-231539C39001",
                                                "CDDE1C2B-3DE9-47A9-B01C-51144BACE412",
                                                "E10DE281-B3FA-4bf5-9440-B0ECE14BEE92"};
        EXPECT_EQ(calls, std::vector<std::string>(order.begin(), order.begin() + long(c.calls)));
    }
    dlclose(lib);
}

TEST(NetPlugin, CreateFunctionsKeepTheirContract) {
    ASSERT_TRUE(Net().loaded);
    // At the level a user's log has: the refusal is an error that must show there.
    LogRecorder log(QEL_LOG_LEVEL_DEFAULT);
    void* out = nullptr;
    EXPECT_EQ(Net().create(QELChannel_Info<>::ClassId(), QEL_IID_SOCKET, &out), QEL_E_CLASS_ID);
    EXPECT_EQ(Net().create(QELChannel_Info<>::ClassId(), nullptr, nullptr), QEL_E_ARG);
    // The RDP adapter is made as a socket, and only as one.
    EXPECT_EQ(Net().create(RDPSocket_Info<>::ClassId(), QEL_IID_CHANNEL, &out), QEL_E_CLASS_ID);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(Net().create(RDPSocket_Info<>::ClassId(), QEL_IID_SOCKET, &out), QEL_OK);
    ASSERT_NE(out, nullptr);
    static_cast<iQELSocket*>(out)->Release();
}

TEST(NetPlugin, LoadingMakesBrokenPipesHarmless) {
    ASSERT_TRUE(Net().loaded);
    rawpeer::TcpPair pair = rawpeer::tcp_pair();
    ASSERT_GE(pair.client, 0);
    ::close(pair.server);
    // Without the module's guard the second write would end the process with SIGPIPE.
    const char byte = 'x';
    ssize_t r = 0;
    for (int i = 0; i < 50 && r >= 0; ++i) {
        r = ::write(pair.client, &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(r, 0);
    ::close(pair.client);
}

// 1000 messages each way arrive in order, none lost or repeated; then the client stops, which
// ends the server's session too, and both channels are destroyed on the garbage pool's thread.
class Loopback : public ::testing::TestWithParam<bool> {};

TEST_P(Loopback, ThousandMessagesEachWayInOrder) {
    ASSERT_TRUE(Net().loaded);
    const bool tls = GetParam();
    Connection c(tls);
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(c.client.Status() & 0x10, tls ? 0x10u : 0u);
    // The socket's parameters are reached through the channel, but the id is the channel's own.
    iQELVar* v = nullptr;
    ASSERT_EQ(c.client.channel->GetParam(&v, QELCC("optp")), 0);
    EXPECT_EQ(QELGetVarU32(v), 1u) << "the connecting side";
    uint32_t id = 0;
    c.client.channel->GetId(&id);
    ASSERT_EQ(c.client.channel->GetParam(&v, QELCC("bpid")), 0);
    EXPECT_EQ(QELGetVarU32(v), id);
    constexpr uint32_t kCount = 1000;
    std::thread serverSends([&] {
        for (uint32_t i = 0; i < kCount; ++i)
            ASSERT_EQ(SendOne(c.server.channel, 0x8009, i), 0);
    });
    for (uint32_t i = 0; i < kCount; i += 10) {
        std::vector<iQELMsg*> batch;
        for (uint32_t j = i; j < i + 10; ++j)
            batch.push_back(NewMsg(8, j));
        ASSERT_EQ(SendAll(c.client.channel, batch), 0);
        for (iQELMsg* m : batch)
            m->Release();
    }
    serverSends.join();
    ASSERT_TRUE(WaitFor([&] { return c.client.events.ReceivedCount() >= kCount; }, 20000));
    ASSERT_TRUE(WaitFor([&] { return c.server.events.ReceivedCount() >= kCount; }, 20000));
    const auto atClient = c.client.events.Received();
    const auto atServer = c.server.events.Received();
    ASSERT_EQ(atClient.size(), kCount);
    ASSERT_EQ(atServer.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(atClient[i], std::make_pair(0x8009u, i)) << i;
        EXPECT_EQ(atServer[i], std::make_pair(8u, i)) << i;
    }

    EXPECT_EQ(c.client.channel->Stop(), 0);
    EXPECT_EQ(c.client.channel->Flush(kFlushInactive, 5000), 0);
    EXPECT_TRUE(WaitFor([&] { return c.server.events.Saw(kOecl); }));
    EXPECT_EQ(c.server.channel->Flush(kFlushInactive, 5000), 0);
    EXPECT_EQ(c.client.Status(), 0u);
    EXPECT_EQ(c.server.Status(), 0u);
    EXPECT_TRUE(c.client.events.ErrorCodes().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, Loopback, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Tls" : "Plain"); });

TEST(NetPlugin, StopWritesWhatIsQueuedBeforeTheConnectionEnds) {
    ASSERT_TRUE(Net().loaded);
    Connection c(false);
    ASSERT_TRUE(c.Open());
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(SendOne(c.client.channel, 8, i), 0);
    EXPECT_EQ(c.client.channel->Stop(), 0);
    EXPECT_EQ(SendOne(c.client.channel, 8, 99), QEL_E_CRITICAL);
    // The server's close event and its last messages' events come from different threads: wait
    // for both before counting.
    ASSERT_TRUE(WaitFor([&] { return c.server.events.Saw(kOecl) && c.server.events.ReceivedCount() >= 5; }));
    const auto atServer = c.server.events.Received();
    ASSERT_EQ(atServer.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(atServer[i].second, i);
}

TEST(NetPlugin, ARefusedConnectGivesAnErrorThenACloseThenIdle) {
    ASSERT_TRUE(Net().loaded);
    End client(Net());
    ASSERT_EQ(client.channel->Connect("127.0.0.1", rawpeer::closed_port(), 1), 0);
    ASSERT_TRUE(WaitFor([&] { return client.events.Saw(kOecl); }));
    EXPECT_EQ(client.channel->Flush(kFlushInactive, 5000), 0);
    const auto codes = client.events.Codes();
    const auto oeer = std::find(codes.begin(), codes.end(), kOeer);
    const auto oecl = std::find(codes.begin(), codes.end(), kOecl);
    ASSERT_NE(oeer, codes.end());
    EXPECT_LT(oeer, oecl);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kOecl), 1);
    EXPECT_EQ(client.events.ErrorCodes().front(), QEL_E_CONNECT);
    EXPECT_EQ(client.Status(), 0u);
    EXPECT_EQ(SendOne(client.channel, 8, 1), QEL_E_CRITICAL);
}

// A subscriber that falls behind: the client stops reading above its backlog mark, so what the
// server sends waits in the connection instead of in the client's memory; nothing is lost.
TEST(NetPlugin, ReadingPausesWhileTheSubscribersAreBehind) {
    ASSERT_TRUE(Net().loaded);
    Connection c(false);
    Gate handling;
    const auto negotiate = c.client.events.hook;
    c.client.events.hook = [&, negotiate](iQELBundle* sender, uint32_t code, iQELVars* parts) {
        negotiate(sender, code, parts);
        if (code == kCerv) handling.Wait(60000);
    };
    ASSERT_TRUE(c.Open());
    constexpr uint32_t kCount = 128; // of 1 MiB: twice the backlog's high mark
    const std::vector<uint8_t> block(1u << 20, 0x5A);
    for (uint32_t i = 0; i < kCount; ++i) {
        QELMsgImpl<>* m = NewMsg(8, i);
        iQELVars* vars = nullptr;
        m->GetVars(&vars);
        auto* bulk = new QELVarImpl<iQELVar>();
        bulk->SetData(64, uint32_t(block.size()), block.data());
        vars->Append(bulk);
        ASSERT_EQ(SendAll(c.server.channel, {m}), 0);
        m->Release();
    }
    EXPECT_EQ(c.server.channel->Flush(QEL_FLUSH_SENT, 3000), QEL_E_TIMEOUT)
        << "the client read everything although its subscriber handled nothing";
    handling.Open();
    EXPECT_EQ(c.server.channel->Flush(QEL_FLUSH_SENT, 60000), 0);
    ASSERT_TRUE(WaitFor([&] { return c.client.events.ReceivedCount() == kCount; }, 60000));
    const auto received = c.client.events.Received();
    for (uint32_t i = 0; i < kCount; ++i)
        EXPECT_EQ(received[i].second, i);
}

// A subscriber on one of the channel's threads that waits for the channel to end is refused at
// once: that wait could only run out.
TEST(NetPlugin, AChannelsOwnThreadCannotWaitForItsEnd) {
    ASSERT_TRUE(Net().loaded);
    Connection c(false);
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    const auto negotiate = c.client.events.hook;
    c.client.events.hook = [&, negotiate](iQELBundle* sender, uint32_t code, iQELVars* parts) {
        negotiate(sender, code, parts);
        if (code != kCerv || done) return;
        result = static_cast<iQELChannel*>(sender)->Flush(kFlushInactive, 3000);
        done = true;
    };
    ASSERT_TRUE(c.Open());
    ASSERT_EQ(SendOne(c.server.channel, 8, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10000));
    EXPECT_EQ(result.load(), QEL_E_STATE);
}

// An event that a channel's thread raises after the application's last Release, while the
// garbage pool gives up its reference: the dispatch's own release is then the last one, on that
// thread, and the destruction must still happen on the pool's.
TEST(NetPlugin, OnlyTheGarbagePoolsThreadDestroysAChannel) {
    ASSERT_TRUE(Net().loaded);
    Connection c(false);
    const std::thread::id main = std::this_thread::get_id();
    std::atomic<std::thread::id> raising{};
    std::atomic<bool> released{false}, held{false};
    const auto negotiate = c.client.events.hook;
    c.client.events.hook = [&, negotiate](iQELBundle* sender, uint32_t code, iQELVars* parts) {
        negotiate(sender, code, parts);
        if (!released || code == kBeds || std::this_thread::get_id() == main || held.exchange(true)) return;
        raising = std::this_thread::get_id();
        // Until the pool has given up its reference: the dispatch's and the probe's are left.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const int count = sender->AddRef();
            sender->Release();
            if (count <= 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    ASSERT_TRUE(c.Open());
    // The opening's last events may still be raised on the channel's threads, each holding a
    // reference while it runs: once they are over, the application's reference is the only one.
    ASSERT_TRUE(WaitFor(
        [&] {
            const int count = c.client.channel->AddRef();
            c.client.channel->Release();
            return count == 2;
        },
        10000));
    released = true;
    EXPECT_EQ(c.client.channel->Release(), 1);
    c.client.channel = nullptr;
    ASSERT_TRUE(WaitFor([&] { return c.client.events.Destroyed(); }, 30000));
    ASSERT_TRUE(held.load()) << "no event came from a channel's thread after the release";
    EXPECT_NE(c.client.events.Threads().back(), raising.load());
}

// Registered before the plug-in is loaded, so it runs after every exit handler that the load
// registers, the garbage pool's destruction among them: the TLS library must still work there.
void ExitUnlessTlsWorks() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) _exit(3);
    SSL_CTX_free(ctx);
}

// A process that ends while the garbage pool still holds TLS channels: the pool destroys them at
// exit, and the TLS library is not torn down before that (nor after it, by the plug-in).
TEST(NetPluginDeathTest, TheTlsLibraryOutlivesThePoolAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(ExitUnlessTlsWorks);
            Connection c(true);
            if (!Net().loaded || !c.Open()) _exit(2);
            // The last references go without waiting for the pool's thread.
            for (End* end : {&c.client, &c.server}) {
                end->channel->Release();
                end->channel = nullptr;
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// In a death test's child: a failed step ends it with the step's text.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    _exit(1);
}

// Unloads the plug-in and ends the child with success once its channels are gone (as
// `channelsGone` tells), no thread of it is left and it is no longer mapped.
template <typename Gone> void unloadCompletely(int threadsBefore, Gone channelsGone) {
    check(Net().unload(Net().module) == 0, "unload failed");
    check(channelsGone(), "a channel outlived its module");
    check(WaitFor([&] { return ThreadCount() == threadsBefore; }), "a thread is left");
    check(dlopen(LibPath("libqelnet.so").c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr, "still mapped");
    _exit(0);
}

// Unloading the plug-in after its channels are gone ends its garbage pool's thread and unmaps it.
// In a process of its own: the other tests of this program load the plug-in, leave the pool's
// thread running and need the plug-in after this one.
TEST(NetPluginDeathTest, UnloadsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartHelperThreads();
            const int before = ThreadCount();
            check(Net().loaded, "the plug-in did not load");
            check(ThreadCount() == before + 1, "not one garbage pool thread");
            {
                Connection c(false);
                check(c.Open(), "no connection");
                check(SendOne(c.client.channel, 8, 1) == 0, "not sent");
                check(WaitFor([&] { return c.server.events.ReceivedCount() == 1; }), "not received");
            }
            check(WaitFor([&] { return ThreadCount() == before + 1; }), "channel threads left");
            // The module's unload entry, not a destructor of its statics, ends the pool's thread;
            // a joined thread can still be listed for a moment while the kernel finishes it.
            auto stop = reinterpret_cast<QELUnloadBundlesFn>(dlsym(Net().module, "QELUnloadBundlesEntry"));
            check(stop != nullptr, "no unload entry");
            stop();
            check(WaitFor([&] { return ThreadCount() == before; }),
                  "the unload entry left the pool's thread");
            unloadCompletely(before, [] { return true; });
        },
        ::testing::ExitedWithCode(0), "");
}

// Unloaded at once after the last references go, while the pool may still hold the channels: the
// unload entry destroys them before the module is closed.
TEST(NetPluginDeathTest, UnloadsWhileThePoolStillHoldsChannels) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartHelperThreads();
            const int before = ThreadCount();
            check(Net().loaded, "the plug-in did not load");
            Connection c(false);
            check(c.Open(), "no connection");
            for (End* end : {&c.client, &c.server}) {
                end->channel->Release();
                end->channel = nullptr;
            }
            unloadCompletely(before,
                             [&] { return c.client.events.Destroyed() && c.server.events.Destroyed(); });
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
