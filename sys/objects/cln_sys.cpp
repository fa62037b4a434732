/*
 * Keeps the client's side of a session in one object: the lists of its children, the world
 * rectangle and drawing area, the flags, and the keys held down. Changes are gathered as bits by
 * NoteChanges and taken by NotifyChanges, which between Start and Stop hands them to DoAction;
 * that recomputes the geometry and passes the higher bits to the applications. Key and mouse
 * records are checked and sent out as events. m_stateLock guards the shared state and is let go
 * before an event is fired or the host is called, since either may run code that takes other locks
 * or waits for another thread. Screens, cursors and key states come from a replaceable host.
 */
#include "sys/objects/cln_sys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "framework/qel_core.h"
#include "sys/objects/sys_codes.h"
#include "sys/objects/sys_host.h"
#include "sys/util/qel_keymap.h"

namespace {

QELSysHost g_defaultHost;
// Borrowed, never deleted here: a host that is set must stay alive while it is current and until
// calls that already loaded the pointer have returned.
std::atomic<QELSysHost*> g_host{&g_defaultHost};

bool RectEquals(const _QEL_RECT& a, const _QEL_RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

int16_t ClampI16(int64_t v) {
    // Saturates where a plain cast would wrap: 40000 becomes 32767, not -25536.
    return int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

// How far a span [lo, hi] moves to lie on [slo, shi]: pulled in as far as the other side allows;
// one wider than the screen aligns with its low edge.
int32_t PullIn(int32_t lo, int32_t hi, int32_t slo, int32_t shi) {
    // With a screen of 0 to 100, a span of 50 to 150 gives dl = dr = -50 and moves by -50; one of
    // -10 to 90 gives 10 and 10 and moves by 10. A span of 10 to 210 is too wide: dl = -10 and dr
    // = -110 give -10, so it starts at 0 and hangs over the high side.
    const int32_t dl = slo - lo;
    const int32_t dr = shi - hi;
    if (dl <= 0) return dr < 0 ? std::max(dl, dr) : 0;
    return dr >= 0 ? std::min(dl, dr) : dl;
}

bool IsIdentity(const QELTransform& t) {
    // NaN compares unequal, so it counts as a change.
    return t.offsetX == 0.0f && t.offsetY == 0.0f && t.scaleX == 1.0f && t.scaleY == 1.0f;
}

} // namespace

QELSysHost* QELGetSysHost() {
    return g_host.load();
}
void QELSetSysHost(QELSysHost* host) {
    // Null brings the default host back, so QELGetSysHost never returns null.
    g_host.store(host ? host : &g_defaultHost);
}

namespace qel_values {

bool Bytes(iQELVars* list, uint32_t index, const uint8_t** data, uint32_t* size, uint32_t* kind) {
    iQELVar* v = list ? QELGetListVar(list, index) : nullptr;
    if (!v) return false;
    void* p = nullptr;
    uint32_t n = 0;
    if (v->GetData(&p) != QEL_OK || v->GetSize(&n) != QEL_OK) return false;
    // A variable without data still counts as found, with size 0; callers must test the pointer as
    // well as the result. The pointer is the variable's own, nothing is copied.
    if (!p) n = 0;
    *data = static_cast<const uint8_t*>(p);
    *size = n;
    if (kind) *kind = QELGetVarKind(v);
    return true;
}

// Reads up to four bytes, lowest first, whatever the variable's kind: the bytes 34 12 (hex) give
// 0x1234. A missing or empty variable gives 0, which the caller can't tell from a stored 0.
uint32_t U32(iQELVars* list, uint32_t index) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!Bytes(list, index, &data, &size) || !data) return 0;
    uint32_t value = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(size, 4); ++i)
        value |= uint32_t(data[i]) << (8 * i);
    return value;
}

bool Text(iQELVars* list, uint32_t index, std::string* out) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!Bytes(list, index, &data, &size) || !data || size == 0) return false;
    // The terminator is looked for only within the given size, so text without one is taken whole.
    // The four bytes 'a', 'b', 0, 'c' give "ab", and a lone 0 gives an empty string with true. On
    // false, the output keeps its old value.
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    out->assign(reinterpret_cast<const char*>(data), end ? size_t(end - data) : size_t(size));
    return true;
}

} // namespace qel_values

