// A desktop window object on the session window that the plug-in's host makes for it: the
// session window's scaling and frame scale drive the object's layout and title, and a full-screen
// window leaves full screen when its object goes.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QPaintEvent>

#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"
#include "sys/objects/sys_codes.h"
#include "sys/plugin/gui_host.h"
#include "sys/session/session_window.h"
#include "sys/winlayer/threads.h"
#include "sys/util/qel_image_record.h"
#include "sys/winlayer/win_api.h"
#include "tests/sys/objects/objects_support.h"
#include "tests/sys/winlayer/qt_app.h"

using namespace objects_test;
using winlayer_test::pump;
using winlayer_test::waitFor;

namespace {

constexpr int kWaitMs = 10000;

// A desktop window of 400 x 300 with its whole picture drawn, on a session window.
struct DesktopOnSessionWindow {
    StartedSys s;
    QELClnApp* app = nullptr;
    QELClnWnd* wnd = nullptr;
    std::shared_ptr<QELCSessionWindow> session;

    explicit DesktopOnSessionWindow(uint32_t sysFlags) {
        QELCSessionWindowRegisterClass();
        s.sys->SetFlags(sysFlags);
        app = new QELClnApp(s.sys, 5, 1, "app", "exe", 0, 0);
        QELWindowInit init;
        init.id = 0x50021;
        init.flags = 0x41;
        init.state = 0x21;
        init.bounds = {0, 0, 400, 300};
        init.title = "calc";
        wnd = new QELClnWnd(app, init);
        QELGuiSysHost().CreateLocalWindow(wnd);
        if (!wnd->LocalWindow()) return;
        session = std::dynamic_pointer_cast<QELCSessionWindow>(NSWindow::fromHandle(wnd->LocalWindow()));
        const auto record = SolidRecord(0, 400, 300, 2, {9, 8, 7, 255});
        wnd->QueueImageRecord(record.data(), record.size());
    }
    ~DesktopOnSessionWindow() {
        if (wnd) wnd->Release();
        app->Release();
    }
    bool ShowsWholeImage() const {
        return winlayer::onMain([&] { return session->image().width() == 400; });
    }
};

TEST(SessionWindowLayout, TheFrameScaleOfAScalingWindowScalesTheLayoutAndNamesItInTheTitle) {
    struct Case {
        const char* name;
        uint32_t sysFlags;
        bool scales;
        const char* title;
        float scale;
    };
    for (const Case& c : {
             Case{"world scaling", kSysFlagWorldScaling, true, "Remote Desktop: calc - 50%", 0.5f},
             Case{"no scaling", 0, false, "Remote Desktop: calc", 1.0f},
         }) {
        DesktopOnSessionWindow w(c.sysFlags);
        ASSERT_NE(w.session, nullptr) << c.name << ": the host makes a session window";
        ASSERT_TRUE(waitFor([&] { return w.ShowsWholeImage(); }, kWaitMs)) << c.name;
        EXPECT_EQ(winlayer::onMain([&] { return w.session->autoresizesContent(); }), c.scales) << c.name;

        // Scaling shows the picture at half size in a half-size window; without it the request
        // only reloads and the window keeps its size.
        winlayer::onMain([&] { w.session->setFrameScale(0.5f); });
        EXPECT_TRUE(waitFor([&] { return w.session->title() == c.title; }, kWaitMs))
            << c.name << ": " << w.session->title();
        const auto scaled = [&] { return std::fabs(w.wnd->Transform().scaleX - c.scale) < 0.02f; };
        EXPECT_TRUE(waitFor(scaled, kWaitMs)) << c.name << ": " << w.wnd->Transform().scaleX;
        EXPECT_NEAR(w.wnd->Transform().scaleY, c.scale, 0.02f) << c.name;

        // The remote window at that scale is where the local one should be.
        w.wnd->Layout();
        const RECT target = w.wnd->TargetFrame();
        EXPECT_NEAR(target.right - target.left, 400 * c.scale, 2) << c.name;
    }
}

TEST(SessionWindowLayout, AFullScreenWindowLeavesFullScreenWhenItsObjectGoes) {
    DesktopOnSessionWindow w(kSysFlagWorldScaling);
    ASSERT_NE(w.session, nullptr);
    const HWND hwnd = w.wnd->LocalWindow();
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(hwnd); }, kWaitMs));
    winlayer::onMain([&] { w.session->toggleFullScreen(); });
    ASSERT_TRUE(
        waitFor([&] { return winlayer::onMain([&] { return w.session->isFullScreen(); }); }, kWaitMs));

    w.wnd->Release();
    w.wnd = nullptr;
    EXPECT_TRUE(waitFor([&] { return !IsWindow(hwnd); }, kWaitMs));
    // Whatever the main loop still runs for the window must not bring it back.
    pump(200);
    winlayer::onMain([&] {
        EXPECT_FALSE(w.session->isFullScreen());
        EXPECT_FALSE(w.session->isVisible()) << "the destroyed window stays hidden";
    });
}

