#include "sys/winlayer/input.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <QWheelEvent>

#include <cmath>
#include <set>

#include "platform/gui/application.h"
#include "sys/winlayer/input_filter.h"
#include "sys/winlayer/ns_window.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_messages.h"

PlatformEvent PlatformEvent::resetWheelX() const {
    PlatformEvent c = *this;
    c.deltaX = 0;
    c.scrollingDeltaX = 0;
    return c;
}

PlatformEvent PlatformEvent::resetWheelY() const {
    PlatformEvent c = *this;
    c.deltaY = 0;
    c.scrollingDeltaY = 0;
    return c;
}

namespace winlayer {

namespace {

bool nonZero(double v) {
    return v != 0 || std::isnan(v);
}

// The wheel amount as the signed high word. Amounts beyond 16 bits are clamped, so that a fast
// wheel never wraps into the opposite direction.
uint32_t wheelWord(double amount) {
    if (std::isnan(amount)) return 0;
    amount = std::clamp(std::trunc(amount), -32768.0, 32767.0);
    return uint32_t(uint16_t(int16_t(amount)));
}

uint32_t foldRightModifier(uint32_t code) {
    switch (code) {
    case 54:
        return 55; // right Command
    case 60:
        return 56; // right Shift
    case 61:
        return 58; // right Option
    case 62:
        return 59; // right Control
    default:
        return code;
    }
}

const uint32_t kModifierOrder[] = {NSEventModifierCapsLock, NSEventModifierShift,
                                   NSEventModifierControl,  NSEventModifierOption,
                                   NSEventModifierCommand,  NSEventModifierNumericPad};

// The modifier bit of a (folded) key code; 0 for other keys.
uint32_t modifierBitOfKey(uint32_t code) {
    switch (code) {
    case 57:
        return NSEventModifierCapsLock;
    case 56:
        return NSEventModifierShift;
    case 59:
        return NSEventModifierControl;
    case 58:
        return NSEventModifierOption;
    case 55:
        return NSEventModifierCommand;
    default:
        return 0;
    }
}

// The left-hand key of a modifier bit; 0xFF for the numeric-pad flag, which has no key.
uint32_t keyOfModifierBit(uint32_t bit) {
    switch (bit) {
    case NSEventModifierCapsLock:
        return 57;
    case NSEventModifierShift:
        return 56;
    case NSEventModifierControl:
        return 59;
    case NSEventModifierOption:
        return 58;
    case NSEventModifierCommand:
        return 55;
    default:
        return 0xFF;
    }
}

} // namespace

MouseTranslation translateMouseEvent(const PlatformEvent& e, bool precise, NSPoint location,
                                     WheelRemainder* remainder) {
    MouseTranslation t{Translation::NoMessage, {0, 0, 0}};
    UINT msg = 0;
    uint32_t wheel = 0;
    bool release = false;
    switch (e.type) {
    case NSEventTypeLeftMouseDown:
        msg = WM_LBUTTONDOWN;
        break;
    case NSEventTypeLeftMouseUp:
        msg = WM_LBUTTONUP;
        release = true;
        break;
    case NSEventTypeRightMouseDown:
        msg = WM_RBUTTONDOWN;
        break;
    case NSEventTypeRightMouseUp:
        msg = WM_RBUTTONUP;
        release = true;
        break;
    case NSEventTypeMouseMoved:
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeOtherMouseDragged:
        msg = WM_MOUSEMOVE;
        break;
    case NSEventTypeOtherMouseDown:
        msg = e.clickCount > 1 ? WM_MBUTTONDBLCLK : WM_MBUTTONDOWN;
        break;
    case NSEventTypeOtherMouseUp:
        msg = WM_MBUTTONUP;
        release = true;
        break;
    case NSEventTypeScrollWheel: {
        double x = precise ? e.scrollingDeltaX : e.deltaX;
        bool horizontal = nonZero(x);
        msg = horizontal ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL;
        double amount;
        if (precise) {
            amount = horizontal ? e.scrollingDeltaX : e.scrollingDeltaY;
            if (!e.hasPreciseScrollingDeltas) amount *= 60;
        } else {
            amount = horizontal ? e.deltaX : e.deltaY;
        }
        if (remainder && std::isfinite(amount)) {
            double& carried = horizontal ? remainder->x : remainder->y;
            if ((carried < 0 && amount > 0) || (carried > 0 && amount < 0)) carried = 0;
            amount += carried;
            carried = amount - std::trunc(amount);
        }
        wheel = wheelWord(amount);
        break;
    }
    default:
        return t; // entered, exited and unknown types map to no message
    }
    // Events off the content view (title bar, frame) are dropped; a button release is delivered
    // all the same, so that a button pressed in the window never stays down for the receiver.
    if (!e.hitsContent && !release) {
        t.outcome = Translation::Dropped;
        return t;
    }
    uint32_t flags = 0;
    if (e.modifierFlags & NSEventModifierControl) flags |= MK_CONTROL;
    if (e.modifierFlags & NSEventModifierShift) flags |= MK_SHIFT;
    if (e.pressedMouseButtons & 1) flags |= MK_LBUTTON;
    if (e.pressedMouseButtons & 2) flags |= MK_RBUTTON;
    if (e.pressedMouseButtons & 4) flags |= MK_MBUTTON;
    t.outcome = Translation::Send;
    t.message = TranslatedMessage{msg, WPARAM(flags | (wheel << 16)),
                                  LPARAM(PackCoordinates(location.x, location.y))};
    return t;
}

KeyTranslation translateKeyEvent(const PlatformEvent& e, uint32_t& lastFlags) {
    KeyTranslation t{Translation::NoMessage, {}};
    const uint32_t flags = e.modifierFlags;
    if (e.type == NSEventTypeFlagsChanged) {
        if (flags == lastFlags) {
            t.outcome = Translation::Dropped;
            return t;
        }
        const uint32_t changed = flags ^ lastFlags;
        lastFlags = flags;
        const uint32_t eventKey = foldRightModifier(e.keyCode);
        for (uint32_t bit : kModifierOrder) {
            if (!(changed & bit)) continue;
            uint32_t key = modifierBitOfKey(eventKey) == bit ? eventKey : keyOfModifierBit(bit);
            if (key == 0xFF) key = eventKey;
            t.messages.push_back(
                TranslatedMessage{(flags & bit) ? UINT(WM_KEYDOWN) : UINT(WM_KEYUP), key, 0});
        }
        if (!t.messages.empty()) t.outcome = Translation::Send;
        return t;
    }
    UINT msg;
    if (e.type == NSEventTypeKeyUp)
        msg = WM_KEYUP;
    else if (e.type == NSEventTypeKeyDown)
        msg = WM_KEYDOWN;
    else
        return t;
    t.outcome = Translation::Send;
    t.messages.push_back(
        TranslatedMessage{msg, foldRightModifier(e.keyCode), e.isARepeat ? LPARAM(0x40000001) : LPARAM(0)});
    return t;
}

namespace {

// X11 key codes of a PC keyboard (evdev code + 8) to platform key codes.
struct X11Key {
    uint8_t x11, platform;
};
const X11Key kX11Keys[] = {
    {9, 53},    {10, 18},   {11, 19},   {12, 20},   {13, 21},   {14, 23},   {15, 22},   {16, 26},
    {17, 28},   {18, 25},   {19, 29},   {20, 27},   {21, 24},   {22, 51},   {23, 48},   {24, 12},
    {25, 13},   {26, 14},   {27, 15},   {28, 17},   {29, 16},   {30, 32},   {31, 34},   {32, 31},
    {33, 35},   {34, 33},   {35, 30},   {36, 36},   {37, 59},   {38, 0},    {39, 1},    {40, 2},
    {41, 3},    {42, 5},    {43, 4},    {44, 38},   {45, 40},   {46, 37},   {47, 41},   {48, 39},
    {49, 50},   {50, 56},   {51, 42},   {52, 6},    {53, 7},    {54, 8},    {55, 9},    {56, 11},
    {57, 45},   {58, 46},   {59, 43},   {60, 47},   {61, 44},   {62, 60},   {63, 67},   {64, 58},
    {65, 49},   {66, 57},   {67, 122},  {68, 120},  {69, 99},   {70, 118},  {71, 96},   {72, 97},
    {73, 98},   {74, 100},  {75, 101},  {76, 109},  {77, 71},   {78, 107},  {79, 89},   {80, 91},
    {81, 92},   {82, 78},   {83, 86},   {84, 87},   {85, 88},   {86, 69},   {87, 83},   {88, 84},
    {89, 85},   {90, 82},   {91, 65},   {94, 10},   {95, 103},  {96, 111},  {104, 76},  {105, 62},
    {106, 75},  {107, 105}, {108, 61},  {110, 115}, {111, 126}, {112, 116}, {113, 123}, {114, 124},
    {115, 119}, {116, 125}, {117, 121}, {118, 114}, {119, 117}, {125, 81},  {127, 113}, {133, 55},
    {134, 54},  {135, 110},
};

uint32_t platformKeyCodeFromQtKey(int key) {
    static const char letters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                   45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
    static const uint8_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return uint32_t(letters[key - Qt::Key_A]);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return digits[key - Qt::Key_0];
    static const uint8_t fkeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return fkeys[key - Qt::Key_F1];
    switch (key) {
    case Qt::Key_Escape:
        return 53;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 48;
    case Qt::Key_Backspace:
        return 51;
    case Qt::Key_Return:
        return 36;
    case Qt::Key_Enter:
        return 76;
    case Qt::Key_Space:
        return 49;
    case Qt::Key_Minus:
        return 27;
    case Qt::Key_Equal:
        return 24;
    case Qt::Key_BracketLeft:
        return 33;
    case Qt::Key_BracketRight:
        return 30;
    case Qt::Key_Semicolon:
        return 41;
    case Qt::Key_Apostrophe:
        return 39;
    case Qt::Key_QuoteLeft:
        return 50;
    case Qt::Key_Backslash:
        return 42;
    case Qt::Key_Comma:
        return 43;
    case Qt::Key_Period:
        return 47;
    case Qt::Key_Slash:
        return 44;
    case Qt::Key_Shift:
        return 56;
    case Qt::Key_Control:
        return 59;
    case Qt::Key_Alt:
        return 58;
    case Qt::Key_AltGr:
        return 61;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
        return 55;
    case Qt::Key_Super_R:
        return 54;
    case Qt::Key_CapsLock:
        return 57;
    case Qt::Key_NumLock:
        return 71;
    case Qt::Key_Left:
        return 123;
    case Qt::Key_Right:
        return 124;
    case Qt::Key_Down:
        return 125;
    case Qt::Key_Up:
        return 126;
    case Qt::Key_Home:
        return 115;
    case Qt::Key_End:
        return 119;
    case Qt::Key_PageUp:
        return 116;
    case Qt::Key_PageDown:
        return 121;
    case Qt::Key_Delete:
        return 117;
    case Qt::Key_Insert:
        return 114;
    case Qt::Key_Menu:
        return 110;
    default:
        return 0xFF;
    }
}

// Held modifier keys (platform key codes), tracked from the key events of the layer's windows on
// the main thread. Caps Lock is the platform's: its application-wide filter has seen each key
// event before the window's filter turns it into a platform event.
std::set<uint32_t> g_heldModifiers;
// The window that was last told of the held modifiers; they are released there before another
// window is told of them, whichever of the two hears first of an activation change.
std::weak_ptr<NSWindow> g_modifierWindow;

uint32_t trackedFlags() {
    qelp::Application* app = qelp::Application::instance();
    uint32_t f = app ? (app->lockFlags() & uint32_t(NSEventModifierCapsLock)) : 0u;
    for (uint32_t k : g_heldModifiers)
        f |= modifierBitOfKey(foldRightModifier(k));
    return f;
}

uint32_t flagsFromQt(Qt::KeyboardModifiers m) {
    uint32_t f = 0;
    if (m & Qt::ShiftModifier) f |= NSEventModifierShift;
    if (m & Qt::ControlModifier) f |= NSEventModifierControl;
    if (m & Qt::AltModifier) f |= NSEventModifierOption;
    if (m & Qt::MetaModifier) f |= NSEventModifierCommand;
    return f;
}

uint32_t buttonsFromQt(Qt::MouseButtons b) {
    return ((b & Qt::LeftButton) ? 1u : 0u) | ((b & Qt::RightButton) ? 2u : 0u) |
           ((b & Qt::MiddleButton) ? 4u : 0u);
}

} // namespace

uint32_t platformKeyCodeFromX11(uint32_t x11KeyCode) {
    for (const X11Key& k : kX11Keys)
        if (k.x11 == x11KeyCode) return k.platform;
    return 0xFF;
}

uint32_t platformKeyCodeFromQt(const QKeyEvent* e) {
    if (e->nativeScanCode() != 0) {
        uint32_t code = platformKeyCodeFromX11(e->nativeScanCode());
        if (code != 0xFF) return code;
    }
    return platformKeyCodeFromQtKey(e->key());
}

} // namespace winlayer

