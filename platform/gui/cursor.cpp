#include "platform/gui/cursor.h"

#include <QGuiApplication>
#include <QPixmap>

#include <array>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "platform/gui/image.h"

namespace qelp {

namespace {

// The application's cursor state: the set cursor, the hide count, and whether we put an override
// cursor in place (the only way Qt offers to change the cursor of every window at once).
struct CursorState {
    std::shared_ptr<Cursor> current;
    int hidden = 0;
    bool overrideInstalled = false;
};

CursorState& state() {
    static CursorState s;
    return s;
}

void apply() {
    CursorState& s = state();
    const QCursor wanted = s.hidden > 0 ? QCursor(Qt::BlankCursor) : Cursor::current()->qcursor();
    if (s.overrideInstalled && QGuiApplication::overrideCursor()) {
        QGuiApplication::changeOverrideCursor(wanted);
    } else {
        QGuiApplication::setOverrideCursor(wanted);
        s.overrideInstalled = true;
    }
}

Qt::CursorShape qtShape(Cursor::Standard shape) {
    switch (shape) {
    case Cursor::Standard::Arrow:
        return Qt::ArrowCursor;
    case Cursor::Standard::Crosshair:
        return Qt::CrossCursor;
    case Cursor::Standard::OpenHand:
        return Qt::OpenHandCursor;
    case Cursor::Standard::IBeam:
        return Qt::IBeamCursor;
    case Cursor::Standard::OperationNotAllowed:
        return Qt::ForbiddenCursor;
    case Cursor::Standard::ResizeUpDown:
    case Cursor::Standard::ResizeUp:
    case Cursor::Standard::ResizeDown:
        return Qt::SizeVerCursor;
    case Cursor::Standard::ResizeLeftRight:
    case Cursor::Standard::ResizeLeft:
    case Cursor::Standard::ResizeRight:
        return Qt::SizeHorCursor;
    }
    return Qt::ArrowCursor;
}

// Every cursor alive, by address. Never destroyed: cursors held by other statics go at exit.
struct LiveCursors {
    std::mutex mutex;
    std::unordered_set<const Cursor*> set;
};

LiveCursors& live() {
    static auto* l = new LiveCursors();
    return *l;
}

} // namespace

Cursor::Cursor(std::optional<Standard> shape, QImage image, const Point& hotSpot)
    : m_shape(shape), m_image(std::move(image)), m_hotSpot(hotSpot) {
    std::lock_guard<std::mutex> lock(live().mutex);
    live().set.insert(this);
}

Cursor::~Cursor() {
    std::lock_guard<std::mutex> lock(live().mutex);
    live().set.erase(this);
}

std::shared_ptr<Cursor> Cursor::fromHandle(const void* handle) {
    if (!handle) {
        return nullptr;
    }
    // While the lock is held a listed cursor's memory stays valid: its destructor waits for the
    // lock to unlist it. A cursor whose last reference has gone no longer locks.
    std::lock_guard<std::mutex> lock(live().mutex);
    const auto* c = static_cast<const Cursor*>(handle);
    if (live().set.count(c) == 0) {
        return nullptr;
    }
    return std::const_pointer_cast<Cursor>(c->weak_from_this().lock());
}

std::shared_ptr<Cursor> Cursor::standard(Standard shape) {
    // Made once, never destroyed, like the desktop's own shared cursors.
    static auto* cursors = [] {
        auto* table = new std::array<std::shared_ptr<Cursor>, 11>();
        for (size_t i = 0; i < table->size(); ++i) {
            (*table)[i] = std::make_shared<Cursor>(static_cast<Standard>(i), QImage(), Point{});
        }
        return table;
    }();
    const auto index = static_cast<size_t>(shape);
    return index < cursors->size() ? (*cursors)[index] : (*cursors)[0];
}

std::shared_ptr<Cursor> Cursor::fromBitmap(const Bitmap& bitmap, const Point& hotSpot) {
    if (bitmap.qimage().isNull()) {
        return nullptr;
    }
    return std::make_shared<Cursor>(std::nullopt, bitmap.qimage().copy(), hotSpot);
}

std::shared_ptr<Cursor> Cursor::current() {
    CursorState& s = state();
    return s.current ? s.current : standard(Standard::Arrow);
}

void Cursor::set() {
    state().current = shared_from_this();
    apply();
}

void Cursor::hide() {
    if (++state().hidden == 1) {
        apply();
    }
}

void Cursor::unhide() {
    CursorState& s = state();
    if (s.hidden == 0) {
        return;
    }
    if (--s.hidden == 0) {
        apply();
    }
}

bool Cursor::isHidden() {
    return state().hidden > 0;
}

QCursor Cursor::qcursor() const {
    if (m_shape) {
        return QCursor(qtShape(*m_shape));
    }
    return QCursor(QPixmap::fromImage(m_image), static_cast<int>(std::lround(m_hotSpot.x)),
                   static_cast<int>(std::lround(m_hotSpot.y)));
}

} // namespace qelp
