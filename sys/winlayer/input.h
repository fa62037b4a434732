#pragma once

// Keyboard and mouse events in the platform's terms, and their translation into window messages.

#include <cstdint>
#include <vector>

#include "platform/gui/input_state.h"
#include "sys/winlayer/geometry.h"
#include "sys/winlayer/win_types.h"

class QKeyEvent;

// Platform event types.
enum : uint32_t {
    NSEventTypeLeftMouseDown = 1,
    NSEventTypeLeftMouseUp = 2,
    NSEventTypeRightMouseDown = 3,
    NSEventTypeRightMouseUp = 4,
    NSEventTypeMouseMoved = 5,
    NSEventTypeLeftMouseDragged = 6,
    NSEventTypeRightMouseDragged = 7,
    NSEventTypeMouseEntered = 8,
    NSEventTypeMouseExited = 9,
    NSEventTypeKeyDown = 10,
    NSEventTypeKeyUp = 11,
    NSEventTypeFlagsChanged = 12,
    NSEventTypeScrollWheel = 22,
    NSEventTypeOtherMouseDown = 25,
    NSEventTypeOtherMouseUp = 26,
    NSEventTypeOtherMouseDragged = 27,
};

// Platform modifier bits, the platform layer's.
enum : uint32_t {
    NSEventModifierCapsLock = qelp::kModifierCapsLock,
    NSEventModifierShift = qelp::kModifierShift,
    NSEventModifierControl = qelp::kModifierControl,
    NSEventModifierOption = qelp::kModifierOption,
    NSEventModifierCommand = qelp::kModifierCommand,
    NSEventModifierNumericPad = qelp::kModifierNumericPad,
};

// One keyboard or mouse event with the fields that the translation reads. Key codes are the
// platform's key codes (the set that the key maps translate from), whatever the keyboard's own.
struct PlatformEvent {
    uint32_t type = 0;
    uint32_t modifierFlags = 0;
    uint32_t keyCode = 0;
    bool isARepeat = false;
    int clickCount = 0;
    NSPoint locationInWindow;
    double deltaX = 0, deltaY = 0;
    double scrollingDeltaX = 0, scrollingDeltaY = 0;
    bool hasPreciseScrollingDeltas = false;
    // The buttons held when the event is handled: bit 0 first, bit 1 second, bit 2 third.
    uint32_t pressedMouseButtons = 0;
    // Whether the location lies on the window's content view.
    bool hitsContent = true;

    // Copies with one wheel axis zeroed.
    PlatformEvent resetWheelX() const;
    PlatformEvent resetWheelY() const;
};

struct TranslatedMessage {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const TranslatedMessage& o) const {
        return msg == o.msg && wParam == o.wParam && lParam == o.lParam;
    }
};

namespace winlayer {

enum class Translation { Send, NoMessage, Dropped };

struct MouseTranslation {
    Translation outcome;
    TranslatedMessage message;
};

// The parts of wheel amounts below one step that a window's messages have not carried yet, per
// axis. A later turn in the same direction adds them, so that a fine-grained wheel or a touchpad
// that moves by fractions of a step still scrolls; a turn the other way drops them.
struct WheelRemainder {
    double x = 0, y = 0;
};

// The mouse message of an event at the given position (what locationForEvent gives). With a
// remainder, wheel amounts carry their fractions over to the next event of the axis.
MouseTranslation translateMouseEvent(const PlatformEvent& e, bool preciseScrollingSupported, NSPoint location,
                                     WheelRemainder* remainder = nullptr);

struct KeyTranslation {
    Translation outcome;
    std::vector<TranslatedMessage> messages;
};

// The key messages of an event. A flags change gives one message per changed modifier bit, in
// the order Caps Lock, Shift, Control, Option, Command, numeric pad, so that no key stays down;
// lastFlags is updated.
KeyTranslation translateKeyEvent(const PlatformEvent& e, uint32_t& lastFlags);

// The platform key code of an X11 key code (evdev code + 8); 0xFF when there is none.
uint32_t platformKeyCodeFromX11(uint32_t x11KeyCode);
// The platform key code of a Qt key event (from its native key code, else from its key).
uint32_t platformKeyCodeFromQt(const QKeyEvent* e);

} // namespace winlayer
