/*
 * Wraps each platform screen in one lasting NSScreen, whose address doubles as the monitor handle,
 * and answers monitor and metric queries from these objects. A query lists the current screens on
 * the main thread, picks one by id, point or rectangle, and returns its wrapper; a handle passed
 * back in is first looked up in the shared table by address, then checked with the platform. The
 * table has its own mutex, which is released before any wait for the main thread.
 */
#include "sys/winlayer/screens.h"

#include <QApplication>
#include <QGuiApplication>
#include <QStyle>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/gui/screen.h"
#include "platform/gui/window.h"
#include "sys/util/qel_geometry.h"
#include "sys/winlayer/ns_window.h"
#include "sys/winlayer/threads.h"

namespace {

// False without an application object and also for one without a GUI; screens() is then empty and
// mainScreen() null.
bool haveGuiApp() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// One object per platform screen, made on first sight and kept for the process, so that a
// monitor handle can be checked against `known` without being dereferenced.
struct ScreenTable {
    // Raw keys stay unique: the wrapper holds its platform screen and is never deleted, so the
    // address cannot be reused.
    std::map<const qelp::Screen*, NSScreen*> byScreen;
    std::set<const NSScreen*> known;
};

ScreenTable& table() {
    static auto* t = new ScreenTable();
    return *t;
}

std::mutex& tableMutex() {
    static auto* m = new std::mutex();
    return *m;
}

NSRect fromPlatform(const qelp::Rect& r) {
    return NSRect{r.x, r.y, r.width, r.height};
}

} // namespace

// The id is read through m_screen because the parameter has been moved from by then; m_screen must
// therefore stay declared before m_displayID.
NSScreen::NSScreen(std::shared_ptr<qelp::Screen> screen)
    : m_screen(std::move(screen)), m_displayID(m_screen->displayID()) {}

NSScreen* NSScreen::fromScreen(const std::shared_ptr<qelp::Screen>& screen) {
    if (!screen) return nullptr;
    // Look-up and insertion share one lock, so two threads meeting a new screen cannot make two
    // wrappers, and thus two handles, for it.
    std::lock_guard<std::mutex> lock(tableMutex());
    ScreenTable& t = table();
    auto it = t.byScreen.find(screen.get());
    if (it != t.byScreen.end()) return it->second;
    auto* ns = new NSScreen(screen);
    t.byScreen[screen.get()] = ns;
    t.known.insert(ns);
    return ns;
}

// Lists current screens only, although wrappers of departed ones remain in the table. The
// platform's order is kept and decides ties in the searches below.
std::vector<NSScreen*> NSScreen::screens() {
    return winlayer::onMain([]() -> std::vector<NSScreen*> {
        std::vector<NSScreen*> out;
        if (!haveGuiApp()) return out;
        for (auto& s : qelp::Screen::screens())
            out.push_back(fromScreen(s));
        return out;
    });
}

NSScreen* NSScreen::mainScreen() {
    return winlayer::onMain(
        []() -> NSScreen* { return haveGuiApp() ? fromScreen(qelp::Screen::mainScreen()) : nullptr; });
}

NSScreen* NSScreen::screenWithDisplayID(uint32_t displayID) {
    for (NSScreen* s : screens())
        if (s->displayID() == displayID) return s;
    return nullptr;
}

bool NSScreen::isValidScreen(const NSScreen* screen) {
    {
        // Released before the hop to the main thread: the main thread takes this mutex in
        // fromScreen, so holding it while waiting could deadlock.
        std::lock_guard<std::mutex> lock(tableMutex());
        if (!table().known.count(screen)) return false;
    }
    return winlayer::onMain([&] { return qelp::Screen::isValid(screen->m_screen.get()); });
}

// An id without a screen gives null, which is never in the table and so is invalid.
bool NSScreen::isValidDisplayID(uint32_t displayID) {
    return isValidScreen(screenWithDisplayID(displayID));
}

