/*
 * Shows the mirror's menu as a single QMenu in a window's menu bar, moving the mirror's calls to
 * this object's thread and sending a triggered command back to the mirror by its id.
 */
#include "sys/session/menubar/qt_menu_bar_host.h"

#include <QAction>
#include <QMetaObject>

QELQtMenuBarHost::QELQtMenuBarHost(QMenuBar* bar, iQELBundle* mirror, Label label)
    : m_bar(bar), m_label(std::move(label)) {
    // Created last, because the mirror may call ShowMenu from its constructor and needs the bar
    // and labels set.
    m_mirror = std::make_unique<QELMenuBarMirror>(mirror, this);
}

QELQtMenuBarHost::~QELQtMenuBarHost() {
    // Unsubscribed first: no further call reaches this host.
    m_mirror.reset();
    delete m_menu;
}

void QELQtMenuBarHost::ShowMenu(const std::string& title, const std::vector<uint32_t>& items) {
    const QString text = QString::fromUtf8(title.data(), qsizetype(title.size()));
    // Runs at once on this object's thread and is queued from another; the title and ids are
    // captured by value to outlive the call.
    QMetaObject::invokeMethod(
        this, [this, text, items] { Rebuild(text, items); }, Qt::AutoConnection);
}

void QELQtMenuBarHost::RemoveMenu() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            delete m_menu;
            m_menu = nullptr;
        },
        Qt::AutoConnection);
}

void QELQtMenuBarHost::Rebuild(const QString& title, const std::vector<uint32_t>& items) {
    if (!m_bar) return;
    if (!m_menu) m_menu = m_bar->addMenu(title);
    m_menu->setTitle(title);
    m_menu->clear();
    for (uint32_t id : items) {
        // Id 0 stands for a separator.
        if (id == 0) {
            m_menu->addSeparator();
            continue;
        }
        QAction* action = m_menu->addAction(m_label ? m_label(id) : QString::number(id, 16));
        QObject::connect(action, &QAction::triggered, this, [this, id] {
            if (m_mirror) m_mirror->Choose(id);
        });
    }
}
