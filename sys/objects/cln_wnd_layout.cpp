// Where a remote window's local window goes: the remote-to-local transform made of the system's,
// the application's and the window's own, the edge rules that keep a window inside the world,
// the moves and sizes that follow, visibility and the local window's title.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/base/localized_strings.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"

namespace {

constexpr uint32_t kAllParts = 0xF;
constexpr uint32_t kSwpNoSize = 0x1, kSwpNoMove = 0x2;
constexpr const char* kRemoteDesktopWord = "Remote Desktop";
constexpr const char* kConnectionWord = "Connection";

QELTransform Identity() {
    QELTransform t;
    InitTransform(&t);
    return t;
}

// Two opposite corners are enough, since the transform consists of scales and offsets.
RECT Mapped(const QELTransform& t, const _QEL_RECT& r) {
    POINT p[2] = {{r.left, r.top}, {r.right, r.bottom}};
    TransformPoints(&t, p, 2, kAllParts);
    return {p[0].x, p[0].y, p[1].x, p[1].y};
}

// Halving the difference rather than the sum keeps large coordinates from overflowing: 100 and 401
// give 250.
int32_t Centre(int32_t low, int32_t high) {
    return low + (high - low) / 2;
}

// The localized `key` in front of the title unless the title already starts with it; an empty
// title gives the word alone. `prefixed` says whether the word was put there.
std::string Prefixed(const std::string& title, const char* key, bool* prefixed) {
    const std::string word = qelp::localizedString(key);
    *prefixed = true;
    if (title.empty()) return word;
    // Searching from position 0 can match only at the very start, so the word further inside the
    // title doesn't count.
    if (title.rfind(word, 0) == 0) {
        *prefixed = false;
        return title;
    }
    return word + ": " + title;
}

} // namespace

