/*
 * Keeps the registered window classes and the lists of own and foreign windows, and implements the
 * class and window calls on top of them. Creating a window looks up the class record for its
 * procedure, builds the window on the main thread and appends it to the window list, whose
 * reference holds it until a queued removal takes it out. One mutex guards these lists; it is
 * released before any wait for the main thread, because work there takes the same mutex. Platform
 * state is read and changed through onMain, or through a queued task where the caller does not
 * wait.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/gui/application.h"
#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "sys/winlayer/window_lists.h"

using winlayer::onMain;

namespace {

// A registered class: the caller's record as given (40 or 48 bytes' worth of fields) and an own
// copy of its name, which the lookups compare, so that a caller's string that goes away never
// makes the layer read freed memory.
struct ClassRecord {
    // Tells which of the two records below was filled; the other stays zeroed, and the lookups
    // convert from the filled one.
    bool ex = false;
    WNDCLASS plain{};
    WNDCLASSEX extended{};
    std::string name;
};

// The mutex is not recursive, so a function that holds it must not call one that locks it again,
// such as isInWindowList or ensureWindowList.
struct Lists {
    std::mutex mutex;
    std::vector<ClassRecord> classes;
    // Set together with messageWindow and that window's entry in windows, under one lock, so the
    // three agree whenever the mutex is free.
    bool windowListCreated = false;
    std::vector<std::shared_ptr<NSWindow>> windows;
    std::vector<std::shared_ptr<NSWindow>> foreign;
    std::shared_ptr<NSWinWindow> messageWindow;
};

Lists& lists() {
    // Created on first use and never freed, like the windows it holds.
    static auto* l = new Lists();
    return *l;
}

bool validName(const char* name) {
    return name && *name;
}

// The layer's own lasting copy of a class name, which the lookups hand out in place of the
// caller's pointer. Never freed: a name once handed out stays readable after UnregisterClass.
const char* internedName(const std::string& name) {
    // The set has no lock of its own: both callers hold the list mutex. Its nodes do not move on
    // insertion, so pointers handed out earlier stay good, and a repeated name yields the same
    // pointer.
    static auto* names = new std::set<std::string>();
    return names->insert(name).first->c_str();
}

// The caller must hold the mutex and be done with the result before releasing it: the pointer
// leads into the vector, where a later push_back or erase can invalidate it.
const ClassRecord* findClassLocked(const char* name) {
    if (!validName(name)) return nullptr;
    for (const ClassRecord& c : lists().classes)
        if (c.name == name) return &c;
    return nullptr;
}

// The caller holds the mutex. A null handle is refused before the search, so it is a member of no
// list.
bool contains(const std::vector<std::shared_ptr<NSWindow>>& v, HWND hwnd) {
    return hwnd && std::any_of(v.begin(), v.end(), [&](const auto& w) { return w->handle() == hwnd; });
}

// Removes the window from the list on the main thread, later; the list's reference is dropped
// outside the lock.
void scheduleRemoval(bool foreign, HWND hwnd) {
    // The task carries the handle, not a reference, and searches again when it runs. If two
    // removals were queued for one window, the second finds nothing and returns.
    winlayer::performOnThreadAsync(nullptr, [foreign, hwnd] {
        std::shared_ptr<NSWindow> dropped;
        {
            Lists& l = lists();
            std::lock_guard<std::mutex> lock(l.mutex);
            auto& v = foreign ? l.foreign : l.windows;
            auto it = std::find_if(v.begin(), v.end(), [&](const auto& w) { return w->handle() == hwnd; });
            if (it == v.end()) return;
            // Moving the last reference out matters because the window's destructor may then run;
            // declared before the lock's block, this one is released after the mutex, so a
            // destructor that asks for the lists cannot block on it.
            dropped = *it;
            v.erase(it);
        }
    });
}

// The layer's window of a handle that is a member of the window list.
std::shared_ptr<NSWinWindow> listedWinWindow(HWND hwnd) {
    // A window in the foreign list alone is refused here, and the cast refuses a listed window of
    // another class; callers see null for both.
    if (!winlayer::isInWindowList(hwnd)) return nullptr;
    return std::dynamic_pointer_cast<NSWinWindow>(NSWindow::fromHandle(hwnd));
}

} // namespace

namespace winlayer {

// Checks the flag twice, because the lock has to be released while the main thread makes the
// window.
void ensureWindowList() {
    {
        std::lock_guard<std::mutex> lock(lists().mutex);
        if (lists().windowListCreated) return;
    }
    // The hidden message window is made on the main thread, outside the lock.
    auto w = onMain([] { return NSWinWindow::windowWithWndProc(nullptr); });
    // The flag stays false on failure, so the next call tries again.
    if (!w) return;
    std::lock_guard<std::mutex> lock(lists().mutex);
    // Two threads can both pass the first check and each make a window. The later one stops here,
    // and its window is released after the lock, as locals are destroyed in reverse order.
    if (lists().windowListCreated) return;
    lists().windowListCreated = true;
    lists().messageWindow = w;
    lists().windows.push_back(w);
}

// Does not create the window: the result is null until ensureWindowList has succeeded once. The
// caller gets its own reference, usable after the lock is gone.
std::shared_ptr<NSWinWindow> messageWindow() {
    std::lock_guard<std::mutex> lock(lists().mutex);
    return lists().messageWindow;
}

void appendToWindowList(const std::shared_ptr<NSWindow>& w) {
    // Has to come before the lock, since it takes the same mutex. It also puts the message window
    // ahead of the first created one; if that fails, the window is still appended.
    ensureWindowList();
    std::lock_guard<std::mutex> lock(lists().mutex);
    lists().windows.push_back(w);
}

bool isInWindowList(HWND hwnd) {
    std::lock_guard<std::mutex> lock(lists().mutex);
    return contains(lists().windows, hwnd);
}

bool isInForeignList(HWND hwnd) {
    std::lock_guard<std::mutex> lock(lists().mutex);
    return contains(lists().foreign, hwnd);
}

} // namespace winlayer

// ---- classes

namespace {

// Keeps the first record of a name; a known name changes nothing and still succeeds.
template <class Record> BOOL registerClassRecord(const Record* wc) {
    if (!wc || !validName(wc->lpszClassName)) return 0;
    std::lock_guard<std::mutex> lock(lists().mutex);
    // Search and insertion share one lock, so two threads registering the same name cannot both
    // add a record.
    if (findClassLocked(wc->lpszClassName)) return 1;
    ClassRecord r;
    if constexpr (std::is_same_v<Record, WNDCLASSEX>) {
        r.ex = true;
        r.extended = *wc;
    } else {
        r.plain = *wc;
    }
    r.name = wc->lpszClassName;
    lists().classes.push_back(std::move(r));
    return 1;
}

} // namespace

BOOL RegisterClass(const WNDCLASS* wc) {
    return registerClassRecord(wc);
}

// cbSize is not examined.
BOOL RegisterClassEx(const WNDCLASSEX* wc) {
    return registerClassRecord(wc);
}

// Removes the record under its name alone; the instance is ignored and existing windows are not
// looked at. A later registration of the name can then supply a new record.
BOOL UnregisterClass(const char* className, HINSTANCE) {
    if (!validName(className)) return 0;
    std::lock_guard<std::mutex> lock(lists().mutex);
    auto& v = lists().classes;
    auto it = std::find_if(v.begin(), v.end(), [&](const ClassRecord& c) { return c.name == className; });
    if (it == v.end()) return 0;
    v.erase(it);
    return 1;
}

// Leaves the caller's record untouched on failure and does not read its cbSize. A class registered
// in the short form is widened, with its small icon null.
BOOL GetClassInfoEx(HINSTANCE, const char* className, WNDCLASSEX* out) {
    if (!out) return 0;
    std::lock_guard<std::mutex> lock(lists().mutex);
    const ClassRecord* c = findClassLocked(className);
    if (!c) return 0;
    if (c->ex) {
        *out = c->extended;
    } else {
        const WNDCLASS& p = c->plain;
        *out = WNDCLASSEX{sizeof(WNDCLASSEX), p.style,        p.lpfnWndProc, p.cbClsExtra,
                          p.cbWndExtra,       p.hInstance,    p.hIcon,       p.hCursor,
                          p.hbrBackground,    p.lpszMenuName, nullptr,       nullptr};
    }
    // Replaces the class name pointer from the record, or the null placed above, and must run
    // under the lock because the name set relies on it.
    out->lpszClassName = internedName(c->name);
    return 1;
}

BOOL GetClassInfo(HINSTANCE, const char* className, WNDCLASS* out) {
    if (!out) return 0;
    std::lock_guard<std::mutex> lock(lists().mutex);
    const ClassRecord* c = findClassLocked(className);
    if (!c) return 0;
    if (!c->ex) {
        *out = c->plain;
    } else {
        // The short form has no room for cbSize and the small icon, so these two are dropped.
        const WNDCLASSEX& e = c->extended;
        *out = WNDCLASS{e.style, e.lpfnWndProc, e.cbClsExtra,    e.cbWndExtra,   e.hInstance,
                        e.hIcon, e.hCursor,     e.hbrBackground, e.lpszMenuName, nullptr};
    }
    out->lpszClassName = internedName(c->name);
    return 1;
}

// ---- windows

HWND CreateWindowEx(uint32_t, const char* className, const char* windowName, uint32_t, int32_t x, int32_t y,
                    int32_t width, int32_t height, HWND, void*, HINSTANCE, void*) {
    NSRect frame{float(x), float(y), float(width), float(height)};
    WNDCLASSEX rec{};
    rec.cbSize = sizeof(WNDCLASSEX);
    std::string name;
    // An unknown, empty or null class name is no failure: name stays empty, and the window is made
    // with a null procedure and without a factory.
    if (GetClassInfoEx(nullptr, className, &rec)) name = className;
    WNDPROC proc = name.empty() ? nullptr : rec.lpfnWndProc;
    NSWinWindowFactory factory = name.empty() ? NSWinWindowFactory{} : FindWindowClassFactory(name);
    // The caller gives the outer frame while creation takes the content area. The style value 15
    // must match the one passed to windowWithWndProc below, or the area would be worked out for a
    // different frame.
    NSRect content = winlayer::onMain([&] { return qelp::Window::contentRectForFrameRect(frame, 15); });
    std::string title = windowName ? windowName : "";
    // Keeps a null name apart from an empty one: null leaves the new window's title alone, while
    // an empty string sets an empty title.
    bool hasTitle = windowName != nullptr;
    // The whole creation runs on the main thread, where the platform's windows live.
    std::shared_ptr<NSWinWindow> w = onMain([&]() -> std::shared_ptr<NSWinWindow> {
        auto created =
            factory ? factory(proc, content) : NSWinWindow::windowWithWndProc(proc, content, 15, 2, false);
        if (!created) return nullptr;
        if (hasTitle) created->setTitle(title.c_str());
        // The list's reference keeps the window alive once the local ones are gone, so the
        // returned handle stays usable. The nested onMain inside runs at once, as this is already
        // the main thread.
        winlayer::appendToWindowList(created);
        return created;
    });
    return w ? w->handle() : nullptr;
}

HWND CreateWindow(const char* className, const char* windowName, uint32_t style, int32_t x, int32_t y,
                  int32_t width, int32_t height, HWND parent, void* menu, HINSTANCE instance, void* param) {
    return CreateWindowEx(0, className, windowName, style, x, y, width, height, parent, menu, instance,
                          param);
}

// Success means that the removal is queued. Until the main loop runs it, IsWindow still answers 1
// and a second call succeeds too.
BOOL DestroyWindow(HWND hwnd) {
    if (winlayer::isInWindowList(hwnd)) {
        scheduleRemoval(false, hwnd);
        return 1;
    }
    if (winlayer::isInForeignList(hwnd)) {
        scheduleRemoval(true, hwnd);
        return 1;
    }
    return 0;
}

BOOL RegisterForeignWindow(HWND hwnd) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    std::lock_guard<std::mutex> lock(lists().mutex);
    // Registering twice keeps one entry, so a single removal is enough. The entry holds a
    // reference to the window until then.
    if (!contains(lists().foreign, hwnd)) lists().foreign.push_back(w);
    return 1;
}

void UnregisterForeignWindow(HWND hwnd) {
    if (winlayer::isInForeignList(hwnd)) scheduleRemoval(true, hwnd);
}

BOOL IsWindow(HWND hwnd) {
    return winlayer::isInWindowList(hwnd) || winlayer::isInForeignList(hwnd);
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int32_t index, LONG_PTR value) {
    switch (index) {
    case GWLP_USERDATA:
    case GWLP_WNDPROC: {
        auto w = listedWinWindow(hwnd);
        if (!w) return 0;
        if (index == GWLP_USERDATA) return w->setWindowUserData(value);
        return reinterpret_cast<LONG_PTR>(w->setWindowProc(reinterpret_cast<WNDPROC>(value)));
    }
    default:
        // Extended style, style, id, instance and parent are accepted and not stored.
        return 0;
    }
}

// A result of 0 is ambiguous: the index is not supported, the handle is not in the window list, or
// the stored value itself is 0.
LONG_PTR GetWindowLongPtr(HWND hwnd, int32_t index) {
    if (index != GWLP_USERDATA && index != GWLP_WNDPROC) return 0;
    auto w = listedWinWindow(hwnd);
    if (!w) return 0;
    return index == GWLP_USERDATA ? w->windowUserData() : reinterpret_cast<LONG_PTR>(w->windowProc());
}

BOOL _ShowWindow(HWND hwnd, uint32_t command) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    return onMain([&]() -> BOOL {
        // Read before the command acts, because the result reports the earlier visibility and not
        // success; an unknown command changes nothing and still returns it.
        BOOL wasVisible = IsWindowVisible(hwnd);
        switch (command) {
        case 0:
            w->orderOut();
            break;
        case 1:
        case 5:
        case 9:
            w->orderFront();
            break;
        case 3:
            w->orderFront();
            // The test makes a repeated maximise command leave an already zoomed window as it is.
            if (!w->isZoomed()) w->zoom();
            break;
        default:
            break;
        }
        return wasVisible;
    });
}

BOOL IsWindowVisible(HWND hwnd) {
    auto w = NSWindow::fromHandle(hwnd);
    // A miniaturized window is not on screen.
    return w && onMain([&] { return w->isVisible() && !w->isMiniaturized(); }) ? 1 : 0;
}

BOOL IsIconic(HWND hwnd) {
    auto w = NSWindow::fromHandle(hwnd);
    return w && onMain([&] { return w->isMiniaturized(); }) ? 1 : 0;
}

// A handle that is no window of the layer counts as enabled.
BOOL IsWindowEnabled(HWND hwnd) {
    auto w = NSWindow::fromHandle(hwnd);
    return !w || w->isEnabled() ? 1 : 0;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    w->setEnabled(enable != 0);
    return 1;
}

void QueueFrameAction(HWND hwnd, FrameAction action) {
    // A delay of 0 still queues, so the call returns before the change even on the main thread.
    // The handle is looked up when the task runs, and a window that has gone by then is skipped.
    winlayer::performOnMainAfter(0, [hwnd, action] {
        const auto w = NSWindow::fromHandle(hwnd);
        if (!w) return;
        switch (action) {
        case FrameAction::Miniaturize:
            if (!w->isMiniaturized()) w->miniaturize();
            break;
        case FrameAction::EnterFullScreen:
            if (!w->isFullScreen()) w->toggleFullScreen();
            break;
        case FrameAction::Restore:
            // One Restore undoes one state: a window that is in full screen is not also taken out
            // of the miniaturised state.
            if (w->isFullScreen())
                w->toggleFullScreen();
            else if (w->isMiniaturized())
                w->deminiaturize();
            break;
        }
    });
}

BOOL AddWindowsItem(HWND hwnd, const char* title) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    const std::string text = title ? title : "";
    return onMain([&]() -> BOOL {
        qelp::Application* app = qelp::Application::instance();
        if (!app || !w->widget()) return 0;
        app->addWindowsItem(w->widget(), text);
        return 1;
    });
}

void RemoveWindowsItem(HWND hwnd) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return;
    onMain([&] {
        if (qelp::Application* app = qelp::Application::instance(); app && w->widget())
            app->removeWindowsItem(w->widget());
    });
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
    if (auto w = NSWindow::fromHandle(hwnd)) {
        // The record lives on this stack frame, so a handler must not keep the pointer after the
        // message returns.
        WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
        w->performMessage(WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    }
    return 1;
}

BOOL SetWindowText(HWND hwnd, const char* text) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    // The comparison reduces a pointer-sized result to 1 or 0 without cutting off its high bits.
    return w->performMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? 1 : 0;
}

// The platform's windows have no parent windows.
HWND GetParentWindow(HWND) {
    return nullptr;
}

HWND GetWindow(HWND hwnd, uint32_t command) {
    if (!hwnd || command > 3) return nullptr; // owner, child and enabled pop-up: none
    // May be null without ending the call: commands 0 and 1 accept any non-null handle, and only 2
    // and 3 need a known window.
    auto self = NSWindow::fromHandle(hwnd);
    return onMain([&]() -> HWND {
        // The application's own stacking, front to back; only the layer's windows have handles.
        std::vector<HWND> order;
        for (int n : qelp::Window::windowNumbersFrontToBack())
            if (auto w = NSWindow::fromPlatformWindow(qelp::Window::withWindowNumber(n)))
                order.push_back(w->handle());
        if (order.empty()) return nullptr;
        if (command == 0) return order.front(); // the frontmost
        if (command == 1) return order.back();  // the backmost
        // With the order A, B, C and the handle of B, command 2 gives A and command 3 gives C.
        // Command 2 on A and command 3 on C give null, as does a handle outside the order.
        auto it = std::find(order.begin(), order.end(), hwnd);
        if (!self || it == order.end()) return nullptr;
        // Command 2 gives the nearest window in front of the handle, command 3 the nearest behind.
        if (command == 2) return it == order.begin() ? nullptr : *std::prev(it);
        return std::next(it) == order.end() ? nullptr : *std::next(it);
    });
}
