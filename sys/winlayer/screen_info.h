#pragma once

// The screen records of the remote objects filled from the platform's screens, and the placing of
// a platform window at a level and frame.

#include <cstdint>

#include "sys/util/qel_geometry.h"
#include "sys/winlayer/win_types.h"

namespace qelp {
class Window;
}

// Window levels: normal windows, and the level that keeps a window above them.
constexpr int kQELNormalWindowLevel = 0;
constexpr int kQELMainMenuWindowLevel = 24;

// The frame and work area of the screen the record's display id names; FALSE, and the record
// unchanged, for a null record or an id that names no current screen.
BOOL FillScreenInfo(QELScreenInfo* info);
// The display id of the screen holding the centre of the record's frame, then FillScreenInfo;
// FALSE, and the record unchanged, for a null record or a centre on no screen.
BOOL FillScreenInfoForRect(QELScreenInfo* info);

// Raise: the window goes to the normal level when `stayNormal` is set (and is ordered front),
// else above normal windows, and takes the frame {left, top, right - left, bottom - top}. Lower:
// the window goes back to the normal level and is ordered out. FALSE for a null window, or a
// null rectangle when raising, with the window untouched; else TRUE. Any thread.
BOOL SetWindowLevelAndFrame(qelp::Window* window, BOOL raise, const RECT* rect, uint32_t unused,
                            BOOL stayNormal);