// ---- Qt input of a window becomes platform events

namespace {

PlatformEvent mouseEvent(NSWindow* w, const QWidget* view, uint32_t type, const QSinglePointEvent* e) {
    PlatformEvent ev;
    ev.type = type;
    ev.modifierFlags = winlayer::flagsFromQt(e->modifiers()) |
                       (winlayer::trackedFlags() & uint32_t(NSEventModifierCapsLock));
    QPointF p = e->position();
    NSRect cv = w->contentViewFrame();
    ev.locationInWindow = NSPoint{float(cv.x + p.x()), float(cv.y + (view->height() - p.y()))};
    ev.hitsContent = view->rect().contains(p.toPoint());
    ev.pressedMouseButtons = winlayer::buttonsFromQt(e->buttons());
    return ev;
}

// Delivers the press or release and returns the event that the handler got.
PlatformEvent pressOrRelease(NSWindow* w, const QWidget* view, const QMouseEvent* e, bool press,
                             int clickCount) {
    uint32_t type;
    if (e->button() == Qt::LeftButton)
        type = press ? NSEventTypeLeftMouseDown : NSEventTypeLeftMouseUp;
    else if (e->button() == Qt::RightButton)
        type = press ? NSEventTypeRightMouseDown : NSEventTypeRightMouseUp;
    else
        type = press ? NSEventTypeOtherMouseDown : NSEventTypeOtherMouseUp;
    PlatformEvent ev = mouseEvent(w, view, type, e);
    ev.clickCount = clickCount;
    switch (type) {
    case NSEventTypeLeftMouseDown:
        w->mouseDown(ev);
        break;
    case NSEventTypeLeftMouseUp:
        w->mouseUp(ev);
        break;
    case NSEventTypeRightMouseDown:
        w->rightMouseDown(ev);
        break;
    case NSEventTypeRightMouseUp:
        w->rightMouseUp(ev);
        break;
    case NSEventTypeOtherMouseDown:
        w->otherMouseDown(ev);
        break;
    default:
        w->otherMouseUp(ev);
        break;
    }
    return ev;
}

bool isModifierKey(uint32_t code) {
    return code >= 54 && code <= 62;
}

// A key release held back for a moment: the X server repeats a held key as a release and a
// press with the same time stamp, and Qt marks such a pair only when both have arrived together.
// A press of the same key at the same time turns the held release into a repeat; anything else,
// or the end of the wait, delivers it.
struct HeldRelease {
    bool active = false;
    std::weak_ptr<NSWindow> window;
    PlatformEvent event;
    quint32 scanCode = 0;
    quint64 timestamp = 0;
    unsigned generation = 0;
};
HeldRelease g_held;

void deliverHeldRelease() {
    if (!g_held.active) return;
    g_held.active = false;
    if (auto w = g_held.window.lock()) w->keyUp(g_held.event);
}

// Whether the press is the second half of an auto-repeat pair whose release is held.
bool takeHeldRepeat(NSWindow* w, const QKeyEvent* e) {
    if (!g_held.active) return false;
    auto held = g_held.window.lock();
    if (held.get() == w && e->nativeScanCode() == g_held.scanCode && e->timestamp() == g_held.timestamp) {
        g_held.active = false;
        return true;
    }
    deliverHeldRelease();
    return false;
}

void keyPress(NSWindow* w, const QKeyEvent* e) {
    uint32_t code = winlayer::platformKeyCodeFromQt(e);
    const bool repeat = takeHeldRepeat(w, e) || e->isAutoRepeat();
    PlatformEvent ev;
    ev.keyCode = code;
    if (isModifierKey(code)) {
        if (repeat) return;
        if (code != 57) winlayer::g_heldModifiers.insert(code);
        winlayer::g_modifierWindow = w->weak_from_this();
        ev.type = NSEventTypeFlagsChanged;
        ev.modifierFlags = winlayer::trackedFlags();
        w->flagsChanged(ev);
        return;
    }
    ev.type = NSEventTypeKeyDown;
    ev.isARepeat = repeat;
    ev.modifierFlags = winlayer::trackedFlags() |
                       ((e->modifiers() & Qt::KeypadModifier) ? uint32_t(NSEventModifierNumericPad) : 0u);
    w->keyDown(ev);
}

// A flags-changed event that tells the window the modifiers as the layer now holds them.
void reportTrackedFlags(NSWindow* w) {
    PlatformEvent ev;
    ev.type = NSEventTypeFlagsChanged;
    ev.keyCode = 0xFF; // each changed bit is reported with its left-hand key
    ev.modifierFlags = winlayer::trackedFlags();
    w->flagsChanged(ev);
}

void keyRelease(NSWindow* w, const QKeyEvent* e) {
    // Of an auto-repeat pair only the press is a repeat of the key; the release is dropped.
    if (e->isAutoRepeat()) return;
    deliverHeldRelease();
    uint32_t code = winlayer::platformKeyCodeFromQt(e);
    PlatformEvent ev;
    ev.keyCode = code;
    if (isModifierKey(code)) {
        if (code == 57) return; // Caps Lock changes state on its presses only
        winlayer::g_heldModifiers.erase(code);
        winlayer::g_modifierWindow = w->weak_from_this();
        ev.type = NSEventTypeFlagsChanged;
        ev.modifierFlags = winlayer::trackedFlags();
        w->flagsChanged(ev);
        return;
    }
    ev.type = NSEventTypeKeyUp;
    ev.modifierFlags = winlayer::trackedFlags() |
                       ((e->modifiers() & Qt::KeypadModifier) ? uint32_t(NSEventModifierNumericPad) : 0u);
    if (e->nativeScanCode() == 0) {
        w->keyUp(ev); // no X server, no repeat pairs
        return;
    }
    g_held = HeldRelease{true,           w->weak_from_this(),  ev, e->nativeScanCode(),
                         e->timestamp(), g_held.generation + 1};
    const unsigned generation = g_held.generation;
    winlayer::performOnMainAfter(50, [generation] {
        if (g_held.active && g_held.generation == generation) deliverHeldRelease();
    });
}

} // namespace

