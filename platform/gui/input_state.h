#pragma once

#include "platform/base/api.h"
#include "platform/base/geometry.h"

namespace qelp {

// Modifier flags as the window layer reads them.
enum ModifierFlag : unsigned {
    kModifierCapsLock = 0x10000, // Caps Lock is on
    kModifierShift = 0x20000,
    kModifierControl = 0x40000,
    kModifierOption = 0x80000,      // Alt
    kModifierCommand = 0x100000,    // the Windows (Super) key
    kModifierNumericPad = 0x200000, // Num Lock is on
};

// Mouse buttons: bit 0 left, bit 1 right, bit 2 middle, bits 3 and 4 back and forward.
enum MouseButtonBit : unsigned {
    kMouseLeft = 0x1,
    kMouseRight = 0x2,
    kMouseMiddle = 0x4,
    kMouseBack = 0x8,
    kMouseForward = 0x10,
};

// The keyboard's modifier state now, with the lock states that the application has seen in the
// key events it received (the desktop offers no query for them). Main thread only.
QEL_PLATFORM_API unsigned modifierFlags();
// The mouse buttons held down now.
QEL_PLATFORM_API unsigned pressedMouseButtons();
// The mouse position in the system's coordinates.
QEL_PLATFORM_API Point mouseLocation();
// The desktop's double-click interval, in seconds.
QEL_PLATFORM_API double doubleClickInterval();

} // namespace qelp
