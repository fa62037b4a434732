// The monitor against a private X server with a window manager: xmessage windows that come and
// go, xsetroot changing the cursor, and xclip as the other side of the clipboard. The main
// thread runs the application's event loop, which drives the monitor's timer and serves the
// clipboard.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <QBuffer>
#include <QTimer>
#include <QImage>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "support/session/peer_support.h"
#include "framework/qel_var_impl.h"
#include "platform/gui/application.h"
#include "sys/objects/clipboard_records.h"
#include "sys/util/qel_image_record.h"
#include "tests/sys/monitor/monitor_support.h"

extern char** environ;

using namespace monitor_test;

namespace {

constexpr int kWaitMs = 30000;

bool Eventually(const std::function<bool()>& condition) {
    return qelp::Application::instance()->runUntil(condition, kWaitMs);
}

pid_t Spawn(std::vector<std::string> args, int* outFd = nullptr, int inFd = -1) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (outFd) {
        EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
    if (outFd) {
        close(pipeFds[1]);
        *outFd = pipeFds[0];
    }
    return pid;
}

// Runs a program to its end while the event loop keeps running; its output.
std::vector<uint8_t> RunProgram(const std::vector<std::string>& args,
                                const std::vector<uint8_t>* input = nullptr) {
    int inPipe[2] = {-1, -1};
    if (input) {
        EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    }
    int out = -1;
    const pid_t pid = Spawn(args, &out, input ? inPipe[0] : -1);
    if (input) {
        close(inPipe[0]);
        EXPECT_EQ(write(inPipe[1], input->data(), input->size()), ssize_t(input->size()));
        close(inPipe[1]);
    }
    std::vector<uint8_t> bytes;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = read(out, buffer, sizeof buffer)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        close(out);
        done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); })) << args[0] << " did not end";
    if (!done) kill(pid, SIGKILL);
    reader.join();
    waitpid(pid, nullptr, 0);
    return bytes;
}

// xclip owning the clipboard with one type until it is stopped or another owner takes over.
class XclipOwner {
public:
    XclipOwner(const std::string& type, const std::vector<uint8_t>& bytes) {
        int in[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        m_pid = Spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i"}, nullptr, in[0]);
        close(in[0]);
        EXPECT_EQ(write(in[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(in[1]);
    }
    ~XclipOwner() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

std::vector<uint8_t> XclipRead(const std::string& type) {
    return RunProgram({"xclip", "-selection", "clipboard", "-o", "-t", type});
}

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> Encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return {bytes.begin(), bytes.end()};
}

QImage TestImage() {
    QImage image(7, 5, QImage::Format_RGB32);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            image.setPixel(x, y, qRgb(x * 30, y * 50, 200));
    return image;
}

std::vector<uint8_t> RawRecord(uint32_t format, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r(12 + data.size());
    const uint32_t size = uint32_t(data.size());
    const uint8_t header[12] = {uint8_t(format),
                                0,
                                0,
                                0,
                                uint8_t(size),
                                uint8_t(size >> 8),
                                uint8_t(size >> 16),
                                uint8_t(size >> 24),
                                uint8_t(size),
                                uint8_t(size >> 8),
                                uint8_t(size >> 16),
                                uint8_t(size >> 24)};
    std::memcpy(r.data(), header, 12);
    std::memcpy(r.data() + 12, data.data(), data.size());
    return r;
}

uint32_t Put(uint32_t format, const std::vector<uint8_t>& record) {
    QELVarsImpl<iQELVars> items(0);
    items.Append(new QELVarImpl<iQELVar>(kClipboardRecordKind, uint32_t(record.size()), record.data()));
    return QELSysMonPutPasteboardData(format, &items);
}

std::vector<uint32_t> Formats() {
    QELVarsImpl<iQELVars> formats(0);
    QELSysMonGetPasteboardFormats(&formats);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < QELGetListCount(&formats); ++i)
        ids.push_back(QELGetVarU32(QELGetListVar(&formats, i)));
    return ids;
}

// The one record read for the format, with its header's compression.
bool Read(uint32_t format, uint16_t compress, QELClipboardItem* item, uint16_t* compression) {
    QELVarsImpl<iQELVars> formats(0), out(0);
    formats.Append(new QELVarImpl<iQELVar>(format));
    if (!QELSysMonGetPasteboardData(&formats, &out, compress) || QELGetListCount(&out) != 1) return false;
    iQELVar* value = QELGetListVar(&out, 0);
    uint32_t size = 0;
    value->GetSize(&size);
    const auto* data = static_cast<const uint8_t*>(QELGetVarData(value));
    *compression = uint16_t(data[2] | (data[3] << 8));
    if (format != 5 && format != 6) return DecodeClipboardRecord(data, size, item);
    // URLs keep their bytes as they are, as images do.
    std::vector<uint8_t> asImage(data, data + size);
    asImage[0] = 4;
    asImage[1] = 0;
    if (!DecodeClipboardRecord(asImage.data(), size, item)) return false;
    item->format = format;
    return true;
}

class MonitorX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ResetMonitor();
        QELSysMonSetEnabled(1);
        // The first scan has run once a tick has been reported.
        ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 0; }));
    }
    void TearDown() override { ResetMonitor(); }
    Listener events{0xFFFFFFFF};
};

} // namespace

