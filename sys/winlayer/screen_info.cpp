#include "sys/winlayer/screen_info.h"

#include "platform/gui/window.h"
#include "sys/winlayer/geometry.h"
#include "sys/winlayer/screens.h"
#include "sys/winlayer/threads.h"

BOOL FillScreenInfo(QELScreenInfo* info) {
    if (!info || !NSScreen::isValidDisplayID(info->displayID)) return 0;
    NSScreen* screen = NSScreen::screenWithDisplayID(info->displayID);
    // The screen may go between the two look-ups; its rectangles are then zero.
    const NSRect frame = screen ? screen->frame() : NSRect{};
    const NSRect visible = screen ? screen->visibleFrame() : NSRect{};
    const RECT frame32 = RECTFromNSRect(&frame);
    const RECT visible32 = RECTFromNSRect(&visible);
    info->frame = QELRectFromRect32(&frame32);
    info->workArea = QELRectFromRect32(&visible32);
    return 1;
}

BOOL FillScreenInfoForRect(QELScreenInfo* info) {
    if (!info) return 0;
    const _QEL_RECT& f = info->frame;
    // The centre lies between the edges, so it fits the 16-bit point.
    const QELPoint16 centre16{int16_t(f.left + (f.right - f.left) / 2),
                              int16_t(f.top + (f.bottom - f.top) / 2)};
    const NSPoint centre = NSPointFromQELPoint(&centre16);
    NSScreen* screen = NSScreen::screenFromPoint(centre);
    if (!screen) return 0;
    info->displayID = screen->displayID();
    return FillScreenInfo(info);
}

BOOL SetWindowLevelAndFrame(qelp::Window* window, BOOL raise, const RECT* rect, uint32_t, BOOL stayNormal) {
    if (!window || (raise && !rect)) return 0;
    winlayer::onMain([&] {
        if (raise) {
            window->setLevel(stayNormal ? kQELNormalWindowLevel : kQELMainMenuWindowLevel);
            // The sizes in 64 bits: the difference of two extreme edges does not fit 32.
            const NSRect frame{float(rect->left), float(rect->top), float(int64_t(rect->right) - rect->left),
                               float(int64_t(rect->bottom) - rect->top)};
            window->setFrame(frame, true);
            if (stayNormal) window->orderFront();
        } else {
            window->setLevel(kQELNormalWindowLevel);
            window->orderOut();
        }
    });
    return 1;
}
