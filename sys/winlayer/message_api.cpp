
#include <atomic>

#include "platform/gui/cursor.h"
#include "platform/gui/input_state.h"
#include "sys/winlayer/input.h"
#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "sys/winlayer/win_log.h"

using winlayer::onMain;

namespace {

HWND keyWindow() {
    return onMain([]() -> HWND {
        auto w = NSWindow::fromPlatformWindow(qelp::Window::keyWindow());
        return w ? w->handle() : nullptr;
    });
}

// Counts the hides of the cursor that the layer made and has not undone.
std::atomic<int> g_cursorHideCounter{0};

} // namespace

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == 0) return 0;
    auto w = NSWindow::fromHandle(hwnd);
    return w ? w->performMessage(msg, wParam, lParam) : 0;
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == 0) return 0;
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    // Queued to the window thread's loop, whatever thread posts: a thread without a running loop
    // of its own must not lose the message. The window and the context live until it has run.
    auto ctx = NSWinWndMessageContext::wndMessageContext(msg, wParam, lParam);
    bool queued = winlayer::performOnThreadAsync(
        w->windowThread(), [w, ctx]() mutable { w->performMessage(ctx, w->windowThread()); });
    return queued ? 1 : 0;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return NSWinDefWindowProc(hwnd, msg, wParam, lParam);
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL) {
    if (!rect) return 0;
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    RECT r = *rect;
    // On the main thread the area is marked at once, as the platform's views do, so that a paint
    // that follows in the same turn draws it; other threads hand it over without waiting.
    const auto mark = [w, r] {
        qelp::View* view = w->contentView();
        if (!view) return;
        NSRect viewFrame = w->contentViewFrame();
        NSRect area = NSRectFromRECT(&r);
        NSRect clip = w->validContentRect().value_or(viewFrame);
        NSRect part = NSIntersectionRect(area, clip);
        if (NSIsEmptyRect(part)) return;
        NSRect inView{part.x - viewFrame.x, part.y - viewFrame.y, part.width, part.height};
        if (auto* v = dynamic_cast<NSView*>(view))
            v->setNeedsDisplayInRect(inView);
        else
            view->setNeedsDisplayInRect(inView);
    };
    if (winlayer::isMainThread())
        mark();
    else
        winlayer::performOnThreadAsync(nullptr, mark);
    return 1;
}

BOOL UpdateWindow(HWND hwnd) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    winlayer::performOnThreadAsync(nullptr, [w] {
        if (qelp::View* v = w->contentView()) v->displayIfNeeded();
    });
    return 1;
}

HWND GetActiveWindow() {
    return keyWindow();
}
HWND GetFocus() {
    return keyWindow();
}

