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
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/rdp/channels/rdp_channels.h"
#include "net/transport/loopback.h"
#include "net/rdp/rdp_x11_tools.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using Process = rdptest::Client;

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
    std::vector<uint32_t> completed, failed;
    uint32_t announced = 0;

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
    void OnDevicesAnnounced(uint32_t mask) override {
        note([&] { announced |= mask; });
    }
    void OnPrintJobReceived(uint32_t, uint32_t) override {}
    void OnPrintJobCompleted(uint32_t j) override {
        note([&] { completed.push_back(j); });
    }
    void OnPrintJobFailed(uint32_t j) override {
        note([&] { failed.push_back(j); });
    }
};

bool has_kind(const std::vector<uint32_t>& kinds, uint32_t k) {
    for (uint32_t v : kinds)
        if (v == k) return true;
    return false;
}

// xfreerdp connected to a session that has reached the active state, its packets handled on a
// reader thread until the test ends.
class StockClient : public ::testing::Test {
protected:
    void connect(std::vector<std::string> extra) {
        if (!std::getenv("DISPLAY") ||
            std::system("command -v xfreerdp >/dev/null && command -v xclip >/dev/null"))
            GTEST_SKIP() << "needs xfreerdp, xclip and an X display";
        std::vector<std::string> args = {"xfreerdp", "/v:127.0.0.1:" + std::to_string(listener.port()),
                                         "/sec:rdp", "/u:tester",
                                         "/p:pw",    "/size:800x600",
                                         "/bpp:16",  "/log-level:WARN"};
        args.insert(args.end(), extra.begin(), extra.end());
        client = std::make_unique<Process>(args);
        ASSERT_TRUE(client->running());
        const int fd = listener.accept(30000);
        ASSERT_GE(fd, 0) << "xfreerdp did not connect";
        ASSERT_TRUE(socket.attach(fd, xtl::socket_family_ipv4, 0, true));
        socket.set_connected(true);
        ASSERT_EQ(session.Init(&socket, nullptr), 0);
        channels.Init(&session, &sink);
        auto run = std::async(std::launch::async, [&] { return session.Run(); });
        if (run.wait_for(60s) != std::future_status::ready) {
            socket.close();
            run.wait();
            FAIL() << "the connection sequence did not finish within 60 s";
        }
        ASSERT_EQ(run.get(), 0);
        // No login screen here: the session is taken as logged in.
        session.SetLoggedIn(true);
        reader = std::thread([&] {
            while (session.ProcessPdu() == 0) {
            }
        });
    }
    void TearDown() override {
        if (reader.joinable()) {
            session.Disconnect(0);
            socket.shutdown();
            reader.join();
        }
        client.reset();
    }

    loopback::Listener listener;
    std::unique_ptr<Process> client;
    RdpReader::Socket socket;
    RdpSession session;
    Sink sink;
    RdpChannels channels;
    std::thread reader;
};

TEST_F(StockClient, ClipboardAndSoundHandshakesAndData) {
    connect({"+clipboard", "/sound:sys:fake"});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(session.clipboardChannel, 0u);
    ASSERT_NE(session.soundChannel, 0u);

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

uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
    return v;
}

// A 24-bit BMP file, bottom-up, whose rows need padding; every pixel differs from its neighbours.
std::string make_bmp(int w, int h) {
    const uint32_t stride = (uint32_t(w) * 3 + 3) & ~3u, size = 54 + stride * uint32_t(h);
    std::string b(size, '\0');
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + i] = char(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, uint32_t(w), 4), put(22, uint32_t(h), 4);
    put(26, 1, 2), put(28, 24, 2), put(34, stride * uint32_t(h), 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            put(54 + size_t(y) * stride + size_t(x) * 3,
                uint32_t(x * 37 + y * 11) << 16 | uint32_t(x * y * 7) << 8 | uint32_t(255 - x - y), 3);
    return b;
}