TEST_F(MonitorX11, AnXmessageWindowIsAddedAndRemoved) {
    uint32_t* before = nullptr;
    uint32_t beforeCount = 0;
    EXPECT_TRUE(GetWindowList(&before, &beforeCount)); // openbox keeps the lists, empty or not
    FreeWindowList(before);
    events.Clear();

    const pid_t pid = Spawn({"xmessage", "-name", "qel-monitor-test", "monitor test window"});
    uint32_t window = 0;
    ASSERT_TRUE(Eventually([&] {
        const std::vector<uint32_t> added = events.Values(QELSM_EV_WINDOW_ADDED);
        if (!added.empty()) window = added.back();
        return window != 0;
    }));
    EXPECT_TRUE(Eventually([&] {
        const std::vector<uint32_t> p = events.Values(QELSM_EV_PROCESS_ADDED);
        return std::find(p.begin(), p.end(), uint32_t(pid)) != p.end();
    }));
    uint32_t flags = 0;
    int32_t order = -1;
    EXPECT_EQ(QELSysMonGetWindowInfo(window, &flags, &order), 1u);
    EXPECT_EQ(flags, 0x21u);
    EXPECT_EQ(order, 0); // the new window is in front
    QELServerRect bounds{};
    EXPECT_TRUE(GetWindowServerBounds(window, &bounds));
    EXPECT_GT(bounds.width, 0);
    EXPECT_GT(bounds.height, 0);
    const QELServerPoint centre{bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    EXPECT_EQ(FindWindowAtPoint(&centre), window);
    EXPECT_EQ(FindWindowByRect(0, 0, nullptr, &bounds, false, true), window);
    {
        // Info lines (35) are above the default level.
        QELCoreLogStop();
        QELCoreLogStart(nullptr, 40, 0);
        // The window manager may still be placing the window: the list is written again until
        // the window stood still across the writing, and then holds its bounds as they are.
        char line[256] = "";
        std::vector<session_test::LogLine> lines;
        ASSERT_TRUE(Eventually([&] {
            QELServerRect now{}, after{};
            if (!GetWindowServerBounds(window, &now)) return false;
            session_test::LogCapture logs;
            if (!LogWindowList()) return false;
            lines = logs.Lines();
            if (!GetWindowServerBounds(window, &after)) return false;
            std::snprintf(line, sizeof line,
                          "CGSWindow: wnd=%d, left=%f, top =%f, width=%f, height=%f, title=", int(window),
                          double(now.x), double(now.y), double(now.width), double(now.height));
            return std::memcmp(&now, &after, sizeof now) == 0;
        }));
        std::string captured;
        for (const session_test::LogLine& l : lines)
            captured += "\n  " + std::to_string(l.level) + " " + std::to_string(l.flags) + " " + l.text;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const session_test::LogLine& l) {
            return l.text == line && l.level == 35 && l.flags == 0x8;
        })) << line << "\ncaptured:" << captured;
    }

    uint32_t answeredDuring = 0;
    events.hook = [&](uint32_t event, uint32_t id) {
        uint32_t f = 0;
        if (event == QELSM_EV_WINDOW_REMOVED && id == window)
            answeredDuring = QELSysMonGetWindowInfo(id, &f, nullptr);
    };
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(Eventually([&] {
        const std::vector<uint32_t> removed = events.Values(QELSM_EV_WINDOW_REMOVED);
        return std::find(removed.begin(), removed.end(), window) != removed.end();
    }));
    EXPECT_TRUE(Eventually([&] {
        const std::vector<uint32_t> p = events.Values(QELSM_EV_PROCESS_REMOVED);
        return std::find(p.begin(), p.end(), uint32_t(pid)) != p.end();
    }));
    events.hook = nullptr;
    EXPECT_EQ(answeredDuring, 1u);
    EXPECT_EQ(QELSysMonGetWindowInfo(window, &flags, &order), 0u);
}

