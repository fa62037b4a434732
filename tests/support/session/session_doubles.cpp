/*
 * Implements test objects that record what the session peer asks of them and raise events as the
 * real objects would. Incoming operations are copied into a CallLog, on which tests wait from
 * their own thread. New bundles take one path: they become children, enter the list of their kind,
 * and only then are announced by an event. TestSys keeps its session state under m_mutex, and
 * releases it before firing events, so that handlers can call back into the object. Parameter,
 * list and operation codes that a class does not handle itself go on to Recording.
 */
#include "tests/support/session/session_doubles.h"

#include <algorithm>
#include <cstring>

#include "framework/iqel_app.h"
#include "framework/iqel_menu.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"

namespace session_test {

namespace {

// The first four bytes of a value that holds at least four; 0 otherwise.
uint32_t ReadU32(iQELVar* value) {
    // Copied with memcpy because the data need not be aligned for a 32-bit read. A missing or
    // short value reads as 0, so the caller cannot tell it from a real zero.
    uint32_t size = 0;
    void* data = nullptr;
    if (!value || value->GetSize(&size) != 0 || size < 4 || value->GetData(&data) != 0 || !data) return 0;
    uint32_t v;
    std::memcpy(&v, data, sizeof(v));
    return v;
}

} // namespace

// Three bytes or fewer give 0, which includes a value whose bytes could not be copied.
uint32_t SeenValue::U32() const {
    if (bytes.size() < 4) return 0;
    uint32_t v;
    std::memcpy(&v, bytes.data(), sizeof(v));
    return v;
}

std::vector<SeenValue> CopyValues(iQELVars* values) {
    std::vector<SeenValue> out;
    const uint32_t count = QELGetListCount(values);
    for (uint32_t i = 0; i < count; ++i) {
        iQELVar* v = QELGetListVar(values, i);
        SeenValue seen;
        uint32_t size = 0;
        void* data = nullptr;
        if (v && v->GetKind(&seen.kind) == 0 && v->GetSize(&size) == 0 && v->GetData(&data) == 0 && data)
            seen.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        // An unreadable or null entry is still added, with empty bytes, so that index i here
        // matches argument i of the call.
        out.push_back(std::move(seen));
    }
    return out;
}

void CallLog::Add(uint32_t code, iQELVars* values) {
    // The log outlives the caller's list, so the values are copied in full, and before the lock so
    // that readers are not held up by it.
    SeenCall call{code, CopyValues(values)};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
    m_changed.notify_all();
}

// Returns a snapshot: calls added later do not change it, and the test can walk it without the
// lock.
std::vector<SeenCall> CallLog::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void CallLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapping with a temporary frees the storage too; clear() would keep the capacity.
    std::vector<SeenCall>().swap(m_calls);
}

size_t CallLog::Count(uint32_t code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return size_t(
        std::count_if(m_calls.begin(), m_calls.end(), [code](const SeenCall& c) { return c.code == code; }));
}

// Counts every call since the last Clear, not just those that arrive during the wait: with two
// already logged, a count of 3 needs one more. A test that wants only new calls has to clear the
// log first or add the earlier ones to count.
bool CallLog::WaitFor(uint32_t code, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return size_t(std::count_if(m_calls.begin(), m_calls.end(),
                                    [code](const SeenCall& c) { return c.code == code; })) >= count;
    });
}

// The answer sits in the bundle's single parameter value, so the next flags query writes over it.
QELResult TestWnd::GetParam(iQELVar** out, uint32_t code) {
    if (code == QEL_WND_PARAM_FLAGS) return AnswerU32(out, m_flags);
    return Recording::GetParam(out, code);
}

QELResult TestWnd::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_flags;
    return QEL_OK;
}

QELResult TestWnd::RequestOperation(uint32_t operation, iQELVars* inputs, iQELVars* ids) {
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(operation));
    // Arguments are found by position, so ids must stay at index 2. When ids is given without
    // inputs, a null address fills index 1. Inputs alone make two arguments, and neither makes
    // just the operation.
    if (inputs || ids) args.Append(new QELVarImpl<iQELVar>(QELAddressKind::Vars, inputs));
    if (ids) args.Append(new QELVarImpl<iQELVar>(QELAddressKind::Vars, ids));
    return FireEvent(QEL_BUNDLE_EVENT_DOOPER, &args);
}

QELResult TestApp::GetParam(iQELVar** out, uint32_t code) {
    if (code == QEL_APP_PARAM_FLAGS) return AnswerU32(out, m_flags);
    return Recording::GetParam(out, code);
}

