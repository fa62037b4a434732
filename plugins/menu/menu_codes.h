#pragma once

#include <cstdint>

#include "framework/iqel_menu.h"
#include "framework/iqel_sys.h"
#include "framework/qel_result.h"

// The menus' parameters, operations and events.
namespace qel_menu {

constexpr uint32_t kParamFlags = QEL_MENU_PARAM_FLAGS; // u32 (kind 3); bit 0x8 marks the application's menu
constexpr uint32_t kParamItems = QELCC("mpit");        // kind 64: u32 command ids, 0 for an empty slot
constexpr uint32_t kParamTitle = QELCC("mptl");        // kind 66: the title
constexpr uint32_t kParamKind = QELCC("mpva");         // i32 (kind 34), read only: 0 menu, 1 mirror
constexpr uint32_t kOperCommand = QELCC("mocl");       // input 0: the u32 command id
constexpr uint32_t kOperShow = QELCC("mosh");
constexpr uint32_t kOperFlags = QELCC("mofl");
constexpr uint32_t kOperUpdate = QELCC("moup");
constexpr uint32_t kEventFlags = QELCC("mefl");
constexpr uint32_t kEventItems = QEL_MENU_EVENT_ITEMS;
constexpr uint32_t kEventTitle = QELCC("metl");
constexpr uint32_t kEventAction = QELCC("meac"); // the inputs of a chosen command, for the application
constexpr uint32_t kEventCreated = QELCC("mecr");
constexpr uint32_t kEventClosed = QEL_MENU_EVENT_CLOSED;

constexpr uint32_t kFlagApplicationMenu = 0x8;

} // namespace qel_menu
