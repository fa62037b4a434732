#pragma once

#include <cstdint>

class iQELBundle;

// The application's menu among the system object's menus: the first entry of its list 'slmu',
// other than skip, whose flags have bit 0x8. Returned with a reference for the caller; NULL when
// the system has no such menu.
iQELBundle* QELFindApplicationMenu(iQELBundle* sys, iQELBundle* skip);

// Sends the command 'mocl' with the command id to the application's menu of the system, as a
// chosen menu item does. False when there is no such menu.
bool QELSendMenuCommand(iQELBundle* sys, uint32_t commandId);