namespace {

// The record of the cursor now shown, raw and packed: both are cursor records of the real image,
// and the packed pixels inflate to the raw ones.
void ExpectCursorRecords(const QELCursorImage& shown) {
    std::vector<uint8_t> raw;
    for (uint16_t compress : {0, 1}) {
        SCOPED_TRACE(compress);
        uint8_t* record = nullptr;
        ASSERT_EQ(QELSysMonGetCursorImage(&record, compress), 1u);
        ASSERT_NE(record, nullptr);
        QELCursorRecordHeader cursor;
        QELImageRecordHeader image;
        const uint32_t stored = uint32_t(record[36] | record[37] << 8 | record[38] << 16 | record[39] << 24);
        ASSERT_EQ(CheckCursorRecord(record, 40 + stored, &cursor, &image), QELRecordStatus::ok);
        EXPECT_EQ(image.format, kQELImageBGRABottomUp); // not the built-in arrow
        EXPECT_EQ(uint32_t(image.right - image.left), shown.width);
        EXPECT_EQ(uint32_t(image.bottom - image.top), shown.height);
        EXPECT_EQ(image.raw_size, shown.width * shown.height * 4);
        EXPECT_EQ(image.compression, compress);
        std::vector<uint8_t> pixels(image.raw_size);
        if (compress) {
            uLongf length = uLongf(pixels.size());
            EXPECT_EQ(uncompress(pixels.data(), &length, record + 40, stored), Z_OK);
            EXPECT_EQ(length, image.raw_size);
            EXPECT_EQ(pixels, raw);
        } else {
            ASSERT_EQ(stored, image.raw_size);
            raw.assign(record + 40, record + 40 + stored);
        }
        QELSysMonFreeRecord(record);
    }
}

} // namespace

// The cursor that the X server shows, through XFixes. (While openbox runs, the root window's
// cursor stays openbox's whatever xsetroot sets; a window's own cursor shows once the pointer is
// in it, below.)
TEST_F(MonitorX11, TheShownCursorIsReportedAndItsRecordInflatesToItsRawSize) {
    RunProgram({"xdotool", "mousemove", "3", "3"});
    RunProgram({"xsetroot", "-cursor_name", "watch"});
    QELSysMonSetCursorWatch(1);
    // Switching watching on forgets the seed: the current cursor is reported as a change.
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_CURSOR_CHANGED) > 0; }));
    uint32_t seed = 0;
    EXPECT_EQ(QELSysMonGetCursorSeed(&seed), 1u);
    EXPECT_NE(seed, 0u);
    events.Clear();
    Eventually([&] { return events.Count(QELSM_EV_TICK) > 3; });
    EXPECT_EQ(events.Count(QELSM_EV_CURSOR_CHANGED), 0u); // the same cursor is not a change

    QELCursorPos16 pos{};
    EXPECT_EQ(QELSysMonGetCursorPos(&pos), 1u);
    EXPECT_EQ(pos.x, 3);
    EXPECT_EQ(pos.y, 3);
    QELCursorImage shown;
    ASSERT_TRUE(GetCursorImage(&shown));
    ExpectCursorRecords(shown);
    RunProgram({"xsetroot", "-cursor_name", "left_ptr"});
}

TEST_F(MonitorX11, PointingIntoAWindowWithItsOwnCursorIsACursorChange) {
    RunProgram({"xdotool", "mousemove", "3", "3"});
    QELSysMonSetCursorWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_CURSOR_CHANGED) > 0; }));
    uint32_t before = 0;
    ASSERT_EQ(QELSysMonGetCursorSeed(&before), 1u);
    QELCursorImage arrow;
    ASSERT_TRUE(GetCursorImage(&arrow));

    QWidget window;
    window.setCursor(Qt::CrossCursor);
    window.resize(200, 150);
    window.show();
    ASSERT_TRUE(Eventually([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    QELServerRect bounds{};
    ASSERT_TRUE(GetWindowServerBounds(uint32_t(window.winId()), &bounds));
    events.Clear();
    RunProgram({"xdotool", "mousemove", std::to_string(int(bounds.x + bounds.width / 2)),
                std::to_string(int(bounds.y + bounds.height / 2))});
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_CURSOR_CHANGED) > 0; }));
    uint32_t after = 0;
    ASSERT_EQ(QELSysMonGetCursorSeed(&after), 1u);
    EXPECT_NE(after, before);
    QELCursorImage cross;
    ASSERT_TRUE(GetCursorImage(&cross));
    EXPECT_NE(cross.argb, arrow.argb);
    ExpectCursorRecords(cross);

    // Back out of the window: the arrow again, another change.
    events.Clear();
    RunProgram({"xdotool", "mousemove", "3", "3"});
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_CURSOR_CHANGED) > 0; }));
    QELCursorImage again;
    ASSERT_TRUE(GetCursorImage(&again));
    EXPECT_EQ(again.argb, arrow.argb);
}