QELClnSys::QELClnSys() {
    InitTransform(&m_transform);
    m_world.world.flags = 0xC4;
    m_world.world.rect = {0, 0, 2, 2};
    SetId(QELCoreGenId(nullptr));
    UpdateWorldGeometry();
}

QELClnSys::~QELClnSys() {
    // An application that outlives this object finds it gone from here on.
    m_self.Cut();
    // Does nothing when the object isn't started; children may then still be on the lists, which
    // is why they are emptied below whatever happened here.
    Stop();
    m_cursor.reset();
    // The typed lists only borrow: empty them before the base deletes the children.
    m_desktops.RemoveAll();
    m_applications.RemoveAll();
    m_menus.RemoveAll();
    m_soundEngines.RemoveAll();
    m_printers.RemoveAll();
}

bool QELClnSys::IsStarted() {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    return (m_flags & kSysFlagStarted) != 0;
}

QELResult QELClnSys::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    *out = m_flags;
    return QEL_OK;
}

QELResult QELClnSys::SetFlags(uint32_t flags) {
    ApplyFlags(flags);
    return QEL_OK;
}

void QELClnSys::ApplyFlags(uint32_t value) {
    uint32_t now;
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        const uint32_t old = m_flags;
        // The bits in 0x70000 can't be changed through this call: the caller's are masked out and
        // the old ones kept. World scaling can be switched on here but not off; Stop clears it.
        // Leaving scaling aside, old flags 0x10000 with the value 0x20001 give 0x10001.
        value &= ~uint32_t(0x70000);
        m_flags = (old & 0x70000) | (old & kSysFlagWorldScaling) | value;
        now = m_flags;
        changed = now != old;
    }
    // The event carries the flags as computed under the lock, and isn't fired when the merge
    // changed nothing, even if the caller passed a different value.
    if (changed) {
        QELVarsImpl<iQELVars> args(0);
        args.Append(new QELVarImpl<iQELVar>(now));
        FireEvent(kSysSetFlags, &args);
    }
}

QELResult QELClnSys::GetUserId(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    *out = m_userId;
    return QEL_OK;
}

QELResult QELClnSys::GetUserName(const char** out) {
    if (!out) return QEL_E_ARG;
    *out = m_userName;
    return QEL_OK;
}

QELResult QELClnSys::GetWorld(_HQEL_WORLD* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    *out = m_world.world;
    return QEL_OK;
}

QELResult QELClnSys::SetWorld(const _HQEL_WORLD* world) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        // Null drops the explicit world: the next geometry update takes the size from the first
        // monitor, keeping the current left and top.
        if (!world) {
            m_world.world.flags &= ~kWorldFlagValid;
            m_world.world.flags |= kWorldFlagFromMonitor;
        } else {
            if (world->flags == m_world.world.flags && RectEquals(world->rect, m_world.world.rect))
                return QEL_OK;
            m_world.world = *world;
        }
        m_world.world.rect2 = m_world.world.rect;
    }
    // 0x4 makes a started client recompute its geometry before the event, so handlers that call
    // GetWorld see the adjusted rectangle and not the one passed in.
    NoteChanges(0x14, true);
    FireEvent(kSysWorldChanged, nullptr);
    // Only noted: these bits reach the applications with the next NotifyChanges, after the event's
    // handlers have run.
    NoteChanges(0x60000, false);
    return QEL_OK;
}

QELResult QELClnSys::GetListItem(iQELBundle** out, int addRef) {
    if (!out) return QEL_E_ARG;
    *out = nullptr;
    QELRefGuard guard(&m_desktops);
    iQELBundle* first = nullptr;
    // With addRef the reference is taken while the list is locked and the caller must release it.
    // Without it the pointer is borrowed, and something else must keep the desktop alive once the
    // lock is gone.
    if (m_desktops.GetBundleAt(&first, 0, addRef ? 1 : 0) != QEL_OK || !first) return QEL_INVALID_RESOURCE;
    *out = first;
    return QEL_OK;
}

