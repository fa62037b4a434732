#pragma once

// The four-character codes of the remote objects: the system object's commands, operations,
// events, parameters and lists, and those of applications, desktops and windows, beside those
// that the interfaces of the framework carry. A code that other components use too is defined
// in the framework's interface header, and its name here only refers to it.

#include <cstdint>

#include "framework/iqel_app.h"
#include "framework/iqel_menu.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_result.h"

// System object.
constexpr uint32_t kSysParamUserId = QELCC("spui");
constexpr uint32_t kSysParamUserName = QEL_SYS_PARAM_USER_NAME;
constexpr uint32_t kSysParamTpWord = QELCC("sptp");
constexpr uint32_t kSysParamMode = QELCC("spim");

constexpr uint32_t kSysListMonitors = QELCC("slmo");
constexpr uint32_t kSysListKlRecords = QELCC("slkl");

constexpr uint32_t kSysNewDesk = QEL_SYS_EVENT_NEW_DESK;
constexpr uint32_t kSysSetCursor = QELCC("sesc");
constexpr uint32_t kSysSetPending = QELCC("sesp");
constexpr uint32_t kSysSetFlags = QELCC("sefl");
constexpr uint32_t kSysKlRecords = QELCC("sekl");
constexpr uint32_t kSysMonitors = QELCC("selm");
constexpr uint32_t kSysMonitorMode = QEL_SYS_EVENT_MONITOR_MODE;
constexpr uint32_t kSysWorldChanged = QELCC("sewd");

constexpr uint32_t kSysOperGo = QELCC("sogo");
constexpr uint32_t kSysOperShutdown = QELCC("sosd");
constexpr uint32_t kSysOperClipboard = QELCC("socb");
constexpr uint32_t kSysOperImageMode = QELCC("soim");
constexpr uint32_t kSysOperMonitorMode = QEL_SYS_OPER_MONITOR_MODE;
constexpr uint32_t kSysOperCommand = QEL_SYS_OPER_COMMAND;
constexpr uint32_t kSysOperGc = QELCC("sogc");
constexpr uint32_t kSysOperKm = QELCC("sokm");

// Applications.
constexpr uint32_t kAppParamName = QELCC("apnm");
constexpr uint32_t kAppParamExe = QELCC("apex");
constexpr uint32_t kAppParamPid = QELCC("appi");
constexpr uint32_t kAppParamState = QELCC("apst");
constexpr uint32_t kAppCreated = QELCC("aecr");
constexpr uint32_t kAppState = QELCC("aest");
constexpr uint32_t kAppOperClose = QELCC("aocl");
constexpr uint32_t kAppOperHide = QELCC("aohi");
constexpr uint32_t kAppOperShow = QELCC("aosh");
constexpr uint32_t kAppOperActivate = QELCC("aoac");
constexpr uint32_t kAppOperDeactivate = QELCC("aode");

// Desktops.
constexpr uint32_t kDeskParamName = QELCC("dpnm");
constexpr uint32_t kDeskParamFlags = QELCC("dpfl");
constexpr uint32_t kDeskParamState = QELCC("dpst");
constexpr uint32_t kDeskListWindows = QELCC("dlwn");
constexpr uint32_t kDeskCreated = QELCC("decr");
constexpr uint32_t kDeskClosed = QELCC("decl");
constexpr uint32_t kDeskState = QELCC("dest");
constexpr uint32_t kDeskWindowAttached = QELCC("deaw");
constexpr uint32_t kDeskWindowDetached = QELCC("dedw");
constexpr uint32_t kDeskOperActivate = QELCC("doac");
constexpr uint32_t kDeskOperDeactivate = QELCC("dode");
constexpr uint32_t kDeskOperShow = QELCC("dosh");
constexpr uint32_t kDeskOperHide = QELCC("dohi");

// Windows, menus, sound and print components as the system and applications see them.
constexpr uint32_t kWndParamOwner = QELCC("wpow");
constexpr uint32_t kWndParamTitle = QELCC("wpti");
constexpr uint32_t kWndParamState = QELCC("wpst");
constexpr uint32_t kWndParamBounds = QELCC("wpbo");
constexpr uint32_t kWndParamSwitch = QELCC("wpal");
constexpr uint32_t kWndParamZoom = QELCC("wpzo");
constexpr uint32_t kWndParamLevel = QELCC("wplv");
constexpr uint32_t kWndCreated = QELCC("wecr");
constexpr uint32_t kMenuCreated = QELCC("mecr");
constexpr uint32_t kSoundCreated = QELCC("vecr");
constexpr uint32_t kSoundClosed = QELCC("vecl");
constexpr uint32_t kPrintClosed = QELCC("PeCl");

// System flags.
constexpr uint32_t kSysFlagClipboard = 0x2;
constexpr uint32_t kSysFlagRemoteCursor = 0x4;
constexpr uint32_t kSysFlagPushImages = 0x8;
constexpr uint32_t kSysFlagNoScaleByWorld = 0x10;
constexpr uint32_t kSysFlagClient = QEL_SYS_FLAG_CLIENT;
constexpr uint32_t kSysFlagStarted = QEL_SYS_FLAG_STARTED;
constexpr uint32_t kSysFlagWorldScaling = QEL_SYS_FLAG_FULL_SESSION;
