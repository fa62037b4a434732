/*
 * Gives a remote window its local window and turns that window's messages into calls on the window
 * object. Creation runs on the main thread, links window and object in both directions, and then
 * attaches a LayerWindow, through which the object works on the local window. Messages come back
 * through the class procedure, which holds a reference on the object while WindowProc handles
 * them. Destruction takes the same route as a message and undoes the links before the window goes.
 * The main and focus windows and the host's hooks are shared by all these windows.
 */
#include "sys/objects/cln_wnd_window.h"

#include <atomic>
#include <mutex>

#include "framework/qel_core.h"
#include "framework/qel_var_impl.h"
#include "platform/base/notification_center.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/winlayer/screen_info.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"

namespace {

// Atomic because the hook is called from whatever thread changed the image. ImageChanged loads it
// once, so the pointer it tests is the pointer it calls.
std::atomic<QELLocalImageHook> g_imageHook{nullptr};

// Set once by the host before its first window is made and read on the main thread.
std::mutex g_hooksLock;
QELLocalWindowHooks g_hooks;

// Returns a copy, so the lock is already free when a hook runs and a slow hook holds up nobody who
// reads or sets the table.
QELLocalWindowHooks Hooks() {
    std::lock_guard<std::mutex> guard(g_hooksLock);
    return g_hooks;
}

void ImageChanged(HWND hwnd, const RECT* rect) {
    if (const QELLocalImageHook hook = g_imageHook.load()) hook(hwnd, rect);
}

// 40 ms gives about 25 ticks a second. Each tick refreshes the stored visibility and then calls
// Tick.
constexpr uint32_t kTimerMs = 40;
constexpr uint32_t kActivatedByClick = 2;
constexpr uint32_t kMenuMaximize = 0x801B, kMenuRestore = 0x801C;
constexpr uint32_t kKindI32 = 34;
constexpr uint32_t kOperMenuCommand = QELCC("mocl");

// The desktop window (or flag 0x800 window) made last, and the window that last had the focus.
std::atomic<HWND> g_mainWindow{nullptr};
// Set on WM_SETFOCUS and not cleared when the focus leaves, so it still names the window to go
// back to.
std::atomic<HWND> g_focusWindow{nullptr};

void LogError(const char* format, const char* text) {
    QELCoreLogFn()(35, QEL_LOG_ERROR, QEL_E_SYSTEM, format, text);
}

// Prefers the window that last had the focus and falls back to the main window. Both are tested
// with IsWindow because a stored handle may name a window that is gone; with neither left, the
// activation stays as it is.
void HandFocusBack() {
    const HWND focus = g_focusWindow.load();
    if (focus && IsWindow(focus)) {
        if (GetActiveWindow() != focus) SetActiveWindow(focus);
        return;
    }
    const HWND main = g_mainWindow.load();
    if (main && IsWindow(main)) SetActiveWindow(main);
}

// The notifications name the window object by its address; receivers compare it, never
// dereference it unchecked.
qelp::Value ObjectInfo(QELClnWnd* window) {
    qelp::Value info = qelp::Value::dictionary();
    // The address travels as a plain number and carries no reference, so the notification does not
    // keep the window object alive.
    info.set("qelObjPtr", qelp::Value(static_cast<long long>(reinterpret_cast<uintptr_t>(window))));
    return info;
}

// The seam of the window object over a window of the layer. The layer marshals its calls to the
// main thread; visibility asked from elsewhere (the window's queues, which must not wait for the
// main thread) is the state the procedure last saw.
class LayerWindow : public QELWndLocal {
public:
    LayerWindow(QELClnWnd* window, HWND hwnd) : m_window(window), m_hwnd(hwnd) { Refresh(); }

