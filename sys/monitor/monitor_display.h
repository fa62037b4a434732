#pragma once

// The main display's refresh rate in Hz; negative when no application or screen can say.
double QELSysMonMainDisplayRefreshRate();
