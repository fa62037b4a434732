/*
 * Turns a connection's options into the records of a session (world, system, sound and print
 * options, monitor mode, sound formats, launch list) and writes a world back into them. No state
 * is kept between calls. The option "syncmode" steers the display size: 0 takes it from a local
 * screen, a positive value from the stored "current" mode, a negative one asks for none.
 * displayModeBefore has to run before the options change and monitorModeRequest after it, because
 * the second compares the new options with the first one's snapshot.
 */
#include "client/core/session_records.h"

#include <algorithm>
#include <limits>

#include "client/core/option_set.h"

namespace qelc {

namespace {

constexpr const char* kWorld = "world";
constexpr const char* kScreen = "screen";
constexpr uint16_t kModeFlagsSent = 3;
constexpr uint32_t kSysOptsModeValid = 0x1;
constexpr uint32_t kSysOptsAlways = 0x2 | 0x4;
constexpr uint32_t kSysOptsAggressive = 0x8;
constexpr uint32_t kSysOptsMore = 0x10;
constexpr uint32_t kSoundWanted = 0x1 | 0x2;
constexpr uint32_t kPrintWanted = 5;

// The world flags that follow a bool option of section "world", with its default.
struct WorldBool {
    const char* param;
    uint32_t flag;
    bool byDefault;
    // False for "noscale", "nodragm" and "nodragf": loadWorld reads them, but saveWorld skips them
    // and leaves their stored values alone.
    bool savedBack;
};
constexpr WorldBool kWorldBools[] = {
    {"fscreen", kWorldFullScreen, false, true},   {"proport", kWorldProportional, true, true},
    {"regmenu", kWorldRegularMenu, false, true},  {"topmenu", kWorldTopMenu, false, true},
    {"toptask", kWorldTopTask, false, true},      {"noscale", kWorldNoScale, false, false},
    {"trckout", kWorldTrackOutside, false, true}, {"grayout", kWorldGrayOut, true, true},
    {"nodragm", kWorldNoDragMenu, false, false},  {"nodragf", kWorldNoDragFrame, false, false},
};

// Squared distance to the nearest pixel, 0 inside; no root is needed because results are only
// compared with each other. Right and bottom are exclusive, hence the + 1 on the far side: for
// 0..1920, x = 1919 gives 0, x = 1920 gives 1 and x = -5 gives 5.
int64_t distanceSquared(const RECT& r, POINT p) {
    const int64_t dx =
        p.x < r.left ? int64_t(r.left) - p.x : (p.x >= r.right ? int64_t(p.x) - r.right + 1 : 0);
    const int64_t dy =
        p.y < r.top ? int64_t(r.top) - p.y : (p.y >= r.bottom ? int64_t(p.y) - r.bottom + 1 : 0);
    return dx * dx + dy * dy;
}

// Half-open, so where two screens meet at x = 1920 that column belongs to the right one alone.
bool contains(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

POINT centre(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return {left + (right - left) / 2, top + (bottom - top) / 2};
}

Ref section(QELCBaseOptionSet& options, const char* name) {
    Ref value = options.valueForSection(name, "", nullptr);
    return value && value->isDictionary() ? value : nullptr;
}

// An integer entry of a dictionary; 0 when it is missing or no number.
int64_t entryInteger(const Ref& dictionary, const char* key) {
    const Ref value = dictionary ? dictionary->get(key) : nullptr;
    return value ? value->integerValue().value_or(0) : 0;
}

Ref currentMode(QELCBaseOptionSet& options) {
    Ref value = options.valueForSection(kScreen, "current", nullptr);
    return value && value->isDictionary() ? value : nullptr;
}

// Saturates instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464, and -5
// becomes 0.
uint16_t clampU16(int64_t value) {
    return uint16_t(std::clamp<int64_t>(value, 0, std::numeric_limits<uint16_t>::max()));
}

} // namespace

std::optional<RECT> monitorFromPoint(const Monitors& monitors, POINT point) {
    std::optional<RECT> best;
    int64_t bestDistance = 0;
    for (const RECT& monitor : monitors) {
        if (contains(monitor, point)) return monitor;
        const int64_t distance = distanceSquared(monitor, point);
        // The first screen is taken whatever its distance, so the initial 0 is never compared. The
        // strict < leaves a tie with the earlier screen.
        if (!best || distance < bestDistance) {
            best = monitor;
            bestDistance = distance;
        }
    }
    return best;
}

void adjustWorldRect(const Monitors& monitors, _QEL_RECT* rect) {
    if (!rect) return;
    const auto monitor = monitorFromPoint(monitors, centre(rect->left, rect->top, rect->right, rect->bottom));
    if (!monitor) return;
    // The inner min is the negative shift that pulls in an overhanging right edge, or 0; the outer
    // max stops the left edge at the screen's left. On a screen 0..1920, 1800..2100 gets
    // max(-1800, -180) = -180 and becomes 1620..1920. The wider -100..2200 gets max(100, -280) =
    // 100, so its left edge lines up and its right one hangs over.
    const int32_t dx = std::max(monitor->left - rect->left, std::min(0, monitor->right - rect->right));
    const int32_t dy = std::max(monitor->top - rect->top, std::min(0, monitor->bottom - rect->bottom));
    rect->left = int16_t(rect->left + dx);
    rect->right = int16_t(rect->right + dx);
    rect->top = int16_t(rect->top + dy);
    rect->bottom = int16_t(rect->bottom + dy);
}

bool loadWorld(QELCBaseOptionSet& options, const Monitors& monitors, const std::optional<RECT>& windowMonitor,
               int brandId, _HQEL_WORLD* world) {
    if (!world) return false;
    *world = {};
    for (const WorldBool& option : kWorldBools)
        if (options.boolForSection(kWorld, option.param, option.byDefault)) world->flags |= option.flag;
    world->flags |= kWorldAlways;
    // Has to follow the option loop because it overrides it: for this brand "topmenu", "toptask"
    // and "regmenu" have no say.
    if (brandId == 1) {
        world->flags &= ~(kWorldTopMenu | kWorldTopTask);
        world->flags |= kWorldRegularMenu;
    }

    _QEL_RECT& r = world->rect;
    if (!section(options, kWorld)) {
        // A zero-height strip along the top of the screen: the system object gives such a
        // world the size of the first remote monitor.
        if (windowMonitor) {
            // On a 1920 x 1080 screen at 0,0 this gives x 1..1921 with top and bottom both 1. If
            // that screen is also in monitors, adjustWorldRect then shifts the strip to x 0..1920,
            // still at y = 1.
            r = {int16_t(windowMonitor->left + 1), int16_t(windowMonitor->top + 1),
                 int16_t(windowMonitor->right + 1), int16_t(windowMonitor->top + 1)};
        }
    } else {
        const int32_t left = options.integerForSection(kWorld, "left", 0);
        const int32_t top = options.integerForSection(kWorld, "top", 0);
        r = {int16_t(left), int16_t(top), int16_t(left + options.integerForSection(kWorld, "width", 0)),
             int16_t(top + options.integerForSection(kWorld, "height", 0))};
        // One empty extent is enough to have both replaced. With a negative "syncmode", which is
        // also the default, the rectangle stays empty.
        if (r.right == r.left || r.bottom == r.top) {
            const int32_t syncMode = options.integerForSection(kScreen, "syncmode", -1);
            if (syncMode > 0) {
                if (const Ref mode = currentMode(options)) {
                    r.right = int16_t(r.left + entryInteger(mode, "width"));
                    r.bottom = int16_t(r.top + entryInteger(mode, "height"));
                }
            } else if (syncMode == 0) {
                // The top-left corner picks the screen, since there is no full extent yet to take
                // a centre from.
                if (const auto monitor = monitorFromPoint(monitors, {r.left, r.top})) {
                    r.right = int16_t(r.left + (monitor->right - monitor->left));
                    r.bottom = int16_t(r.top + (monitor->bottom - monitor->top));
                }
            }
        }
    }
    // Has to come before the copy to rect2, so that both rectangles hold the fitted position.
    adjustWorldRect(monitors, &r);
    world->rect2 = r;
    return true;
}

bool saveWorld(QELCBaseOptionSet& options, const Monitors& monitors, const _HQEL_WORLD* world, bool monOnly) {
    if (!world) return false;
    const _QEL_RECT& r = world->rect;
    // Carries the stored position over to the world's present screen and keeps its offset there:
    // left 100 on a screen starting at 0 becomes 2020 on one starting at 1920. Size and flags stay
    // unwritten. Without screens nothing changes, yet the result is true.
    if (monOnly) {
        const int32_t left = options.integerForSection(kWorld, "left", 0);
        const int32_t top = options.integerForSection(kWorld, "top", 0);
        const int32_t right = left + options.integerForSection(kWorld, "width", 0);
        const int32_t bottom = top + options.integerForSection(kWorld, "height", 0);
        const auto now = monitorFromPoint(monitors, centre(r.left, r.top, r.right, r.bottom));
        const auto stored = monitorFromPoint(monitors, centre(left, top, right, bottom));
        if (now && stored) {
            options.setInteger(left + (now->left - stored->left), kWorld, "left");
            options.setInteger(top + (now->top - stored->top), kWorld, "top");
        }
        return true;
    }
    for (const WorldBool& option : kWorldBools)
        if (option.savedBack) options.setBool((world->flags & option.flag) != 0, kWorld, option.param);
    options.setInteger(r.left, kWorld, "left");
    options.setInteger(r.top, kWorld, "top");
    // Extents are stored, not edges, because loadWorld adds them to left and top. A height saved
    // as 0 sends the next loadWorld to "syncmode" for the size.
    options.setInteger(int32_t(r.right) - r.left, kWorld, "width");
    options.setInteger(int32_t(r.bottom) - r.top, kWorld, "height");
    return true;
}

// Flags are built from scratch, but display is touched only when "syncmode" is 0 or more;
// otherwise the caller's display stays as it came in.
bool fillSysOpts(QELCBaseOptionSet& options, const Monitors& monitors, const _HQEL_WORLD* sessionWorld,
                 _HQEL_SYSOPTS* record) {
    if (!record) return false;
    uint32_t flags = kSysOptsAlways;
    if (options.boolForSection(kWorld, "aggressivemode", true)) flags |= kSysOptsAggressive;
    uint32_t mode = uint32_t(options.integerForSection(kScreen, "simode", int32_t(kSysOptsDefaultMode)));
    // Tests the incoming mode, so it must stand before the assignment below. A low byte of 1, as
    // in 0x101, makes the default win over "simode".
    if ((record->mode & 0xFF) == 1) mode = kSysOptsDefaultMode;
    record->mode = mode;
    flags |= kSysOptsMore;

    _HQEL_MMOD& display = record->display;
    const int32_t syncMode = options.integerForSection(kScreen, "syncmode", -1);
    if (syncMode == 0) {
        display = {};
        display.mode = kModeFlagsSent;
        POINT point{0, 0};
        if (sessionWorld) {
            const _QEL_RECT& w = sessionWorld->rect;
            point = centre(w.left, w.top, w.right, w.bottom);
        }
        // The screen that holds the point, not the nearest one: no screen there means no mode.
        for (const RECT& monitor : monitors) {
            if (contains(monitor, point)) {
                display.width = clampU16(int64_t(monitor.right) - monitor.left);
                display.height = clampU16(int64_t(monitor.bottom) - monitor.top);
                flags |= kSysOptsModeValid;
                break;
            }
        }
    } else if (syncMode > 0) {
        display = {};
        display.mode = kModeFlagsSent;
        if (const Ref current = currentMode(options)) {
            display.depth = clampU16(entryInteger(current, "bpp"));
            const Ref rate = current->get("rrate");
            display.refresh = rate ? rate->doubleValue().value_or(0) : 0;
            display.width = clampU16(entryInteger(current, "width"));
            display.height = clampU16(entryInteger(current, "height"));
            // A smaller mode is still copied into the record, only not flagged: 800 x 400 fills
            // width and height but leaves kSysOptsModeValid off.
            if (display.width >= 640 && display.height >= 480) flags |= kSysOptsModeValid;
        }
    }
    record->flags = flags;
    return true;
}

// Switching sound on adds bits and keeps those already in flags1; switching it off clears the
// whole field.
bool fillSndOpts(QELCBaseOptionSet& options, _HQEL_SNDOPTS* record) {
    if (!record) return false;
    if (options.boolForSection(kWorld, "sound", true)) {
        record->flags1 |= kSoundWanted;
        record->sound1 = kSoundModeClient;
    } else {
        record->flags1 = 0;
        record->sound1 = 0;
    }
    return true;
}

// With "print" off the record is not written, so the value the caller put there stands.
void fillPrnOpts(QELCBaseOptionSet& options, _HQEL_PRNOPTS* record) {
    if (record && options.boolForSection(kWorld, "print", true)) record->flags = kPrintWanted;
}

DisplayModeBefore displayModeBefore(QELCBaseOptionSet* options) {
    DisplayModeBefore before;
    if (!options) return before;
    before.syncMode = options->integerForSection(kScreen, "syncmode", -1);
    if (const Ref mode = currentMode(*options)) {
        before.width = double(entryInteger(mode, "width"));
        before.height = double(entryInteger(mode, "height"));
    }
    return before;
}

std::vector<uint8_t> monitorModeRequest(const DisplayModeBefore& before, QELCBaseOptionSet& options,
                                        const std::optional<RECT>& targetScreen, bool* worldChanged) {
    const int32_t syncMode = options.integerForSection(kScreen, "syncmode", -1);
    const Ref current = currentMode(options);
    bool changed = syncMode != before.syncMode;
    if (current) {
        // After a snapshot of 0 x 0 the presence of a current mode is itself a change. Otherwise
        // one differing side is enough, as from 1280 x 720 to 1280 x 800.
        changed = changed || (before.width == 0 && before.height == 0) ||
                  double(entryInteger(current, "width")) != before.width ||
                  double(entryInteger(current, "height")) != before.height;
    } else {
        changed = changed || (before.width != 0 && before.height != 0);
    }
    if (!changed || syncMode < 0 || (syncMode == 0 && !targetScreen)) return {};
    // Set before the check for a current mode, so the caller may have to rebuild the world even
    // when the request is empty. It is never set to false here, so the caller must initialise it.
    if (worldChanged) *worldChanged = true;
    if (!current) return {};
    int64_t width = entryInteger(current, "width");
    int64_t height = entryInteger(current, "height");
    if (syncMode == 0) {
        width = int64_t(targetScreen->right) - targetScreen->left;
        height = int64_t(targetScreen->bottom) - targetScreen->top;
    }
    // The writes below cover bytes 4 to 23; bytes 0 to 3 and 24 to 71 keep this zero fill.
    std::vector<uint8_t> request(kMonitorModeRequestSize, 0);
    qel_wire::PutU32(request.data() + 4, 6);
    qel_wire::PutU16(request.data() + 8, clampU16(width));
    qel_wire::PutU16(request.data() + 10, clampU16(height));
    qel_wire::PutU16(request.data() + 12, clampU16(entryInteger(current, "bpp")));
    qel_wire::PutU16(request.data() + 14, kModeFlagsSent);
    const Ref rate = current->get("rrate");
    qel_wire::PutF64(request.data() + 16, rate ? rate->doubleValue().value_or(0) : 0);
    return request;
}

std::vector<uint8_t> soundFormatsRecord() {
    constexpr uint32_t rates[] = {44100, 22050};
    constexpr size_t kFormatSize = 24;
    // A head of 8 bytes, then 24 for each rate: 8 + 24 * 2 = 56 bytes, with the entries at offsets
    // 8 and 32.
    std::vector<uint8_t> bytes(8 + kFormatSize * std::size(rates), 0);
    qel_wire::PutU32(bytes.data() + 4, uint32_t(std::size(rates)));
    for (size_t i = 0; i < std::size(rates); ++i) {
        uint8_t* format = bytes.data() + 8 + i * kFormatSize;
        qel_wire::PutU32(format, QELCC("lpcm"));
        qel_wire::PutU16(format + 4, 2);
        qel_wire::PutU16(format + 6, 16);
        qel_wire::PutU32(format + 8, rates[i]);
    }
    return bytes;
}

} // namespace qelc

namespace qelc {

void appendLaunchRecords(QELCBaseOptionSet& options, std::vector<QELLaunchRecord>* out) {
    const Ref list = options.valueForSection("launch", "remote");
    if (!list || !list->isArray()) return;
    for (const Ref& entry : list->items()) {
        if (!entry || !entry->isDictionary()) continue;
        auto integer = [&](const char* key) {
            const Ref v = entry->get(key);
            return v ? v->integerValue().value_or(0) : 0;
        };
        const Ref path = entry->get("path");
        const std::optional<std::string> text = path && path->isString() ? path->stringValue() : std::nullopt;
        if (integer("mode") == 0 || !text || text->empty()) continue;
        // An overlong path, measured in bytes, or one with an embedded NUL drops its entry whole;
        // nothing is shortened.
        if (text->size() > QELLaunchRecord::MAX_PATH_BYTES || text->find('\0') != std::string::npos) continue;
        QELLaunchRecord record;
        record.flags =
            QELLaunchRecord::Flags(integer("mode"), integer("quit"), integer("hide"), integer("show"));
        record.path = *text;
        out->push_back(std::move(record));
    }
}

} // namespace qelc