// Asked of the platform at each call, unlike the display id, so two calls may differ after a
// change of resolution.
NSRect NSScreen::frame() const {
    return winlayer::onMain([this] { return fromPlatform(m_screen->frame()); });
}

NSRect NSScreen::visibleFrame() const {
    return winlayer::onMain([this] { return fromPlatform(m_screen->visibleFrame()); });
}

std::string NSScreen::displayProductName() const {
    return winlayer::onMain([this] { return m_screen->productName().value_or(m_screen->name()); });
}

bool NSScreen::isMainDisplay() const {
    return winlayer::onMain([this] { return m_screen->isPrimary(); });
}

bool NSScreen::isSameDisplay(const NSScreen* other) const {
    return other && other->displayID() == m_displayID;
}

NSScreen* NSScreen::screenFromPoint(NSPoint point) {
    for (NSScreen* s : screens())
        if (NSPointInRect(point, s->frame())) return s;
    return nullptr;
}

// The first pass wants a screen holding more than half of the area: of a 100 by 100 rectangle
// split 40 to 60, the second screen wins, as 2 * 6000 > 10000. At an even split, or with three
// screens sharing it, none may qualify, and the second pass takes the first listed screen touched,
// not the one with the largest share.
NSScreen* NSScreen::screenFromRect(NSRect rect) {
    auto list = screens();
    for (NSScreen* s : list) {
        NSRect f = s->frame();
        NSRect i = NSIntersectionRect(f, rect);
        if (NSIsEmptyRect(i)) continue;
        if (i == rect || 2.0f * i.width * i.height > rect.width * rect.height) return s;
    }
    for (NSScreen* s : list)
        if (!NSIsEmptyRect(NSIntersectionRect(s->frame(), rect))) return s;
    return nullptr;
}

namespace {

// The screen with the frame corner nearest to one of the given points, measured corner to
// corner: integer differences, single-precision squares, a double square root; ties keep the
// earlier screen.
NSScreen* nearestScreen(const NSPoint* points, int count) {
    float best = 3.4028235e38f;
    NSScreen* result = nullptr;
    for (NSScreen* s : NSScreen::screens()) {
        NSRect f = s->frame();
        const NSPoint corners[4] = {
            {f.x, f.y}, {f.x + f.width, f.y}, {f.x, f.y + f.height}, {f.x + f.width, f.y + f.height}};
        // Corner distance can differ from edge distance. With screens {0, 0, 1000, 1000} and
        // {1100, 400, 200, 200}, the point (1040, 500) is 40 from the first one's edge but about
        // 502 from its corners; the second wins with about 117.
        for (const NSPoint& c : corners) {
            for (int i = 0; i < count; ++i) {
                // Saturated: a point far outside every screen must not overflow the conversion.
                const int64_t dx = std::llabs(QELSaturateInt32(c.x - points[i].x));
                const int64_t dy = std::llabs(QELSaturateInt32(c.y - points[i].y));
                float sq = float(dx) * float(dx) + float(dy) * float(dy);
                float d = float(std::sqrt(double(sq)));
                if (d < best) {
                    best = d;
                    result = s;
                }
            }
        }
    }
    return result;
}

// Compares the address only, so any value may be passed, null included.
bool isKnownScreen(const void* p) {
    std::lock_guard<std::mutex> lock(tableMutex());
    return table().known.count(static_cast<const NSScreen*>(p)) != 0;
}

} // namespace

HMONITOR MonitorFromPoint(POINT point, uint32_t flags) {
    NSPoint p = NSPointFromPOINT(&point);
    NSScreen* s = NSScreen::screenFromPoint(p);
    if (!s) {
        // With any other flag the result stays null.
        if (flags == MONITOR_DEFAULTTOPRIMARY)
            s = NSScreen::mainScreen();
        else if (flags == MONITOR_DEFAULTTONEAREST)
            s = nearestScreen(&p, 1);
    }
    return reinterpret_cast<HMONITOR>(s);
}