QELResult QELClnSys::Start(iQELVars* options) {
    bool haveOptions = false;
    uint8_t sysopts[24];
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        // Test and set happen under one lock, so of two concurrent calls just one starts the
        // session and the other gets QEL_NEGATIVE.
        if (m_flags & kSysFlagStarted) return QEL_NEGATIVE;
        m_flags |= kSysFlagStarted;
        const uint32_t count = QELGetListCount(options);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* data = nullptr;
            uint32_t size = 0, kind = 0;
            // Options of another kind or shorter than 24 bytes are skipped. If several fit, the
            // last one wins.
            if (qel_values::Bytes(options, i, &data, &size, &kind) && kind == 75 && data &&
                size >= sizeof(sysopts)) {
                std::memcpy(sysopts, data, sizeof(sysopts));
                haveOptions = true;
            }
        }
    }
    if (haveOptions) {
        uint32_t mode, flags;
        // The first four bytes are the mode and the next four the flags, copied out since the byte
        // buffer needn't be aligned for a uint32_t. The flags go through ApplyFlags, so its
        // protected bits hold here too.
        std::memcpy(&mode, sysopts, 4);
        std::memcpy(&flags, sysopts + 4, 4);
        ApplyFlags(flags);
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_modeWord = mode;
    }
    FireEvent(QEL_SYS_EVENT_STARTED, nullptr);
    UpdateWorldGeometry();
    return QEL_OK;
}

QELResult QELClnSys::Stop() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        if (!(m_flags & kSysFlagStarted)) return QEL_OK;
        // Cleared first, so that a second Stop returns at once and NotifyChanges delivers nothing
        // more while the children are being deleted.
        m_flags &= ~(kSysFlagStarted | kSysFlagWorldScaling);
    }
    // Takes the first application again on each turn instead of walking by index, since deleting
    // one changes the list. The loop ends only on an empty list, so DeleteChild has to take the
    // application off m_applications.
    for (;;) {
        iQELBundle* app = nullptr;
        {
            QELRefGuard guard(&m_applications);
            if (m_applications.GetBundleAt(&app, 0, 1) != QEL_OK || !app) break;
        }
        // The windows go before their application. The extra reference from GetBundleAt keeps the
        // application alive through both deletions, which run with the list's lock let go.
        app->DeleteAllChildren();
        DeleteChild(app);
        app->Release();
    }
    DeleteAllChildren();
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_heldKeys.clear();
    }
    // Takes m_stateLock itself and notes a change, so it stands outside the locked blocks around
    // it.
    SetAreaHeight(0);
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_imageSeen = 0;
    }
    FireEvent(QEL_SYS_EVENT_STOPPED, nullptr);
    return QEL_OK;
}

// Hands out the member lists themselves, not copies: the pointer is good only as long as this
// object, and readers must lock the list while they walk it.
QELResult QELClnSys::GetList(iQELList** out, uint32_t code) {
    iQELList* list = nullptr;
    switch (code) {
    case QEL_SYS_LIST_DESKS:
        list = &m_desktops;
        break;
    case QEL_SYS_LIST_APPS:
        list = &m_applications;
        break;
    case QEL_SYS_LIST_MENUS:
        list = &m_menus;
        break;
    case QEL_SYS_LIST_SOUNDS:
        list = &m_soundEngines;
        break;
    case QEL_SYS_LIST_PRINTS:
        list = &m_printers;
        break;
    case kSysListMonitors:
        list = &m_monitors;
        break;
    case kSysListKlRecords:
        list = &m_klRecords;
        break;
    default:
        return Base::GetList(out, code);
    }
    if (!out) return QEL_E_ARG;
    *out = list;
    return QEL_OK;
}

QELResult QELClnSys::GetParam(iQELVar** out, uint32_t code) {
    int slot;
    switch (code) {
    case kSysParamUserId:
        slot = 0;
        break;
    case kSysParamUserName:
        slot = 1;
        break;
    case QEL_SYS_PARAM_FLAGS:
        slot = 2;
        break;
    case kSysParamTpWord:
        slot = 3;
        break;
    case kSysParamMode:
        slot = 4;
        break;
    default:
        return Base::GetParam(out, code);
    }
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    // One cached variable per code, refilled on every query. The caller gets the cache itself, so
    // a later query of the same code overwrites what an earlier caller still holds.
    QELVarImpl<iQELVar>& cache = m_paramCache[slot];
    if (slot == 1) {
        cache.SetData(66, uint32_t(std::strlen(m_userName) + 1), m_userName);
    } else {
        const uint32_t value = slot == 0   ? m_userId
                               : slot == 2 ? m_flags
                               : slot == 3 ? m_sptpWord
                                           : m_modeWord;
        cache.SetData(3, sizeof(value), &value);
    }
    *out = &cache;
    return QEL_OK;
}

