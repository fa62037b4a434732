// The clipboard bridge on a real X server: another X client (xclip) owns or reads the clipboard
// selection while the system object offers, serves and writes it through the plug-in's host.
// The clipboard work is started from a worker thread, as the receive pool would, while the main
// thread runs the event loop.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/gui/application.h"
#include "platform/gui/pasteboard.h"
#include "sys/objects/clipboard_records.h"
#include "sys/plugin/gui_host.h"
#include "tests/sys/objects/objects_support.h"

// Two tests drive a QELClnSys through QELGuiSysHost against xclip processes. In one, xclip owns
// the selection and the records the system serves are decoded and checked; in the other, a peer
// reply is fed to the system and xclip reads back what was written. X11Bridge ties host, system
// and event recorder together. OffMain and Eventually both spin the loop of
// Application::instance(), so the Application made in main must exist before either is called.
extern char** environ;

using namespace objects_test;

namespace {

// An upper limit in milliseconds for one wait; a wait whose condition holds sooner ends sooner.
constexpr int kWaitMs = 20000;

// Runs work on a thread of its own while the main thread runs the event loop.
void OffMain(const std::function<void()>& work) {
    // Written by the worker and polled by the main thread, hence atomic. It is set only after the
    // work has returned.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    qelp::Application::instance()->runUntil([&] { return done.load(); }, kWaitMs);
    // The work captures the caller's locals by reference, so this function must not return before
    // the thread has ended.
    worker.join();
}

// Waits, running the event loop, until the condition holds.
bool Eventually(const std::function<bool()>& condition) {
    return qelp::Application::instance()->runUntil(condition, kWaitMs);
}

// Returns the path of a new file with the bytes in it. The caller owns the file and has to unlink
// it.
std::string TempFile(const std::vector<uint8_t>& bytes) {
    // mkstemp replaces the six X characters in place, so this must be a writable array, and it
    // holds the real name afterwards.
    char path[] = "/tmp/qel-clip-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return path;
}

// xclip owning the clipboard with one type, in the foreground until another owner takes over.
class XclipOwner {
public:
    XclipOwner(const std::string& type, const std::vector<uint8_t>& bytes) : m_file(TempFile(bytes)) {
        // Without -quiet xclip would move to the background, and m_pid would name a process that
        // has already exited instead of the selection's owner.
        const char* argv[] = {"xclip",      "-quiet", "-selection",   "clipboard", "-t",
                              type.c_str(), "-i",     m_file.c_str(), nullptr};
        // posix_spawnp returns the error number itself. Zero means only that the process was
        // started; it may not own the selection yet, which is why the tests poll with Eventually.
        EXPECT_EQ(posix_spawnp(&m_pid, "xclip", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    ~XclipOwner() {
        kill(m_pid, SIGTERM);
        // Reaps the child, including one that ended by itself when another client took the
        // selection. The file is removed only after that, when xclip can no longer need it.
        waitpid(m_pid, nullptr, 0);
        unlink(m_file.c_str());
    }

private:
    pid_t m_pid = -1;
    std::string m_file;
};

// What xclip reads from the clipboard for the type; run off the main thread, which serves it.
std::vector<uint8_t> XclipRead(const std::string& type) {
    std::vector<uint8_t> out;
    OffMain([&] {
        // The quotes keep the shell from ending the command at the semicolon in a type such as
        // text/plain;charset=utf-16. The type itself must not contain a single quote.
        const std::string command = "xclip -selection clipboard -o -t '" + type + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return;
        uint8_t buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.insert(out.end(), buffer, buffer + n);
        pclose(pipe);
    });
    return out;
}

// Appends the most significant byte first, as PNG stores its numbers: 5 becomes 00 00 00 05.
void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// A small RGB PNG of the size, made here so that nothing of the code under test builds it.
std::vector<uint8_t> Png(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A chunk's length counts the data alone, while its checksum covers the four type letters and
    // the data; body joins those two for the checksum.
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        PutBE32(png, uint32_t(data.size()));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        PutBE32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
    };
    std::vector<uint8_t> header;
    PutBE32(header, width);
    PutBE32(header, height);
    // Bit depth 8 and colour type 2 (RGB), then compression, filter and interlace methods, all 0.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", header);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < height; ++y) {
        // Each row starts with its filter type, 0 for none. A 5 x 3 picture therefore has 3 * (1 +
        // 15) = 48 raw bytes.
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x)
            raw.insert(raw.end(), {uint8_t(x * 60), uint8_t(y * 80), 200});
    }
    // size goes in as the buffer's capacity and comes out as the packed length, so the buffer is
    // cut to it afterwards.
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(size);
    compress(packed.data(), &size, raw.data(), uLong(raw.size()));
    packed.resize(size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return png;
}

std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Holds a started system with its host and recorder. The host is installed before Start and taken
// away only after the system's release, so the running system has it throughout.
struct X11Bridge {
    QELGuiSysHost host;
    QELClnSys* sys = new QELClnSys();
    Recorder events;
    X11Bridge() {
        QELSetSysHost(&host);
        events.followChildren = false;
        sys->SetFlags(kSysFlagClipboard);
        sys->Start(nullptr);
        sys->AddEvent(&events, nullptr, 0);
    }
    ~X11Bridge() {
        // The recorder is a member of this struct, so it is detached before the system is
        // released.
        sys->RemoveEvent(&events);
        sys->Release();
        QELSetSysHost(nullptr);
    }
    // Walks the log from its newest entry and returns the formats of the last offer, or an empty
    // list if none was recorded.
    std::vector<uint32_t> LastOffer() {
        const std::vector<SeenCall> calls = events.log.Calls();
        std::vector<uint32_t> ids;
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->code == QEL_SYS_EVENT_CLIPBOARD) {
                for (const SeenValue& v : it->values)
                    ids.push_back(v.U32());
                break;
            }
        return ids;
    }
    // The record the system serves for the format, decoded.
    bool Serve(uint32_t format, QELClipboardItem* item, uint16_t* compression = nullptr) {
        QELVarsImpl<iQELVars> out(0);
        QELResult result = QEL_E_CRITICAL;
        OffMain([&] { result = sys->DoOper(kSysOperClipboard, Values().U32(format), &out); });
        if (result != QEL_OK || QELGetListCount(&out) != 1) return false;
        iQELVar* value = QELGetListVar(&out, 0);
        uint32_t size = 0;
        value->GetSize(&size);
        const auto* data = static_cast<const uint8_t*>(QELGetVarData(value));
        // Bytes 2 and 3 of the record hold the compression, low byte first: 01 00 reads as 1.
        if (compression) *compression = uint16_t(data[2] | (data[3] << 8));
        return DecodeClipboardRecord(data, size, item);
    }
};

// Makes a new offer on each call and then searches the newest one logged, so polling this repeats
// the offer until xclip's ownership shows. As a condition of Eventually it runs the event loop
// nested inside that wait.
bool OffersFormat(X11Bridge& b, uint32_t format) {
    OffMain([&] { b.sys->OfferClipboard(); });
    const std::vector<uint32_t> ids = b.LastOffer();
    return std::find(ids.begin(), ids.end(), format) != ids.end();
}

TEST(ClipboardX11, LocalTextRtfAndImagesAreOfferedAndServed) {
    X11Bridge b;
    const std::string text = "Grüße from the local side, long enough to be compressed";
    {
        XclipOwner owner("UTF8_STRING", Bytes(text));
        ASSERT_TRUE(Eventually([&] { return OffersFormat(b, kClipUtf8); }));
        QELClipboardItem item;
        // 9 is neither of the values expected here, 0 and 1, so a compression left unset fails the
        // check.
        uint16_t compression = 9;
        ASSERT_TRUE(b.Serve(kClipUtf8, &item, &compression));
        EXPECT_EQ(std::string(item.data.begin(), item.data.end()), text);
        EXPECT_EQ(compression, 1);
    }
    {
        std::vector<uint8_t> utf16;
        for (char c : std::string("wide"))
            utf16.insert(utf16.end(), {uint8_t(c), 0});
        XclipOwner owner("text/plain;charset=utf-16", utf16);
        ASSERT_TRUE(Eventually([&] { return OffersFormat(b, kClipUtf16); }));
        QELClipboardItem item;
        uint16_t compression = 9;
        ASSERT_TRUE(b.Serve(kClipUtf16, &item, &compression));
        EXPECT_EQ(compression, 0) << "8 bytes travel raw";
        // The served item ends in a 16-bit zero that xclip did not supply: 8 bytes go in and 10
        // come out.
        utf16.insert(utf16.end(), {0, 0});
        EXPECT_EQ(item.data, utf16);
    }
    {
        const std::string rtf = "{\\rtf1\\ansi local rich text}";
        XclipOwner owner("text/rtf", Bytes(rtf));
        ASSERT_TRUE(Eventually([&] { return OffersFormat(b, kClipRtf); }));
        QELClipboardItem item;
        ASSERT_TRUE(b.Serve(kClipRtf, &item));
        // Only the leading bytes are compared; anything served after the text is ignored.
        EXPECT_EQ(std::string(item.data.begin(), item.data.begin() + rtf.size()), rtf);
    }
    {
        XclipOwner owner("image/png", Png(5, 3));
        ASSERT_TRUE(Eventually([&] { return OffersFormat(b, kClipBmp); }));
        QELClipboardItem item;
        ASSERT_TRUE(b.Serve(kClipBmp, &item));
        // A BMP's 14-byte file header and 40-byte info header make 54 bytes, which also covers the
        // reads at offsets 18 and 22.
        ASSERT_GE(item.data.size(), 54u);
        EXPECT_EQ(item.data[0], 'B');
        EXPECT_EQ(item.data[1], 'M');
        int32_t width = 0, height = 0;
        std::memcpy(&width, item.data.data() + 18, 4);
        std::memcpy(&height, item.data.data() + 22, 4);
        EXPECT_EQ(width, 5);
        // A BMP stored top row first has a negative height, so either row order passes.
        EXPECT_EQ(std::abs(height), 3);
    }
}

TEST(ClipboardX11, TheServersRecordsAreWrittenWithoutAnEchoOffer) {
    X11Bridge b;
    std::atomic<int> changes{0};
    // Every reported change is handed to the system, so an echo of its own write would reach it
    // here and show up as an offer.
    const uint64_t token = qelp::Pasteboard::general().addChangeObserver([&] {
        ++changes;
        b.sys->PasteboardChanged();
    });
    const std::string text = "written by the server, and long enough to travel compressed";
    const std::vector<uint8_t> utf16 = {'s', 0, 'v', 0};
    const std::string rtf = "{\\rtf1 server}";
    // A BMP file of 2 x 1 pixels.
    std::vector<uint8_t> bmp = {'B', 'M', 62, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0, 0, 40,  0, 0, 0,   2, 0, 0,
                                0,   1,   0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0, 8, 0,   0, 0, 0,   0, 0, 0,
                                0,   0,   0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 0, 0, 255, 0, 0, 255, 0, 0};
    // The reply answers the request made for the server's announced formats.
    RequestIds ids;
    b.sys->AddEvent(&ids, nullptr, 0);
    // Only two formats are announced, yet the reply below carries four records, and all four are
    // expected on the clipboard.
    OffMain([&] { b.sys->ProcessPeerEvent(QEL_SYS_EVENT_CLIPBOARD, Values().U32(kClipUtf8).U32(kClipBmp)); });
    b.sys->RemoveEvent(&ids);
    Values reply;
    reply.U32(kSysOperClipboard).U32(100).U32(0);
    for (auto [format, data] : {std::pair<uint32_t, std::vector<uint8_t>>{kClipUtf8, Bytes(text)},
                                {kClipUtf16, utf16},
                                {kClipRtf, Bytes(rtf)},
                                {kClipBmp, bmp}})
        reply.Bytes(kClipboardRecordKind, BuildClipboardRecord(format, data.data(), data.size()));
    OffMain([&] { b.sys->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, reply); });

