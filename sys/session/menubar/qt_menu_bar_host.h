#pragma once

// The server's menu in a window's menu bar: a Qt host for QELMenuBarMirror. The session window
// owns one per mirror and gives it its menu bar and the names of the application's commands.

#include <QMenuBar>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/menu/menu_bar_mirror.h"

class QELQtMenuBarHost : public QObject, public QELMenuBarHost {
public:
    using Label = std::function<QString(uint32_t commandId)>;

    // Follows the mirror at once. Lives on the GUI thread; the mirror may change on any thread.
    QELQtMenuBarHost(QMenuBar* bar, iQELBundle* mirror, Label label);
    ~QELQtMenuBarHost() override;

    // The menu now in the bar, or NULL.
    QMenu* Menu() const { return m_menu; }

    void ShowMenu(const std::string& title, const std::vector<uint32_t>& items) override;
    void RemoveMenu() override;

private:
    void Rebuild(const QString& title, const std::vector<uint32_t>& items);

    QPointer<QMenuBar> m_bar;
    Label m_label;
    QPointer<QMenu> m_menu;
    std::unique_ptr<QELMenuBarMirror> m_mirror;
};
