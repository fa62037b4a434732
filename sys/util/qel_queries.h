#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys/util/qel_geometry.h"

namespace qelp {
class Value;
}

// Window-server, process and file queries. The window server is the X server of $DISPLAY: windows
// are the window manager's clients (its EWMH lists), the front process owns its active window,
// the cursor comes from XFixes, processes from /proc. Without an X server or a window manager
// that keeps those lists (a Wayland session), the window-server functions give their failure
// values (0, FALSE, an empty list); so do a window's level, alpha and workspace without a window
// manager. Titles are not read.
// A process serial number is {0, pid}; the file-system records cannot be made. The string
// conversions use std::u16string as the platform string.

// A point and a rectangle in window-server coordinates (origin top left of the main display).
struct QELServerPoint {
    float x, y;
};
struct QELServerRect {
    float x, y, width, height;
};

uint32_t GetWindowServerConnection();
uint32_t GetConnectionPID(uint32_t connection);
uint32_t FindWindowAtPoint(const QELServerPoint* point);
uint32_t FindWindowByRect(uint32_t skip, uint32_t pid, const void* ignored, const QELServerRect* rect,
                          bool screen_rects, bool on_screen_only);
bool GetWindowList(uint32_t** list, uint32_t* count);
bool GetOnScreenWindowList(uint32_t** list, uint32_t* count);
// The same lists from at most `limit` entries of the window manager's: the first of its client
// list, the front-most of its stacking list. Nothing beyond them is read or asked about.
bool GetWindowList(uint32_t** list, uint32_t* count, uint32_t limit);
bool GetOnScreenWindowList(uint32_t** list, uint32_t* count, uint32_t limit);
void FreeWindowList(uint32_t* list);
bool GetWindowsInsideWindow(uint32_t window, uint32_t** list, uint32_t* count, int32_t min_width,
                            int32_t min_height, int32_t inset_left, int32_t inset_top, int32_t inset_right,
                            int32_t inset_bottom);
bool LogWindowList();
uint32_t GetWindowTitle(uint32_t window, char* buffer, uint32_t size);
bool GetWindowServerBounds(uint32_t window, QELServerRect* rect);
bool GetWindowScreenRect(uint32_t window, QELServerRect* rect);
// The process id that the window's owner announced (_NET_WM_PID); false when it gave none.
bool GetWindowOwnerPID(uint32_t window, uint32_t* pid);

// Window levels from the back to the front, from the window's type (_NET_WM_WINDOW_TYPE) or, for
// a normal or dialog window, its state (_NET_WM_STATE: modal, above, below).
enum : int32_t {
    kQELWindowLevelDesktop = INT32_MIN + 21,
    kQELWindowLevelBelow = -1,
    kQELWindowLevelNormal = 0,
    kQELWindowLevelFloating = 3,
    kQELWindowLevelTornOffMenu = 3,
    kQELWindowLevelModalPanel = 8,
    kQELWindowLevelUtility = 19,
    kQELWindowLevelDock = 20,
    kQELWindowLevelStatus = 25,
    kQELWindowLevelPopUpMenu = 101,
    kQELWindowLevelHelp = 200,
    kQELWindowLevelDragging = 500,
};
bool GetWindowServerLevel(uint32_t window, int32_t* level);
// The window's opacity (_NET_WM_WINDOW_OPACITY, 255 without it) as 0 .. 255, truncated.
bool GetWindowAlphaByte(uint32_t window, uint8_t* alpha);
// The window manager's workspace of the window (_NET_WM_DESKTOP), from 0; a window on all of them
// has kQELAllWorkspaces, and is on the current one whichever it is.
constexpr int32_t kQELAllWorkspaces = -1;
bool GetWindowWorkspace(uint32_t window, int32_t* workspace);
bool IsWindowOnCurrentWorkspace(uint32_t window, uint32_t* on_current);

// The cursor as the X server shows it now: 32-bit ARGB pixels (premultiplied), row by row from the
// top, its hot spot and its serial, which changes with every change of the cursor's image.
struct QELCursorImage {
    uint32_t width = 0, height = 0;
    int32_t xhot = 0, yhot = 0;
    uint32_t seed = 0;
    std::vector<uint32_t> argb;
};
bool GetCursorLocation(QELServerPoint* point);
bool GetCursorImage(QELCursorImage* out);
bool GetCursorSeed(uint32_t* seed);

// The ids of the running processes in ascending order, at most `capacity` of them; their count.
uint32_t GetProcessIDs(uint32_t* ids, uint32_t capacity);

struct ProcessSerialNumber {
    uint32_t high, low;
};

int IsSameProcessSN(const ProcessSerialNumber* a, const ProcessSerialNumber* b);
int IsFrontProcess(const ProcessSerialNumber* psn);
int IsCurrentProcess(const ProcessSerialNumber* psn);
uint32_t GetFrontProcessPID();
uint32_t GetCurrentProcessPID();
void FormatProcessSerialNumber(std::string& out, const ProcessSerialNumber* psn);
std::string IntToString(int32_t value);

// The classic file-system record: volume, parent folder id and a name of a length byte and at
// most 63 bytes.
struct FSSpec {
    int16_t vRefNum;
    int32_t parID;
    uint8_t name[64];
};

// The canonical absolute path of `path` ("~" and "~user" expanded) in a buffer of PATH_MAX
// bytes, or NULL.
char* ResolvePath(const char* path, char* buffer);
bool FSSpecFromPath(const char* path, FSSpec* spec);
uint32_t HFSPathFromFSSpec(const FSSpec* spec, char* buffer, uint32_t size);

// NULL for null bytes or text that is not UTF-8. A length of 0 reads up to the NUL.
std::unique_ptr<std::u16string> CFStringFromUTF8(const char* bytes, uint32_t length);
// Without a buffer: the UTF-8 bytes the string needs plus one. With one: at most size - 1 bytes
// of whole characters and a NUL, the result the bytes written plus one; 0 when nothing converts
// or the buffer has size 0. Unpaired surrogates become "?".
uint32_t UTF8FromCFString(const std::u16string* string, char* buffer, uint32_t size);

// The number types a dictionary's value is read as: signed integers of 8, 16, 32 and 64 bits,
// and single and double precision reals.
enum QELNumberType : int32_t {
    kQELNumberSInt8 = 1,
    kQELNumberSInt16 = 2,
    kQELNumberSInt32 = 3,
    kQELNumberSInt64 = 4,
    kQELNumberFloat32 = 5,
    kQELNumberFloat64 = 6,
};

// The number under `key` of a dictionary value, stored as `type` at `value`. True when the key
// holds an integer or real that converts: to an integer type a value with no fraction that fits
// it, to a real type any number (a single precision real within its range). Otherwise, or for a
// null or non-dictionary value, a null key or value pointer or an unknown type, false with
// nothing stored. Booleans are not numbers.
bool CFDictionaryGetNumberValue(const qelp::Value* dictionary, const char* key, QELNumberType type,
                                void* value);
// The boolean under `key`; false when the dictionary is null or not one, the key is null or
// missing, or its value is not a boolean.
bool CFDictionaryGetBoolValue(const qelp::Value* dictionary, const char* key);