void QELClnSys::GetGeometry(QELTransform* transform, _HQEL_WORLD* world, RECT* area) {
    // One lock for all three, so that the transform, world and area belong to the same state.
    // Separate calls could straddle an update. Null skips a part.
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    if (transform) *transform = m_transform;
    if (world) *world = m_world.world;
    if (area) *area = m_area;
}

void QELClnSys::SetAreaHeight(int32_t height) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        // The top stays and the bottom moves. An unchanged height notes nothing, and a changed one
        // waits for the next NotifyChanges to be worked into the geometry.
        if (m_area.bottom - m_area.top == height) return;
        m_area.bottom = m_area.top + height;
    }
    NoteChanges(0x4, false);
}

void QELClnSys::NoteChanges(uint32_t bits, bool deliver) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pendingChanges |= bits;
    }
    if (deliver) NotifyChanges();
}

void QELClnSys::NotifyChanges() {
    uint32_t bits;
    bool started;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        bits = m_pendingChanges;
        // Read and cleared in one step, so two threads don't deliver the same bits twice. When the
        // client isn't started the bits are dropped, not saved for the next Start.
        m_pendingChanges = 0;
        started = (m_flags & kSysFlagStarted) != 0;
    }
    if (started) DoAction(bits);
}

QELResult QELClnSys::DoAction(uint32_t bits) {
    // Comes before the applications are told, so they find the new geometry. For 0x20004 the world
    // is recomputed and 0x20000 is passed on; 0x4 itself stays here. A transform change found by
    // the update is only noted, and goes out with the next NotifyChanges.
    if (bits & 0x4) UpdateWorldGeometry();
    const uint32_t b = bits & 0xFF000;
    if (!b) return QEL_OK;
    // The applications pass the bits to windows that may wait for the main thread: the list's
    // lock is not held while they run.
    std::vector<iQELBundle*> apps;
    {
        QELRefGuard guard(&m_applications);
        const uint32_t count = QELGetListCount(&m_applications);
        for (uint32_t i = 0; i < count; ++i) {
            iQELBundle* app = nullptr;
            if (m_applications.GetBundleAt(&app, i, 1) == QEL_OK && app) apps.push_back(app);
        }
    }
    for (iQELBundle* app : apps) {
        // Runs on the reference taken above, so an application deleted meanwhile by another thread
        // stays valid until its Release.
        app->DoAction(b);
        app->Release();
    }
    return QEL_OK;
}

