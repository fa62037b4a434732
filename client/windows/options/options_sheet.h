#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;
class QELCOptionsWindowController;
class QELCWorkspace;

namespace qelc {
class QELCCon;
class QELCConnectionOptions;
} // namespace qelc

// After OK: the edited options (the controls already copied into them when anything changed),
// whether they are the default options, and whether anything changed.
using QELCOptionsSheetDidOK = std::function<void(const std::shared_ptr<qelc::QELCConnectionOptions>& options,
                                                 bool isDefault, bool hadChanges)>;

// The options sheet of a workspace window: one controller per window, made on first use and
// freed with the window. Shows a copy of options (null: the user's default options) for the
// connection (may be null) with the flags (0, or 6 with "tabDisplay" after the server refused
// the resolution) and returns at once; when the sheet ends, didEnd runs whatever the answer,
// then didOK when the answer was OK. Main thread.
QELCOptionsWindowController* QELCShowOptionsSheet(QWidget* window,
                                                  const std::shared_ptr<qelc::QELCConnectionOptions>& options,
                                                  qelc::QELCCon* connection, std::uint32_t flags,
                                                  const char* tabIdentifier, QELCOptionsSheetDidOK didOK,
                                                  std::function<void()> didEnd = {});

// The workspace's Options command: its current options (or the defaults) on its window. OK takes
// the edits into the current options, or makes them the current options when they name another
// server, and stores them in the connection history.
QELCOptionsWindowController* QELCShowWorkspaceOptions(QELCWorkspace* workspace, std::uint32_t flags = 0,
                                                      const char* tabIdentifier = nullptr);

// Makes the workspaces' Options button and their session open this sheet.
void QELCRegisterWorkspaceOptionsSheet();
