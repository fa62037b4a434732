// A stock client's channels against the server: xfreerdp with the clipboard, the fake sound
// backend and device redirection connects on 127.0.0.1, and the test checks the channel
// handshakes, text copied both ways (xclip on the client's X display) and played waves confirmed.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/rdp/channels/rdp_channels.h"
#include "net/transport/loopback.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A process in a group of its own, ended by its id when the test is done.
class Process {
public:
    explicit Process(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&m_pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Process() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            int status;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(-m_pid, SIGKILL);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The hooks, recorded under a lock; waits are bounded.
struct Sink : RdpChannelSink {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint32_t>> formats;
    std::vector<std::pair<uint32_t, RdpBytes>> data;
    std::vector<bool> sound, printer;
    std::vector<uint16_t> waves;

    template <typename F> void note(F f) {
        std::lock_guard<std::mutex> g(lock);
        f();
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, done);
    }
    void OnClipboardFormats(const std::vector<uint32_t>& k) override {
        note([&] { formats.push_back(k); });
    }
    void OnClipboardData(uint32_t r, const RdpBytes* rec) override {
        note([&] { data.emplace_back(r, rec ? *rec : RdpBytes()); });
    }
    void OnSoundState(bool p) override {
        note([&] { sound.push_back(p); });
    }
    void OnWaveConfirmed(uint16_t t) override {
        note([&] { waves.push_back(t); });
    }
    void OnPrinterState(bool a) override {
        note([&] { printer.push_back(a); });
    }
    void OnDevicesAnnounced(uint32_t) override {}
    void OnPrintJobReceived(uint32_t, uint32_t) override {}
    void OnPrintJobCompleted(uint32_t) override {}
    void OnPrintJobFailed(uint32_t) override {}
};

bool has_kind(const std::vector<uint32_t>& kinds, uint32_t k) {
    for (uint32_t v : kinds)
        if (v == k) return true;
    return false;
}

TEST(StockClientChannels, ClipboardAndSoundHandshakesAndData) {
    if (!std::getenv("DISPLAY") ||
        std::system("command -v xfreerdp >/dev/null && command -v xclip >/dev/null"))
        GTEST_SKIP() << "needs xfreerdp, xclip and an X display";
    loopback::Listener listener;
    Process client({"xfreerdp", "/v:127.0.0.1:" + std::to_string(listener.port()), "/sec:rdp", "/u:tester",
                    "/p:pw", "/size:800x600", "/bpp:16", "+clipboard", "/sound:sys:fake", "/log-level:WARN"});
    ASSERT_TRUE(client.running());
    const int fd = listener.accept(30000);
    ASSERT_GE(fd, 0) << "xfreerdp did not connect";
    RdpReader::Socket socket;
    ASSERT_TRUE(socket.attach(fd, xtl::socket_family_ipv4, 0, true));
    socket.set_connected(true);
    RdpSession session;
    ASSERT_EQ(session.Init(&socket, nullptr), 0);
    Sink sink;
    RdpChannels channels;
    channels.Init(&session, &sink);

    auto run = std::async(std::launch::async, [&] { return session.Run(); });
    if (run.wait_for(60s) != std::future_status::ready) {
        socket.close();
        run.wait();
        FAIL() << "the connection sequence did not finish within 60 s";
    }
    ASSERT_EQ(run.get(), 0);
    ASSERT_NE(session.clipboardChannel, 0u);
    ASSERT_NE(session.soundChannel, 0u);
    std::thread reader([&] {
        while (session.ProcessPdu() == 0) {
        }
    });
    // Whatever fails below, the session ends and its reader is joined.
    struct Ending {
        RdpSession& session;
        RdpReader::Socket& socket;
        std::thread& reader;
        ~Ending() {
            session.Disconnect(0);
            socket.shutdown();
            reader.join();
        }
    } ending{session, socket, reader};

    EXPECT_EQ(channels.clipboard.Start(), 0);
    EXPECT_EQ(channels.sound.Start(), 0);
    if (session.deviceChannel) {
        EXPECT_EQ(channels.devices.Start(), 0);
    }

    // The client answers Monitor Ready with its format list, and the formats with training.
    EXPECT_TRUE(sink.waitFor([&] { return !sink.formats.empty(); })) << "no client format list";
    EXPECT_TRUE(sink.waitFor([&] { return !sink.sound.empty() && sink.sound.back(); }))
        << "training not confirmed";
    if (session.deviceChannel) {
        EXPECT_TRUE(sink.waitFor([&] { return !sink.printer.empty(); })) << "device redirection not ready";
    }

    // Waves, among them one of 4 bytes, are all played and confirmed.
    std::vector<uint8_t> pcm(4000, 0);
    for (uint16_t stamp : {100, 200, 300})
        EXPECT_EQ(channels.sound.SendSoundData(stamp, pcm.data(), stamp == 200 ? 4 : 4000), 0);
    EXPECT_TRUE(sink.waitFor([&] {
        return has_kind(std::vector<uint32_t>(sink.waves.begin(), sink.waves.end()), 100) &&
               has_kind(std::vector<uint32_t>(sink.waves.begin(), sink.waves.end()), 200) &&
               has_kind(std::vector<uint32_t>(sink.waves.begin(), sink.waves.end()), 300);
    })) << "waves not confirmed";

    // Server to client: the native text reaches the client's X clipboard with its line ends.
    const std::string text = "from the server\nline two";
    ASSERT_EQ(channels.clipboard.SetLocalFormats(
                  {RdpClipRecord(1, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()))}),
              0);
    std::string pasted;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline && pasted.find("line two") == std::string::npos;)
        pasted = output_of("timeout 5 xclip -selection clipboard -o 2>/dev/null");
    EXPECT_NE(pasted.find("from the server"), std::string::npos) << pasted;
    EXPECT_NE(pasted.find("line two"), std::string::npos) << pasted;

    // Client to server: text copied on the client's display comes back as a native record.
    {
        size_t lists;
        {
            std::lock_guard<std::mutex> g(sink.lock);
            lists = sink.formats.size();
        }
        // xclip keeps the selection in the foreground (-quiet) until it is ended by its id.
        Process owner(
            {"sh", "-c", "printf 'copied on the client' | exec xclip -quiet -selection clipboard -i"});
        ASSERT_TRUE(owner.running());
        // The client offers text as Unicode (kind 2) or plain (kind 1); plain text is fetched as
        // Unicode when both are offered.
        auto text_offered = [&] {
            return sink.formats.size() > lists &&
                   (has_kind(sink.formats.back(), 1) || has_kind(sink.formats.back(), 2));
        };
        ASSERT_TRUE(sink.waitFor(text_offered)) << "no format list with text for the client's copy";
        uint32_t kind;
        {
            std::lock_guard<std::mutex> g(sink.lock);
            kind = has_kind(sink.formats.back(), 1) ? 1 : 2;
        }
        ASSERT_EQ(channels.clipboard.RequestData(7, kind), 0);
        EXPECT_TRUE(sink.waitFor([&] { return !sink.data.empty(); })) << "no data for the request";
        std::lock_guard<std::mutex> g(sink.lock);
        ASSERT_FALSE(sink.data.empty());
        EXPECT_EQ(sink.data[0].first, 7u);
        const RdpBytes& r = sink.data[0].second;
        ASSERT_GE(r.size(), kRdpClipHeader);
        std::string got;
        for (size_t i = kRdpClipHeader; i < r.size(); i += kind == 1 ? 1 : 2)
            if (r[i]) got.push_back(char(r[i]));
        EXPECT_EQ(got, "copied on the client");
    }
}

} // namespace
