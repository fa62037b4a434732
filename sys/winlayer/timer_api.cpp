#include <QAbstractScrollArea>
#include <QScrollBar>

#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "sys/winlayer/window_lists.h"

namespace {

// The layer's window of a timer call: the hidden message window for a null handle (once the
// window list exists), else a live window of the layer's class; anything else is refused.
std::shared_ptr<NSWinWindow> timerWindow(HWND hwnd) {
    if (!hwnd) return winlayer::messageWindow();
    return std::dynamic_pointer_cast<NSWinWindow>(NSWindow::fromHandle(hwnd));
}

} // namespace

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, uint32_t elapse, TIMERPROC proc) {
    auto w = timerWindow(hwnd);
    if (!w) return 0;
    if (elapse < 10) elapse = 10;
    if (elapse > 0x7FFFFFFF) elapse = 0x7FFFFFFF;
    return reinterpret_cast<UINT_PTR>(w->addTimer(double(elapse) / 1000.0, idEvent, proc));
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
    auto w = timerWindow(hwnd);
    return w && w->removeTimer(idEvent) ? 1 : 0;
}

BOOL GetScrollInfo(HWND hwnd, int32_t bar, SCROLLINFO* info) {
    if (!info || info->cbSize < sizeof(SCROLLINFO)) return 0;
    if (bar != SB_HORZ && bar != SB_VERT) return 0;
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    struct Values {
        bool found = false;
        double max = 0, page = 0, pos = 0;
    };
    Values v = winlayer::onMain([&] {
        Values out;
        QWidget* content = w->contentView() ? w->contentView()->widget() : nullptr;
        auto* area = qobject_cast<QAbstractScrollArea*>(content);
        if (!area && content) {
            for (QObject* child : content->children())
                if ((area = qobject_cast<QAbstractScrollArea*>(child))) break;
        }
        if (!area) return out;
        out.found = true;
        bool horizontal = bar == SB_HORZ;
        QScrollBar* sb = horizontal ? area->horizontalScrollBar() : area->verticalScrollBar();
        Qt::ScrollBarPolicy policy =
            horizontal ? area->horizontalScrollBarPolicy() : area->verticalScrollBarPolicy();
        if (!sb || policy == Qt::ScrollBarAlwaysOff || sb->isHidden() || !sb->isVisibleTo(area)) return out;
        // The document's extent is the scroll range plus the visible part; the position is
        // measured from the document's origin (top and left).
        QSize viewport = area->viewport()->size();
        double visible = horizontal ? viewport.width() : viewport.height();
        out.page = visible;
        out.max = double(sb->maximum() - sb->minimum()) + visible;
        out.pos = double(sb->value() - sb->minimum());
        return out;
    });
    if (!v.found) return 0;
    if (info->fMask & SIF_RANGE) {
        info->nMin = 0;
        info->nMax = int32_t(v.max);
    }
    if (info->fMask & SIF_PAGE) info->nPage = UINT(v.page);
    if (info->fMask & SIF_POS) info->nPos = int32_t(v.pos);
    return 1;
}
