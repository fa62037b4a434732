/*
 * Keeps one Screen object per QScreen in a process-wide map and flips rectangles and points about
 * the primary screen's lower edge. The lookups first bring the map in line with Qt's current
 * screens, so a connected display yields the same object and number each time. A Screen that a
 * caller still holds after its display went away answers with empty values, because its QPointer
 * has been cleared.
 */
#include "platform/gui/screen.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/gui/window.h"

namespace qelp {

namespace {

// Without a primary screen this is the null rectangle, all zeros, and the flip then happens about
// y 0.
QRect primaryGeometry() {
    QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry() : QRect();
}

struct Registry {
    std::map<QScreen*, std::shared_ptr<Screen>> byScreen;
    std::uint32_t nextID = 1;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Brings the registry in line with Qt's current screens; screens that went away are dropped.
void refresh() {
    Registry& r = registry();
    const auto current = QGuiApplication::screens();
    for (auto it = r.byScreen.begin(); it != r.byScreen.end();) {
        // The second test catches a new QScreen allocated at the address of a destroyed one: the
        // key matches, but the stored Screen's QPointer is null, so the display gets a fresh
        // object and number.
        if (!current.contains(it->first) || !it->second->qscreen()) {
            it = r.byScreen.erase(it);
        } else {
            ++it;
        }
    }
    for (QScreen* s : current) {
        if (!r.byScreen.count(s)) {
            r.byScreen[s] = std::make_shared<Screen>(s, r.nextID++);
        }
    }
}

} // namespace

// With a primary screen of 1920x1080 at 0,0, a Qt rectangle at y 200 and 400 high gets y 1080 -
// 600 = 480, its lower edge.
Rect rectFromQt(const QRect& r) {
    const QRect p = primaryGeometry();
    return Rect{static_cast<float>(r.x() - p.x()),
                static_cast<float>((p.y() + p.height()) - (r.y() + r.height())),
                static_cast<float>(r.width()), static_cast<float>(r.height())};
}

QRect qtRectFromRect(const Rect& r) {
    const QRect p = primaryGeometry();
    const int w = static_cast<int>(std::lround(r.width));
    const int h = static_cast<int>(std::lround(r.height));
    const int x = static_cast<int>(std::lround(r.x)) + p.x();
    // The height is rounded before the flip: y 10.4 and height 99.6 on a 1080 high screen become
    // 10 and 100, so the top is 970.
    const int y = (p.y() + p.height()) - (static_cast<int>(std::lround(r.y)) + h);
    return QRect(x, y, w, h);
}

Point pointFromQt(const QPointF& q) {
    const QRect p = primaryGeometry();
    return Point{static_cast<float>(q.x() - p.x()), static_cast<float>((p.y() + p.height()) - q.y())};
}

QPointF qtPointFromPoint(const Point& pt) {
    const QRect p = primaryGeometry();
    return QPointF(pt.x + p.x(), (p.y() + p.height()) - pt.y);
}

Screen::Screen(QScreen* screen, std::uint32_t displayID) : m_screen(screen), m_displayID(displayID) {}

std::vector<std::shared_ptr<Screen>> Screen::screens() {
    refresh();
    std::vector<std::shared_ptr<Screen>> list;
    QScreen* primaryScreen = QGuiApplication::primaryScreen();
    for (QScreen* s : QGuiApplication::screens()) {
        list.push_back(registry().byScreen[s]);
    }
    // Only the primary screen moves to the front; the others keep Qt's order.
    std::stable_partition(list.begin(), list.end(),
                          [&](const auto& s) { return s->qscreen() == primaryScreen; });
    return list;
}

std::shared_ptr<Screen> Screen::primary() {
    auto list = screens();
    return list.empty() ? nullptr : list.front();
}

std::shared_ptr<Screen> Screen::mainScreen() {
    if (Window* key = Window::keyWindow()) {
        // A key window that overlaps no screen has none, and the primary screen is used then too.
        if (auto s = key->screen()) {
            return s;
        }
    }
    return primary();
}

std::shared_ptr<Screen> Screen::withDisplayID(std::uint32_t id) {
    for (const auto& s : screens()) {
        if (s->displayID() == id) {
            return s;
        }
    }
    return nullptr;
}

std::shared_ptr<Screen> Screen::forQScreen(QScreen* screen) {
    if (!screen) {
        return nullptr;
    }
    refresh();
    auto it = registry().byScreen.find(screen);
    return it == registry().byScreen.end() ? nullptr : it->second;
}

// The pointer is only compared and not read through, so it may name a Screen that no longer
// exists.
bool Screen::isValid(const Screen* screen) {
    if (!screen) {
        return false;
    }
    for (const auto& s : screens()) {
        if (s.get() == screen) {
            return true;
        }
    }
    return false;
}

Rect Screen::frame() const {
    return m_screen ? rectFromQt(m_screen->geometry()) : Rect{};
}

Rect Screen::visibleFrame() const {
    return m_screen ? rectFromQt(m_screen->availableGeometry()) : Rect{};
}

std::string Screen::name() const {
    return m_screen ? m_screen->name().toStdString() : std::string();
}

std::optional<std::string> Screen::productName() const {
    if (!m_screen || m_screen->model().isEmpty()) {
        return std::nullopt;
    }
    return m_screen->model().toStdString();
}

bool Screen::isPrimary() const {
    // Without the first test a disconnected screen would count as primary when Qt has no primary
    // screen, null being equal to null.
    return m_screen && m_screen == QGuiApplication::primaryScreen();
}

} // namespace qelp
