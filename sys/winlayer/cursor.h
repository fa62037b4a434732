#pragma once

// Mouse cursors as the window layer sets and hides them. A cursor object has identity: the
// current cursor is the object that was last set.

#include <QCursor>

class NSCursor {
public:
    explicit NSCursor(const QCursor& cursor) : m_cursor(cursor) {}
    const QCursor& qcursor() const { return m_cursor; }

    // Makes this the current cursor of the layer's windows.
    void set();
    static NSCursor* currentCursor();
    static NSCursor* arrowCursor();
    // Hides and shows the cursor over the whole application; calls pair up.
    static void hide();
    static void unhide();
    static bool isHidden();

private:
    QCursor m_cursor;
};