namespace winlayer {

// What the layer tracks of a window's input, kept in step with the desktop when the window
// gains or loses the keyboard.
struct InputOfWindow {
    static void pressed(WindowEventFilter& f, const PlatformEvent& ev, bool press) {
        uint32_t bit = 0;
        switch (ev.type) {
        case NSEventTypeLeftMouseDown:
        case NSEventTypeLeftMouseUp:
            bit = 1;
            break;
        case NSEventTypeRightMouseDown:
        case NSEventTypeRightMouseUp:
            bit = 2;
            break;
        default:
            bit = 4;
            break;
        }
        f.m_buttonsDown = press ? (f.m_buttonsDown | bit) : (f.m_buttonsDown & ~bit);
        f.m_lastMouse = ev;
    }
    static void moved(WindowEventFilter& f, const PlatformEvent& ev) { f.m_lastMouse = ev; }

    // The window lost the keyboard: what it was told is held is released, since the releases
    // themselves will go to another window (or none). A modifier held on would turn the next
    // key into a shortcut on the receiver.
    static void releaseHeld(WindowEventFilter& f, NSWindow* w) {
        deliverHeldRelease();
        struct Button {
            uint32_t bit, type;
        };
        const Button buttons[] = {
            {1, NSEventTypeLeftMouseUp}, {2, NSEventTypeRightMouseUp}, {4, NSEventTypeOtherMouseUp}};
        for (const Button& b : buttons) {
            if (!(f.m_buttonsDown & b.bit)) continue;
            f.m_buttonsDown &= ~b.bit;
            PlatformEvent ev = f.m_lastMouse;
            ev.type = b.type;
            ev.pressedMouseButtons = f.m_buttonsDown;
            ev.clickCount = 1;
            if (b.type == NSEventTypeLeftMouseUp)
                w->mouseUp(ev);
            else if (b.type == NSEventTypeRightMouseUp)
                w->rightMouseUp(ev);
            else
                w->otherMouseUp(ev);
        }
        auto told = g_modifierWindow.lock();
        if (!told || told.get() == w) releaseModifiers(w);
    }

