// Keyboard and mouse messages of a remote window's local window, turned into the system's input
// records. One mouse state is shared by all windows: the last record sent, the drag origin and
// the world corner being dragged.

#include <algorithm>
#include <cstring>

#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"

namespace {

enum : uint32_t {
    kWmKeyDown = 0x100,
    kWmKeyUp = 0x101,
    kSysKeyDown = 0x104,
    kSysKeyUp = 0x105,
    kMouseMove = 0x200,
    kLeftDown = 0x201,
    kLeftUp = 0x202,
    kRightDown = 0x204,
    kRightUp = 0x205,
    kMiddleDown = 0x207,
    kMiddleUp = 0x208,
    kWheel = 0x20A,
    kHorizontalWheel = 0x20E,
};

enum : uint8_t { kActionDown = 1, kActionUp = 2, kActionMove = 3, kActionWheel = 4 };
constexpr uint8_t kForceRecord = 0x80; // in the buttons byte: the next message sends a record
// Entries of the window layer's cursor table shown over the world's corners.
constexpr int kCursorGripTopRight = 10, kCursorGripTopLeft = 12;

// Shared by all windows, so `lock` is held for the whole handling of a mouse message. `captured`
// is only compared with a window's address, never dereferenced. The low three bits of `buttons`
// are left, right and middle as last sent; an originX of -1 means that no drag is under way.
struct MouseState {
    std::mutex lock;
    int16_t x = 0, y = 0;
    uint8_t action = 0, button = 0, buttons = 0;
    int32_t originX = -1, originY = 0;
    uint32_t grip = 0; // 1 the world's top-right corner, 2 its top-left corner
    const void* captured = nullptr;
};

MouseState& Mouse() {
    static MouseState state;
    return state;
}

// Coordinates go low byte first, so an x of -2 becomes 0xFE, 0xFF. b5 and b6 depend on the action:
// the changed button and the buttons held for clicks and moves, the horizontal and vertical steps
// for the wheel.
void Send(QELClnSys* sys, int16_t x, int16_t y, uint8_t action, uint8_t b5, uint8_t b6) {
    uint8_t record[8] = {
        uint8_t(x), uint8_t(uint16_t(x) >> 8), uint8_t(y), uint8_t(uint16_t(y) >> 8), action, b5, b6, 0};
    sys->InputMouse(record, sizeof(record));
}

} // namespace

// Takes the lock that MouseMessage holds from start to end, so nothing MouseMessage calls may call
// this on the same thread.
void QELForceNextMouseRecord() {
    std::lock_guard<std::mutex> guard(Mouse().lock);
    Mouse().buttons |= kForceRecord;
}

bool QELClnWnd::KeyMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const QELHeld<QELClnSys> sys = Sys();
    if (!sys) return false;
    if (message == kWmKeyDown || message == kSysKeyDown) {
        sys->KeyMessage(0x530, wParam, lParam);
        return true;
    }
    if (message == kWmKeyUp || message == kSysKeyUp) {
        sys->KeyMessage(0x531, wParam, lParam);
        ScheduleRefresh(false, 250);
        return true;
    }
    return false;
}