// Gathers the system's, application's and local window's values first, computes under m_lock, and
// reports back after releasing it. IsWorldDragWindow and IsDesktopWindow are called with m_lock
// held, so they must not take it.
void QELClnWnd::Layout() {
    const QELHeld<QELClnApp> app = App();
    const QELHeld<QELClnSys> sys = app ? app->GetSys() : QELHeld<QELClnSys>();
    QELTransform sysT = Identity();
    _HQEL_WORLD world{};
    RECT area{};
    if (sys) sys->GetGeometry(&sysT, &world, &area);
    QELTransform appT = app ? app->AppTransform() : Identity();
    // Read once, so that all the rules below judge the same state.
    const uint32_t state = m_state;
    QELLocalGeometry geometry;
    const auto local = Local();
    const bool known = local && local->GetGeometry(&geometry);

    std::unique_lock<std::mutex> guard(m_lock);
    const QELTransform old = m_transform;
    QELTransform t = Identity();
    uint32_t appOffsets = 0; // the application offsets this window moved
    if (state & 0xFF00) {
        // Drops both the window's and the application's offsets, leaving the placement to the
        // system's transform unless a rule below sets them again.
        if (state & 0x8000) {
            m_ownTransform.offsetX = m_ownTransform.offsetY = 0;
            appT.offsetX = appT.offsetY = 0;
            appOffsets |= kQELTransformOffsetX | kQELTransformOffsetY;
        }
        if (state & 0x3000) {
            // Measured with the system's transform alone: the offsets found here replace the
            // earlier ones instead of adding to them.
            const RECT r = Mapped(sysT, m_bounds);
            const _QEL_RECT& edge = world.rect2;
            int32_t dx = 0, dy = 0;
            // In this order: a later rule overrides an earlier one on the same axis.
            if (edge.bottom < r.bottom) dy = edge.bottom - r.bottom;
            if (edge.right < r.right) dx = edge.right - r.right;
            // A window from -20 to 1050 between edges 0 and 1000 first gets dx = -50, then 20:
            // when it is too wide, its left edge is the one kept inside.
            if (r.left < edge.left) dx = edge.left - r.left;
            if (r.top < edge.top) dy = edge.top - r.top;
            // With 0x2000 the correction goes into the application's offset; otherwise it stays
            // this window's own.
            if (state & 0x2000) {
                appT.offsetX = float(dx);
                appT.offsetY = float(dy);
                appOffsets |= kQELTransformOffsetX | kQELTransformOffsetY;
            } else {
                m_ownTransform.offsetX = float(dx);
                m_ownTransform.offsetY = float(dy);
            }
            if (IsWorldDragWindow(true)) {
                t.offsetX += float(area.left - edge.left);
                t.offsetY += float(area.top - edge.top);
            }
        }
    }
    if (m_flags & 0x4000000) {
        QELTransform both = sysT;
        AdjustTransform(&both, &appT, kAllParts);
        const RECT r = Mapped(both, m_bounds);
        // The shift that would centre the window from where system and application put it. In a
        // world from 0 to 1000, a window from 100 to 300 gives 500 - 100 - 100 = 300.
        const int32_t cx = Centre(world.rect.left, world.rect.right) - (r.right - r.left) / 2 - r.left;
        const int32_t cy = Centre(world.rect.top, world.rect.bottom) - (r.bottom - r.top) / 2 - r.top;
        // Small misplacements, up to 60 units times the scale, are left alone, and an application
        // offset is only ever replaced by a larger shift.
        if (std::abs(cx) > 60 * sysT.scaleX && std::fabs(appT.offsetX) < std::abs(cx)) {
            appT.offsetX = float(cx);
            appOffsets |= kQELTransformOffsetX;
        }
        if (std::abs(cy) > 60 * sysT.scaleY && std::fabs(appT.offsetY) < std::abs(cy)) {
            appT.offsetY = float(cy);
            appOffsets |= kQELTransformOffsetY;
        }
    }
    AdjustTransform(&t, &sysT, kAllParts);
    // With 0x4000 the application's transform is left out of this window's, yet an offset changed
    // above is still handed to the application below.
    if (!(state & 0x4000)) AdjustTransform(&t, &appT, kAllParts);
    AdjustTransform(&t, &m_ownTransform, kAllParts);
    // When the geometry can't be read, the frames of the last layout stay in use.
    if (known) {
        m_windowFrame = geometry.frame;
        m_clientRect = geometry.client;
    }
    m_frameInsets = {};
    if (IsDesktopWindow()) {
        if (known && geometry.autoresizes) {
            const int32_t bw = m_bounds.right - m_bounds.left, bh = m_bounds.bottom - m_bounds.top;
            // Stretches the remote picture over the client area: a client 960 wide for bounds 1920
            // wide halves the scale. Empty bounds give 0 instead of a division by zero.
            t.scaleX *= bw ? float(m_clientRect.right - m_clientRect.left) / float(bw) : 0.0f;
            t.scaleY *= bh ? float(m_clientRect.bottom - m_clientRect.top) / float(bh) : 0.0f;
        }
        if (known) m_frameInsets = geometry.insets;
        t.offsetX += float(m_frameInsets.left);
        t.offsetY += float(m_frameInsets.top);
    }
    RECT target = Mapped(t, m_bounds);
    // Clipped to the area on the left and right only; top and bottom stay as mapped.
    if (IsWorldDragWindow(true)) {
        target.left = std::max(target.left, area.left);
        target.right = std::min(target.right, area.right);
    }
    m_transform = t;
    m_targetFrame = target;
    // A change of scale alone doesn't count as a move.
    const bool moved = old.offsetX != t.offsetX || old.offsetY != t.offsetY;
    guard.unlock();

    // Only the axes changed above are written, so the application's other offset is untouched.
    if (appOffsets && app) {
        if (appOffsets & kQELTransformOffsetX) app->SetAppOffset(kQELTransformOffsetX, appT.offsetX);
        if (appOffsets & kQELTransformOffsetY) app->SetAppOffset(kQELTransformOffsetY, appT.offsetY);
    }
    if (moved && (state & 0xFF00) && sys) sys->NoteChanges(0x20000, false);
}