namespace {

bool SameRect(const _QEL_RECT& a, const _QEL_RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool SameQuestion(const QELScreenInfo& a, const QELScreenInfo& b) {
    return a.owner == b.owner && SameRect(a.frame, b.frame) && SameRect(a.workArea, b.workArea);
}

} // namespace

void QELClnSys::UpdateWorldGeometry() {
    // The host's screen query may wait for the main thread, whose timer ticks take the state
    // lock: it is asked with the lock let go, and its answer is used once the state under the
    // lock asks the same question. A state that keeps changing meanwhile is updated as if the
    // host knew no screen.
    struct Answer {
        QELScreenInfo question;
        QELScreenInfo info;
        bool known;
    };
    std::optional<Answer> answer;
    constexpr int kAttempts = 3;
    // Normally two passes: the first yields the question, the second uses the answer. If the state
    // changed in between, the host is asked once more, and the third pass must finish with what it
    // has. So the host is asked at most twice and the loop can't run on.
    for (int attempt = 1;; ++attempt) {
        QELScreenInfo question{};
        bool transformChanged = false;
        bool updated;
        {
            std::lock_guard<std::recursive_mutex> guard(m_stateLock);
            updated = UpdateWorldGeometryLocked(answer ? &answer->question : nullptr,
                                                answer ? &answer->info : nullptr, answer && answer->known,
                                                attempt >= kAttempts, &question, &transformChanged);
        }
        if (updated) {
            if (transformChanged) NoteChanges(0x20000, false);
            return;
        }
        // The question is kept apart from the copy the host fills in, since the next pass compares
        // it with what the state then asks.
        Answer asked{question, question, false};
        asked.known = QELGetSysHost()->FillScreenInfoForRect(&asked.info);
        answer = asked;
    }
}

bool QELClnSys::UpdateWorldGeometryLocked(const QELScreenInfo* asked, const QELScreenInfo* info, bool known,
                                          bool last, QELScreenInfo* question, bool* transformChanged) {
    // The host's answer, when it was asked this question; otherwise false with the question,
    // or (on the last attempt) no answer.
    bool needed = false;
    // Three outcomes: a matching answer is used, a missing one is requested through needed, and on
    // the last attempt the caller goes on with no screen. Only needed makes the function return
    // false.
    auto screen = [&](const QELScreenInfo& q, QELScreenInfo* out) {
        if (asked && SameQuestion(*asked, q)) {
            if (known) *out = *info;
            return known;
        }
        if (last) return false;
        *question = q;
        needed = true;
        return false;
    };

    // A fixed world, or a client that isn't started, keeps its rectangle, area and transform
    // untouched.
    if (!(m_flags & kSysFlagStarted) || (m_world.world.flags & kWorldFlagFixed)) {
        m_world.displayId = 0;
        return true;
    }
    uint8_t monitor[kMonitorHeadSize];
    {
        // Taken inside m_stateLock. Code that holds the monitor list's lock must not then ask for
        // the state lock, or the two could block each other.
        QELRefGuard lists(&m_monitors);
        iQELVar* first = QELGetListVar(&m_monitors, 0);
        uint32_t size = sizeof(monitor);
        if (!first || first->CopyData(&size, monitor) != QEL_OK || size < sizeof(monitor)) {
            m_world.displayId = 0;
            return true;
        }
    }
    // Nothing is changed before the question has its answer.
    _HQEL_WORLD world = m_world.world;
    _QEL_RECT& r = world.rect;
    QELScreenInfo found{};
    bool haveScreen = false;
    const bool fromScreen = (world.flags & kWorldFlagFromScreen) != 0;
    // An empty rectangle counts as a request for the monitor's size even without the flag. The
    // screen flag wins when both are set.
    const bool fromMonitor =
        !fromScreen && ((world.flags & kWorldFlagFromMonitor) || r.right == r.left || r.bottom == r.top);
    if (fromScreen) {
        // Cleared in the local copy, which is stored only at the end: a pass that returns for an
        // answer leaves the flag set for the next one, and a finished pass uses it up.
        world.flags &= ~kWorldFlagFromScreen;
        haveScreen = screen(QELScreenInfo{world.flags, r, world.rect2, 0}, &found);
    } else if (fromMonitor) {
        world.flags &= ~kWorldFlagFromMonitor;
        int16_t mr[4];
        for (int i = 0; i < 4; ++i)
            mr[i] =
                int16_t(monitor[kMonitorRectOffset + 2 * i] | (monitor[kMonitorRectOffset + 2 * i + 1] << 8));
        // Only the monitor's size is taken, not its position. A monitor of 100, 0, 1700, 900 with
        // the world at left 10, top 20 gives right 1610 and bottom 920. The difference is taken in
        // 32 bits because two 16-bit edges can lie up to 65535 apart.
        r.right = ClampI16(int64_t(r.left) + (int32_t(mr[2]) - mr[0]));
        r.bottom = ClampI16(int64_t(r.top) + (int32_t(mr[3]) - mr[1]));
        haveScreen = screen(QELScreenInfo{0, r, r, 0}, &found);
    }
    if (needed) return false;

    m_world.displayId = 0;
    // Each completed update starts from a fresh transform; the old one is kept only to tell the
    // caller whether a change has to be passed on.
    const QELTransform saved = m_transform;
    InitTransform(&m_transform);
    const bool areaSet = m_area.left != m_area.right && m_area.top != m_area.bottom;
    if (areaSet) {
        // The area keeps its height and moves with the world's top: 5 to 35 becomes 0 to 30 here,
        // and 100 to 130 below when the world's top is 100. An area without width or height isn't
        // shifted, but its left and right still follow the world.
        m_area.bottom -= m_area.top;
        m_area.top = 0;
    }
    if (fromScreen) {
        if (haveScreen) {
            r = found.frame;
            world.rect2 = found.workArea;
        }
    } else if (fromMonitor) {
        if (haveScreen) {
            const _QEL_RECT& sr = found.frame;
            // Moves the world onto the screen without resizing it. The same shift goes to both
            // edges of an axis, so the size changes only if a coordinate hits the 16-bit limit.
            const int32_t dx = PullIn(r.left, r.right, sr.left, sr.right);
            const int32_t dy = PullIn(r.top, r.bottom, sr.top, sr.bottom);
            r = {ClampI16(int64_t(r.left) + dx), ClampI16(int64_t(r.top) + dy),
                 ClampI16(int64_t(r.right) + dx), ClampI16(int64_t(r.bottom) + dy)};
        }
    } else {
        // A rectangle given explicitly grows to the minimum size to the right and downwards, so
        // its left and top stay where they were asked for.
        if (r.right - r.left < kWorldMinWidth) r.right = ClampI16(int64_t(r.left) + kWorldMinWidth);
        if (r.bottom - r.top < kWorldMinHeight) r.bottom = ClampI16(int64_t(r.top) + kWorldMinHeight);
    }
    world.rect2 = r;
    m_world.world = world;
    if (areaSet) {
        m_area.top += r.top;
        m_area.bottom += r.top;
    }
    m_area.left = r.left;
    m_area.right = r.right;
    *transformChanged = !IsIdentity(saved);
    return true;
}

bool QELClnSys::MoveSizeWorld(int32_t dx, int32_t dy, int32_t dw, int32_t dh) {
    if (!dx && !dy && !dw && !dh) return false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        const _QEL_RECT& w = m_world.world.rect;
        // Summed in 64 bits so that large deltas can't overflow before the clamp. The right edge
        // moves by dx + dw, so a pure move keeps the width; shrinking stops at the minimum size,
        // measured from the new left and top.
        const int64_t left = int64_t(w.left) + dx, top = int64_t(w.top) + dy;
        const int64_t right = std::max(int64_t(w.right) + dx + dw, left + kWorldMinWidth);
        const int64_t bottom = std::max(int64_t(w.bottom) + dy + dh, top + kWorldMinHeight);
        const _QEL_RECT r{ClampI16(left), ClampI16(top), ClampI16(right), ClampI16(bottom)};
        // A request that ends at the same rectangle, such as shrinking a world already at its
        // minimum, reports false and notifies nobody.
        if (RectEquals(r, w)) return false;
        m_world.world.rect = r;
        m_world.world.rect2 = r;
    }
    NoteChanges(0x4, true);
    return true;
}