    EXPECT_EQ(XclipRead("UTF8_STRING"), Bytes(text));
    std::vector<uint8_t> wide = utf16;
    wide.insert(wide.end(), {0, 0});
    EXPECT_EQ(XclipRead("text/plain;charset=utf-16"), wide);
    const std::vector<uint8_t> rich = XclipRead("text/rtf");
    // The min keeps a short answer from being read past its end; it then fails the comparison.
    EXPECT_EQ(std::string(rich.begin(), rich.begin() + std::min(rich.size(), rtf.size())), rtf);
    // The file must come back byte for byte: 54 header bytes and one row of 6 bytes padded to 8,
    // 62 in all.
    EXPECT_EQ(XclipRead("image/bmp"), bmp);

    // Another client takes the clipboard: that change is reported and offered once. An echo of our
    // own write would have been reported before it, and offered as a second 'secb'.
    {
        XclipOwner owner("UTF8_STRING", Bytes("external"));
        ASSERT_TRUE(Eventually([&] { return b.events.log.Count(QEL_SYS_EVENT_CLIPBOARD) >= 1; }));
        const std::vector<uint32_t> offer = b.LastOffer();
        EXPECT_GE(changes.load(), 1);
        // The log is not cleared during this test, so a total of one covers the server's write as
        // well as xclip's takeover.
        EXPECT_EQ(b.events.log.Count(QEL_SYS_EVENT_CLIPBOARD), 1u)
            << "the server's write raised no offer of its own";
        EXPECT_NE(std::find(offer.begin(), offer.end(), kClipUtf8), offer.end());
    }
    // The observer refers to changes and b, both locals of this test, so it is removed while they
    // still exist.
    qelp::Pasteboard::general().removeChangeObserver(token);
}

} // namespace

// InitGoogleTest takes its own options out of argv first, so the application sees only what is
// left.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Lives for the process, as the program's application does.
    new qelp::Application(argc, argv);
    return RUN_ALL_TESTS();
}
