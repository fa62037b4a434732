#pragma once

#include <memory>

#include "platform/base/api.h"

class QDialog;
class QWidget;

namespace qelp {

// Runs a dialog as a sheet: modal to one parent window (X11 has no attached sheets; a transient
// window-modal dialog is the equivalent), waited for in a nested event loop that still runs the
// main queue and the timers. The caller may be on any thread; the run itself happens on the main
// thread. Closing the dialog ends the run with the cancel code.
class QEL_PLATFORM_API Sheet {
public:
    static constexpr int kNotAWindow = -2;
    static constexpr int kCannotRun = -3;

    // The dialog is not owned; it must outlive the sheet's runs.
    explicit Sheet(QDialog* dialog = nullptr, int cancelCode = 0);
    virtual ~Sheet();
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    void setWindow(QDialog* dialog);
    QDialog* hwnd() const { return m_hwnd; }
    bool isActiveSheet() const { return m_activeSheet; }

    // -2 unless parent is a window (a top-level widget); -3 when there is no dialog or a run is
    // already going on; else the code that ended the run.
    int showModalSheet(QWidget* parent);
    // Ends the running sheet with the code; false when none runs.
    bool endSheet(int code);

    // Ends every running sheet with its cancel code, for shut-down.
    static void cancelAll();

protected:
    // The dialog when none was given yet (a subclass builds it on first use).
    virtual QDialog* loadWindow() { return nullptr; }

private:
    int run(QWidget* parent);

    QDialog* m_hwnd;
    int m_cancelCode;
    bool m_activeSheet = false;
    bool m_ended = false;
    int m_code = 0;
    void* m_loop = nullptr;
    // Cleared by the destructor: a run whose sheet is destroyed inside its own loop (its owner
    // closed meanwhile) returns without touching the freed object.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qelp