bool QELClnSys::IsApplicationActive() {
    return QELGetSysHost()->IsApplicationActive();
}

void QELClnSys::ApplyCursor(const std::shared_ptr<void>* cursor) {
    // The local copy keeps the cursor alive after the lock is let go, even if m_cursor is replaced
    // meanwhile. The caller's cursor comes first, then the stored one if the flags allow it;
    // otherwise the host gets an empty pointer.
    std::shared_ptr<void> chosen;
    if (cursor && *cursor) {
        chosen = *cursor;
    } else {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        if (m_cursor && (m_flags & kSysFlagRemoteCursor)) chosen = m_cursor;
    }
    QELGetSysHost()->ApplyCursor(chosen);
}

void QELClnSys::SetImageSeen() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        // Takes effect once per session: later images return here until Stop resets the mark.
        if (m_imageSeen) return;
        m_imageSeen = 1;
    }
    NoteChanges(0x14, false);
}

iQELBundle* QELClnSys::FindMirrorTargetMenu() {
    QELRefGuard guard(&m_menus);
    const uint32_t count = QELGetListCount(&m_menus);
    for (uint32_t i = 0; i < count; ++i) {
        iQELBundle* menu = nullptr;
        if (m_menus.GetBundleAt(&menu, i, 0) != QEL_OK || !menu) continue;
        // The first menu with this flag decides. It is returned with a reference that the caller
        // must release; if its count is already 0 the result is null and later menus aren't tried.
        if (QELGetVarU32(QELGetBundleParam(menu, QEL_MENU_PARAM_FLAGS)) & 0x8)
            return menu->AddRef() > 0 ? menu : nullptr;
    }
    return nullptr;
}

bool QELClnSys::IsNoScaling() {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    // Without world scaling the answer is true whatever the world says. With it, the world's own
    // flag counts only when kSysFlagNoScaleByWorld is set; otherwise scaling applies.
    if (!(m_flags & kSysFlagWorldScaling)) return true;
    if (m_flags & kSysFlagNoScaleByWorld) return (m_world.world.flags & kWorldFlagNoScale) != 0;
    return false;
}