    static void releaseModifiers(NSWindow* w) {
        g_modifierWindow.reset();
        if (g_heldModifiers.empty()) return;
        g_heldModifiers.clear();
        reportTrackedFlags(w);
    }

    // The window gained the keyboard: the modifiers are taken from the keyboard as it is now
    // (the desktop's state: the X server's under X11), and the window told of any difference.
    static void resynchronise(NSWindow* w) {
        if (auto told = g_modifierWindow.lock(); told && told.get() != w) releaseModifiers(told.get());
        g_modifierWindow = w->weak_from_this();
        const uint32_t real = qelp::modifierFlags();
        const uint32_t bits[] = {NSEventModifierShift, NSEventModifierControl, NSEventModifierOption,
                                 NSEventModifierCommand};
        for (uint32_t bit : bits) {
            bool held = false;
            for (auto it = g_heldModifiers.begin(); it != g_heldModifiers.end();) {
                if (modifierBitOfKey(foldRightModifier(*it)) != bit) {
                    ++it;
                } else if (real & bit) {
                    held = true;
                    ++it;
                } else {
                    it = g_heldModifiers.erase(it);
                }
            }
            if ((real & bit) && !held) g_heldModifiers.insert(keyOfModifierBit(bit));
        }
        reportTrackedFlags(w);
    }
};

} // namespace winlayer

