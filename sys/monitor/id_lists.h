#pragma once

#include <cstdint>
#include <cstring>

// A fixed list of window or process ids: one u32 count and 4095 ids fill its 16 KB.
struct QELSysMonIdList {
    static constexpr uint32_t kCapacity = 4095;
    uint32_t count = 0;
    uint32_t ids[kCapacity];

    // The new count, or -1 when the list is full.
    int32_t Add(uint32_t id) {
        if (count >= kCapacity) return -1;
        ids[count++] = id;
        return int32_t(count);
    }
    void Clear() { count = 0; }
    int32_t Find(uint32_t id) const {
        for (uint32_t i = 0; i < count; ++i)
            if (ids[i] == id) return int32_t(i);
        return -1;
    }
    bool Contains(uint32_t id) const { return Find(id) >= 0; }
    bool SameAs(const QELSysMonIdList& other) const {
        return count == other.count && std::memcmp(ids, other.ids, count * sizeof(uint32_t)) == 0;
    }
    void CopyFrom(const QELSysMonIdList& other) {
        count = other.count;
        std::memcpy(ids, other.ids, count * sizeof(uint32_t));
    }
};
