/*
 * Translates Qt's keyboard and mouse state into the platform's own bits and units, keeping no
 * state between calls.
 */
#include "platform/gui/input_state.h"

#include <QCursor>
#include <QGuiApplication>
#include <QStyleHints>

#include "platform/gui/application.h"
#include "platform/gui/screen.h"

namespace qelp {

// Asks the window system for the keys held now, not as of the last event. Shift with Alt gives
// 0x20000 | 0x80000 = 0xA0000; without an Application the lock bits stay clear.
unsigned modifierFlags() {
    const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
    unsigned flags = 0;
    if (m & Qt::ShiftModifier) {
        flags |= kModifierShift;
    }
    if (m & Qt::ControlModifier) {
        flags |= kModifierControl;
    }
    if (m & Qt::AltModifier) {
        flags |= kModifierOption;
    }
    if (m & Qt::MetaModifier) {
        flags |= kModifierCommand;
    }
    if (Application* app = Application::instance()) {
        flags |= app->lockFlags();
    }
    return flags;
}

// Buttons combine as bits: left and middle together give 0x1 | 0x4 = 0x5.
unsigned pressedMouseButtons() {
    const Qt::MouseButtons b = QGuiApplication::mouseButtons();
    unsigned bits = 0;
    if (b & Qt::LeftButton) {
        bits |= kMouseLeft;
    }
    if (b & Qt::RightButton) {
        bits |= kMouseRight;
    }
    if (b & Qt::MiddleButton) {
        bits |= kMouseMiddle;
    }
    if (b & Qt::BackButton) {
        bits |= kMouseBack;
    }
    if (b & Qt::ForwardButton) {
        bits |= kMouseForward;
    }
    return bits;
}

Point mouseLocation() {
    return pointFromQt(QCursor::pos());
}

double doubleClickInterval() {
    // Qt counts in milliseconds, so 400 becomes 0.4.
    return QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
}

} // namespace qelp
