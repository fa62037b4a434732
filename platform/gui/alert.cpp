/*
 * Shows message boxes that block their caller in a nested event loop while events go on being
 * handled. Both public run calls end in run(), which lists the alert as running, opens the box,
 * waits for it to finish and turns the clicked button into its tag. That list is shared by all
 * alerts, so that a cancel can reach boxes opened at different nesting depths.
 */
#include "platform/gui/alert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <atomic>
#include <vector>

namespace qelp {

namespace {

std::vector<Alert*>& runningAlerts() {
    static std::vector<Alert*> alerts;
    return alerts;
}

} // namespace

// Texts come from servers and connection files: never rich text with live links.
Alert::Alert() : m_box(new QMessageBox) {
    m_box->setIcon(QMessageBox::Information);
    m_box->setTextFormat(Qt::PlainText);
}

Alert::~Alert() {
    // A panel deleted while its nested loop runs would leave that loop waiting: close it first.
    if (m_active) {
        m_box->reject();
    }
    delete m_box;
}

void Alert::setStyle(Style style) {
    switch (style) {
    case Style::Critical:
        m_box->setIcon(QMessageBox::Critical);
        break;
    case Style::Warning:
        m_box->setIcon(QMessageBox::Warning);
        break;
    case Style::Informational:
        m_box->setIcon(QMessageBox::Information);
        break;
    }
}

// Call it after setStyle() when both are used, because setting a style puts that style's icon
// back.
void Alert::setCriticalIcon() {
    const QIcon icon = criticalIcon();
    m_box->setIconPixmap(icon.pixmap(64, 64));
}

void Alert::setWindowTitle(const std::string& title) {
    m_box->setWindowTitle(QString::fromStdString(title));
}

void Alert::setMessageText(const std::string& text) {
    m_box->setText(QString::fromStdString(text));
}

void Alert::setInformativeText(const std::string& text) {
    m_box->setInformativeText(QString::fromStdString(text));
    // The box makes this label when the text is first set and gives it no format of its own.
    if (auto* label = m_box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        label->setTextFormat(Qt::PlainText);
    }
}

void Alert::addButton(const std::string& title, int tag) {
    QPushButton* button = m_box->addButton(QString::fromStdString(title), QMessageBox::ActionRole);
    // The pointer is kept to match the clicked button later; the box owns the button.
    m_tags.emplace_back(button, tag);
}

int Alert::runModal() {
    return run(nullptr);
}

int Alert::runModalSheet(QWidget* window) {
    m_resultCode = -2;
    // A missing window ends here, since run() would take null to mean application-modal.
    if (!window) {
        return m_resultCode;
    }
    return run(window->window());
}

int Alert::run(QWidget* window) {
    m_resultCode = -2;
    // The nested loop can deliver an event that runs this same alert again; that inner call is
    // turned away.
    if (m_active) {
        return m_resultCode;
    }
    if (m_tags.empty()) {
        // An alert always has its standard single button, which carries the first tag.
        addButton("OK", 1);
    }
    m_active = true;
    runningAlerts().push_back(this);
    QPointer<QWidget> parent(window);
    if (window) {
        // Without the Qt::Dialog flag the box would be embedded in the window as a child instead
        // of being a window of its own.
        m_box->setParent(window, Qt::Dialog);
        m_box->setWindowModality(Qt::WindowModal);
    } else {
        m_box->setWindowModality(Qt::ApplicationModal);
    }
    QEventLoop loop;
    QObject::connect(m_box, &QDialog::finished, &loop, &QEventLoop::quit);
    // open() returns at once, so the loop below does the waiting; finished is connected beforehand
    // so that it ends that loop.
    m_box->open();
    loop.exec(QEventLoop::DialogExec);
    QAbstractButton* clicked = m_box->clickedButton();
    // With tags 1 and 2, pressing the second button gives 2; when no listed button matches, the -2
    // set at the start stands.
    for (const auto& [button, tag] : m_tags) {
        if (button == clicked) {
            m_resultCode = tag;
        }
    }
    m_box->hide();
    if (parent) {
        // Takes the box back from the window, which would otherwise delete it as a child when
        // destroyed later.
        m_box->setParent(nullptr);
    }
    auto& running = runningAlerts();
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
    m_active = false;
    return m_resultCode;
}

namespace {
std::atomic<unsigned> g_cancelCount{0};
} // namespace

unsigned Alert::cancelCount() {
    return g_cancelCount;
}

void Alert::cancelAll() {
    // Counted before the boxes are rejected, so code that runs as they close already sees the new
    // count.
    ++g_cancelCount;
    // A copy, because rejecting a box can run handlers, and the shared list may change meanwhile.
    const std::vector<Alert*> running = runningAlerts();
    for (Alert* alert : running) {
        alert->m_box->reject();
    }
}

QIcon Alert::criticalIcon() {
    QStyle* style = QApplication::style();
    QIcon icon = style ? style->standardIcon(QStyle::SP_MessageBoxWarning) : QIcon();
    // A style may have no such icon; the application's window icon then stands in, and can itself
    // be null.
    if (icon.isNull()) {
        icon = QApplication::windowIcon();
    }
    return icon;
}

} // namespace qelp
