/*
 * Backs the remote objects with the window layer and the general pasteboard, and carries a window
 * object's off-screen pixels to the window that shows them. A change report is stored under a
 * lock; the first one for a window posts a push to the main thread, and the push copies the
 * collected rectangles into the session window or falls back to the whole image. Plain windows
 * paint from an off-screen view instead. Both ways reach the object through the handle's user data
 * and check it before use. The clipboard half translates between MIME types and format ids.
 */
#include "sys/plugin/gui_host.h"

#include <QImage>
#include <QPainter>

#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <typeinfo>

#include "platform/gui/application.h"
#include "platform/gui/pasteboard.h"
#include "sys/objects/clipboard_records.h"
#include "sys/objects/cln_wnd_window.h"
#include "sys/session/session_window.h"
#include "sys/winlayer/graphics/qel_graphics.h"
#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/screen_info.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"

namespace {

// The cursor table's entries that stand for "no remote cursor" and for the arrow.
constexpr int kDefaultCursorEntry = 16;
constexpr int kArrowCursorEntry = 1;

// The content of a plain window of the layer that shows a window object's off-screen image, top
// row at the top, from its own copy, into which each paint copies only the part it draws. The
// object is reached through the window's user data, which its destruction clears on this thread
// before the object goes.
class OffscreenView : public NSWinView {
public:
    explicit OffscreenView(HWND hwnd) : m_hwnd(hwnd) {}

protected:
    // Copies the dirty part into the cached image first; when there is no cached image or that
    // copy is refused, a new image of the current off-screen size is filled whole. If that fails
    // too, nothing is painted.
    void draw(QPainter& painter, const QRect& dirty) override {
        auto* window = reinterpret_cast<QELClnWnd*>(GetWindowLongPtr(m_hwnd, GWLP_USERDATA));
        // The object has to name this very window as its local one, otherwise its pixels belong
        // elsewhere.
        if (!window || window->LocalWindow() != m_hwnd) return;
        // QRect's right() and bottom() are the last pixels inside, while the edges of a RECT lie
        // one past them: a dirty area at x 10 with width 5 has right() 14 and gives the edge 15.
        const RECT part{dirty.left(), dirty.top(), dirty.right() + 1, dirty.bottom() + 1};
        if (m_image.isNull() || !window->CopyOffscreenRects(m_image.bits(), m_image.width(), m_image.height(),
                                                            size_t(m_image.bytesPerLine()), &part, 1)) {
            int32_t width = 0, height = 0;
            if (!window->OffscreenSize(&width, &height)) return;
            m_image = QImage(width, height, QImage::Format_RGBA8888_Premultiplied);
            if (m_image.isNull() || !window->CopyOffscreenRects(m_image.bits(), width, height,
                                                                size_t(m_image.bytesPerLine()), nullptr, 0))
                return;
        }
        // Source mode replaces the window's pixels, alpha included, instead of blending with what
        // was there.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(dirty, m_image, dirty);
    }

private:
    const HWND m_hwnd;
    QImage m_image;
};

// The session window shows its own copy of the off-screen image. Changes that arrive while a push
// is on its way to the main thread ride along with it: one push per window and main-loop turn,
// which copies only the changed rectangles and redraws only them.
struct PendingImage {
    bool whole = false; // the image was replaced, or too many rectangles came
    // Stays empty once whole is set, so an entry holds either the flag or a list.
    std::vector<RECT> rects;
};
constexpr size_t kMaxPendingRects = 64;
std::mutex g_pendingLock;
// Guarded by g_pendingLock. An entry means that a push for the window is posted or about to be,
// and has not taken its changes yet.
std::map<HWND, PendingImage> g_pendingImages;

std::shared_ptr<QELCSessionWindow> SessionWindow(HWND hwnd) {
    // Gives null for an unknown handle as well as for a window that is not a session window.
    return std::dynamic_pointer_cast<QELCSessionWindow>(NSWindow::fromHandle(hwnd));
}

} // namespace

// Tries the partial update first and copies the whole image when there are no rectangles or
// updateImage returns false. Both sizes are asked for at the time of the call, so a resize between
// the report and the push is picked up here.
void QELPresentImage(HWND hwnd, const RECT* rects, size_t count) {
    const auto session = SessionWindow(hwnd);
    auto* window = reinterpret_cast<QELClnWnd*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (!session || !window || window->LocalWindow() != hwnd) return;
    if (rects && count) {
        std::vector<QRect> changed;
        changed.reserve(count);
        for (size_t i = 0; i < count; ++i)
            changed.emplace_back(rects[i].left, rects[i].top, rects[i].right - rects[i].left,
                                 rects[i].bottom - rects[i].top);
        const QSize size = session->imageSize();
        if (session->updateImage(size, changed, [&](uchar* bits, qsizetype stride) {
                return window->CopyOffscreenRects(bits, size.width(), size.height(), size_t(stride), rects,
                                                  count);
            }))
            return;
    }
    // A new picture: one copy of the whole off-screen image.
    int32_t width = 0, height = 0;
    if (!window->OffscreenSize(&width, &height)) return;
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull() ||
        !window->CopyOffscreenRects(image.bits(), width, height, size_t(image.bytesPerLine()), nullptr, 0))
        return;
    session->setImage(image);
}

