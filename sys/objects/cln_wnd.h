#pragma once

// The client's mirror of one remote window: its words, the requests it raises for the server,
// the server's events, and the off-screen image that its local window shows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/iqel_wnd.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_var_impl.h"
#include "sys/objects/sys_host.h"
#include "sys/objects/weak_link.h"
#include "sys/util/qel_geometry.h"

namespace qelp {
class Queue;
class SerialQueue;
} // namespace qelp

class QELClnApp;
class QELClnSys;
struct HWND__;

// The local window's geometry as the window layer reports it.
struct QELLocalGeometry {
    RECT frame{};             // the frame in screen coordinates
    RECT client{};            // the client area, origin at its own corner
    RECT insets{};            // left, top, right and bottom distance between frame and client area
    bool autoresizes = false; // the content follows the window's size
    float frameScale = 0;     // the scale the content is shown at; 0 for 1
};

// What a window object needs of its local window (cln_wnd_window.cpp implements it over a window
// of the window layer). The calls come from the receive-pool thread, the main thread and the
// window's queues: an implementation hands them to the main thread itself, and a call from one of
// the queues never waits for the main thread, which may be waiting for that queue.
// How long a window waits for the reply to an image request (from the request, or the last reply
// bytes) before it asks again in full; doubled after each time-out, up to the bound.
constexpr double kQELImageReplyTimeoutMs = 2000;
constexpr double kQELImageReplyTimeoutMaxMs = 32000;

class QELWndLocal {
public:
    virtual ~QELWndLocal() = default;
    virtual bool IsVisible() = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual void SetFrame(const RECT& frame) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    // A rectangle of the client area to redraw, in local pixels: origin at the client area's top
    // left, y down.
    virtual void InvalidateRect(const RECT& rect) = 0;
    // The pixels of a rectangle of the off-screen image changed, in the remote window's pixels
    // (origin at its top left, y down), inside the image. A view that shows its own copy of the
    // image takes those pixels. Called from the invalidate queue.
    virtual void ImageChanged(const RECT& rect) {}
    // The off-screen image was replaced (new size); the view fetches it with CopyOffscreen.
    virtual void ImageReplaced() {}
    // False when the layer cannot tell; the window then keeps its own idea of the frame.
    virtual bool GetGeometry(QELLocalGeometry* out) { return false; }
    // The scroller position of the horizontal (bar 0) or vertical (bar 1) scroller, in local
    // pixels from the document's left or top; false when the window has none.
    virtual bool ScrollPosition(int bar, int32_t* pos) { return false; }
    // The local window is the key window (it has the keyboard focus).
    virtual bool IsKeyWindow() { return false; }
    // Whether the window takes input; a disabled window gets no key or mouse input.
    virtual bool IsEnabled() { return true; }
    virtual void SetEnabled(bool enabled) {}
    // The local frame's own states, which the windows that keep them locally change instead of
    // asking the server: miniaturise unless miniaturised; full screen unless full screen; out of
    // full screen, else out of the miniaturised state. Each is handed to the main thread.
    virtual void Miniaturize() {}
    virtual void EnterFullScreen() {}
    virtual void RestoreFrame() {}
    // The window object's last release: the local window goes before the object's fields do.
    // Nothing else of the local window is called afterwards.
    virtual void Destroy() {}
};

class QELClnWnd : public QELBundleSimpleImpl<iQELWnd, QELClnWnd_Info<>> {
    using Base = QELBundleSimpleImpl<iQELWnd, QELClnWnd_Info<>>;

public:
    QELClnWnd(QELClnApp* app, const QELWindowInit& init);
    // The window's off-draw, invalidate and update queues come from `makeQueue`, given each
    // one's label; the other constructor gives each a thread of its own.
    using QueueMaker = std::function<std::unique_ptr<qelp::Queue>(const char* label)>;
    QELClnWnd(QELClnApp* app, const QELWindowInit& init, const QueueMaker& makeQueue);
    ~QELClnWnd() override;

    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult SetParam(uint32_t code, iQELVar* value) override;
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override;
    QELResult DoAction(uint32_t action) override;

