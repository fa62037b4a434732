#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

constexpr uint16_t QEL_MODULE_SYS = QELCC2("sy"); // module code on the wire

constexpr uint32_t QEL_SYS_PARAM_FLAGS = QELCC("spfl");
constexpr uint32_t QEL_SYS_PARAM_USER_NAME = QELCC("spun");
constexpr uint32_t QEL_SYS_OPER_READY = QELCC("sord");
// The display-mode request (a monitor record) and the launch list (launch records), both passed
// on to the server.
constexpr uint32_t QEL_SYS_OPER_MONITOR_MODE = QELCC("somm");
constexpr uint32_t QEL_SYS_OPER_COMMAND = QELCC("socm");
constexpr uint32_t QEL_SYS_LIST_APPS = QELCC("slap");
constexpr uint32_t QEL_SYS_LIST_DESKS = QELCC("slde");
constexpr uint32_t QEL_SYS_LIST_MENUS = QELCC("slmu");
constexpr uint32_t QEL_SYS_LIST_PRINTS = QELCC("slpr");
constexpr uint32_t QEL_SYS_LIST_SOUNDS = QELCC("slso");
constexpr uint32_t QEL_SYS_EVENT_MOUSE = QELCC("semo");
constexpr uint32_t QEL_SYS_EVENT_KEY = QELCC("seke");
constexpr uint32_t QEL_SYS_EVENT_CLIPBOARD = QELCC("secb");
constexpr uint32_t QEL_SYS_EVENT_NEW_APP = QELCC("sena");
constexpr uint32_t QEL_SYS_EVENT_NEW_MENU = QELCC("senm");
constexpr uint32_t QEL_SYS_EVENT_NEW_PRINT = QELCC("senp");
constexpr uint32_t QEL_SYS_EVENT_NEW_SOUND = QELCC("sens");
constexpr uint32_t QEL_SYS_EVENT_NEW_DESK = QELCC("send");
// The server's answer to a display-mode request: its monitor record.
constexpr uint32_t QEL_SYS_EVENT_MONITOR_MODE = QELCC("semm");
constexpr uint32_t QEL_SYS_EVENT_STARTED = QELCC("sego");
constexpr uint32_t QEL_SYS_EVENT_STOPPED = QELCC("sesd");
// Flags word of the system object: a client-side system, and started.
constexpr uint32_t QEL_SYS_FLAG_CLIENT = 0x10000;
constexpr uint32_t QEL_SYS_FLAG_STARTED = 0x40000;
// Set by the server, kept until Stop: a full session, whose world (monitors, display modes,
// scaling) the server governs; the client then counts itself connected.
constexpr uint32_t QEL_SYS_FLAG_FULL_SESSION = 0x80000;

struct _HQEL_WORLD;

// The remote system object: iQELBundle followed by its own operations.
class iQELSys : public iQELBundle {
public:
    virtual QELResult GetFlags(uint32_t* out) = 0;  // 29
    virtual QELResult SetFlags(uint32_t flags) = 0; // 30
    virtual QELResult GetUserId(uint32_t* out) = 0; // 31
    // The text stays the object's, valid while it lives.
    virtual QELResult GetUserName(const char** out) = 0; // 32
    virtual QELResult GetWorld(_HQEL_WORLD* out) = 0;    // 33
    // NULL resets the world record.
    virtual QELResult SetWorld(const _HQEL_WORLD* world) = 0; // 34
    // The first desktop, with a reference when addRef is not 0.
    virtual QELResult GetListItem(iQELBundle** out, int addRef) = 0; // 35
    virtual QELResult Start(iQELVars* values) = 0;                   // 36
    virtual QELResult Stop() = 0;                                    // 37
    // A mouse record of 8 bytes; size is not used.
    virtual QELResult InputMouse(const void* record, uint32_t size) = 0; // 38
    // A key record of 4 bytes; size is not used.
    virtual QELResult InputKey(const void* record, uint32_t size) = 0; // 39

protected:
    ~iQELSys() = default;
};