HWND SetActiveWindow(HWND hwnd) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return nullptr;
    HWND previous = keyWindow();
    if (!IsWindow(hwnd)) {
        onMain([&] { w->makeFirstResponder(nullptr); });
        return previous;
    }
    if (auto p = NSWindow::fromHandle(previous))
        p->performMessage(WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    WPARAM activate = WA_ACTIVE | (onMain([&] { return w->isMiniaturized(); }) ? 0x10000u : 0u);
    if (w->performMessage(WM_ACTIVATE, activate, reinterpret_cast<LPARAM>(keyWindow())) != 0) return nullptr;
    w->performMessage(WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND SetFocus(HWND hwnd) {
    HWND previous = keyWindow();
    if (auto w = NSWindow::fromHandle(hwnd))
        onMain([&] { w->makeFirstResponder(nullptr); });
    else if (auto p = NSWindow::fromHandle(previous))
        onMain([&] { p->resignFirstResponder(); });
    return previous;
}

// A cursor handle is the address of a platform cursor, which the cursor's owner keeps alive; a
// handle whose cursor has gone is refused.
HCURSOR GetCursor() {
    return onMain([] { return reinterpret_cast<HCURSOR>(qelp::Cursor::current().get()); });
}

HCURSOR SetCursor(HCURSOR cursor) {
    return onMain([&] {
        HCURSOR previous = reinterpret_cast<HCURSOR>(qelp::Cursor::current().get());
        if (cursor) {
            std::shared_ptr<qelp::Cursor> c = qelp::Cursor::fromHandle(cursor);
            if (!c) return previous;
            c->set();
            // Every hide that the layer made is undone.
            while (g_cursorHideCounter.load() > 0) {
                g_cursorHideCounter.fetch_sub(1);
                qelp::Cursor::unhide();
            }
            return previous;
        }
        int n = g_cursorHideCounter.load();
        if (n < 0) {
            winlayer::logErrorIn("SetCursor", "NEGATIVE cursor-hide counter: %d", n);
            g_cursorHideCounter.store(0);
        }
        // Hides do not nest: a second SetCursor(0) leaves the one hide in place.
        if (g_cursorHideCounter.load() == 0) {
            qelp::Cursor::hide();
            g_cursorHideCounter.fetch_add(1);
        }
        return previous;
    });
}

BOOL GetCursorPos(POINT* point) {
    if (!point) return 0;
    NSPoint p = onMain([] { return qelp::mouseLocation(); });
    *point = POINTFromNSPoint(&p);
    return 1;
}

int16_t GetKeyState(uint32_t key) {
    const uint32_t flags = onMain([] { return qelp::modifierFlags(); });
    const uint32_t buttons = onMain([] { return qelp::pressedMouseButtons(); });
    auto down = [](bool on) -> uint16_t { return on ? 0x8000 : 0; };
    uint16_t state = 0;
    switch (key) {
    case 0x01:
        state = down(buttons & 1);
        break;
    case 0x02:
        state = down(buttons & 2);
        break;
    case 0x04:
        state = down(buttons & 4);
        break;
    case 0x10:
    case 0xA0:
    case 0xA1:
        state = down(flags & NSEventModifierShift);
        break;
    case 0x11:
    case 0xA2:
    case 0xA3:
        state = down(flags & NSEventModifierControl);
        break;
    case 0x12:
    case 0xA4:
    case 0xA5:
        state = down(flags & NSEventModifierOption);
        break;
    case 0x5B:
    case 0x5C:
        state = down(flags & NSEventModifierCommand);
        break;
    case 0x14:
        state = (flags & NSEventModifierCapsLock) ? 1 : 0;
        break;
    case 0x90:
        state = (flags & NSEventModifierNumericPad) ? 1 : 0;
        break;
    default:
        break;
    }
    return int16_t(state);
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    if (!rect) return 0;
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    NSRect f = onMain([&] { return w->frame(); });
    *rect = RECTFromNSRect(&f);
    return 1;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
    if (!rect) return 0;
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    // The window's own rectangles may read its views: on the main thread.
    NSRect r = onMain([&] {
        if (auto bounds = w->clipViewBounds()) {
            NSRect b = *bounds;
            // A document narrower than the clip view is centred at a negative origin: the client
            // rectangle is the document's part of the clip view.
            auto normalise = [](float& origin, float& extent) {
                if (origin < 0) {
                    const float d = -origin;
                    origin = d; // shifted right by d, then inset by d on both sides
                    extent -= 2 * d;
                } else {
                    origin = 0;
                }
            };
            normalise(b.x, b.width);
            normalise(b.y, b.height);
            return b;
        }
        if (auto valid = w->validContentRect()) return *valid;
        return w->contentViewFrame();
    });
    *rect = RECTFromNSRect(&r);
    return 1;
}

int32_t MapWindowPoints(HWND from, HWND to, POINT* points, uint32_t count) {
    auto src = NSWindow::fromHandle(from);
    auto dst = NSWindow::fromHandle(to);
    if (!src && !dst) return 0;
    NSRect sf = src ? onMain([&] { return src->frame(); }) : NSRect{};
    NSRect df = dst ? onMain([&] { return dst->frame(); }) : NSRect{};
    int32_t dx = int32_t(df.x) - int32_t(sf.x);
    int32_t dy = int32_t(df.y) - int32_t(sf.y);
    if (points)
        for (uint32_t i = 0; i < count; ++i) {
            points[i].x += dx;
            points[i].y += dy;
        }
    return int32_t((uint32_t(dx) & 0xFFFF) | (uint32_t(dy) << 16));
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
    if (!point) return 0;
    // Only a live window: anything else is never taken as one.
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    NSRect f = onMain([&] { return w->frame(); });
    NSPoint p{float(point->x) + f.x, float(point->y) + f.y};
    *point = POINTFromNSPoint(&p);
    return 1;
}
