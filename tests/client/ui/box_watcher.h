#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSet>
#include <QTimer>

#include <string>
#include <vector>

// Every message box that shows is read and answered with its first button; the texts are kept.
// Each text is "message | informative text".
class BoxWatcher {
public:
    BoxWatcher() {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible() || m_seen.contains(box)) continue;
                m_seen.insert(box);
                m_texts.push_back(box->text().toStdString() + " | " + box->informativeText().toStdString());
                if (!box->buttons().isEmpty()) box->buttons().front()->click();
            }
        });
        m_poll.start(10);
    }
    const std::vector<std::string>& texts() const { return m_texts; }

private:
    QTimer m_poll;
    QSet<QMessageBox*> m_seen;
    std::vector<std::string> m_texts;
};
