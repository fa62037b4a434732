#pragma once

// The records that the remote objects keep and exchange: the world record, the monitor record,
// the key and mouse records and the clipboard record. Received bytes are read field by field
// (little-endian), never through these structs.

#include <cstddef>
#include <cstdint>

#include "sys/util/qel_geometry.h"

// The world: where the remote desktop lies among the local screens. Handed over whole in the
// process; never sent.
struct _HQEL_WORLD {
    uint32_t flags;
    _QEL_RECT rect;
    _QEL_RECT rect2;
};
static_assert(sizeof(_HQEL_WORLD) == 20);

enum : uint32_t {
    kWorldFlagFixed = 0x1, // the world is not recomputed
    kWorldFlagValid = 0x2,
    kWorldFlagNoScale = 0x100,
    kWorldFlagFromScreen = 0x400,  // fill from the screen that holds the rect's centre
    kWorldFlagFromMonitor = 0x800, // take the size of the first remote monitor
};

// The world and the display it was filled from, together one screen record.
struct QELWorldRecord {
    _HQEL_WORLD world;
    uint32_t displayId;
};

// Monitor record (kind 72): 72 bytes, the mode count at 68, then 16 bytes per mode.
constexpr size_t kMonitorHeadSize = 72;
constexpr size_t kMonitorModeSize = 16;
constexpr size_t kMonitorRectOffset = 24;
constexpr size_t kMonitorCountOffset = 68;
// More modes than any display offers; a count above it is a damaged record.
constexpr uint32_t kMonitorMaxModes = 4096;

constexpr size_t kKlRecordSize = 136;

// Key record (kind 78) and mouse record (kind 77).
constexpr uint32_t kKeyRecordKind = 78;
constexpr uint32_t kKeyRecordSize = 4;
constexpr uint32_t kMouseRecordKind = 77;
constexpr uint32_t kMouseRecordSize = 8;

enum : uint8_t {
    kKeyDown = 1,
    kKeyUp = 2,
    kKeyForward = 3,
};

enum : uint8_t {
    kModCapsLock = 0x01,
    kModNumLock = 0x02,
    kModScrollLock = 0x04,
    kModShift = 0x08,
    kModOption = 0x10,
    kModControl = 0x20,
    kModCommand = 0x40,
};

// Clipboard record (kind 74): {u16 format, u16 compression, u32 raw size, u32 packed size}, data.
constexpr uint32_t kClipboardRecordKind = 74;
constexpr size_t kClipboardHeaderSize = 12;

enum : uint32_t {
    kClipUtf8 = 1,
    kClipUtf16 = 2,
    kClipRtf = 3,
    kClipBmp = 4,
    kClipUrl = 5,
    kClipFileUrl = 6,
};