// Hands out the member list itself and adds no reference, so the result is usable only while the
// application lives.
QELResult TestApp::GetList(iQELList** out, uint32_t code) {
    if (code != QEL_APP_LIST_WINDOWS) return Recording::GetList(out, code);
    if (!out) return QEL_E_ARG;
    *out = &m_windows;
    return QEL_OK;
}

QELResult TestApp::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_flags;
    return QEL_OK;
}

TestWnd* TestApp::AddWindow(uint32_t id, uint32_t flags, bool announce) {
    auto* window = new TestWnd(id, flags);
    // Parent and list entry come before the announcement, so a handler that looks the new window
    // up finds it in place. The guard on the list ends with its block, before the event is raised.
    window->SetParent(this);
    {
        QELRefGuard guard(&m_windows);
        m_windows.Append(static_cast<iQELBundle*>(window));
    }
    if (announce) Raise(QEL_APP_EVENT_NEW_WINDOW, {id});
    return window;
}

TestSys::~TestSys() {
    // The lists only borrow the children, so their entries are dropped here, before the base part
    // of the object is torn down.
    for (auto* list : {&m_apps, &m_desks, &m_menus, &m_prints, &m_sounds})
        list->RemoveAll();
}

QELResult TestSys::GetParam(iQELVar** out, uint32_t code) {
    if (code == QEL_SYS_PARAM_FLAGS) {
        // Start, Stop, SetFlags and the ready operation can change the flags from another thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        return AnswerU32(out, m_flags);
    }
    return Recording::GetParam(out, code);
}

QELResult TestSys::GetList(iQELList** out, uint32_t code) {
    QELBundlesImpl<iQELBundles>* list = nullptr;
    switch (code) {
    case QEL_SYS_LIST_APPS:
        list = &m_apps;
        break;
    case QEL_SYS_LIST_DESKS:
        list = &m_desks;
        break;
    case QEL_SYS_LIST_MENUS:
        list = &m_menus;
        break;
    case QEL_SYS_LIST_PRINTS:
        list = &m_prints;
        break;
    case QEL_SYS_LIST_SOUNDS:
        list = &m_sounds;
        break;
    default:
        return Recording::GetList(out, code);
    }
    // Tested after the switch, so an unknown code gets the base's answer even when out is null.
    if (!out) return QEL_E_ARG;
    *out = list;
    return QEL_OK;
}

// The ready operation bypasses Recording, so it logs itself; it ignores operationResult and writes
// nothing to out. A call with fewer than six inputs is still logged, but changes no state. The
// inputs are, in order, the id, the user id, the user name, the flags, a further word and the
// mode.
QELResult TestSys::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    if (code != QEL_SYS_OPER_READY) return Recording::DoOper(code, in, out);
    operations.Add(code, in);
    if (QELGetListCount(in) < 6) return QEL_E_ARG;
    SetId(ReadU32(QELGetListVar(in, 0)));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userId = ReadU32(QELGetListVar(in, 1));
    // At most 255 characters, never beyond the value's bytes.
    iQELVar* name = QELGetListVar(in, 2);
    uint32_t size = 0;
    void* data = nullptr;
    // Cleared first, so an unreadable name leaves an empty string and not the previous user's.
    m_userName.clear();
    if (name && name->GetSize(&size) == 0 && name->GetData(&data) == 0 && data) {
        const char* text = static_cast<const char*>(data);
        // A 300-byte value without a NUL yields 255 characters; a three-byte "ab" with its NUL
        // yields 2.
        const size_t limit = std::min<size_t>(size, 255);
        m_userName.assign(text, strnlen(text, limit));
    }
    // Replaces the whole word, the started bit included, so this input also decides whether the
    // next Start is refused.
    m_flags = ReadU32(QELGetListVar(in, 3));
    m_word4 = ReadU32(QELGetListVar(in, 4));
    m_mode = ReadU32(QELGetListVar(in, 5));
    return QEL_OK;
}

QELResult TestSys::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    *out = m_flags;
    return QEL_OK;
}

QELResult TestSys::SetFlags(uint32_t flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flags = flags;
    return QEL_OK;
}

QELResult TestSys::GetUserId(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    *out = m_userId;
    return QEL_OK;
}

// The pointer leads into m_userName and holds only until the next ready operation or the end of
// the object. UserName returns a copy instead.
QELResult TestSys::GetUserName(const char** out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    *out = m_userName.c_str();
    return QEL_OK;
}

