#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QScreen>

#include "platform/base/api.h"
#include "platform/base/geometry.h"

namespace qelp {

// Conversions between Qt's global coordinates (origin at the top left of the virtual desktop, y
// downwards) and the system's (origin at the lower left of the primary screen, y upwards). This is
// the one place where the y axis is flipped. Main thread only, with an application present.
QEL_PLATFORM_API Rect rectFromQt(const QRect& r);
QEL_PLATFORM_API QRect qtRectFromRect(const Rect& r); // rounded to whole pixels
QEL_PLATFORM_API Point pointFromQt(const QPointF& p);
QEL_PLATFORM_API QPointF qtPointFromPoint(const Point& p);

// A display. The same object stands for a display for as long as the display is connected, so its
// address can serve as a handle; isValid() tells whether a handle still names a current screen.
// Main thread only.
class QEL_PLATFORM_API Screen {
public:
    // The current screens, the primary screen (the origin of the coordinates) first.
    static std::vector<std::shared_ptr<Screen>> screens();
    static std::shared_ptr<Screen> primary();
    // The screen of the key window; without one the primary screen.
    static std::shared_ptr<Screen> mainScreen();
    static std::shared_ptr<Screen> withDisplayID(std::uint32_t id);
    static std::shared_ptr<Screen> forQScreen(QScreen* screen);
    // Whether the pointer is one of the current screens (identity, not equality).
    static bool isValid(const Screen* screen);

    // A number that stays with the display while the process runs; never 0.
    std::uint32_t displayID() const { return m_displayID; }
    Rect frame() const;
    // The frame without the desktop's panels.
    Rect visibleFrame() const;
    std::string name() const;
    // The display's product name when the platform knows it.
    std::optional<std::string> productName() const;
    bool isPrimary() const;
    // Every display mode of the screen's output, in the order the system lists them, as pixel
    // sizes. Under X11 they come from the RandR extension; where the platform lists no modes
    // (other platforms, or no RandR output for the screen) the screen's current size alone.
    std::vector<Size> displayModes() const;
    QScreen* qscreen() const { return m_screen.data(); }

    Screen(QScreen* screen, std::uint32_t displayID);

private:
    QPointer<QScreen> m_screen;
    std::uint32_t m_displayID;
};

} // namespace qelp