// The window manager's view of our own windows: levels from their types and states, opacity,
// and workspaces that xdotool moves them to.
TEST_F(MonitorX11, WindowLevelsAlphaAndWorkspaces) {
    const struct {
        const char* what;
        Qt::WindowFlags flags;
        double opacity;
        int32_t level;
        uint8_t alpha;
    } cases[] = {
        {"normal", Qt::Window, 1.0, kQELWindowLevelNormal, 255},
        {"kept above", Qt::Window | Qt::WindowStaysOnTopHint, 0.5, kQELWindowLevelFloating, 127},
        {"kept below", Qt::Window | Qt::WindowStaysOnBottomHint, 1.0, kQELWindowLevelBelow, 255},
        {"tool", Qt::Tool, 0.25, kQELWindowLevelUtility, 63},
        {"modal dialog", Qt::Dialog, 1.0, kQELWindowLevelModalPanel, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window(nullptr, c.flags);
        window.resize(120, 80);
        window.setWindowOpacity(c.opacity);
        if (c.flags == Qt::Dialog) window.setWindowModality(Qt::ApplicationModal);
        window.show();
        ASSERT_TRUE(Eventually([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
        const uint32_t id = uint32_t(window.winId());
        int32_t level = 12345;
        EXPECT_TRUE(Eventually([&] { return GetWindowServerLevel(id, &level) && level == c.level; }))
            << level;
        uint8_t alpha = 0;
        EXPECT_TRUE(GetWindowAlphaByte(id, &alpha));
        EXPECT_EQ(alpha, c.alpha);
    }

    QWidget window;
    window.resize(120, 80);
    window.show();
    ASSERT_TRUE(Eventually([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    const std::string id = std::to_string(window.winId());
    const uint32_t w = uint32_t(window.winId());
    const struct {
        const char* desktopOfWindow; // what the window is moved to, before the switch
        const char* current;         // the workspace switched to
        int32_t workspace;
        uint32_t onCurrent;
    } moves[] = {
        {"0", "0", 0, 1},
        {"1", "0", 1, 0},
        {"1", "1", 1, 1},
        {"4294967295", "2", kQELAllWorkspaces, 1},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(std::string(m.desktopOfWindow) + " on " + m.current);
        RunProgram({"xdotool", "set_desktop_for_window", id, m.desktopOfWindow});
        RunProgram({"xdotool", "set_desktop", m.current});
        int32_t workspace = 99;
        EXPECT_TRUE(Eventually([&] { return GetWindowWorkspace(w, &workspace) && workspace == m.workspace; }))
            << workspace;
        uint32_t on = 7;
        EXPECT_TRUE(Eventually([&] { return IsWindowOnCurrentWorkspace(w, &on) && on == m.onCurrent; }))
            << on;
    }
    RunProgram({"xdotool", "set_desktop", "0"});
    EXPECT_FALSE(GetWindowServerLevel(0, nullptr));
    int32_t none = 0;
    EXPECT_FALSE(GetWindowWorkspace(0x7FFFFFF0, &none)); // no such window
}

TEST_F(MonitorX11, WindowsInsideAWindowOnItsWorkspace) {
    const struct {
        int x, y, width, height;
    } places[] = {
        {100, 100, 600, 400}, // the reference
        {250, 250, 100, 80},  // inside
        {260, 400, 20, 20},   // inside, but below the minimum size
        {105, 300, 100, 80},  // within the reference, but not within its insets
        {900, 100, 100, 80},  // outside
        {300, 300, 100, 80},  // inside, on another workspace
    };
    std::vector<std::unique_ptr<QWidget>> windows;
    std::vector<uint32_t> ids;
    for (const auto& p : places) {
        windows.push_back(std::make_unique<QWidget>());
        windows.back()->setGeometry(p.x, p.y, p.width, p.height);
        windows.back()->show();
    }
    for (auto& w : windows) {
        ASSERT_TRUE(Eventually([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
        ids.push_back(uint32_t(w->winId()));
    }
    RunProgram({"xdotool", "set_desktop_for_window", std::to_string(ids[5]), "1"});
    int32_t workspace = 0;
    ASSERT_TRUE(Eventually([&] { return GetWindowWorkspace(ids[5], &workspace) && workspace == 1; }));
    ASSERT_TRUE(Eventually([&] {
        QELServerRect r{};
        return GetWindowServerBounds(ids[1], &r) && r.x > 200 && r.y > 200;
    })) << "the window manager did not place the windows where asked";
    uint32_t* list = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(GetWindowsInsideWindow(ids[0], &list, &count, 50, 50, 20, 20, 20, 20));
    EXPECT_EQ(std::vector<uint32_t>(list, list + count), std::vector<uint32_t>{ids[1]});
    FreeWindowList(list);
    EXPECT_FALSE(GetWindowsInsideWindow(0x7FFFFFF0, &list, &count, 0, 0, 0, 0, 0, 0));
}

TEST_F(MonitorX11, ClipboardTextIsSeenAndReadAsRecords) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; })); // the watch has started
    // The watch follows the pasteboard from its first use (a scan or a query); a change before that
    // is not a change it saw. Query once, so that xclip's change comes after.
    Formats();
    events.Clear();
    const std::string text = "line one\nline two";
    {
        XclipOwner owner("UTF8_STRING", Bytes(text));
        ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_PASTEBOARD_CHANGED) > 0; }));
        ASSERT_TRUE(Eventually([&] { return !Formats().empty(); }));
        EXPECT_EQ(Formats(), std::vector<uint32_t>{1});
        QELClipboardItem item;
        uint16_t compression = 9;
        ASSERT_TRUE(Read(1, 1, &item, &compression));
        EXPECT_EQ(compression, 0); // below 32 bytes
        EXPECT_EQ(std::string(item.data.begin(), item.data.end()), text);
    }
    const std::string longText(1000, 'x');
    XclipOwner owner("UTF8_STRING", Bytes(longText));
    QELClipboardItem item;
    uint16_t compression = 9;
    ASSERT_TRUE(
        Eventually([&] { return Read(1, 1, &item, &compression) && item.data.size() == longText.size(); }));
    EXPECT_EQ(compression, 1);
    EXPECT_EQ(std::string(item.data.begin(), item.data.end()), longText);
    ASSERT_TRUE(Read(1, 0, &item, &compression));
    EXPECT_EQ(compression, 0);
}

// Another client's URI list is read as a URL (its first URI) and as a file URL (the whole list).
TEST_F(MonitorX11, UrlsOfAnotherClientAreRead) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));
    const std::string list = "# two files\r\nfile:///tmp/a%20b\r\nfile:///tmp/c\r\n";
    XclipOwner owner("text/uri-list", Bytes(list));
    QELClipboardItem item;
    uint16_t compression = 9;
    ASSERT_TRUE(Eventually([&] { return Read(6, 0, &item, &compression); }));
    EXPECT_EQ(std::string(item.data.begin(), item.data.end()), list);
    ASSERT_TRUE(Read(5, 0, &item, &compression));
    EXPECT_EQ(std::string(item.data.begin(), item.data.end()), "file:///tmp/a%20b");
}