namespace {

// Moves the entry out under the lock and copies after releasing it, so a change reported during
// the copy opens a new entry and posts its own push.
void PushImage(HWND hwnd) {
    PendingImage pending;
    {
        std::lock_guard<std::mutex> lock(g_pendingLock);
        const auto it = g_pendingImages.find(hwnd);
        if (it != g_pendingImages.end()) {
            pending = std::move(it->second);
            g_pendingImages.erase(it);
        }
    }
    // A missing entry ends here too, for example when the direct push from CreateLocalWindow has
    // already taken what a posted push was meant for. The default PendingImage has no rectangles,
    // which stands for the whole image.
    if (pending.whole || pending.rects.empty())
        QELPresentImage(hwnd, nullptr, 0);
    else
        QELPresentImage(hwnd, pending.rects.data(), pending.rects.size());
}

void SessionImageChanged(HWND hwnd, const RECT* changed) {
    {
        std::lock_guard<std::mutex> lock(g_pendingLock);
        // Has to be read before the subscript below, which creates the entry.
        const bool first = g_pendingImages.find(hwnd) == g_pendingImages.end();
        PendingImage& pending = g_pendingImages[hwnd];
        // Tested before adding, so 64 rectangles are kept and the 65th trades them all for one
        // whole copy. Later rectangles are then covered by the flag and dropped.
        if (!changed || pending.rects.size() >= kMaxPendingRects) {
            pending.whole = true;
            pending.rects.clear();
        } else if (!pending.whole) {
            pending.rects.push_back(*changed);
        }
        // The push already under way for this entry will take this change along.
        if (!first) return;
    }
    // Posted after the lock is released, because PushImage takes the same mutex and it is not
    // recursive.
    winlayer::performOnThreadAsync(nullptr, [hwnd] { PushImage(hwnd); });
}

// The lambdas fill the struct by position, so their order must follow its declaration. Each looks
// the window up anew and does nothing, or returns false or 0, when the handle does not lead to a
// suitable window.
const QELLocalWindowHooks kSessionWindowHooks{
    [](HWND hwnd) {
        const auto session = SessionWindow(hwnd);
        return session && session->autoresizesContent();
    },
    [](HWND hwnd, bool on) {
        if (const auto session = SessionWindow(hwnd)) session->setAutoresizesContent(on);
    },
    [](HWND hwnd) {
        const auto session = SessionWindow(hwnd);
        return session ? session->frameScale() : 0.0f;
    },
    [](HWND hwnd) {
        const auto window = NSWindow::fromHandle(hwnd);
        if (window && window->isFullScreen()) window->toggleFullScreen();
    },
};

// ReadClipboard tries these in order and takes the first that yields data.
const char* const kUtf8Types[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"};
const char* const kUtf16Type = "text/plain;charset=utf-16";
const char* const kRtfTypes[] = {"text/rtf", "application/rtf"};

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

// Apart from the image prefix the comparison is exact, parameters and case included: "text/plain"
// gives kClipUtf8, "text/plain;charset=us-ascii" gives 0. Any image type counts as a bitmap, since
// ReadClipboard can have the pasteboard turn its image into BMP.
uint32_t QELClipboardFormatOfType(const std::string& type) {
    for (const char* t : kUtf8Types)
        if (type == t) return kClipUtf8;
    if (type == kUtf16Type) return kClipUtf16;
    for (const char* t : kRtfTypes)
        if (type == t) return kClipRtf;
    if (StartsWith(type, "image/")) return kClipBmp;
    if (type == "text/x-moz-url") return kClipUrl;
    if (type == "text/uri-list") return kClipFileUrl;
    return 0;
}

bool QELGuiSysHost::IsApplicationActive() {
    return qelp::Application::instance() && GetActiveWindow() != nullptr;
}

std::shared_ptr<void> QELGuiSysHost::CreateCursor(const uint8_t* record, size_t length) {
    if (!qelp::Application::instance()) return nullptr;
    return CreateCursorFromBitmap(record, length);
}

// A null cursor selects the default table entry; if that is empty as well, the current cursor
// stays.
void QELGuiSysHost::ApplyCursor(const std::shared_ptr<void>& cursor) {
    if (!qelp::Application::instance()) return;
    std::shared_ptr<void> chosen = cursor;
    if (!chosen) {
        QELCursorRef table[kQELSystemCursorCount];
        GetSystemCursorTable(table);
        chosen = table[kDefaultCursorEntry];
    }
    if (!chosen) return;
    const auto handle = reinterpret_cast<HCURSOR>(chosen.get());
    // Setting the cursor is skipped when it is already the current one.
    if (GetCursor() == handle) return;
    if (IsApplicationActive()) SetCursor(handle);
}

// Entries outside 0 to kQELSystemCursorCount - 1 give null, so the table is not read past its
// ends.
std::shared_ptr<void> QELGuiSysHost::SystemCursor(int entry) {
    if (!qelp::Application::instance() || entry < 0 || entry >= kQELSystemCursorCount) return nullptr;
    QELCursorRef table[kQELSystemCursorCount];
    GetSystemCursorTable(table);
    return table[entry];
}

// Unlike ApplyCursor, this does not ask whether the application is active.
void QELGuiSysHost::ShowArrowCursor() {
    if (!qelp::Application::instance()) return;
    QELCursorRef table[kQELSystemCursorCount];
    GetSystemCursorTable(table);
    const auto arrow = reinterpret_cast<HCURSOR>(table[kArrowCursorEntry].get());
    if (arrow && GetCursor() != arrow) SetCursor(arrow);
}

void QELGuiSysHost::CreateLocalWindow(iQELWnd* object) {
    auto* window = dynamic_cast<QELClnWnd*>(object);
    if (!window || !qelp::Application::instance()) return;
    // Installed before the window is created, so the hooks are in place by the time it exists.
    QELSetLocalWindowHooks(kSessionWindowHooks);
    QELCreateLocalWindow(window);
    const HWND hwnd = window->LocalWindow();
    if (!hwnd) return;
    // A session window is handed every new image; a plain window of the layer (no session window
    // class registered) draws the off-screen image itself.
    QELSetLocalImageHook(&SessionImageChanged);
    // Only the handle is captured, and the window is looked up again on the main thread, as it may
    // be gone by then.
    winlayer::onMain([hwnd] {
        const auto made = NSWindow::fromHandle(hwnd);
        // typeid compares the exact class, so a class derived from NSWinWindow takes the push. A
        // missing window takes it as well, and QELPresentImage then returns without effect.
        if (made && typeid(*made) == typeid(NSWinWindow))
            made->setContentView(new OffscreenView(hwnd));
        else
            PushImage(hwnd);
    });
}

bool QELGuiSysHost::FillScreenInfoForRect(QELScreenInfo* info) {
    return qelp::Application::instance() && ::FillScreenInfoForRect(info);
}

int16_t QELGuiSysHost::GetKeyState(uint32_t virtualKey) {
    return ::GetKeyState(virtualKey);
}

std::vector<uint32_t> QELGuiSysHost::ClipboardOffer() {
    // An id can appear more than once: a pasteboard with both "text/plain" and "UTF8_STRING" adds
    // kClipUtf8 twice.
    std::vector<uint32_t> ids;
    for (const std::string& type : qelp::Pasteboard::general().types())
        if (const uint32_t id = QELClipboardFormatOfType(type)) ids.push_back(id);
    return ids;
}

bool QELGuiSysHost::ReadClipboard(uint32_t format, std::vector<uint8_t>* data) {
    qelp::Pasteboard& board = qelp::Pasteboard::general();
    switch (format) {
    case kClipUtf8:
        for (const char* type : kUtf8Types)
            if (board.data(type, data)) return true;
        return false;
    case kClipUtf16:
        return board.data(kUtf16Type, data);
    case kClipRtf:
        for (const char* type : kRtfTypes)
            if (board.data(type, data)) return true;
        return false;
    case kClipBmp:
        // BMP data on the pasteboard is taken as it is; only without it is the image converted.
        return board.data("image/bmp", data) || board.imageAsBMP(data);
    case kClipUrl:
        // One URL: the first of the URI list, which the toolkit also makes of a text/x-moz-url.
        if (!board.data("text/uri-list", data)) return false;
        KeepFirstClipboardUri(data);
        // A list that leaves nothing after the cut counts as a failed read.
        return !data->empty();
    case kClipFileUrl:
        return board.data("text/uri-list", data);
    default:
        return false;
    }
}

// Writes the three text formats and the bitmap; items of other formats, URLs among them, are
// skipped. When no item is left, the pasteboard is not touched and the result is false.
bool QELGuiSysHost::WriteClipboard(const std::vector<QELClipboardItem>& items) {
    std::vector<qelp::Pasteboard::Item> out;
    for (const QELClipboardItem& item : items) {
        switch (item.format) {
        case kClipUtf8:
            out.push_back({"text/plain", item.data});
            break;
        case kClipUtf16:
            out.push_back({kUtf16Type, item.data});
            break;
        case kClipRtf:
            out.push_back({kRtfTypes[0], item.data});
            break;
        case kClipBmp:
            out.push_back({"image/bmp", item.data});
            break;
        default:
            break;
        }
    }
    return !out.empty() && qelp::Pasteboard::general().writeItems(out);
}
