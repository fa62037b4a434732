#pragma once

#include <memory>
#include <optional>

#include <QCursor>
#include <QImage>

#include "platform/base/api.h"
#include "platform/base/geometry.h"

namespace qelp {

class Bitmap;

// A mouse cursor: one of the desktop's standard shapes or a picture with a hot spot. Cursors are
// shared objects, so their identity can be compared. A cursor may be made on any thread (it keeps
// its picture as an image); set(), hide() and unhide() belong to the main thread.
class QEL_PLATFORM_API Cursor : public std::enable_shared_from_this<Cursor> {
public:
    enum class Standard {
        Arrow,
        Crosshair,
        OpenHand,
        IBeam,
        OperationNotAllowed,
        ResizeUpDown,
        ResizeLeftRight,
        ResizeUp,
        ResizeDown,
        ResizeLeft,
        ResizeRight,
    };

    // The one shared cursor of each standard shape. The desktop has no one-way resize shapes:
    // up and down use the vertical shape, left and right the horizontal one.
    static std::shared_ptr<Cursor> standard(Standard shape);
    // A cursor showing the bitmap with the hot spot (from the top left, in pixels); null for no
    // bitmap.
    static std::shared_ptr<Cursor> fromBitmap(const Bitmap& bitmap, const Point& hotSpot);

    // The live cursor at an address that was handed out as a handle, or null when no cursor lives
    // there any more: a handle is never dereferenced unchecked.
    static std::shared_ptr<Cursor> fromHandle(const void* handle);

    // The cursor set last; the arrow until one is set.
    static std::shared_ptr<Cursor> current();
    // Makes this the application's cursor.
    void set();

    // Hides the cursor over the application's windows; each hide needs its own unhide.
    static void hide();
    static void unhide();
    static bool isHidden();

    std::optional<Standard> standardShape() const { return m_shape; }
    Point hotSpot() const { return m_hotSpot; }
    const QImage& image() const { return m_image; }
    // The Qt cursor; main thread only.
    QCursor qcursor() const;

    // Use the factory functions: a cursor is always held by a shared pointer.
    Cursor(std::optional<Standard> shape, QImage image, const Point& hotSpot);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

private:
    std::optional<Standard> m_shape;
    QImage m_image;
    Point m_hotSpot;
};

} // namespace qelp
