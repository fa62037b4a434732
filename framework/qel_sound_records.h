#pragma once

// The sound records and codes that the server, the sound component and the RDP server's sound
// channel exchange, little-endian on the wire, each record read and written by its own functions.

#include <cstdint>
#include <cstring>

#include "framework/iqel_sound.h"
#include "framework/qel_result.h"
#include "framework/qel_session_msgs.h"

// The sound mode (value kind 88): a four-character code.
struct _HQEL_MSOUND {
    static constexpr uint32_t KIND = 88;
    static constexpr uint32_t SIZE = 4;
    uint32_t mode = 0;

    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        mode = qel_wire::GetU32(static_cast<const uint8_t*>(data));
        return true;
    }
    void Encode(void* out) const { qel_wire::PutU32(static_cast<uint8_t*>(out), mode); }
    bool operator==(const _HQEL_MSOUND& o) const { return mode == o.mode; }
};
static_assert(sizeof(_HQEL_MSOUND) == _HQEL_MSOUND::SIZE);

// The sound form (value kind 97): the sample format of the PCM the server sends.
struct _HQEL_FSOUND {
    static constexpr uint32_t KIND = 97;
    static constexpr uint32_t SIZE = 24;
    uint32_t formatId = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    // Linear-PCM flags: 0x0C signed and packed, 0x20 non-interleaved.
    uint32_t flags = 0;
    uint8_t reserved[8] = {};

    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        formatId = qel_wire::GetU32(p);
        channels = qel_wire::GetU16(p + 4);
        bits = qel_wire::GetU16(p + 6);
        rate = qel_wire::GetU32(p + 8);
        flags = qel_wire::GetU32(p + 12);
        std::memcpy(reserved, p + 16, sizeof(reserved));
        return true;
    }
    void Encode(void* out) const {
        auto* p = static_cast<uint8_t*>(out);
        qel_wire::PutU32(p, formatId);
        qel_wire::PutU16(p + 4, channels);
        qel_wire::PutU16(p + 6, bits);
        qel_wire::PutU32(p + 8, rate);
        qel_wire::PutU32(p + 12, flags);
        std::memcpy(p + 16, reserved, sizeof(reserved));
    }
};
static_assert(sizeof(_HQEL_FSOUND) == _HQEL_FSOUND::SIZE);

// The head of the sound data record (value kind 89); the PCM bytes follow it.
struct QELSoundDataHeader {
    static constexpr uint32_t KIND = 89;
    static constexpr uint32_t SIZE = 20;
    double time = 0;
    uint16_t field8 = 0;
    // 0: the component's current form.
    uint16_t form = 0;
    uint32_t field12 = 0;
    uint32_t byteCount = 0;

    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        time = qel_wire::GetF64(p);
        field8 = qel_wire::GetU16(p + 8);
        form = qel_wire::GetU16(p + 10);
        field12 = qel_wire::GetU32(p + 12);
        byteCount = qel_wire::GetU32(p + 16);
        return true;
    }
    void Encode(void* out) const {
        auto* p = static_cast<uint8_t*>(out);
        qel_wire::PutF64(p, time);
        qel_wire::PutU16(p + 8, field8);
        qel_wire::PutU16(p + 10, form);
        qel_wire::PutU32(p + 12, field12);
        qel_wire::PutU32(p + 16, byteCount);
    }
};

// Parameters, operations and events of the sound component.
constexpr uint32_t QEL_SOUND_PAR_CAPS = QELCC("vpcp");
constexpr uint32_t QEL_SOUND_PAR_STATE = QELCC("vpst");
constexpr uint32_t QEL_SOUND_PAR_MODE = QELCC("vpmo");
constexpr uint32_t QEL_SOUND_PAR_FORM = QELCC("vpfm");
constexpr uint32_t QEL_SOUND_PAR_FORMS = QELCC("vpfs");
constexpr uint32_t QEL_SOUND_OPER_START = QELCC("vosa");
constexpr uint32_t QEL_SOUND_OPER_STOP = QELCC("voso");
constexpr uint32_t QEL_SOUND_OPER_MODE = QELCC("vomo");
constexpr uint32_t QEL_SOUND_OPER_MUTE = QELCC("vomu");
constexpr uint32_t QEL_SOUND_OPER_FORM = QELCC("vofm");
constexpr uint32_t QEL_SOUND_EVENT_STATE = QELCC("vest");
constexpr uint32_t QEL_SOUND_EVENT_MODE = QELCC("vecp");
constexpr uint32_t QEL_SOUND_EVENT_OUTPUT = QELCC("veou");
constexpr uint32_t QEL_SOUND_EVENT_INPUT = QELCC("vein");
constexpr uint32_t QEL_SOUND_EVENT_CREATED = QELCC("vecr");
constexpr uint32_t QEL_SOUND_EVENT_CLOSED = QELCC("vecl");

// State bits of the component.
constexpr uint32_t QEL_SOUND_STATE_PLAYING = 0x1;
constexpr uint32_t QEL_SOUND_STATE_MUTED = 0x2;

constexpr uint32_t QEL_SOUND_MODE_DEFAULT = QELCC("srdp");
constexpr uint32_t QEL_SOUND_FORMAT_LPCM = QELCC("lpcm");
constexpr uint32_t QEL_SOUND_FORMAT_ALAW = QELCC("alaw");
constexpr uint32_t QEL_SOUND_FORMAT_ULAW = QELCC("ulaw");
