#pragma once

// What the remote objects need of the local desktop: the application's activity, cursors, the
// screens, the key state, the clipboard and the window objects. The plug-in installs the host
// backed by the window layer and the platform's pasteboard; the objects themselves stay free of
// the GUI toolkit. Without an installed host every call gives its "nothing there" answer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sys/objects/clipboard_records.h"
#include "sys/util/qel_geometry.h"

class iQELWnd;
class QELClnApp;

// The values of a window announced by 'aenw'.
struct QELWindowInit {
    uint32_t id = 0;
    uint32_t ownerId = 0;
    const char* title = nullptr; // bounded, NUL-terminated copy owned by the caller
    uint32_t flags = 0;
    uint32_t state = 0;
    _QEL_RECT bounds{};
    uint8_t on = 0;
    int32_t zoom = 0;
    int32_t level = 0;
};

class QELSysHost {
public:
    virtual ~QELSysHost() = default;

    virtual bool IsApplicationActive() { return false; }

    // A platform cursor from a cursor record already checked against its length; null when the
    // record is unusable.
    virtual std::shared_ptr<void> CreateCursor(const uint8_t* record, size_t length) { return nullptr; }
    // Makes `cursor` (null: the window layer's default cursor) the current one, unless it already
    // is or the application is not active.
    virtual void ApplyCursor(const std::shared_ptr<void>& cursor) {}
    // An entry of the window layer's cursor table; null when there is none.
    virtual std::shared_ptr<void> SystemCursor(int entry) { return nullptr; }
    // The window layer's arrow cursor, unless it is the current one (mouse input over a window
    // while the application is not active).
    virtual void ShowArrowCursor() {}

    // The frame, work area and display id of the screen that holds the centre of info->frame.
    virtual bool FillScreenInfoForRect(QELScreenInfo* info) { return false; }

    // Bit 0x8000 down, bit 0x1 toggled, as the window layer answers.
    virtual int16_t GetKeyState(uint32_t virtualKey) { return 0; }

    // The format ids of the clipboard's types, in the clipboard's order (duplicates kept).
    virtual std::vector<uint32_t> ClipboardOffer() { return {}; }
    // The bytes of one format (4: a whole BMP file); false when the clipboard has none.
    virtual bool ReadClipboard(uint32_t format, std::vector<uint8_t>* data) { return false; }
    // Replaces the clipboard's contents with the items; the change is not reported back as a local
    // change. False when nothing was written.
    virtual bool WriteClipboard(const std::vector<QELClipboardItem>& items) { return false; }

    // A new window object of the application with one reference for the caller; null when windows
    // cannot be made here. By default the client's window object.
    virtual iQELWnd* CreateWindowObject(QELClnApp* app, const QELWindowInit& init);
    // Makes the local window of a window object that has just become a child of its application.
    virtual void CreateLocalWindow(iQELWnd* window) {}
};

// The installed host; a default one (every answer "nothing") until one is installed. The host
// must outlive every object that may call it.
QELSysHost* QELGetSysHost();
void QELSetSysHost(QELSysHost* host);
