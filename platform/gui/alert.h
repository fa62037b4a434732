#pragma once

#include <string>
#include <vector>

#include "platform/base/api.h"

class QMessageBox;
class QWidget;
class QIcon;

namespace qelp {

// A message panel on QMessageBox: a style, a message and an informative text, buttons in order
// with the tags given to them, run application-modally or modally to one window. A run waits in a
// nested event loop that keeps the main queue and the timers running. The result is the tag of
// the pressed button; -2 when no run happened (already active, no window) or the panel was closed
// without a button. Main thread only.
class QEL_PLATFORM_API Alert {
public:
    enum class Style { Critical, Warning, Informational };

    Alert();
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    void setStyle(Style style);
    // The panel's own icon instead of the style's one.
    void setCriticalIcon();
    void setWindowTitle(const std::string& title);
    void setMessageText(const std::string& text);
    void setInformativeText(const std::string& text);
    void addButton(const std::string& title, int tag);

    int runModal();
    // Modal to the window that holds the widget; -2 without one.
    int runModalSheet(QWidget* window);

    bool isActive() const { return m_active; }
    int resultCode() const { return m_resultCode; }
    QMessageBox* panel() { return m_box; }

    // Ends every running alert without a button, for shut-down.
    static void cancelAll();
    // How many times cancelAll has run (any thread may ask): boxes asked for before a cancel are
    // not shown after it.
    static unsigned cancelCount();
    // The caution icon of the platform's style.
    static QIcon criticalIcon();

private:
    int run(QWidget* window);

    QMessageBox* m_box;
    std::vector<std::pair<void*, int>> m_tags;
    bool m_active = false;
    int m_resultCode = -2;
};

} // namespace qelp