// True means the message was consumed, which is also the answer when a drag, a grip or an
// unchanged state keeps it from being sent.
bool QELClnWnd::MouseMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const QELHeld<QELClnSys> sys = Sys();
    QELSysHost* host = QELGetSysHost();
    if (!sys || !host->IsApplicationActive()) return false;
    MouseState& m = Mouse();
    std::lock_guard<std::mutex> guard(m.lock);
    if (message == kWheel || message == kHorizontalWheel) {
        const int32_t d = int16_t(uint16_t(wParam >> 16));
        if (d == 0) return false;
        // One step for each 60 units: 120 gives 2 and -180 gives -3. A smaller turn still counts
        // as one step, and the clamp keeps the count within a signed byte.
        int32_t steps = d / 60;
        if (steps == 0) steps = d > 0 ? 1 : -1;
        const uint8_t s = uint8_t(int8_t(std::clamp(steps, -127, 127)));
        // A wheel record carries the position last stored from a button or move message, not the
        // one in lParam.
        Send(sys.get(), m.x, m.y, kActionWheel, message == kHorizontalWheel ? s : 0,
             message == kWheel ? s : 0);
        return true;
    }
    static const uint32_t handled[] = {kMouseMove, kLeftDown,   kLeftUp,  kRightDown,
                                       kRightUp,   kMiddleDown, kMiddleUp};
    if (std::find(std::begin(handled), std::end(handled), message) == std::end(handled)) return false;
    // Each half is read as signed: 0xFFFB is -5, a point left of or above the origin.
    const int16_t px = int16_t(uint16_t(lParam)), py = int16_t(uint16_t(uintptr_t(lParam) >> 16));
    std::shared_ptr<void> cursor;

    if (IsWorldDragWindow(true)) {
        // Capture ends before the drag test below, so the release itself moves nothing; the grip
        // is then worked out afresh from the pointer's position.
        if (message == kLeftUp) {
            m.captured = nullptr;
            m.originX = -1;
            m.buttons |= kForceRecord;
        }
        if (m.captured == this && m.originX != -1) {
            const int32_t dx = px - m.originX, dy = py - m.originY;
            bool moved = false;
            // Dragging the top-right corner by (10, -5) passes (0, -5, 10, 5); the top-left corner
            // passes (10, -5, -10, 5).
            if (m.grip == 1) {
                moved = sys->MoveSizeWorld(0, dy, dx, -dy);
            } else if (m.grip == 2) {
                moved = sys->MoveSizeWorld(dx, dy, -dx, -dy);
            } else {
                _HQEL_WORLD world{};
                if (sys->GetWorld(&world) == QEL_OK && !(world.flags & 0x10000))
                    moved = sys->MoveSizeWorld(dx, dy, 0, 0);
            }
            // The origin advances only when the world moved. After a refusal the next message
            // measures from the old origin, so the distance isn't lost.
            if (moved) {
                m.buttons |= kForceRecord;
                m.originX = px;
                m.originY = py;
            }
            if (moved || m.grip) return true;
        } else if (m.captured != this) {
            _HQEL_WORLD world{};
            sys->GetWorld(&world);
            const _QEL_RECT& r = world.rect;
            // Each grip is the 8 pixels next to a top corner, edges included: with right at 1920
            // and top at 0, x from 1912 to 1920 and y from 0 to 8.
            const bool nearTop = py >= r.top && py <= r.top + 8;
            m.grip = nearTop && px >= r.right - 8 && px <= r.right ? 1
                     : nearTop && px >= r.left && px <= r.left + 8 ? 2
                                                                   : 0;
        }
        // Away from the corners the force bit makes the code below read the real button state and
        // send a record even if the pointer hasn't moved.
        if (!m.grip) m.buttons |= kForceRecord;
        // The corners resize the world: their cursors say so.
        if (m.grip) cursor = host->SystemCursor(m.grip == 1 ? kCursorGripTopRight : kCursorGripTopLeft);
    }
    // Without a grip the remote cursor, or the default one, comes back.
    sys->ApplyCursor(cursor ? &cursor : nullptr);

    uint8_t buttons;
    // An ordinary move trusts the stored buttons; a click or a forced record asks the host, whose
    // high bit 0x8000 means the key is down.
    if (message == kMouseMove && !(m.buttons & kForceRecord)) {
        buttons = m.buttons;
    } else {
        buttons = 0;
        const uint32_t keys[] = {1, 2, 4};
        for (int i = 0; i < 3; ++i)
            if (host->GetKeyState(keys[i]) & 0x8000) buttons |= uint8_t(1 << i);
    }
    if ((buttons & 0x1) && m.captured != this) {
        m.captured = this;
        m.originX = px;
        m.originY = py;
    } else if (!(buttons & 0x1) && m.captured == this) {
        m.captured = nullptr;
        m.originX = -1;
    }
    // Must come after the capture update above, which a corner drag depends on; the remote side
    // sees nothing of the pointer while a corner is gripped.
    if (m.grip != 0) return true;
    if (!(m.buttons & kForceRecord) && buttons == m.buttons && px == m.x && py == m.y) return true;
    m.x = px;
    m.y = py;
    // One record for each button that changed, in the order left, right, middle, each with the
    // buttons as they are after its own change; a plain move when none did.
    const uint8_t was = m.buttons & 0x7;
    uint8_t now = was;
    bool reported = false;
    for (int i = 0; i < 3; ++i) {
        const uint8_t bit = uint8_t(1 << i);
        // With left held before and only right held now, two records go out: left up with buttons
        // 0, then right down with buttons 2.
        if ((buttons & bit) == (was & bit)) continue;
        now = uint8_t((now & ~bit) | (buttons & bit));
        m.action = (buttons & bit) ? kActionDown : kActionUp;
        m.button = uint8_t(i + 1);
        m.buttons = now;
        if (m.action == kActionUp) ScheduleRefresh(false, 250);
        Send(sys.get(), m.x, m.y, m.action, m.button, m.buttons);
        reported = true;
    }
    // Also clears the force bit, so one request yields one forced report.
    m.buttons = buttons;
    if (!reported) {
        m.action = kActionMove;
        m.button = 0;
        Send(sys.get(), m.x, m.y, m.action, m.button, m.buttons);
    }
    return true;
}