    bool IsVisible() override {
        // On the main thread the state is read afresh, so the answer there does not depend on the
        // last timer tick.
        if (winlayer::isMainThread()) Refresh();
        return m_visible.load();
    }
    void SetVisible(bool visible) override {
        if (visible) {
            // A minimised window counts as not visible in Refresh, so it is restored before it is
            // shown.
            if (IsIconic(m_hwnd)) _ShowWindow(m_hwnd, SW_RESTORE);
            SetWindowPos(m_hwnd, nullptr, 0, 0, 0, 0, 0x657);
        } else {
            SetWindowPos(m_hwnd, nullptr, 0, 0, 0, 0, 0x697);
        }
        // Stored at once, so other threads see the new state without waiting. The posted
        // WM_SHOWWINDOW later makes the procedure read the real state and, when showing, apply the
        // bounds.
        m_visible = visible;
        PostMessage(m_hwnd, WM_SHOWWINDOW, visible ? 1 : 0, 0);
    }
    void SetFrame(const RECT& f) override {
        SetWindowPos(m_hwnd, nullptr, f.left, f.top, f.right - f.left, f.bottom - f.top, 0x414);
    }
    void SetTitle(const std::string& title) override { SetWindowText(m_hwnd, title.c_str()); }
    void InvalidateRect(const RECT& rect) override { ::InvalidateRect(m_hwnd, &rect, 0); }
    void ImageChanged(const RECT& rect) override { ::ImageChanged(m_hwnd, &rect); }
    // Called on the off-draw queue, which the main thread may be waiting for: no call here waits
    // for the main thread. The layer clips the rectangle to the view.
    void ImageReplaced() override {
        // The hook is told first, with null for a replaced image, so a window with its own copy
        // knows of the new image before it is asked to redraw. The rectangle is far larger than a
        // window, 1048576 pixels a side, which spares asking for the client size here.
        const RECT everything{0, 0, 1 << 20, 1 << 20};
        ::ImageChanged(m_hwnd, nullptr);
        ::InvalidateRect(m_hwnd, &everything, 0);
    }
    // Waits for the main thread to ask the hooks, so it must not be called from a queue the main
    // thread may be waiting for.
    bool GetGeometry(QELLocalGeometry* out) override {
        if (!GetWindowRect(m_hwnd, &out->frame) || !GetClientRect(m_hwnd, &out->client)) return false;
        POINT origin{0, 0};
        if (ClientToScreen(m_hwnd, &origin)) {
            const RECT& f = out->frame;
            const int32_t w = out->client.right - out->client.left, h = out->client.bottom - out->client.top;
            // The insets are the distances from the client area to the outer frame. Frame
            // {100,78,900,700} with an 800 x 600 client area whose origin is at (100,100) on the
            // screen gives {0,22,0,0}.
            out->insets = {origin.x - f.left, origin.y - f.top, f.right - (origin.x + w),
                           f.bottom - (origin.y + h)};
        } else {
            out->insets = {GetSystemMetrics(32), GetSystemMetrics(33), GetSystemMetrics(32),
                           GetSystemMetrics(4)};
        }
        const QELLocalWindowHooks hooks = Hooks();
        const HWND hwnd = m_hwnd;
        winlayer::performOnThreadAndWait(nullptr, [&] {
            // A missing hook gives false here and 0 for the scale, the value that means the scale
            // is not known.
            out->autoresizes = hooks.autoresizesContent && hooks.autoresizesContent(hwnd);
            out->frameScale = hooks.frameScale ? hooks.frameScale(hwnd) : 0;
        });
        return true;
    }
    bool ScrollPosition(int bar, int32_t* pos) override {
        SCROLLINFO info{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS, 0, 0, 0, 0, 0};
        if (!GetScrollInfo(m_hwnd, bar, &info)) return false;
        *pos = info.nPos;
        return true;
    }
    bool IsKeyWindow() override { return GetFocus() == m_hwnd; }
    bool IsEnabled() override { return IsWindowEnabled(m_hwnd) != 0; }
    void SetEnabled(bool enabled) override { EnableWindow(m_hwnd, enabled ? 1 : 0); }
    void Miniaturize() override { QueueFrameAction(m_hwnd, FrameAction::Miniaturize); }
    void EnterFullScreen() override { QueueFrameAction(m_hwnd, FrameAction::EnterFullScreen); }
    void RestoreFrame() override { QueueFrameAction(m_hwnd, FrameAction::Restore); }
    void Destroy() override {
        // The procedure runs on the main thread even when the last reference goes elsewhere.
        QELClnWnd* window = m_window;
        // Both values are copied because the procedure drops the object's hold on this
        // LayerWindow, which may then be deleted while the call still runs. The lambda therefore
        // uses nothing of this.
        const HWND hwnd = m_hwnd;
        winlayer::performOnThreadAndWait(nullptr, [window, hwnd] {
            // The handle is compared again on the main thread: when the window has already been
            // taken down, a second Destroy does nothing.
            if (window->LocalWindow() == hwnd) window->WindowProc(hwnd, NSW_WINDOW_DESTROYED, 0, 0);
        });
    }
    // Main thread.
    void Refresh() { m_visible = IsWindowVisible(m_hwnd) && !IsIconic(m_hwnd); }

private:
    QELClnWnd* const m_window;
    const HWND m_hwnd;
    std::atomic<bool> m_visible{false};
};

// Sends the full-screen change to the menu component that mirrors the session's menus.
void SendMenuCommand(QELClnSys* sys, uint32_t command) {
    iQELBundle* menu = sys ? sys->FindMirrorTargetMenu() : nullptr;
    if (!menu) return;
    QELVarsImpl<iQELVars> in(0);
    in.Append(new QELVarImpl<iQELVar>(kKindI32, 4, &command));
    menu->DoOper(kOperMenuCommand, &in, nullptr);
    // FindMirrorTargetMenu hands over a reference, which is given back here once the operation has
    // been made.
    menu->Release();
}

} // namespace