HMONITOR MonitorFromRect(const RECT* rect, uint32_t flags) {
    // Null whatever the flags: there is no rectangle to fall back from.
    if (!rect) return nullptr;
    NSRect r = NSRectFromRECT(rect);
    NSScreen* s = NSScreen::screenFromRect(r);
    if (!s) {
        if (flags == MONITOR_DEFAULTTOPRIMARY) {
            s = NSScreen::mainScreen();
        } else if (flags == MONITOR_DEFAULTTONEAREST) {
            const NSPoint corners[4] = {
                {r.x, r.y}, {r.x + r.width, r.y}, {r.x, r.y + r.height}, {r.x + r.width, r.y + r.height}};
            s = nearestScreen(corners, 4);
        }
    }
    return reinterpret_cast<HMONITOR>(s);
}

// A handle of no live window gives null even with a default flag. The shared reference keeps the
// window alive while its frame is read on the main thread.
HMONITOR MonitorFromWindow(HWND hwnd, uint32_t flags) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return nullptr;
    NSRect f = winlayer::onMain([&] { return w->frame(); });
    RECT r = RECTFromNSRect(&f);
    return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFO* info) {
    if (!info) return 0;
    if (info->cbSize == 0) info->cbSize = sizeof(MONITORINFO);
    // The size tells which structure the caller allocated, and later whether the name may be
    // written; a zero size was taken above as the plain one.
    if (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEX)) return 0;
    // Only a current screen: a handle of an unplugged screen, or anything else, fills nothing.
    if (!isKnownScreen(monitor)) return 0;
    auto* screen = reinterpret_cast<NSScreen*>(monitor);
    if (!NSScreen::isValidScreen(screen)) return 0;
    NSRect frame = screen->frame(), visible = screen->visibleFrame();
    info->rcMonitor = RECTFromNSRect(&frame);
    info->rcWork = RECTFromNSRect(&visible);
    info->dwFlags = screen->isMainDisplay() ? 1 : 0;
    if (info->cbSize == sizeof(MONITORINFOEX)) {
        auto* ex = static_cast<MONITORINFOEX*>(info);
        std::string name = screen->displayProductName();
        // One byte is kept for the terminator. If the cut falls inside a two-byte character,
        // name[n] is its second byte, so n steps back to the first and the whole character is
        // dropped.
        size_t n = std::min(name.size(), sizeof(ex->szDevice) - 1);
        // Cut at a character boundary: never leave half of a UTF-8 sequence.
        while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
        std::memcpy(ex->szDevice, name.data(), n);
        ex->szDevice[n] = 0;
    }
    return 1;
}

int32_t GetSystemMetrics(int32_t index) {
    const NSRect frame{0, 0, 100, 100};
    // The frame of a titled window around its content, as the desktop decorates them.
    auto content = [&] {
        return winlayer::onMain([&] { return qelp::Window::contentRectForFrameRect(frame, 15); });
    };
    switch (index) {
    case SM_CXVSCROLL:
    case SM_CXHSCROLL:
        return winlayer::onMain([] {
            // The style belongs to QApplication; under any other application object the width is
            // 0.
            auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
            return app ? QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0;
        });
    // With y up, the caption is what remains above the content: for a content rectangle {4, 4, 92,
    // 70} in the 100 by 100 frame it is 100 - 74 = 26, while both borders are 4.
    case SM_CYCAPTION: {
        NSRect c = content();
        return int32_t(frame.height - (c.y + c.height));
    }
    case SM_CXBORDER:
    case SM_CXFRAME: {
        NSRect c = content();
        return int32_t(c.x - frame.x);
    }
    case SM_CYBORDER:
    case SM_CYFRAME: {
        NSRect c = content();
        return int32_t(c.y - frame.y);
    }
    case SM_CMONITORS:
        return int32_t(NSScreen::screens().size());
    default:
        return 0;
    }
}
