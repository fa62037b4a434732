#pragma once

// The local system monitor: one process-wide object of the plug-in, driven by a repeating timer
// on the loading thread's run loop and paced by the main display's refresh rate. While enabled,
// each tick scans the windows and processes, notices cursor and clipboard changes, and reports
// them to the registered listeners. Every function works on the single instance and may be
// called from any thread; a result of 1 is success, 0 failure.

#include <cstdint>

#include "sys/util/qel_geometry.h"

class iQELVars;

enum : uint32_t {
    QELSM_EV_WINDOW_ADDED = 0x1,
    QELSM_EV_WINDOW_REMOVED = 0x2,
    QELSM_EV_PROCESS_ADDED = 0x100,
    QELSM_EV_PROCESS_REMOVED = 0x200,
    QELSM_EV_PASTEBOARD_CHANGED = 0x10000,
    QELSM_EV_PASTEBOARD_REQUEST = 0x20000,
    QELSM_EV_CURSOR_CHANGED = 0x40000,
    QELSM_EV_HEARTBEAT = 0x80000,
    QELSM_EV_TICK = 0x1000000,
};

enum : uint32_t {
    QELSM_REQ_SCAN = 0x1,
    // What every enabled tick asks for, and what every 60th enabled tick adds.
    QELSM_REQ_EVERY_TICK = 0x31009,
    QELSM_REQ_SIXTIETH_TICK = 0x2,
};

// Called on the notifying thread with the listener lock held: it may add or remove listeners
// (a removal takes effect at once; the record is freed at the next notification).
using QELSysMonCallback = void (*)(uint32_t event, void* data, void* context);

struct QELCursorPos16 {
    int16_t x, y;
};

uint32_t QELSysMonAddListener(QELSysMonCallback callback, uint32_t mask, void* context, void** handle);
uint32_t QELSysMonRemoveListener(void* handle);
uint32_t QELSysMonRequest(uint32_t bits, uint32_t wait, uint32_t timeoutMs);
uint32_t QELSysMonWait(uint32_t timeoutMs);
uint32_t QELSysMonGetPending();
uint32_t QELSysMonClearPending(uint32_t mask);
void QELSysMonWaitForScan();
// Mode 0 disabled, 1 full scan, any other value the reduced scan.
uint32_t QELSysMonSetEnabled(uint32_t mode);
uint32_t QELSysMonGetEnabled();

uint32_t QELSysMonGetWindowInfo(uint32_t window, uint32_t* flags, int32_t* order);
uint32_t QELSysMonIsNullWindow(uint32_t window);
uint32_t QELSysMonGetProcessInfo(uint32_t pid, uint32_t* flags);

uint32_t QELSysMonShowCursor(uint32_t show);
uint32_t QELSysMonIsCursorHidden();
uint32_t QELSysMonSetCursorWatch(uint32_t on);
uint32_t QELSysMonGetCursorSeed(uint32_t* seed);
uint32_t QELSysMonGetCursorPos(QELCursorPos16* pos);
uint32_t QELSysMonGetCursorRect(_QEL_RECT* rect);
// The current cursor as a cursor record (a 20-byte cursor header, then an image record of pixel
// format 3), zlib-packed when compress is 1; the built-in arrow when the cursor cannot be had.
uint32_t QELSysMonGetCursorImage(uint8_t** record, uint16_t compress);
void QELSysMonFreeRecord(void* record);

uint32_t QELSysMonSetPasteboardWatch(uint32_t on);
uint32_t QELSysMonGetPasteboardFormats(iQELVars* formats);
uint32_t QELSysMonGetPasteboardData(iQELVars* formats, iQELVars* out, uint16_t compress);
uint32_t QELSysMonOfferPasteboardFormats(iQELVars* formats);
uint32_t QELSysMonPutPasteboardData(uint32_t format, iQELVars* items);
// The clipboard's type (a MIME type) of a clipboard format id, NULL for ids without one, and back.
const char* QELSysMonFormatFlavor(uint32_t format);
uint32_t QELSysMonFlavorFormat(const char* flavor);

// The timer's interval in milliseconds for a display's refresh rate in Hz (negative: unknown):
// the whole number of frames closest to 60 ms, the rate taken as 60 when unknown and limited to
// 50 .. 200.
double QELSysMonIntervalForRate(double hz);
