#pragma once

// The world record and the session option records built from a connection's options, and the
// world written back into them. The local screens come in as rectangles in the window layer's
// screen coordinates (y grows downwards); the caller collects them, so nothing here needs a
// display.

#include <cstdint>
#include <optional>
#include <vector>

#include "framework/qel_launch_record.h"
#include "framework/qel_session_msgs.h"
#include "sys/objects/sys_records.h"
#include "sys/util/qel_geometry.h"

namespace qelc {

class QELCBaseOptionSet;

using Monitors = std::vector<RECT>;

// World flags the workspace decides; the connection object adds kWorldFlagsOnConnect when it
// hands the record over at connect.
enum : uint32_t {
    kWorldFullScreen = 0x2,
    kWorldProportional = 0x4,
    kWorldRegularMenu = 0x8,
    kWorldTopMenu = 0x10,
    kWorldTopTask = 0x20,
    kWorldAlways = 0x40,
    kWorldNoScale = 0x100,
    kWorldTrackOutside = 0x2000,
    kWorldGrayOut = 0x4000,
    kWorldNoDragMenu = 0x10000,
    kWorldNoDragFrame = 0x40000,
    kWorldFlagsOnConnect = 0x8701,
};

constexpr uint32_t kSysOptsDefaultMode = 0x2001ff00;
constexpr uint32_t kSoundModeClient = QELCC("sqel");
constexpr uint32_t kSoundFormatsKind = 99;

// The screen that contains the point, else the one nearest to it; nothing without screens.
std::optional<RECT> monitorFromPoint(const Monitors& monitors, POINT point);

// Builds the world from the options. windowMonitor is the screen of the session window (or of
// the workspace window), used only when the options have no section "world".
bool loadWorld(QELCBaseOptionSet& options, const Monitors& monitors, const std::optional<RECT>& windowMonitor,
               int brandId, _HQEL_WORLD* world);
// Moves the rectangle onto the screen nearest its centre.
void adjustWorldRect(const Monitors& monitors, _QEL_RECT* rect);
// Writes the world into section "world": its position only (monOnly), or its flags and rect.
bool saveWorld(QELCBaseOptionSet& options, const Monitors& monitors, const _HQEL_WORLD* world, bool monOnly);

// Fill the records in place. sessionWorld is the system object's current world, when there is one.
bool fillSysOpts(QELCBaseOptionSet& options, const Monitors& monitors, const _HQEL_WORLD* sessionWorld,
                 _HQEL_SYSOPTS* record);
bool fillSndOpts(QELCBaseOptionSet& options, _HQEL_SNDOPTS* record);
void fillPrnOpts(QELCBaseOptionSet& options, _HQEL_PRNOPTS* record);

// The display mode that the options asked for before a change of the options.
struct DisplayModeBefore {
    int32_t syncMode = -1;
    double width = 0, height = 0;
};
DisplayModeBefore displayModeBefore(QELCBaseOptionSet* options);

constexpr size_t kMonitorModeRequestSize = 72;
// The monitor-mode request for operation 'somm' when the options' display mode differs from
// before; empty when nothing is to be asked. worldChanged is set when the world has to be built
// anew for the mode. targetScreen: the screen "prefscreen" names, when there is one.
std::vector<uint8_t> monitorModeRequest(const DisplayModeBefore& before, QELCBaseOptionSet& options,
                                        const std::optional<RECT>& targetScreen, bool* worldChanged);

// The sound formats the client plays, appended to the ready answer beside the sound options.
std::vector<uint8_t> soundFormatsRecord();

// The launch records of an option set's "launch"/"remote" list, appended in the list's order:
// one for each dictionary with a non-zero "mode" and a non-empty string "path" (the integers
// "mode", "quit", "hide" and "show" give the flags, 0 when absent). Anything else in the list,
// and a path the record cannot carry, adds nothing.
void appendLaunchRecords(QELCBaseOptionSet& options, std::vector<QELLaunchRecord>* out);

} // namespace qelc