TEST_F(MonitorX11, PutTextRtfAndImagesReachXclip) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));

    // Line ends become CR.
    ASSERT_EQ(Put(1, RawRecord(1, {0x61, 0x0A, 0x62})), 1u);
    EXPECT_EQ(XclipRead("UTF8_STRING"), (std::vector<uint8_t>{0x61, 0x0D, 0x62}));
    EXPECT_TRUE(Formats().empty()); // our own contents are not read back

    // An RTF document whose tail reads "\par\pard}" in any case ends at the "}".
    const std::string rtf = "{\\rtf1\\ansi hello\\PAR\\PARD}";
    ASSERT_EQ(Put(3, RawRecord(3, Bytes(rtf))), 1u);
    std::string expected = rtf;
    expected[rtf.size() - 10] = '}';
    expected[rtf.size() - 9] = '\0';
    expected.append(2, '\0');
    EXPECT_EQ(XclipRead("text/rtf"), Bytes(expected));
    const std::string plainRtf = "{\\rtf1\\ansi plain}";
    ASSERT_EQ(Put(3, RawRecord(3, Bytes(plainRtf))), 1u);
    EXPECT_EQ(XclipRead("text/rtf"), Bytes(plainRtf + std::string(2, '\0')));

    // A BMP put reaches the other client as a PNG of the same picture.
    const QImage picture = TestImage();
    ASSERT_EQ(Put(4, RawRecord(4, Encoded(picture, "BMP"))), 1u);
    const std::vector<uint8_t> png = XclipRead("image/png");
    QImage back;
    ASSERT_TRUE(back.loadFromData(png.data(), int(png.size()), "PNG"));
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), picture);

    // A record whose stored size runs past its value is refused, and the clipboard kept.
    std::vector<uint8_t> bad = RawRecord(1, Bytes("zz"));
    bad[8] = 200;
    EXPECT_EQ(Put(1, bad), 0u);
    EXPECT_EQ(XclipRead("image/png"), png);
}

