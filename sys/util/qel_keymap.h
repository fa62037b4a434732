#pragma once

#include <cstdint>

#include "framework/qel_result.h"

// Translation tables between the platform's key codes ('mac '), the system's own key codes
// ('qel ', equal to the Windows virtual-key codes), PC scan codes of set 1 ('win ') and US
// characters. The window layer's input adapter delivers platform key codes in the 'mac ' code
// set whatever the display system, so every table below is used as it stands.

constexpr uint32_t kQELKeySetMac = QELCC("mac ");
constexpr uint32_t kQELKeySetQel = QELCC("qel ");
constexpr uint32_t kQELKeySetWin = QELCC("win ");

enum : uint32_t {
    kQELKeyMapScanToKey = 0,     // 'win ' to 'qel '
    kQELKeyMapPlatform = 1,      // 'mac ' to or from 'qel '
    kQELKeyMapKeyToCharacter = 2 // 'qel ' to 'qel ' (characters)
};

constexpr uint32_t kQELNoKey = 0xFF;

// 28-byte header of seven u32 fields followed by 256 u32 entries, indexed by the source code.
struct QELKeyMap {
    uint32_t kind;
    uint32_t source_tag;
    uint32_t source_flags;
    uint32_t source_mask;
    uint32_t dest_tag;
    uint32_t dest_flags;
    uint32_t dest_mask;
    uint32_t entries[256];
};
static_assert(sizeof(QELKeyMap) == 1052);

// The first table whose kind, tags and flags equal the arguments and whose masks contain every
// bit of the requested masks; NULL when none does.
const QELKeyMap* FindKeyMap(uint32_t kind, uint32_t source_tag, uint32_t source_flags, uint32_t source_mask,
                            uint32_t dest_tag, uint32_t dest_flags, uint32_t dest_mask);
// The RDP server's name for FindKeyMap.
inline const QELKeyMap* FindKeyCodeTable(uint32_t kind, uint32_t source_tag, uint32_t source_flags,
                                         uint32_t source_mask, uint32_t dest_tag, uint32_t dest_flags,
                                         uint32_t dest_mask) {
    return FindKeyMap(kind, source_tag, source_flags, source_mask, dest_tag, dest_flags, dest_mask);
}

uint32_t KeyMapCount();
const QELKeyMap* KeyMapAt(uint32_t index);

// Entry `code` of a table; kQELNoKey for a null table or a code of 256 or more, so that codes
// from a peer can be looked up without a check of their own.
inline uint32_t KeyMapEntry(const QELKeyMap* map, uint32_t code) {
    return (map && code < 256) ? map->entries[code] : kQELNoKey;
}

// Platform key code to the system's key code; 255 for codes of 256 or more or without a mapping.
uint32_t MacKeyToQelKey(uint32_t code);