void QELSetLocalImageHook(QELLocalImageHook hook) {
    g_imageHook = hook;
}

// Replaces the whole table: an entry left null in the new one also removes the hook set before it.
void QELSetLocalWindowHooks(const QELLocalWindowHooks& hooks) {
    std::lock_guard<std::mutex> guard(g_hooksLock);
    g_hooks = hooks;
}

void QELCreateLocalWindow(QELClnWnd* window) {
    if (!window) return;
    HWND made = nullptr;
    const QELHeld<QELClnSys> sys = window->Sys();
    winlayer::performOnThreadAndWait(nullptr, [&] {
        // Tested on the main thread, where creations run one after the other, so two callers
        // cannot both make a window. The later one leaves `made` null and attaches nothing.
        if (window->LocalWindow()) return;
        window->Layout();
        RECT r = window->TargetFrame();
        if (window->IsDesktopWindow()) {
            _HQEL_WORLD world{};
            if (sys) sys->GetGeometry(nullptr, &world, nullptr);
            const _QEL_RECT& c = world.rect2;
            // Moves the frame so that its centre falls on the centre of rect2, keeping its size.
            // With rect2 {0,0,1000,800} and r {0,0,800,600}, dx and dy are both 100 and r becomes
            // {100,100,900,700}. Insets {0,22,0,0} then grow it to {100,78,900,700}, the outer
            // frame that CreateWindowEx is given.
            const int32_t dx = (c.left + (c.right - c.left) / 2) - (r.left + (r.right - r.left) / 2);
            const int32_t dy = (c.top + (c.bottom - c.top) / 2) - (r.top + (r.bottom - r.top) / 2);
            r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
            const RECT insets = window->FrameInsets();
            r = {r.left - insets.left, r.top - insets.top, r.right + insets.right, r.bottom + insets.bottom};
            QELScreenInfo screen{0, QELRectFromRect32(&r), {}, 0};
            if (FillScreenInfoForRect(&screen)) {
                const _QEL_RECT& visible = screen.workArea;
                // Each axis is fitted on its own: a frame 1600 wide on a work area 1440 wide takes
                // the area's left and right edges, while a height that fits is kept. A frame that
                // is small enough is not moved, and when no screen is found nothing changes.
                if (r.right - r.left > visible.right - visible.left) {
                    r.left = visible.left;
                    r.right = visible.right;
                }
                if (r.bottom - r.top > visible.bottom - visible.top) {
                    r.top = visible.top;
                    r.bottom = visible.bottom;
                }
            }
        }
        WNDCLASSEX wc{};
        if (!GetClassInfoEx(nullptr, kQELSessionWindowClass, &wc)) {
            // Cleared again, so that nothing the failed query may have written gets into the
            // registration.
            wc = WNDCLASSEX{};
            wc.cbSize = sizeof(WNDCLASSEX);
            wc.lpfnWndProc = &QELClnWndClassProc;
            wc.lpszClassName = kQELSessionWindowClass;
            if (!RegisterClassEx(&wc))
                LogError("Could not register window class: %s", kQELSessionWindowClass);
        }
        const std::string title = window->LocalTitle(1);
        made = CreateWindowEx(0, kQELSessionWindowClass, title.c_str(), 0, r.left, r.top, r.right - r.left,
                              r.bottom - r.top, static_cast<HWND>(sys ? sys->GetSystemWindow(2) : nullptr),
                              nullptr, nullptr, nullptr);
        if (!made) {
            QELCoreLogFn()(35, QEL_LOG_ERROR, QEL_E_SYSTEM, "Could not create window.");
            return;
        }
        // The class procedure needs both the object's handle and the user data, so messages sent
        // during CreateWindowEx still go to the default procedure. Both are set before the timer
        // starts, so its ticks reach the object.
        window->SetLocalWindow(made);
        SetWindowLongPtr(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
        // Desktop windows scale their content unless the system object forbids it; without a
        // system object scaling is on.
        if (const auto set = Hooks().setAutoresizesContent; set && window->IsDesktopWindow())
            set(made, !(sys && sys->IsNoScaling()));
        if (window->IsDesktopWindow() || window->IsFlag800Window(false)) {
            g_mainWindow = made;
            // The new main window does not take the activation from a window that had the focus
            // and still exists.
            HandFocusBack();
        }
        SetTimer(made, NSW_IMAGE_TIMER_ID, kTimerMs, nullptr);
    });
    if (made) {
        window->AttachLocal(std::make_shared<LayerWindow>(window, made));
        if (g_mainWindow.load() == made && IsWindowVisible(made)) SetActiveWindow(made);
        // The window's item in the program's Window menu; it goes with the window.
        AddWindowsItem(made, window->MenuTitle().c_str());
    }
    if (window->IsDesktopWindow())
        qelp::NotificationCenter::defaultCenter().post("QELCLN_ClnWndDidCreate", window, ObjectInfo(window));
}

LRESULT QELClnWndClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The user data is cleared on this thread before its object goes, so a set word names a live
    // object; one being destroyed refuses the reference.
    auto* window = reinterpret_cast<QELClnWnd*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    // The reference keeps the object alive through the whole message, even when handling it drops
    // the others. The result is saved before Release, after which the object may be gone.
    if (window && window->LocalWindow() == hwnd && window->AddRef() > 0) {
        const LRESULT result = window->WindowProc(hwnd, message, wParam, lParam);
        window->Release();
        return result;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

intptr_t QELClnWnd::WindowProc(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const QELHeld<QELClnSys> sys = Sys();
    const auto refresh = [this] {
        // Does nothing while no LayerWindow is attached: the timer starts before AttachLocal is
        // called, so a tick may come in between.
        if (auto* local = dynamic_cast<LayerWindow*>(Local().get())) local->Refresh();
    };
    switch (message) {
    case WM_TIMER:
        if (wParam == NSW_IMAGE_TIMER_ID) {
            refresh();
            Tick();
        }
        return 0;
    case NSW_PASTEBOARD_CHANGED:
        if (sys) sys->PasteboardChanged();
        return 0;
    case WM_CLOSE:
        // The window stays: the workspace decides what the close means.
        qelp::NotificationCenter::defaultCenter().post("QELCLN_ClnWndShouldClose", hwnd, ObjectInfo(this));
        return 0;
    case NSW_WINDOW_DESTROYED: {
        // The object lets go of the window first, then the globals and the user data are cleared,
        // and the window itself is destroyed last. Messages sent by the closing calls thus find no
        // object and take the default procedure.
        m_hwnd = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_local.reset();
        }
        HWND self = hwnd;
        // Clears the global only if it names this window. A failed exchange writes the current
        // value into self, which is why self is set again before the second one. The main window
        // goes first, so HandFocusBack cannot choose the window being destroyed.
        g_mainWindow.compare_exchange_strong(self, nullptr);
        self = hwnd;
        if (g_focusWindow.compare_exchange_strong(self, nullptr)) HandFocusBack();
        SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
        KillTimer(hwnd, NSW_IMAGE_TIMER_ID);
        RemoveWindowsItem(hwnd);
        // Out of full screen before the window goes: a later turn would find it hidden or gone,
        // and leaving full screen then would show the destroyed window again.
        if (const auto leave = Hooks().leaveFullScreen) leave(hwnd);
        _ShowWindow(hwnd, SW_HIDE);
        DestroyWindow(hwnd);
        return 0;
    }
    case WM_ACTIVATE:
        if ((wParam & 0xFFFF) == kActivatedByClick) Activate();
        QELForceNextMouseRecord();
        break;
    case WM_HSCROLL:
    case WM_VSCROLL: {
        SCROLLINFO info{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS, 0, 0, 0, 0, 0};
        const int bar = message == WM_HSCROLL ? SB_HORZ : SB_VERT;
        // SB_HORZ is 0 and SB_VERT is 1, so the bar number serves as the index. The message then
        // goes on to the default procedure.
        if (GetScrollInfo(hwnd, bar, &info)) m_scrollPos[bar] = info.nPos;
        break;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP:
        // Key messages end here and do not reach the default procedure.
        KeyMessage(message, wParam, lParam);
        return 0;
    case WM_SHOWWINDOW:
        refresh();
        if (wParam) {
            ApplyBounds(3);
            if (m_flags & 0x4000000) SetActiveWindow(hwnd);
        }
        break;
    case NSW_INVALIDATE_SCREEN:
        InvalidateScreen();
        // Paints at once instead of waiting for a paint message. WM_PAINT has no case of its own,
        // so it ends in DefWindowProc.
        return WindowProc(hwnd, WM_PAINT, 0, 0);
    case WM_SIZE:
    case WM_MOVE: {
        SetNextRequestDelay(0);
        Layout();
        // Only the size codes 10 and 11 stand for the full-screen change and are sent on to the
        // menu; other sizes are not.
        if (message == WM_SIZE && (wParam == 10 || wParam == 11))
            SendMenuCommand(sys.get(), wParam == 10 ? kMenuMaximize : kMenuRestore);
        if (IsDesktopWindow() && sys) {
            _HQEL_WORLD world{};
            sys->GetGeometry(nullptr, &world, nullptr);
            RECT r{world.rect.left, world.rect.top, world.rect.right, world.rect.bottom};
            const RECT frame = WindowFrame(), insets = FrameInsets();
            const int32_t dx = frame.left - r.left, dy = frame.top - r.top;
            r = {r.left - insets.left, r.top - insets.top, r.right + insets.right, r.bottom + insets.bottom};
            // The world's size is compared with the frame's only after the insets are added, so
            // the frame's borders do not count as growth. A world of 800 x 600 with insets
            // {0,22,0,0} gives 800 x 622; a frame of 820 x 622 then yields dw 20 and dh 0.
            const int32_t dw = (frame.right - frame.left) - (r.right - r.left);
            const int32_t dh = (frame.bottom - frame.top) - (r.bottom - r.top);
            sys->MoveSizeWorld(dx, dy, dw, dh);
            RefreshScrollAndTitle();
        }
        break;
    }
    case WM_SIZING:
    case WM_MOVING:
        SetNextRequestDelay(0);
        if (IsDesktopWindow()) {
            Layout();
            UpdateTitle();
            return 1;
        }
        break;
    case WM_WINDOWPOSCHANGING:
        // Added to every pending position change, so that moving or sizing a window does not
        // change its place in the stacking order.
        if (lParam) reinterpret_cast<WINDOWPOS*>(lParam)->flags |= SWP_NOZORDER;
        break;
    case WM_SETFOCUS:
        g_focusWindow = hwnd;
        break;
    case NSW_SCREEN_CHANGED:
        MarkRebuild();
        if (IsDesktopWindow())
            qelp::NotificationCenter::defaultCenter().post("QELCLN_ClnWndContextChanged", this,
                                                           ObjectInfo(this));
        return 0;
    case NSW_RELOAD:
        RequestInvalidate();
        return 0;
    case NSW_TAKE_COLOR:
        // The filled image is shown at once: the screen is invalidated and painted.
        if (TakeColor(uint32_t(wParam))) WindowProc(hwnd, NSW_INVALIDATE_SCREEN, 0, 0);
        return 0;
    case NSW_MARK_REMOTE_UPDATES:
    case NSW_MARK_LOCAL_UPDATES:
    case NSW_TRACK_RATES:
    case NSW_TEST_MODE1:
        // Accepted without effect, and kept from the default procedure.
        return 0;
    default:
        if (message >= WM_MOUSE_RANGE_FIRST && message <= WM_MOUSE_RANGE_LAST) {
            if (sys && sys->IsApplicationActive()) {
                // Mouse input goes to the window object only while the application is active;
                // otherwise, or without a system object, the arrow cursor is shown. What
                // MouseMessage does not take goes on to the default procedure.
                if (MouseMessage(message, wParam, lParam)) return 0;
            } else {
                QELGetSysHost()->ShowArrowCursor();
            }
        }
        break;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}