// Puts and reads from another thread while the main thread's scans look at the clipboard too.
TEST_F(MonitorX11, ClipboardCallsFromAnotherThreadWhileScansRun) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));
    std::atomic<bool> done{false};
    uint32_t puts = 0;
    std::thread caller([&] {
        for (int i = 0; i < 5; ++i) {
            puts += Put(1, RawRecord(1, Bytes("t" + std::to_string(i))));
            Formats();
        }
        done = true;
    });
    const bool ended = Eventually([&] { return done.load(); });
    if (!ended) caller.detach();
    ASSERT_TRUE(ended);
    caller.join();
    EXPECT_EQ(puts, 5u);
    EXPECT_EQ(XclipRead("UTF8_STRING"), Bytes("t4"));
}

// A URL and file URLs reach other clients as a URI list, whose lines end in CR LF.
TEST_F(MonitorX11, UrlsArePutAsUriLists) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));
    const struct {
        uint32_t format;
        std::string bytes;
        std::string list;
    } cases[] = {
        {5, "https://example.org/a?b=c", "https://example.org/a?b=c\r\n"},
        {6, "file:///tmp/one%20two\r\nfile:///tmp/three\r\n",
         "file:///tmp/one%20two\r\nfile:///tmp/three\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ASSERT_EQ(Put(c.format, RawRecord(c.format, Bytes(c.bytes))), 1u);
        EXPECT_EQ(XclipRead("text/uri-list"), Bytes(c.list));
    }
}

