#pragma once

#include "platform/gui/sheet.h"

// The base of the application's sheet controllers: the dialog runs as a sheet on a parent window
// and any thread can wait for its result (Sheet). Subclasses end it with endSheet(code).
class QELCWindowController : public qelp::Sheet {
public:
    using qelp::Sheet::Sheet;
    int showModalSheetForWindow(QWidget* parent) { return showModalSheet(parent); }
};