    QELResult GetFlags(uint32_t* out) override;
    QELResult GetState(uint32_t* out) override;
    QELResult GetZoom(int32_t* out) override;
    QELResult GetLevel(int32_t* out) override;
    QELResult GetOwner(iQELWnd** out, bool addRef) override;
    QELResult GetBounds(_QEL_RECT* out) override;
    QELResult SetBounds(const _QEL_RECT* bounds, uint32_t mask) override;
    QELResult GetSwitch(uint8_t* out) override;
    QELResult SetSwitch(uint8_t on) override;
    QELResult Unused38(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Unused39(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Close() override;
    QELResult Minimize() override;
    QELResult Maximize() override;
    QELResult Restore() override;
    QELResult Show() override;
    QELResult Hide() override;
    QELResult Enable() override;
    QELResult Disable() override;
    QELResult Activate() override;
    QELResult SetFocus() override;
    QELResult Invalidate(iQELVars* rects) override;
    QELResult GetImage(iQELVars*, iQELVars*) override { return QEL_E_NOT_IMPLEMENTED; }

    virtual QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args);

    // Gives the window its local window; null detaches it. A local window still attached at the
    // last release is destroyed first (QELWndLocal::Destroy).
    void AttachLocal(std::shared_ptr<QELWndLocal> local);

    // Sends an image request when one may go out: a full one first, then one after each change
    // the server announced or after local input. Gives the pending request id, 0 for none, or the
    // ticks of pause left (negative).
    int64_t RequestImage();
    int64_t PendingRequest() const { return m_requestId.load(); }
    // One tick of the local window's 40 ms timer: the refresh countdown, the reply time-out, then
    // a request when one may go out.
    void Tick();
    // No request of any window before `delay` ms from now (0: the window's quiet time).
    void SetNextRequestDelay(double delay);
    // A new incremental request after `ms`, unless a countdown already runs.
    void ScheduleRefresh(bool force, int32_t ms);
    // The ticks of pause after the last reply to a request: -1, -3 or -4.
    int32_t ReplyPause();

    // Draws one image record (value kind 71) into the off-screen image, on the off-draw queue,
    // and returns when it is drawn; its rectangle is invalidated afterwards. False, with a log
    // line, when the record is refused.
    bool QueueImageRecord(const uint8_t* record, size_t length);

    // A copy of the off-screen image, layout 5 (RGBA, premultiplied, top row first); false when
    // there is none yet.
    bool CopyOffscreen(std::vector<uint8_t>* pixels, int32_t* width, int32_t* height);
    // The off-screen image's size; false when there is none yet.
    bool OffscreenSize(int32_t* width, int32_t* height);
    // Copies the rectangles (remote pixels; none: the whole image) of the off-screen image into
    // `dst`, an image of the same layout, `width` x `height` with `stride` bytes a row. False, and
    // nothing copied, when there is no image or it has another size.
    bool CopyOffscreenRects(uint8_t* dst, int32_t width, int32_t height, size_t stride, const RECT* rects,
                            size_t count);

    // Waits until every block queued so far on the window's queues has run.
    void DrainQueues();

    // Keyboard and mouse messages of the local window (main thread): keys become the system's key
    // records; mouse messages, while the application is active, the shared mouse record with one
    // record per changed button, or world drags for a world-drag window. True when handled.
    bool KeyMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    bool MouseMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

    // Rebuilds the remote-to-local transform and the target frame from the system's, the
    // application's and the window's own transforms, the edge rules and the local geometry.
    void Layout();
    // Moves (mask 2) and sizes (mask 1) the local window to the target frame.
    void ApplyBounds(uint32_t mask);
    // Shows or hides the local window as the remote state says.
    void SyncVisibility();
    QELTransform Transform();
    RECT TargetFrame();
    // The frame and insets of the last Layout.
    RECT WindowFrame();
    RECT FrameInsets();
    // The title of the local window ("Remote Desktop": ...) with the zoom suffix at `scale`, or
    // the title of its Window-menu item ("Connection": ...).
    std::string LocalTitle(float scale);
    std::string MenuTitle();
    void UpdateTitle();
    // The scroller positions of a desktop window's local window, then its title (after moves,
    // sizes and bounds changes).
    void RefreshScrollAndTitle();

    // The local window (a handle of the window layer) and its procedure, which the class
    // procedure of the window class calls on the main thread.
    HWND__* LocalWindow() const { return m_hwnd.load(); }
    void SetLocalWindow(HWND__* hwnd) { m_hwnd = hwnd; }
    intptr_t WindowProc(HWND__* hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

    // Empties the pending rectangles and invalidates the whole client area.
    void InvalidateScreen();
    // Fills the off-screen image with the colour word (red bits 0-7); false when there is no
    // image yet. The window procedure then invalidates and paints the screen.
    bool TakeColor(uint32_t color);
    // The next record rebuilds the off-screen image (new screen).
    void MarkRebuild() { m_rebuild = true; }
    // Asks the server to redraw the whole window.
    void RequestInvalidate();

    // The application and its system object, each with a reference; none once it is being
    // destroyed (the window can outlive both).
    QELHeld<QELClnApp> App() const;
    QELHeld<QELClnSys> Sys() const;
    bool IsDesktopWindow() const { return m_flags & 0x40; }
    bool IsWorldDragWindow(bool force) const {
        return (m_flags & 0x8000) && (force || !(m_flags & 0x8000000));
    }
    bool IsFlag20Window(bool force) const { return (m_flags & 0x20) && (force || !(m_flags & 0x80)); }
    bool IsFlag800Window(bool force) const { return (m_flags & 0x800) && (force || !(m_flags & 0x1000)); }
    bool ShouldBeVisible() const;

private:
    struct Offscreen {
        std::vector<uint8_t> pixels;
        int32_t width = 0;
        int32_t height = 0;
    };

    QELResult Raise(uint32_t code, std::vector<iQELVar*> arguments = {});
    QELResult OnImageReply(iQELVars* args);
    // Bytes of a reply are arriving (receive thread): the pending request is alive.
    QELResult OnReplyProgress(iQELVars* args);
    QELResult OnBounds(iQELVars* args);
    QELResult OnState(iQELVars* args);
    QELResult OnSwitch(iQELVars* args);
    QELResult OnImageChanged();
    bool SysFlags(uint32_t* flags);
    // The parts of the window outside the world that an incremental request asks for, in the
    // window's coordinates.
    std::vector<_QEL_RECT> UncoveredStrips();
    void InvalidateClient(const RECT* rect);
    void InvalidateDrawn(RECT r);
    std::shared_ptr<QELWndLocal> Local();
    int WindowId() {
        uint32_t id = 0;
        Base::GetId(&id);
        return int(id);
    }
    // Off-draw queue only.
    bool EnsureOffscreen(int32_t width, int32_t height);
    bool DrawRecord(const uint8_t* record, size_t length, RECT* drawn);

    QELWeakLink<QELClnApp> m_app;
    const uint32_t m_flags;
    std::atomic<uint32_t> m_state;
    std::atomic<int32_t> m_zoom;
    std::atomic<int32_t> m_level;
    std::atomic<uint8_t> m_switch;
    std::atomic<int32_t> m_pace{0};
    std::mutex m_lock; // title, bounds, target frame, local window and the cached answers
    std::string m_title;
    _QEL_RECT m_bounds{};
    RECT m_targetFrame{};
    RECT m_windowFrame{};
    RECT m_clientRect{};
    RECT m_frameInsets{};
    QELTransform m_transform{20, 0, 0, 1, 1};
    QELTransform m_ownTransform{20, 0, 0, 1, 1};
    std::atomic<HWND__*> m_hwnd{nullptr};
    std::atomic<bool> m_rebuild{false};
    std::atomic<int32_t> m_scrollPos[2]{}; // the horizontal and vertical scroller positions
    std::shared_ptr<QELWndLocal> m_local;
    QELVarImpl<iQELVar> m_params[10];

    // Image requests: the pending request id, 0 for none, negative for ticks of pause after a
    // reply; mode 1 full, 3 incremental, 0 nothing to ask.
    std::atomic<int64_t> m_requestId{0};
    std::atomic<int32_t> m_requestMode{1};
    std::atomic<int32_t> m_refreshCountdown{-1};
    std::atomic<double> m_requestSentAt{0}; // uptime ms of the pending request or its last reply bytes
    std::atomic<double> m_replyTimeoutMs{kQELImageReplyTimeoutMs};
    std::atomic<int64_t> m_abandonedId{0};    // the request given up last, whose reply is still drawn
    std::atomic<uint64_t> m_sendingThread{0}; // the thread sending a request, until its id is stored

    // Changed on the off-draw queue only, under m_offscreenLock; read there freely and
    // elsewhere under the lock.
    Offscreen m_offscreen;
    mutable std::mutex m_offscreenLock;
    std::vector<uint8_t> m_decoded; // off-draw queue only: the last record's pixels
    std::unique_ptr<qelp::Queue> m_offDrawQueue;
    std::unique_ptr<qelp::Queue> m_invalidateQueue;
    std::unique_ptr<qelp::Queue> m_updateQueue;
};

// The shared queue on which every window builds its image requests; never released.
qelp::SerialQueue& QELImageRequestQueue();

// The next mouse message of any window sends a record even when nothing changed (a new or
// activated window).
void QELForceNextMouseRecord();

// The uptime in ms that the image requests are paced by; tests install their own clock (null:
// the monotonic clock again). The process-wide next- and last-request times are reset with it.
using QELWindowClock = double (*)();
void QELSetWindowClock(QELWindowClock clock);