// In `mask`, 0x1 asks for the size and 0x2 for the position. Layout must run first, because it
// refreshes the target, the frame and the insets compared below.
void QELClnWnd::ApplyBounds(uint32_t mask) {
    if (!ShouldBeVisible()) return;
    Layout();
    const auto local = Local();
    QELLocalGeometry geometry;
    const bool known = local && local->GetGeometry(&geometry);
    const bool autoresizes = known && geometry.autoresizes;
    RECT target, current, frame;
    // Only the kSwpNoSize and kSwpNoMove bits are read below, and 0x414 contains neither.
    uint32_t flags = 0x414;
    bool apply = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        target = m_targetFrame;
        current = m_windowFrame;
        RECT c = current;
        // The target describes the area inside a desktop window's frame, so the insets come off
        // before comparing: a frame from 0 to 630 with a top inset of 30 is compared as 30 to 630.
        if (IsDesktopWindow()) {
            c = {c.left + m_frameInsets.left, c.top + m_frameInsets.top, c.right - m_frameInsets.right,
                 c.bottom - m_frameInsets.bottom};
        }
        const bool moves = (mask & 0x2) && (c.left != target.left || c.top != target.top);
        const bool sizes = (mask & 0x1) && (c.right - c.left != target.right - target.left ||
                                            c.bottom - c.top != target.bottom - target.top);
        if (moves || sizes) {
            if (!(mask & 0x1)) flags |= kSwpNoSize;
            if (!(mask & 0x2)) flags |= kSwpNoMove;
            RECT r = target;
            if (IsDesktopWindow()) {
                // A desktop window keeps its local frame.
                r = current;
                // Without autoresizing, a request for the size alone now has both bits set and
                // sets no frame.
                if (!autoresizes) flags |= kSwpNoSize;
            }
            const bool move = !(flags & kSwpNoMove), size = !(flags & kSwpNoSize);
            // A part that isn't applied repeats the current value, since SetFrame takes a whole
            // rectangle.
            frame.left = move ? r.left : current.left;
            frame.top = move ? r.top : current.top;
            frame.right = frame.left + (size ? r.right - r.left : current.right - current.left);
            frame.bottom = frame.top + (size ? r.bottom - r.top : current.bottom - current.top);
            apply = move || size;
            // Without the layer's word on the frame the last one asked for stands for it.
            if (apply && !known) m_windowFrame = frame;
        }
    }
    // Called after m_lock is released, with the frame worked out under it.
    if (apply && local) local->SetFrame(frame);
    if (IsWorldDragWindow(false))
        if (const QELHeld<QELClnSys> held = Sys()) held->SetAreaHeight(target.bottom - target.top);
    RefreshScrollAndTitle();
}

void QELClnWnd::SyncVisibility() {
    auto local = Local();
    if (!local) return;
    const bool want = ShouldBeVisible();
    if (local->IsVisible() != want) {
        // Placed before it is shown, so it doesn't appear at an outdated position.
        if (want) ApplyBounds(3);
        local->SetVisible(want);
    }
    // The enabled state follows the server's while the window is shown.
    const bool enabled = m_state & 0x20;
    if (want && local->IsEnabled() != enabled) local->SetEnabled(enabled);
}

void QELClnWnd::RefreshScrollAndTitle() {
    const auto local = Local();
    if (!local || !IsDesktopWindow()) return;
    // A scroller that cannot be read keeps its last position.
    for (int bar = 0; bar < 2; ++bar) {
        int32_t pos = 0;
        if (local->ScrollPosition(bar, &pos)) m_scrollPos[bar] = pos;
    }
    UpdateTitle();
}

// This and the three getters below return copies of what was last stored, without a new layout.
// Two calls in a row may see different layouts, because the lock is released in between.
QELTransform QELClnWnd::Transform() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_transform;
}

RECT QELClnWnd::TargetFrame() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_targetFrame;
}

RECT QELClnWnd::WindowFrame() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_windowFrame;
}

RECT QELClnWnd::FrameInsets() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frameInsets;
}

// The zoom is added only if Prefixed put the word there; a title that already starts with it stays
// as it is. A scale of 0 stands for unknown and counts as 1.
std::string QELClnWnd::LocalTitle(float scale) {
    std::string title;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        title = m_title;
    }
    bool prefixed = false;
    std::string out = Prefixed(title, kRemoteDesktopWord, &prefixed);
    if (scale == 0) scale = 1;
    // Scales close to 1 show no percentage; 0.75 appends " - 75%".
    if (prefixed && (scale < 0.995f || scale >= 1.01f)) {
        char suffix[48];
        snprintf(suffix, sizeof(suffix), " - %.0f%%", double(scale) * 100);
        out += suffix;
    }
    return out;
}

std::string QELClnWnd::MenuTitle() {
    std::string title;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        title = m_title;
    }
    bool prefixed = false;
    return Prefixed(title, kConnectionWord, &prefixed);
}

void QELClnWnd::UpdateTitle() {
    const auto local = Local();
    if (!local || !IsDesktopWindow()) return;
    QELLocalGeometry geometry;
    // Unreadable geometry passes 0, which LocalTitle treats as unscaled.
    const float scale = local->GetGeometry(&geometry) ? geometry.frameScale : 0;
    local->SetTitle(LocalTitle(scale));
}