TEST_F(MonitorX11, OfferedFormatsAreAskedOfTheListenersWhenAnotherClientPastes) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));
    Formats(); // the pasteboard exists from its first use
    QELVarsImpl<iQELVars> offer(0);
    for (uint32_t format : {1u, 3u, 4u})
        offer.Append(new QELVarImpl<iQELVar>(format));
    ASSERT_EQ(QELSysMonOfferPasteboardFormats(&offer), 1u);
    EXPECT_TRUE(Formats().empty());                           // our own offer is not read back
    EXPECT_EQ(events.Count(QELSM_EV_PASTEBOARD_REQUEST), 0u); // nothing is asked before a paste

    // Answered at once, on the thread that asks.
    const QImage picture = TestImage();
    const std::vector<uint8_t> bmp = Encoded(picture, "BMP");
    std::vector<uint32_t> answers;
    events.hook = [&](uint32_t event, uint32_t slot) {
        if (event != QELSM_EV_PASTEBOARD_REQUEST || slot != 4) return;
        answers.push_back(Put(4, RawRecord(4, bmp)));
    };
    const std::vector<uint8_t> png = XclipRead("image/png");
    QImage back;
    ASSERT_TRUE(back.loadFromData(png.data(), int(png.size()), "PNG"));
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), picture);
    EXPECT_EQ(answers, std::vector<uint32_t>{1});
    EXPECT_EQ(events.Values(QELSM_EV_PASTEBOARD_REQUEST), std::vector<uint32_t>{4});

    // Answered from another thread while the request waits.
    std::thread answerer;
    events.hook = [&](uint32_t event, uint32_t slot) {
        if (event != QELSM_EV_PASTEBOARD_REQUEST || slot != 1) return;
        answerer = std::thread([] { Put(1, RawRecord(1, Bytes("a\nb"))); });
    };
    EXPECT_EQ(XclipRead("UTF8_STRING"), Bytes("a\rb"));
    ASSERT_TRUE(answerer.joinable());
    answerer.join();

    // Kept promises answer again without asking; the other formats stay offered.
    events.hook = nullptr;
    const size_t asked = events.Count(QELSM_EV_PASTEBOARD_REQUEST);
    EXPECT_EQ(XclipRead("image/png"), png);
    EXPECT_EQ(events.Count(QELSM_EV_PASTEBOARD_REQUEST), asked);

    // Nobody answers: the request gives up after its wait and the other client gets nothing.
    EXPECT_TRUE(XclipRead("text/rtf").empty());
    EXPECT_EQ(events.Count(QELSM_EV_PASTEBOARD_REQUEST), asked + 1);
    EXPECT_EQ(events.Values(QELSM_EV_PASTEBOARD_REQUEST).back(), 3u);

    // A new offer replaces the kept data. A URL is asked for as the URL offered, not as the file
    // URL that shares its type.
    offer.DeleteAll();
    for (uint32_t format : {2u, 5u})
        offer.Append(new QELVarImpl<iQELVar>(format));
    ASSERT_EQ(QELSysMonOfferPasteboardFormats(&offer), 1u);
    EXPECT_TRUE(XclipRead("image/png").empty());
    events.hook = [&](uint32_t event, uint32_t slot) {
        if (event == QELSM_EV_PASTEBOARD_REQUEST && slot == 5)
            Put(5, RawRecord(5, Bytes("https://example.org/")));
    };
    EXPECT_EQ(XclipRead("text/uri-list"), Bytes("https://example.org/"));
    events.hook = nullptr;
    EXPECT_EQ(events.Values(QELSM_EV_PASTEBOARD_REQUEST).back(), 5u);

    // Once watching is off, the offer asks nobody, and what it kept still answers.
    QELSysMonSetPasteboardWatch(0);
    const size_t before = events.Count(QELSM_EV_PASTEBOARD_REQUEST);
    EXPECT_TRUE(XclipRead("text/plain;charset=utf-16").empty());
    EXPECT_EQ(XclipRead("text/uri-list"), Bytes("https://example.org/"));
    EXPECT_EQ(events.Count(QELSM_EV_PASTEBOARD_REQUEST), before);
}

// A listener may answer a request with a new offer. The toolkit is still inside its call on the
// promised data then, and uses it again after the call: the new offer replaces the clipboard only
// once that call has returned (it once deleted the data under the call).
TEST_F(MonitorX11, ANewOfferDuringARequestReplacesTheClipboardAfterTheRequest) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));
    Formats();
    QELVarsImpl<iQELVars> offer(0);
    for (uint32_t format : {1u, 4u})
        offer.Append(new QELVarImpl<iQELVar>(format));
    ASSERT_EQ(QELSysMonOfferPasteboardFormats(&offer), 1u);
    QELVarsImpl<iQELVars> next(0);
    next.Append(new QELVarImpl<iQELVar>(1u));
    uint32_t reoffered = 0;
    events.hook = [&](uint32_t event, uint32_t slot) {
        if (event != QELSM_EV_PASTEBOARD_REQUEST) return;
        if (slot == 4) reoffered = QELSysMonOfferPasteboardFormats(&next);
        if (slot == 1) Put(1, RawRecord(1, Bytes("after")));
    };
    // The image request ends without data (an empty image makes the toolkit look at the data
    // object again).
    EXPECT_TRUE(XclipRead("image/png").empty());
    EXPECT_EQ(reoffered, 1u);
    EXPECT_EQ(XclipRead("UTF8_STRING"), Bytes("after"));
    EXPECT_TRUE(XclipRead("image/png").empty()) << "the new offer holds text only";
    events.hook = nullptr;
    EXPECT_EQ(events.Values(QELSM_EV_PASTEBOARD_REQUEST), (std::vector<uint32_t>{4, 1}));
}

