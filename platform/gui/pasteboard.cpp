#include "platform/gui/pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include <atomic>

namespace qelp {

namespace {
std::atomic<long> g_changes{0};
std::atomic<bool> g_counting{false};
} // namespace

void Pasteboard::startCounting() {
    if (g_counting.exchange(true)) {
        return;
    }
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        QObject::connect(clipboard, &QClipboard::dataChanged, [] { g_changes.fetch_add(1); });
    }
}

long Pasteboard::changeCount() {
    return g_changes.load();
}

void Pasteboard::setText(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(QString::fromStdString(text));
    }
}

} // namespace qelp