// The pixels of an uncompressed 24- or 32-bit BMP file as 0xRRGGBB, top row first, with its size
// as the first two values; empty when the file is not one.
std::vector<uint32_t> bmp_pixels(const std::string& b) {
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return {};
    const uint32_t offset = le(b, 10, 4), w = le(b, 18, 4), bpp = le(b, 28, 2), compression = le(b, 30, 4);
    const int32_t rawHeight = int32_t(le(b, 22, 4));
    const uint32_t h = uint32_t(rawHeight < 0 ? -rawHeight : rawHeight);
    if ((bpp != 24 && bpp != 32) || (compression != 0 && compression != 3) || w > 4096 || h > 4096) return {};
    const uint64_t stride = (uint64_t(w) * bpp / 8 + 3) & ~3ull;
    if (offset + stride * h > b.size()) return {};
    std::vector<uint32_t> out = {w, h};
    for (uint32_t y = 0; y < h; ++y) {
        const uint64_t row = offset + stride * (rawHeight < 0 ? y : h - 1 - y);
        for (uint32_t x = 0; x < w; ++x)
            out.push_back(le(b, size_t(row + uint64_t(x) * bpp / 8), 3));
    }
    return out;
}

TEST_F(StockClient, ImageBothWays) {
    connect({"+clipboard"});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(session.clipboardChannel, 0u);
    ASSERT_EQ(channels.clipboard.Start(), 0);
    ASSERT_TRUE(sink.waitFor([&] { return !sink.formats.empty(); })) << "no client format list";

    // Server to client: the native BMP goes out as a DIB in several chunks, and the client's
    // display offers it as a BMP file again.
    const std::string image = make_bmp(37, 23);
    const std::vector<uint32_t> pixels = bmp_pixels(image);
    ASSERT_FALSE(pixels.empty());
    ASSERT_EQ(channels.clipboard.SetLocalFormats(
                  {RdpClipRecord(4, reinterpret_cast<const uint8_t*>(image.data()), uint32_t(image.size()))}),
              0);
    std::vector<uint32_t> pasted;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline && pasted != pixels;)
        pasted = bmp_pixels(output_of("timeout 5 xclip -selection clipboard -t image/bmp -o 2>/dev/null"));
    EXPECT_EQ(pasted, pixels) << "the image on the client's display differs";

    // Client to server: a BMP copied on the client's display comes back as a native BMP record.
    const std::string copied = make_bmp(29, 41);
    char path[] = "/tmp/qel-rdpimage-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, copied.data(), copied.size()), ssize_t(copied.size()));
    ::close(fd);
    size_t lists;
    {
        std::lock_guard<std::mutex> g(sink.lock);
        lists = sink.formats.size();
    }
    {
        Process owner(
            {"sh", "-c", std::string("exec xclip -quiet -selection clipboard -t image/bmp -i ") + path});
        ASSERT_TRUE(owner.running());
        ASSERT_TRUE(sink.waitFor([&] {
            return sink.formats.size() > lists && has_kind(sink.formats.back(), 4);
        })) << "no format list with an image for the client's copy";
        ASSERT_EQ(channels.clipboard.RequestData(9, 4), 0);
        EXPECT_TRUE(sink.waitFor([&] { return !sink.data.empty(); })) << "no data for the request";
    }
    ::unlink(path);
    std::lock_guard<std::mutex> g(sink.lock);
    ASSERT_FALSE(sink.data.empty());
    EXPECT_EQ(sink.data[0].first, 9u);
    const RdpBytes& r = sink.data[0].second;
    ASSERT_GE(r.size(), kRdpClipHeader);
    EXPECT_EQ(r[0], 4);
    EXPECT_EQ(bmp_pixels(std::string(r.begin() + kRdpClipHeader, r.end())), bmp_pixels(copied));
}

} // namespace