// Records the regions the content view paints.
class PaintWatch : public QObject {
public:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            painted.push_back(static_cast<QPaintEvent*>(e)->region().boundingRect());
        return false;
    }
    std::vector<QRect> painted;
};

// A small update reaches the session window's picture alone and repaints only the part of the view
// that shows it; the rest of the picture is left as it was.
TEST(SessionWindowLayout, ASmallUpdateRepaintsOnlyItsPartOfTheView) {
    DesktopOnSessionWindow w(kSysFlagWorldScaling);
    ASSERT_NE(w.session, nullptr);
    ASSERT_TRUE(
        waitFor([&] { return w.ShowsWholeImage() && IsWindowVisible(w.wnd->LocalWindow()); }, kWaitMs));
    winlayer::onMain([&] { w.session->setFrameScale(0.5f); });
    ASSERT_TRUE(waitFor([&] { return std::fabs(w.session->frameScale() - 0.5f) < 0.02f; }, kWaitMs));
    // Whatever the new scale left to paint is painted now.
    QWidget* view = w.session->remoteDesktop();
    winlayer::onMain([&] { view->repaint(); });
    QCoreApplication::processEvents();
    PaintWatch watch;
    view->installEventFilter(&watch);
    const auto red = [] {
        std::vector<uint8_t> data;
        for (int i = 0; i < 8 * 8; ++i)
            data.insert(data.end(), {0, 0, 255, 255});
        const QELImageRecordHeader h{200, 100, 208, 108, 2, 0, uint32_t(data.size()), uint32_t(data.size())};
        std::vector<uint8_t> out(kQELImageRecordHeaderSize);
        WriteImageRecordHeader(h, out.data());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }();
    watch.painted.clear();
    ASSERT_TRUE(w.wnd->QueueImageRecord(red.data(), red.size()));
    const auto shown = [&] {
        return winlayer::onMain([&] { return w.session->image().pixelColor(204, 104) == QColor(255, 0, 0); });
    };
    ASSERT_TRUE(waitFor([&] { return shown() && !watch.painted.empty(); }, kWaitMs));
    view->removeEventFilter(&watch);
    // 8 + 2 * 2 remote pixels at half size, and a pixel on each side for the smooth scale.
    QRect all;
    for (const QRect& r : watch.painted)
        all |= r;
    EXPECT_LE(all.width(), 12) << all.x() << "," << all.y() << " " << all.width() << " x " << all.height();
    EXPECT_LE(all.height(), 12);
    const QRect expected = w.session->remoteDesktop()->viewRectOfImageRect(QRect(198, 98, 12, 12));
    EXPECT_TRUE(expected.contains(all)) << "painted where the update is shown";
    EXPECT_EQ(winlayer::onMain([&] { return w.session->image().pixelColor(100, 50); }), QColor(7, 8, 9))
        << "the rest of the picture stays";
}

} // namespace
