/*
 * Shows a dialog window-modally and blocks in a nested event loop on the main thread until a code
 * ends the run. showModalSheet() takes the call to the main thread and run() does the work;
 * endSheet() or the dialog's finished signal records the code and quits the loop. The first end
 * wins, and m_ended makes later ones leave the code alone.
 */
#include "platform/gui/sheet.h"

#include <QDialog>
#include <QEventLoop>
#include <QPointer>

#include <algorithm>
#include <vector>

#include "platform/base/dispatch.h"

namespace qelp {

namespace {

// Main thread only.
std::vector<Sheet*>& runningSheets() {
    static std::vector<Sheet*> sheets;
    return sheets;
}

} // namespace

Sheet::Sheet(QDialog* dialog, int cancelCode) : m_hwnd(dialog), m_cancelCode(cancelCode) {}

Sheet::~Sheet() {
    *m_alive = false;
    if (m_activeSheet) {
        // Quits the loop so that run() can return; run() then skips its own clean-up, so the list
        // entry is removed here.
        endSheet(m_cancelCode);
        auto& running = runningSheets();
        running.erase(std::remove(running.begin(), running.end(), this), running.end());
    }
}

void Sheet::setWindow(QDialog* dialog) {
    m_hwnd = dialog;
}

int Sheet::showModalSheet(QWidget* parent) {
    int result = kNotAWindow;
    QPointer<QWidget> guard(parent);
    if (!parent) {
        return result;
    }
    // The guard turns null if the parent is destroyed before the block runs, which gives
    // kNotAWindow.
    if (!performOnMainAndWait([&] { result = guard && guard->isWindow() ? run(guard) : kNotAWindow; })) {
        return kCannotRun;
    }
    return result;
}

int Sheet::run(QWidget* parent) {
    if (!m_hwnd) {
        m_hwnd = loadWindow();
    }
    if (!m_hwnd || m_activeSheet) {
        return kCannotRun;
    }
    m_activeSheet = true;
    m_ended = false;
    m_code = m_cancelCode;
    runningSheets().push_back(this);

    QPointer<QDialog> dialog = m_hwnd;
    // Local copies, because the sheet's members may be gone when the loop returns.
    const std::shared_ptr<bool> alive = m_alive;
    const int cancelCode = m_cancelCode;
    // The flags are passed along because setParent() without them would turn the dialog into a
    // child embedded in the parent.
    dialog->setParent(parent, dialog->windowFlags() | Qt::Dialog);
    dialog->setWindowModality(Qt::WindowModal);
    QEventLoop loop;
    m_loop = &loop;
    // Closing the window (its close button, Escape, reject()) ends the run as a cancel.
    const auto connection = QObject::connect(dialog, &QDialog::finished, &loop, [this, &loop, alive](int) {
        if (*alive && !m_ended) {
            m_ended = true;
            m_code = m_cancelCode;
        }
        loop.quit();
    });
    dialog->open();
    // A quit() that comes before exec() has no effect, so a run already ended during open() must
    // not enter the loop.
    if (!m_ended) {
        loop.exec(QEventLoop::DialogExec);
    }
    QObject::disconnect(connection);
    if (!*alive) {
        // Destroyed inside its own loop, with its owner (a window closed while the sheet ran).
        return cancelCode;
    }
    m_loop = nullptr;
    if (dialog) {
        dialog->hide();
    }

    auto& running = runningSheets();
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
    m_activeSheet = false;
    return m_code;
}

bool Sheet::endSheet(int code) {
    bool ended = false;
    performOnMainAndWait([&] {
        if (!m_activeSheet || m_ended) {
            return;
        }
        m_ended = true;
        m_code = code;
        ended = true;
        if (m_loop) {
            static_cast<QEventLoop*>(m_loop)->quit();
        }
    });
    return ended;
}

void Sheet::cancelAll() {
    const std::vector<Sheet*> running = runningSheets();
    for (Sheet* sheet : running) {
        sheet->endSheet(sheet->m_cancelCode);
    }
}

} // namespace qelp
