// A session window of the plug-in on an X server with a window manager (run by run_x11.sh): a
// screenshot of the server's screen shows the decoded picture upright, and real clicks and key
// presses reach the scripted server as mouse and key records.

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "platform/gui/window.h"
#include "sys/util/qel_image_record.h"
#include "tests/sys/objects/session_support.h"
#include "tests/sys/winlayer/qt_app.h"
#include "tests/sys/plugin/xwd_image.h"

using namespace objects_test;
using winlayer_test::pump;
using winlayer_test::waitFor;

namespace {

constexpr int kWaitMs = 15000;
constexpr uint32_t kWindowId = 0x00050009;

bool RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000)) return false;
    if (!waitFor([&] { return p.state() == QProcess::NotRunning; }, 15000)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The window manager's decorations, measured on a titled window shown for the purpose: left plus
// right and top plus bottom. A remote window's bounds are its local window's frame, and the layer
// knows how much of a frame the decorations take only once it has seen a decorated window: before
// that, a local window's client area is the whole of the bounds.
bool MeasureDecorations(int* width, int* height) {
    const unsigned style =
        qelp::kStyleTitled | qelp::kStyleClosable | qelp::kStyleMiniaturizable | qelp::kStyleResizable;
    qelp::Window probe(qelp::Rect{100, 100, 120, 90}, style);
    probe.orderFront();
    const bool decorated = waitFor(
        [&] {
            const qelp::Rect f = probe.frame(), c = probe.contentRect();
            *width = int(f.width - c.width);
            *height = int(f.height - c.height);
            return *width > 0 && *height > 0;
        },
        kWaitMs);
    probe.orderOut();
    return decorated;
}

// One input record the client sent: the event code and the record's bytes.
struct Input {
    uint32_t event = 0;
    std::vector<uint8_t> record;
};

struct X11Session : Session {
    qelp::Window* window = nullptr;

    // The client's input records that arrive within the time, the main thread running meanwhile.
    // The records of one kind until done says they are complete (at most kWaitMs).
    std::vector<Input> Inputs(uint32_t event, const std::function<bool(const std::vector<Input>&)>& done) {
        std::vector<Input> out;
        waitFor(
            [&] {
                Received r;
                while (server.Next(&r, std::chrono::milliseconds(2))) {
                    if (r.type != QELMSG_MODULE_EVENT || r.parts.size() < 2 || r.parts[0].bytes.size() < 12)
                        continue;
                    Input in;
                    memcpy(&in.event, r.parts[0].bytes.data() + 8, 4);
                    in.record = r.parts[1].bytes;
                    if (in.event == event) out.push_back(in);
                }
                return done(out);
            },
            kWaitMs);
        return out;
    }
    // The server closes application 5; its windows go while the main loop runs, so none is left
    // for the program's exit, after the application object.
    ~X11Session() {
        std::string failure;
        if (server.Run({Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_APP, 5, QEL_APP_EVENT_CLOSED)})},
                       &failure)) {
            EXPECT_TRUE(waitFor(
                [] {
                    for (qelp::Window* w : qelp::Window::windows())
                        if (w->title().rfind("Remote Desktop", 0) == 0) return false;
                    return true;
                },
                kWaitMs))
                << "a remote window stays";
        }
    }
    QPoint Global(int x, int y) { return window->contentView()->widget()->mapToGlobal(QPoint(x, y)); }
};

