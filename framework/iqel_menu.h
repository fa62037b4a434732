#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

constexpr uint16_t QEL_MODULE_MENU = QELCC2("me"); // module code on the wire

constexpr uint32_t QEL_MENU_PARAM_FLAGS = QELCC("mpfl");
constexpr uint32_t QEL_MENU_EVENT_ITEMS = QELCC("meit");
constexpr uint32_t QEL_MENU_EVENT_CLOSED = QELCC("mecl");

// The menu components. The interface adds no operation: menus work through parameters,
// operations and events.
class iQELMenu : public iQELBundle {
protected:
    ~iQELMenu() = default;
};
