#pragma once

#include "framework/qel_bundle.h"

// The menu components. The interface adds no operation: menus work through parameters,
// operations and events.
class iQELMenu : public iQELBundle {
protected:
    ~iQELMenu() = default;
};