bool winlayer::WindowEventFilter::eventFilter(QObject* watched, QEvent* event) {
    // The handlers may release the last outside reference: the window lives through the call.
    auto w = NSWindow::fromHandle(m_owner->handle());
    if (!w) return false;
    qelp::Window::EventScope scope(w.get());
    if (watched == static_cast<QObject*>(w->widget())) {
        if (event->type() == QEvent::WindowDeactivate) {
            InputOfWindow::releaseHeld(*this, w.get());
            return false;
        }
        if (event->type() == QEvent::WindowActivate) {
            InputOfWindow::resynchronise(w.get());
            return false;
        }
    }
    if (!w->isEnabled()) {
        // A disabled window takes no input; the events go no further either. Shortcuts still
        // reach the menus.
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            event->accept();
            return true;
        default:
            break;
        }
    }
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Every key goes to the window; no shortcut takes it first.
        event->accept();
        return true;
    case QEvent::KeyPress:
        keyPress(w.get(), static_cast<QKeyEvent*>(event));
        return true;
    case QEvent::KeyRelease:
        keyRelease(w.get(), static_cast<QKeyEvent*>(event));
        return true;
    default:
        break;
    }
    // Mouse input counts on the content view only.
    QWidget* view = w->contentView() ? w->contentView()->widget() : nullptr;
    if (watched != static_cast<QObject*>(view)) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        InputOfWindow::pressed(
            *this, pressOrRelease(w.get(), view, static_cast<QMouseEvent*>(event), true, 1), true);
        return true;
    case QEvent::MouseButtonDblClick:
        InputOfWindow::pressed(
            *this, pressOrRelease(w.get(), view, static_cast<QMouseEvent*>(event), true, 2), true);
        return true;
    case QEvent::MouseButtonRelease:
        InputOfWindow::pressed(
            *this, pressOrRelease(w.get(), view, static_cast<QMouseEvent*>(event), false, 1), false);
        return true;
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        Qt::MouseButtons b = e->buttons();
        // Drags with the second or another button have no handler of their own.
        const PlatformEvent ev = mouseEvent(w.get(), view, NSEventTypeMouseMoved, e);
        InputOfWindow::moved(*this, ev);
        if (b & Qt::LeftButton) {
            PlatformEvent drag = ev;
            drag.type = NSEventTypeLeftMouseDragged;
            w->mouseDragged(drag);
        } else if (b == Qt::NoButton) {
            w->mouseMoved(ev);
        }
        return true;
    }
    case QEvent::Wheel: {
        auto* e = static_cast<QWheelEvent*>(event);
        PlatformEvent ev = mouseEvent(w.get(), view, NSEventTypeScrollWheel, e);
        QPoint angle = e->angleDelta();
        QPoint pixel = e->pixelDelta();
        ev.deltaX = angle.x() / 120.0;
        ev.deltaY = angle.y() / 120.0;
        ev.hasPreciseScrollingDeltas = !pixel.isNull();
        ev.scrollingDeltaX = ev.hasPreciseScrollingDeltas ? pixel.x() : ev.deltaX;
        ev.scrollingDeltaY = ev.hasPreciseScrollingDeltas ? pixel.y() : ev.deltaY;
        w->scrollWheel(ev);
        return true;
    }
    case QEvent::Enter:
        w->mouseEntered(mouseEvent(w.get(), view, NSEventTypeMouseEntered, static_cast<QEnterEvent*>(event)));
        return false;
    case QEvent::Leave: {
        PlatformEvent ev;
        ev.type = NSEventTypeMouseExited;
        w->mouseExited(ev);
        return false;
    }
    default:
        return false;
    }
}