namespace {

// A print event chunk holding a whole job: the 852-byte job header naming the printer, then data.
RdpBytes print_job(uint32_t job, uint32_t printer, const std::string& document) {
    RdpBytes payload(852, 0);
    std::memcpy(payload.data() + 8, &printer, 4);
    payload.insert(payload.end(), document.begin(), document.end());
    RdpBytes c(20 + payload.size(), 0);
    std::memcpy(c.data(), &job, 4);
    c[4] = 1;
    c[8] = 0x07, c[9] = 0x10; // data, first, last, tracked
    uint32_t size = uint32_t(payload.size());
    std::memcpy(c.data() + 16, &size, 4);
    std::memcpy(c.data() + 20, payload.data(), payload.size());
    return c;
}

std::string file_text(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// A private scheduler with one pass-through queue, stopped when the test ends.
class Scheduler {
public:
    Scheduler() {
        char dir[] = "/tmp/qel-rdpprint-XXXXXX";
        if (!::mkdtemp(dir)) return;
        m_dir = dir;
        std::string out = output_of(script() + " start " + m_dir + " rdpq 2>" + m_dir + "-err; echo rc=$?");
        if (out.find("CUPS_SERVER=") != std::string::npos)
            m_server = m_dir + "/cups.sock";
        else
            skipped = out.find("rc=77") != std::string::npos;
    }
    ~Scheduler() {
        if (m_dir.empty()) return;
        output_of(script() + " stop " + m_dir);
        output_of("rm -rf " + m_dir + " " + m_dir + "-err");
    }
    const std::string& server() const { return m_server; }
    std::string output() const { return m_dir + "/out/rdpq.prn"; }
    // The documents of the jobs in the spool (dNNNNN-NNN files).
    std::vector<std::string> spooled() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(m_dir + "/spool", ec))
            if (e.path().filename().string().rfind('d', 0) == 0) files.push_back(e.path().string());
        return files;
    }
    bool skipped = false;

private:
    static std::string script() {
        return std::string("bash ") + QEL_SOURCE_DIR "/tests/support/scripts/private_cupsd.sh";
    }
    std::string m_dir, m_server;
};

} // namespace

TEST_F(StockClient, PrintJobsReachTheClientsPrinter) {
    Scheduler cups;
    if (cups.server().empty()) {
        if (cups.skipped) GTEST_SKIP() << "a private cupsd cannot run here (needs root and cups-daemon)";
        FAIL() << "the private cupsd did not start";
    }
    ::setenv("CUPS_SERVER", cups.server().c_str(), 1);
    connect({"/printer:rdpq"});
    ::unsetenv("CUPS_SERVER");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(session.deviceChannel, 0u);
    ASSERT_EQ(channels.devices.Start(), 0);
    ASSERT_TRUE(sink.waitFor([&] { return !sink.printer.empty() && sink.printer.back(); }))
        << "device redirection not ready";
    // The hooks come under the channel's locks: the wait looks only at what they recorded.
    ASSERT_TRUE(sink.waitFor([&] { return (sink.announced & 4) != 0; })) << "no printer announced";
    ASSERT_TRUE(channels.devices.HasDevices(4));
    std::vector<RdpBytes> printers = channels.devices.CollectDevices(4);
    ASSERT_EQ(printers.size(), 1u);
    uint32_t printer;
    std::memcpy(&printer, printers[0].data() + 4, 4);

    // Two jobs back to back: both complete, and the queue gets the bytes of each.
    std::string doc1 = "%!PS-Adobe-3.0\n%%Title: first\n" + std::string(3000, 'a') + "\nshowpage\n";
    std::string doc2 = "%!PS-Adobe-3.0\n%%Title: second\n" + std::string(500, 'b') + "\nshowpage\n";
    EXPECT_EQ(channels.devices.QueuePrintChunk(print_job(21, printer, doc1)), 1);
    EXPECT_EQ(channels.devices.QueuePrintChunk(print_job(22, printer, doc2)), 1);
    // The client takes the second job only after it has answered the first job's close.
    EXPECT_TRUE(sink.waitFor([&] { return sink.completed.size() + sink.failed.size() >= 2; }, 120s))
        << "the jobs did not complete";
    {
        std::lock_guard<std::mutex> g(sink.lock);
        EXPECT_EQ(sink.completed, (std::vector<uint32_t>{21, 22}));
        EXPECT_TRUE(sink.failed.empty());
    }
    // The scheduler keeps each job's document in its spool and writes the last one printed to the
    // queue's file; both are polled with a bound, since nothing signals them.
    auto printed = [&] {
        std::string all = file_text(cups.output());
        for (const std::string& f : cups.spooled())
            all += file_text(f);
        return all;
    };
    std::string seen;
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        seen = printed();
        if (seen.find(doc1) != std::string::npos && seen.find(doc2) != std::string::npos &&
            file_text(cups.output()).find(doc2) != std::string::npos)
            break;
    }
    EXPECT_NE(seen.find(doc1), std::string::npos) << "the first job's bytes: " << seen.substr(0, 200);
    EXPECT_NE(seen.find(doc2), std::string::npos) << "the second job's bytes: " << seen.substr(0, 200);
    EXPECT_NE(file_text(cups.output()).find(doc2), std::string::npos)
        << "the second job was not printed last";
}