// While a request waits for its answer the toolkit's timers and painting go on, and a format
// whose request went unanswered is not waited for again in the same offer.
TEST_F(MonitorX11, ARequestWaitingForItsAnswerHoldsNeitherTheToolkitNorALaterRequest) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));
    Formats();
    QELVarsImpl<iQELVars> offer(0);
    offer.Append(new QELVarImpl<iQELVar>(3u));
    ASSERT_EQ(QELSysMonOfferPasteboardFormats(&offer), 1u);
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> fired;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { fired.push_back(Clock::now()); });
    timer.start(20);
    std::optional<Clock::time_point> asked;
    events.hook = [&](uint32_t event, uint32_t) {
        if (event == QELSM_EV_PASTEBOARD_REQUEST && !asked) asked = Clock::now();
    };
    EXPECT_TRUE(XclipRead("text/rtf").empty()); // nobody answers
    ASSERT_TRUE(asked);
    const auto during = std::count_if(fired.begin(), fired.end(), [&](Clock::time_point t) {
        return t > *asked && t < *asked + std::chrono::seconds(4);
    });
    EXPECT_GE(during, 5) << "the toolkit's timers ran while the request waited";
    const size_t requests = events.Count(QELSM_EV_PASTEBOARD_REQUEST);
    EXPECT_TRUE(XclipRead("text/rtf").empty());
    EXPECT_EQ(events.Count(QELSM_EV_PASTEBOARD_REQUEST), requests);
    events.hook = nullptr;
}

TEST_F(MonitorX11, AnImageOfAnotherClientIsReadAsBmp) {
    QELSysMonSetPasteboardWatch(1);
    ASSERT_TRUE(Eventually([&] { return events.Count(QELSM_EV_TICK) > 1; }));
    const QImage picture = TestImage();
    XclipOwner owner("image/png", Encoded(picture, "PNG"));
    ASSERT_TRUE(Eventually([&] {
        const std::vector<uint32_t> f = Formats();
        return std::find(f.begin(), f.end(), 4u) != f.end();
    }));
    QELClipboardItem item;
    uint16_t compression = 9;
    ASSERT_TRUE(Read(4, 1, &item, &compression));
    EXPECT_EQ(compression, 1);
    ASSERT_GT(item.data.size(), 2u);
    EXPECT_EQ(item.data[0], 'B');
    EXPECT_EQ(item.data[1], 'M');
    QImage back;
    ASSERT_TRUE(back.loadFromData(item.data.data(), int(item.data.size()), "BMP"));
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), picture);
}

// Any X client may write the window manager's stacking list: one of a million ids, whose every
// entry the scan once asked the server about in a round trip of its own on the main thread,
// stalls no tick. Only the front-most entries it keeps are read.
TEST_F(MonitorX11, AHugeStackingListIsReadOnlyAsFarAsTheScanKeeps) {
    int screen = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem && i < screen; ++i)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const char* const name = "_NET_CLIENT_LIST_STACKING";
    xcb_intern_atom_reply_t* a =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    ASSERT_NE(a, nullptr);
    const xcb_atom_t stacking = a->atom;
    std::free(a);
    // A window of our own at the top of the list, the rest ids of no window.
    const pid_t pid = Spawn({"xmessage", "-name", "qel-monitor-stack", "front window"});
    uint32_t window = 0;
    ASSERT_TRUE(Eventually([&] {
        const std::vector<uint32_t> added = events.Values(QELSM_EV_WINDOW_ADDED);
        if (!added.empty()) window = added.back();
        return window != 0;
    }));
    std::vector<uint32_t> ids(1000000);
    for (uint32_t i = 0; i < ids.size(); ++i)
        ids[i] = 0x1F000000u + i;
    ids.back() = window;
    xcb_void_cookie_t written = xcb_change_property_checked(
        conn, XCB_PROP_MODE_REPLACE, root, stacking, XCB_ATOM_WINDOW, 32, uint32_t(ids.size()), ids.data());
    xcb_generic_error_t* error = xcb_request_check(conn, written);
    EXPECT_EQ(error, nullptr);
    std::free(error);

    uint32_t* list = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(GetOnScreenWindowList(&list, &count, 16));

    EXPECT_EQ(std::vector<uint32_t>(list, list + count), std::vector<uint32_t>{window});
    FreeWindowList(list);
    // Ticks go on: each reads only the entries it keeps, and the window stays known.
    const size_t ticks = events.Count(QELSM_EV_TICK);
    EXPECT_TRUE(qelp::Application::instance()->runUntil(
        [&] { return events.Count(QELSM_EV_TICK) >= ticks + 3; }, 10000));
    EXPECT_TRUE(events.Values(QELSM_EV_WINDOW_REMOVED).empty() ||
                std::find(events.Values(QELSM_EV_WINDOW_REMOVED).begin(),
                          events.Values(QELSM_EV_WINDOW_REMOVED).end(),
                          window) == events.Values(QELSM_EV_WINDOW_REMOVED).end());
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The window manager writes its list again once its window has gone.
    xcb_disconnect(conn);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    new qelp::Application(argc, argv);
    return RUN_ALL_TESTS();
}