TEST(LocalWindowX11, TheWindowShowsThePictureUprightAndForwardsRealInput) {
    // The remote window's picture has the size of its bounds. The local window's client area is
    // the bounds less the decorations, and the picture is scaled down to fit it whole.
    constexpr int kW = 128, kH = 96;
    int decoW = 0, decoH = 0;
    ASSERT_TRUE(MeasureDecorations(&decoW, &decoH)) << "the window manager never decorated a window";
    const double scale = std::min(double(kW - decoW) / kW, double(kH - decoH) / kH);
    X11Session s;
    ASSERT_TRUE(s.Open()) << s.error;
    std::string failure;
    // Flag 0x800: the window becomes the main window and takes the focus.
    ASSERT_TRUE(s.server.Run(
        {NewAppStep(5), NewWindowStep(5, kWindowId, "calc", 0x801, Le16({200, 200, 200 + kW, 200 + kH}))},
        &failure))
        << failure;
    ASSERT_TRUE(waitFor(
        [&] {
            for (qelp::Window* w : qelp::Window::windows())
                if (w->title() == "Remote Desktop: calc" && w->isVisible()) s.window = w;
            return s.window != nullptr;
        },
        kWaitMs));

    Received request;
    ASSERT_TRUE(waitFor(
        [&] {
            return s.server.Next(&request, std::chrono::milliseconds(2)) &&
                   request.type == QELMSG_OPERATION_REQUEST;
        },
        kWaitMs));
    _HQEL_ROUTE route;
    ASSERT_TRUE(request.Route(&route));
    // Red top rows in a top-down format, blue rows below in a bottom-up one.
    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_OPERATION_REPLY,
                                 {Part::Route(QEL_MODULE_WND, kWindowId, route.id, QEL_WND_OPER_IMAGE, 0),
                                  Bytes(71, SolidRecord(0, kW, 8, 2, {0, 0, 255, 255})),
                                  Bytes(71, SolidRecord(8, kW, kH - 8, 1, {0, 0, 255, 255}))})},
                     &failure))
        << failure;

    // The window keeps the picture's proportions: the view shrinks in the other dimension too.
    const QWidget* view = s.window->contentView()->widget();
    const int viewW = int(kW * scale), viewH = int(kH * scale);
    ASSERT_TRUE(
        waitFor([&] { return std::abs(view->width() - viewW) <= 1 && std::abs(view->height() - viewH) <= 1; },
                kWaitMs))
        << "a view of " << view->width() << " x " << view->height() << " where " << viewW << " x " << viewH
        << " shows the picture whole";

    // Points away from the scaled edge between red and blue, which may blend.
    const int edge = int(8 * scale);
    const auto colourAt = [&](const QImage& image, int x, int y) { return image.pixelColor(s.Global(x, y)); };
    QImage screen;
    const bool drawn = waitFor(
        [&] {
            screen = xwd_test::screenshot();
            return !screen.isNull() && colourAt(screen, 5, 1) == QColor(255, 0, 0) &&
                   colourAt(screen, 20, view->height() - 3) == QColor(0, 0, 255);
        },
        kWaitMs);
    ASSERT_TRUE(drawn) << "top " << colourAt(screen, 5, 1).name().toStdString() << ", bottom "
                       << colourAt(screen, 20, view->height() - 3).name().toStdString() << " in a view of "
                       << view->width() << " x " << view->height() << " at " << s.Global(0, 0).x() << ", "
                       << s.Global(0, 0).y();
    EXPECT_EQ(colourAt(screen, view->width() - 5, edge - 2), QColor(255, 0, 0));
    EXPECT_EQ(colourAt(screen, view->width() - 10, edge + 3), QColor(0, 0, 255));

    // A click: a move to the point, then the left button down and up, one record each.
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() != nullptr; }, kWaitMs))
        << "no active window";
    const QPoint p = s.Global(30, 40);
    ASSERT_TRUE(RunTool("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y())}));
    ASSERT_TRUE(RunTool("xdotool", {"click", "1"}));
    // Moves may come before and between (the pointer entering the window): the click is complete
    // once a release follows a press.
    std::vector<Input> mouse = s.Inputs(QEL_SYS_EVENT_MOUSE, [](const std::vector<Input>& in) {
        return in.size() >= 3 && in.back().record.size() == 8 && in.back().record[4] == 2 &&
               in[in.size() - 2].record.size() == 8 && in[in.size() - 2].record[4] == 1;
    });
    std::vector<uint8_t> actions;
    for (const Input& in : mouse) {
        ASSERT_EQ(in.record.size(), 8u);
        actions.push_back(in.record[4]);
    }
    ASSERT_GE(mouse.size(), 3u);
    EXPECT_EQ(actions.back(), 2) << "the release comes last";
    EXPECT_EQ(actions[actions.size() - 2], 1) << "after the press";
    const std::vector<uint8_t>& press = mouse[mouse.size() - 2].record;
    // The point of the remote window under the one clicked in the scaled view.
    EXPECT_NEAR(int16_t(press[0] | (press[1] << 8)), 30 / scale, 1.5);
    EXPECT_NEAR(int16_t(press[2] | (press[3] << 8)), 40 / scale, 1.5);
    EXPECT_EQ(press[5], 1) << "the left button";

    // A key: down then up, the same key both times.
    ASSERT_TRUE(RunTool("xdotool", {"key", "b"}));
    std::vector<Input> keys =
        s.Inputs(QEL_SYS_EVENT_KEY, [](const std::vector<Input>& in) { return in.size() >= 2; });
    ASSERT_EQ(keys.size(), 2u);
    ASSERT_EQ(keys[0].record.size(), 4u);
    EXPECT_EQ(keys[0].record[0] + 1, keys[1].record[0]) << "a down then an up record";
    EXPECT_EQ(keys[0].record[1], keys[1].record[1]);
}

// A remote desktop shown at half its size: an update in its bottom-right corner, which lies
// outside the local window's size in remote pixels, reaches the screen.
TEST(LocalWindowX11, AScaledDownDesktopShowsAnUpdateInItsBottomRightCorner) {
    constexpr int kW = 1200, kH = 900;
    X11Session s;
    // The world scaled to the window.
    ASSERT_TRUE(s.Open(kSysFlagClipboard | kSysFlagWorldScaling)) << s.error;
    std::string failure;
    ASSERT_TRUE(s.server.Run({NewAppStep(5), NewWindowStep(5, kWindowId, "desk", 0x41, Le16({0, 0, kW, kH}))},
                             &failure))
        << failure;
    ASSERT_TRUE(waitFor(
        [&] {
            for (qelp::Window* w : qelp::Window::windows())
                if (w->title().rfind("Remote Desktop: desk", 0) == 0 && w->isVisible()) s.window = w;
            return s.window != nullptr;
        },
        kWaitMs));
    // Answers the window's next image request with the record.
    const auto reply = [&](std::vector<uint8_t> record) {
        Received request;
        _HQEL_ROUTE route{};
        const bool asked = waitFor(
            [&] {
                return s.server.Next(&request, std::chrono::milliseconds(2)) &&
                       request.type == QELMSG_OPERATION_REQUEST && request.Route(&route) &&
                       route.operation == QEL_WND_OPER_IMAGE;
            },
            kWaitMs);
        ASSERT_TRUE(asked) << "no image request";
        std::string why;
        ASSERT_TRUE(
            s.server.Run({Step::Send(QELMSG_OPERATION_REPLY,
                                     {Part::Route(QEL_MODULE_WND, kWindowId, route.id, QEL_WND_OPER_IMAGE, 0),
                                      Bytes(71, std::move(record))})},
                         &why))
            << why;
    };
    const auto block = [](int16_t left, int16_t top, int16_t w, int16_t h, std::array<uint8_t, 4> px) {
        std::vector<uint8_t> data;
        for (int i = 0; i < w * h; ++i)
            data.insert(data.end(), px.begin(), px.end());
        const QELImageRecordHeader header{left, top, int16_t(left + w),     int16_t(top + h),
                                          2,    0,   uint32_t(data.size()), uint32_t(data.size())};
        std::vector<uint8_t> out(kQELImageRecordHeaderSize);
        WriteImageRecordHeader(header, out.data());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    };
    reply(block(0, 0, kW, kH, {0, 160, 0, 255})); // green

    // Half size: the frame around a content of 600 x 450, which the picture then fills.
    QWidget* view = s.window->contentView()->widget();
    ASSERT_TRUE(waitFor([&] { return view->width() > 0; }, kWaitMs));
    qelp::Rect f = s.window->frame();
    f.width += 600 - view->width();
    f.height += 450 - view->height();
    f.x = f.y = 100; // on the screen whole
    s.window->setFrame(f, true);
    ASSERT_TRUE(waitFor([&] { return view->width() == 600 && view->height() == 450; }, kWaitMs))
        << "a view of " << view->width() << " x " << view->height();

    QImage screen;
    const auto colourAt = [&](int x, int y) { return screen.pixelColor(s.Global(x, y)); };
    // The picture has reached the screen at half size before the update comes.
    ASSERT_TRUE(waitFor(
        [&] {
            screen = xwd_test::screenshot();
            return !screen.isNull() && colourAt(590, 440) == QColor(0, 160, 0);
        },
        kWaitMs));

    // Red in the last 100 x 100 remote pixels, the view's last 50 x 50, after the server has
    // announced a change.
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_WND, kWindowId, QELCC("weup"))})}, &failure))
        << failure;
    reply(block(kW - 100, kH - 100, 100, 100, {0, 0, 255, 255}));
    const bool shown = waitFor(
        [&] {
            screen = xwd_test::screenshot();
            return !screen.isNull() &&
                   colourAt(view->width() - 10, view->height() - 10) == QColor(255, 0, 0) &&
                   colourAt(view->width() - 45, view->height() - 45) == QColor(255, 0, 0);
        },
        kWaitMs);
    EXPECT_TRUE(shown) << "the corner shows "
                       << colourAt(view->width() - 10, view->height() - 10).name().toStdString()
                       << " in a view of " << view->width() << " x " << view->height();
    EXPECT_EQ(colourAt(view->width() - 70, view->height() - 70), QColor(0, 160, 0))
        << "only the corner changed";
}

} // namespace