std::vector<uint8_t> QELClnSys::HeldKeys() {
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    // A copy, so the caller can walk it without the lock while InputKey goes on changing the
    // original.
    return m_heldKeys;
}

uint8_t QELClnSys::GetModifierBits() {
    QELSysHost* host = QELGetSysHost();
    // The host's key state has the pressed mark in its top bit and the toggle mark in its lowest.
    // The lock keys are asked for the toggle, the others for being pressed, with left and right
    // asked separately and merged into one bit.
    auto down = [host](uint32_t vk) { return (uint16_t(host->GetKeyState(vk)) & 0x8000) != 0; };
    auto toggled = [host](uint32_t vk) { return (host->GetKeyState(vk) & 0x1) != 0; };
    uint8_t bits = 0;
    if (toggled(0x14)) bits |= kModCapsLock;
    if (toggled(0x90)) bits |= kModNumLock;
    if (toggled(0x91)) bits |= kModScrollLock;
    if (down(0xA0) || down(0xA1)) bits |= kModShift;
    if (down(0xA4) || down(0xA5)) bits |= kModOption;
    if (down(0xA2) || down(0xA3)) bits |= kModControl;
    if (down(0x5B) || down(0x5C)) bits |= kModCommand;
    return bits;
}

QELResult QELClnSys::InputKey(const void* record, uint32_t size) {
    if (!record || size < kKeyRecordSize) return QEL_E_ARG;
    uint8_t key[kKeyRecordSize];
    std::memcpy(key, record, sizeof(key));
    // The check relies on the action codes being one unbroken range from kKeyDown to kKeyForward.
    if (key[0] < kKeyDown || key[0] > kKeyForward) return QEL_E_ARG;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        auto it = std::find(m_heldKeys.begin(), m_heldKeys.end(), key[1]);
        // Each key is listed once, however often its down record repeats. An up record for a key
        // not held, or a forwarded key, leaves the list alone, but the event is still fired.
        if (key[0] == kKeyDown && it == m_heldKeys.end())
            m_heldKeys.push_back(key[1]);
        else if (key[0] == kKeyUp && it != m_heldKeys.end())
            m_heldKeys.erase(it);
    }
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(QELRecordKind::Key, key));
    return FireEvent(QEL_SYS_EVENT_KEY, &args);
}

QELResult QELClnSys::InputMouse(const void* record, uint32_t size) {
    if (!record || size < kMouseRecordSize) return QEL_E_ARG;
    uint8_t mouse[kMouseRecordSize];
    std::memcpy(mouse, record, sizeof(mouse));
    // Byte 4 must lie between 1 and 4. Input beyond kMouseRecordSize is ignored, not refused.
    if (mouse[4] < 1 || mouse[4] > 4) return QEL_E_ARG;
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(QELRecordKind::Mouse, mouse));
    return FireEvent(QEL_SYS_EVENT_MOUSE, &args);
}

QELResult QELClnSys::KeyMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    uint8_t action;
    if (message == 0x530)
        action = kKeyDown;
    else if (message == 0x531)
        action = kKeyUp;
    else
        return QEL_OK;
    const uint32_t key = MacKeyToQelKey(uint32_t(wParam));
    // Keeps the code within the one byte the record has for it; keys from 255 up are dropped
    // without an error.
    if (key >= 255) return QEL_OK;
    const uint8_t record[kKeyRecordSize] = {action, uint8_t(key), GetModifierBits(), 0};
    // The result is ignored on purpose of the return value: the message counts as handled whatever
    // the event's receivers answer.
    InputKey(record, sizeof(record));
    return QEL_OK;
}

int QELRegisterSysClasses(QELRegisterClassFn registerClass) {
    if (!registerClass) return QEL_E_ARG;
    const int result = registerClass(QELClnSys_Info<>::ClassId(), &QELCreateInstance<QELClnSys>);
    // The first failure ends the registration and its code is returned. If the second class fails,
    // the first stays registered.
    if (result != 0) return result;
    return registerClass(QELSvrSys_Info<>::ClassId(), &QELCreateInstance<QELSvrSys>);
}