QELResult TestSys::Start(iQELVars* values) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Test and set happen under one lock, so of two concurrent calls only one starts the
        // system. The other gets QEL_NEGATIVE and fires no event.
        if (m_flags & QEL_SYS_FLAG_STARTED) return QEL_NEGATIVE;
        m_flags |= QEL_SYS_FLAG_STARTED;
        ++m_starts;
        const uint32_t count = QELGetListCount(values);
        for (uint32_t i = 0; i < count; ++i) {
            iQELVar* v = QELGetListVar(values, i);
            uint32_t size = 0;
            // The first kind-75 value of at least 24 bytes supplies the mode from its first four
            // bytes, and later ones are ignored. Without one, the mode from the ready operation
            // stays.
            if (QELGetVarKind(v) == 75 && v->GetSize(&size) == 0 && size >= 24) {
                m_mode = ReadU32(v);
                break;
            }
        }
    }
    // Fired after the lock is gone: a handler that calls GetFlags would otherwise deadlock on the
    // non-recursive mutex.
    FireEvent(QEL_SYS_EVENT_STARTED, nullptr);
    return QEL_OK;
}

QELResult TestSys::Stop() {
    // Counted before the started test, so calls on a stopped system show up in StopCalls as well.
    ++m_stops;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!(m_flags & QEL_SYS_FLAG_STARTED)) return QEL_OK;
        // Just these two bits go; the others, such as 0x10000 from construction, survive a stop
        // and a later start.
        m_flags &= ~(QEL_SYS_FLAG_STARTED | 0x80000u);
    }
    // The session's bundles go.
    for (auto* list : {&m_apps, &m_desks, &m_menus, &m_prints, &m_sounds}) {
        QELRefGuard guard(list);
        list->RemoveAll();
    }
    // Follows the emptying of the lists, which only borrow the children and would otherwise keep
    // pointers to deleted bundles. The stopped event comes last, so handlers see the system
    // already empty.
    DeleteAllChildren();
    FireEvent(QEL_SYS_EVENT_STOPPED, nullptr);
    return QEL_OK;
}

// The common path for every bundle the system gains. The id is read from the bundle itself because
// adopted ones were made elsewhere, and the event carries only that id, so the bundle must be in
// its list before handlers go looking for it.
template <typename T>
T* TestSys::Announce(T* bundle, QELBundlesImpl<iQELBundles>& list, uint32_t event, bool announce) {
    bundle->SetParent(this);
    uint32_t id = 0;
    bundle->GetId(&id);
    {
        QELRefGuard guard(&list);
        list.Append(static_cast<iQELBundle*>(bundle));
    }
    if (announce) Raise(event, {id});
    return bundle;
}

TestApp* TestSys::AddApp(uint32_t id, uint32_t flags, bool announce) {
    return Announce(new TestApp(id, flags), m_apps, QEL_SYS_EVENT_NEW_APP, announce);
}

TestMenu* TestSys::AddMenu(uint32_t id, uint32_t flags, bool announce) {
    return Announce(new TestMenu(id, QEL_MENU_PARAM_FLAGS, flags), m_menus, QEL_SYS_EVENT_NEW_MENU, announce);
}

TestPrint* TestSys::AddPrint(uint32_t id, bool announce) {
    return Announce(new TestPrint(id), m_prints, QEL_SYS_EVENT_NEW_PRINT, announce);
}

// An unsupported list code is turned down before the bundle is touched, so the caller keeps its
// reference in that case.
bool TestSys::Adopt(iQELBundle* bundle, uint32_t listCode, bool announce) {
    switch (listCode) {
    case QEL_SYS_LIST_MENUS:
        return Announce(bundle, m_menus, QEL_SYS_EVENT_NEW_MENU, announce) != nullptr;
    case QEL_SYS_LIST_PRINTS:
        return Announce(bundle, m_prints, QEL_SYS_EVENT_NEW_PRINT, announce) != nullptr;
    case QEL_SYS_LIST_SOUNDS:
        return Announce(bundle, m_sounds, QEL_SYS_EVENT_NEW_SOUND, announce) != nullptr;
    default:
        return false;
    }
}

QELResult TestSys::RemoveChild(iQELBundle* child) {
    // The bundle's kind is not known here, so each list is searched. The entries go before the
    // base detaches the child, because the lists do not keep it alive.
    for (auto* list : {&m_apps, &m_desks, &m_menus, &m_prints, &m_sounds}) {
        QELRefGuard guard(list);
        int32_t index = -1;
        if (list->Find(&index, static_cast<iQELObj*>(child), nullptr) == QEL_OK) list->RemoveAt(uint32_t(index));
    }
    return Recording::RemoveChild(child);
}

TestSound* TestSys::AddSound(uint32_t id, bool announce) {
    return Announce(new TestSound(id), m_sounds, QEL_SYS_EVENT_NEW_SOUND, announce);
}

// Returns the same pointer it was given, now a listed child of the system.
iQELSound* TestSys::AttachSound(iQELSound* sound, bool announce) {
    return Announce(sound, m_sounds, QEL_SYS_EVENT_NEW_SOUND, announce);
}

} // namespace session_test
