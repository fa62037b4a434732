#pragma once

// The codes of other components that the session peer works with: the channel's events, and the
// parameters, lists, operations and events of the remote objects and the feature components.

#include <cstdint>

#include "framework/qel_result.h"

// Channel.
constexpr uint32_t QEL_PEER_CHANNEL_RECEIVED = QELCC("cerv"); // kind-84 references to received messages
constexpr uint32_t QEL_PEER_CHANNEL_CLOSED = QELCC("oecl");
constexpr uint32_t QEL_PEER_CHANNEL_REQUEST = QELCC("oerq");

// System object.
constexpr uint32_t QEL_SYS_PARAM_FLAGS = QELCC("spfl");
constexpr uint32_t QEL_SYS_OPER_READY = QELCC("sord");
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
constexpr uint32_t QEL_SYS_EVENT_STARTED = QELCC("sego");
constexpr uint32_t QEL_SYS_EVENT_STOPPED = QELCC("sesd");
// Flags word of the system object: a client-side system, and started.
constexpr uint32_t QEL_SYS_FLAG_CLIENT = 0x10000;
constexpr uint32_t QEL_SYS_FLAG_STARTED = 0x40000;

// Applications and windows.
constexpr uint32_t QEL_APP_PARAM_FLAGS = QELCC("apfl");
constexpr uint32_t QEL_APP_LIST_WINDOWS = QELCC("alwn");
constexpr uint32_t QEL_APP_EVENT_NEW_WINDOW = QELCC("aenw");
constexpr uint32_t QEL_APP_EVENT_CLOSED = QELCC("aecl");
constexpr uint32_t QEL_WND_PARAM_FLAGS = QELCC("wpfl");
constexpr uint32_t QEL_WND_EVENT_CLOSED = QELCC("wecl");
// The image request that a window raises as 'bedo'.
constexpr uint32_t QEL_WND_OPER_IMAGE = QELCC("wogi");

// Feature components.
constexpr uint32_t QEL_MENU_PARAM_FLAGS = QELCC("mpfl");
constexpr uint32_t QEL_MENU_EVENT_ITEMS = QELCC("meit");
constexpr uint32_t QEL_MENU_EVENT_CLOSED = QELCC("mecl");
constexpr uint32_t QEL_PRINT_EVENT_PRINT = QELCC("PePr");
constexpr uint32_t QEL_PRINT_EVENT_DEVICES = QELCC("PeDv");
constexpr uint32_t QEL_SOUND_EVENT_PLAYED = QELCC("vetr");

// A subscribed bundle's flags word: bit 0x1 asks the peer to hear its events.
constexpr uint32_t QEL_PEER_SUBSCRIBE_FLAG = 0x1;

// Module codes of the interfaces on the wire.
constexpr uint16_t QEL_MODULE_WND = QELCC2("wn");
constexpr uint16_t QEL_MODULE_APP = QELCC2("ap");
constexpr uint16_t QEL_MODULE_DESK = QELCC2("de");
constexpr uint16_t QEL_MODULE_SYS = QELCC2("sy");
constexpr uint16_t QEL_MODULE_MENU = QELCC2("me");
constexpr uint16_t QEL_MODULE_PRINT = QELCC2("pr");
constexpr uint16_t QEL_MODULE_SOUND = QELCC2("so");
