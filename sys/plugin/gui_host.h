#pragma once

// The host of the remote objects in the plug-in: the window layer's cursors, screens and key
// state, and the platform's general pasteboard.

#include <cstddef>

#include "sys/objects/sys_host.h"
#include "sys/winlayer/win_types.h"

class QELGuiSysHost : public QELSysHost {
public:
    bool IsApplicationActive() override;
    std::shared_ptr<void> CreateCursor(const uint8_t* record, size_t length) override;
    void ApplyCursor(const std::shared_ptr<void>& cursor) override;
    std::shared_ptr<void> SystemCursor(int entry) override;
    void ShowArrowCursor() override;
    void CreateLocalWindow(iQELWnd* window) override;
    bool FillScreenInfoForRect(QELScreenInfo* info) override;
    int16_t GetKeyState(uint32_t virtualKey) override;
    std::vector<uint32_t> ClipboardOffer() override;
    bool ReadClipboard(uint32_t format, std::vector<uint8_t>* data) override;
    bool WriteClipboard(const std::vector<QELClipboardItem>& items) override;
};

// Hands the session window of a local window the pixels of the rectangles of its window object's
// off-screen image (remote pixels) and redraws only them; with no rectangles, or when the picture
// shown has another size, the whole image. Main thread.
void QELPresentImage(HWND__* hwnd, const RECT* rects, size_t count);

// The clipboard format id of a MIME type; 0 when it maps to none.
uint32_t QELClipboardFormatOfType(const std::string& mimeType);
