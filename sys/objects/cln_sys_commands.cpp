// The system object's server commands, operations and the bookkeeping of its children.

#include <strings.h>

#include <cstring>
#include <string>

#include "framework/iqel_sound.h"
#include "framework/qel_core.h"
#include "platform/base/notification_center.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_desk.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"
#include "sys/objects/sys_host.h"
#include "sys/util/qel_image_record.h"

using qel_values::Bytes;
using qel_values::Text;
using qel_values::U32;

namespace {

// A value list that lends its values: the list does not own them.
using BorrowedVars = QELVarsImpl<iQELVars>;

// One row for each interface that the system files in a typed list. AddChild and RemoveChild read
// the same row, so they cannot disagree about the list or the events of a child.
struct ChildKind {
    const char* iid;
    uint32_t list;        // the system's list code
    uint32_t addedEvent;  // raised on the system
    uint32_t childEvent;  // raised on the child when added, 0 for none
    uint32_t closedEvent; // raised on the child when removed
    // The application row fills all six places and so has no 0 at its end: a reader must stop at
    // the array's end as well as at a 0.
    uint32_t params[6];   // the child's parameters that go with the system's event, 0-ended
};

// In the order in which AddChild tests them.
const ChildKind kChildKinds[] = {
    {QEL_IID_APP,
     QEL_SYS_LIST_APPS,
     QEL_SYS_EVENT_NEW_APP,
     kAppCreated,
     QEL_APP_EVENT_CLOSED,
     {QEL_BUNDLE_PARAM_ID, kAppParamPid, kAppParamName, kAppParamExe, QEL_APP_PARAM_FLAGS, kAppParamState}},
    {QEL_IID_DESK,
     QEL_SYS_LIST_DESKS,
     kSysNewDesk,
     kDeskCreated,
     kDeskClosed,
     {QEL_BUNDLE_PARAM_ID, kDeskParamName, kDeskParamFlags, kDeskParamState, 0}},
    {QEL_IID_MENU,
     QEL_SYS_LIST_MENUS,
     QEL_SYS_EVENT_NEW_MENU,
     kMenuCreated,
     QEL_MENU_EVENT_CLOSED,
     {QEL_BUNDLE_PARAM_ID, 0}},
    {QEL_IID_SOUND,
     QEL_SYS_LIST_SOUNDS,
     QEL_SYS_EVENT_NEW_SOUND,
     kSoundCreated,
     kSoundClosed,
     {QEL_BUNDLE_PARAM_ID, 0}},
    {QEL_IID_PRINT, QEL_SYS_LIST_PRINTS, QEL_SYS_EVENT_NEW_PRINT, 0, kPrintClosed, {QEL_BUNDLE_PARAM_ID, 0}},
};

// Compares the interface ids without regard to case. Null for a child without an id or outside the
// table: the base class still takes such a child, but it sits in no typed list and gets no event
// from here.
const ChildKind* KindOf(iQELBundle* child) {
    const char* iid = QELGetBundleIid(child);
    if (!iid) return nullptr;
    for (const ChildKind& kind : kChildKinds)
        if (strcasecmp(iid, kind.iid) == 0) return &kind;
    return nullptr;
}

void Log(int level, int flags, int code, const char* format, long long value) {
    QELCoreLogFn()(level, flags, code, format, value);
}

} // namespace

// The base class decides first: when it refuses the child, nothing is listed or announced. The
// list is filled before the events are raised, so their observers already find the child in it.
QELResult QELClnSys::AddChild(iQELBundle* child) {
    const QELResult result = Base::AddChild(child);
    if (result != QEL_OK) return result;
    const ChildKind* kind = KindOf(child);
    if (!kind) return result;
    iQELList* list = nullptr;
    GetList(&list, kind->list);
    {
        QELRefGuard guard(list);
        list->Append(static_cast<iQELObj*>(child));
    }
    BorrowedVars args(1);
    for (uint32_t code : kind->params) {
        if (!code) break;
        // The variable is only lent to the event. A parameter that the child does not give is left
        // out, and those after it move up one place.
        if (iQELVar* value = QELGetBundleParam(child, code)) args.Append(value);
    }
    FireEvent(kind->addedEvent, &args);
    if (kind->childEvent) child->FireEvent(kind->childEvent, nullptr);
    return result;
}

QELResult QELClnSys::RemoveChild(iQELBundle* child) {
    if (child) {
        if (const ChildKind* kind = KindOf(child)) {
            iQELList* list = nullptr;
            GetList(&list, kind->list);
            {
                QELRefGuard guard(list);
                int32_t index = -1;
                if (list->Find(&index, static_cast<iQELObj*>(child), nullptr) == QEL_OK && index >= 0)
                    list->RemoveAt(uint32_t(index));
            }
            // Raised even when the list did not hold the child, and before the base class removes
            // it, so it is still the system's child while its observers run.
            child->FireEvent(kind->closedEvent, nullptr);
        }
    }
    return Base::RemoveChild(child);
}

QELResult QELClnSys::ProcessPeerEvent(uint32_t code, iQELVars* args) {
    // Before the session is started only the monitor list is taken in. Other events are dropped
    // and answered with QEL_OK.
    if (code != kSysMonitors && !IsStarted()) return QEL_OK;
    const uint32_t count = QELGetListCount(args);
    switch (code) {
    case QEL_SYS_EVENT_NEW_APP:
        return NewApplication(args);
    case kSysNewDesk:
        return NewDesktop(args);
    case QEL_SYS_EVENT_NEW_MENU:
        return NewMenu(args);
    case QEL_SYS_EVENT_NEW_PRINT:
        return NewPrint(args);
    case QEL_SYS_EVENT_NEW_SOUND:
        return NewSound(args);
    case kSysSetCursor:
        return SetRemoteCursor(args);
    case kSysSetPending:
        NoteChanges(0x10, true);
        return QEL_OK;
    case kSysSetFlags:
        if (!count) return QEL_E_ARG;
        ApplyFlags(U32(args, 0));
        return QEL_OK;
    case QEL_SYS_EVENT_CLIPBOARD:
        if (!count) return QEL_E_ARG;
        return ServerClipboard(args);
    case kSysKlRecords:
        return ReplaceKlRecords(args);
    case kSysMonitors:
        return ReplaceMonitors(args);
    case kSysMonitorMode:
        return FireEvent(kSysMonitorMode, args);
    // Values: 0 the operation, 1 the request id, 2 the status, 3 onwards the records. The order of
    // the tests matters, since TakeClipboardReply uses up the pending request: it runs before the
    // status is judged. A failed reply, or one with just three values, therefore ends the request
    // and writes nothing.
    case QEL_BUNDLE_PEER_REPLY:
        // Only the reply to the pending request is written; any reply answers it.
        if (U32(args, 0) == kSysOperClipboard && count >= 3 && TakeClipboardReply(U32(args, 1)) &&
            int32_t(U32(args, 2)) == 0 && count > 3) {
            BorrowedVars records(1);
            for (uint32_t i = 3; i < count; ++i)
                if (iQELVar* v = QELGetListVar(args, i)) records.Append(v);
            WriteClipboard(&records);
        }
        return QEL_OK;
    default:
        return QEL_E_EVENT;
    }
}

QELResult QELClnSys::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    switch (code) {
    case QEL_SYS_OPER_READY:
        return ServerHello(in);
    case kSysOperGo:
        return Start(in);
    case kSysOperShutdown:
        Stop();
        return QEL_OK;
    case kSysOperClipboard:
        return ReadClipboardData(in, out) > 0 ? QEL_OK : QEL_NEGATIVE;
    case kSysOperImageMode: {
        if (!QELGetListCount(in)) return QEL_E_ARG;
        {
            // The lock covers only the store: it must be free again before the event is raised.
            std::lock_guard<std::recursive_mutex> guard(m_stateLock);
            m_modeWord = U32(in, 0);
        }
        return RaiseOperation(code, in, nullptr);
    }
    case kSysOperMonitorMode:
    case kSysOperCommand:
    case kSysOperGc:
    case kSysOperKm:
        return RaiseOperation(code, in, nullptr);
    default:
        return Base::DoOper(code, in, out);
    }
}

// The event's list carries the addresses of the input and output lists, not copies. Both have to
// live until FireEvent returns, which is why the empty list used for a missing input is a local of
// this method.
QELResult QELClnSys::RaiseOperation(uint32_t code, iQELVars* input, iQELVars* output) {
    QELVarsImpl<iQELVars> empty(0);
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(code));
    args.Append(
        new QELVarImpl<iQELVar>(QELAddressKind::Vars, static_cast<iQELVars*>(input ? input : &empty)));
    if (output) args.Append(new QELVarImpl<iQELVar>(QELAddressKind::Vars, output));
    return FireEvent(QEL_BUNDLE_EVENT_DOOPER, &args);
}

QELResult QELClnSys::ServerHello(iQELVars* args) {
    // Values: 0 the object's id, 1 the user id, 2 the user name, 3 the flags, 4 and 5 the words
    // for m_sptpWord and m_modeWord. A shorter list is refused before anything changes.
    if (QELGetListCount(args) < 6) return QEL_E_ARG;
    SetId(U32(args, 0));
    std::string name;
    Text(args, 2, &name);
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_userId = U32(args, 1);
        // One byte is kept for the NUL, which the memset supplies: of a 300-byte name the first
        // 255 bytes stay.
        const size_t length = std::min(name.size(), sizeof(m_userName) - 1);
        std::memset(m_userName, 0, sizeof(m_userName));
        std::memcpy(m_userName, name.data(), length);
    }
    // Runs between the two locked sections, because the state lock may not be held while an event
    // is raised or another object is called.
    ApplyFlags(U32(args, 3));
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    m_sptpWord = U32(args, 4);
    m_modeWord = U32(args, 5);
    return QEL_OK;
}

QELResult QELClnSys::NewApplication(iQELVars* args) {
    const uint32_t count = QELGetListCount(args);
    if (count < 5) return QEL_E_ARG;
    const uint32_t id = U32(args, 0);
    std::string name, exe;
    const bool hasName = Text(args, 2, &name);
    const bool hasExe = Text(args, 3, &exe);
    if (id == 0 || !hasName) return QEL_E_ARG;
    {
        QELRefGuard guard(&m_applications);
        // Tested before the object is created, so a repeated id leaves the existing application as
        // it is.
        if (QELFindBundleById(&m_applications, id, 0)) {
            Log(35, QEL_LOG_ERROR, QEL_E_BUNDLE, "Application already registerd: %d", id);
            return QEL_E_BUNDLE;
        }
    }
    // Bit 0x1 is set whatever the server sent: flags 0x4 become 0x5. Without a value 3 the
    // application gets a null pointer for it, and a missing value 5 counts as 0.
    auto* app = new QELClnApp(this, id, U32(args, 1), name.c_str(), hasExe ? exe.c_str() : nullptr,
                              U32(args, 4) | 0x1, count > 5 ? U32(args, 5) : 0);
    QELAdoptChild(this, app);
    return QEL_OK;
}

QELResult QELClnSys::NewDesktop(iQELVars* args) {
    if (QELGetListCount(args) < 4) return QEL_E_ARG;
    const uint32_t id = U32(args, 0);
    std::string name;
    if (id == 0 || !Text(args, 1, &name)) return QEL_E_ARG;
    {
        QELRefGuard guard(&m_desktops);
        if (QELFindBundleById(&m_desktops, id, 0)) {
            Log(35, QEL_LOG_ERROR, QEL_E_BUNDLE, "Desktop already registerd: %d", id);
            return QEL_E_BUNDLE;
        }
    }
    auto* desk = new QELClnDesk(id, name.c_str(), U32(args, 2) | 0x1, U32(args, 3));
    QELAdoptChild(this, desk);
    return QEL_OK;
}

// Can return null with *result still QEL_OK, when the core reports success but gives no object:
// callers test the pointer, not the result. The id is set here because AddChild sends it with its
// event.
iQELBundle* QELClnSys::CreateComponent(const char* classId, uint32_t id, int* result) {
    void* out = nullptr;
    *result = QELCoreCreateBundle(classId, nullptr, &out);
    if (*result != QEL_OK || !out) return nullptr;
    auto* bundle = static_cast<iQELBundle*>(out);
    bundle->SetId(id);
    return bundle;
}

QELResult QELClnSys::NewMenu(iQELVars* args) {
    if (!QELGetListCount(args)) return QEL_E_ARG;
    const uint32_t id = U32(args, 0);
    if (id == 0) return QEL_E_ARG;
    {
        QELRefGuard guard(&m_menus);
        if (QELFindBundleById(&m_menus, id, 0)) {
            Log(35, QEL_LOG_ERROR, QEL_E_BUNDLE, "Menu already registerd: %d", id);
            return QEL_E_MENU;
        }
    }
    int created = 0;
    iQELBundle* menu = CreateComponent(QELMenuMirror_Info<>::ClassId(), id, &created);
    if (!menu) {
        Log(35, QEL_LOG_ERROR, QEL_E_BUNDLE, "Could not create menu mirror: %d", id);
        return QEL_E_MENU;
    }
    QELAdoptChild(this, menu);
    return QEL_OK;
}

QELResult QELClnSys::NewPrint(iQELVars* args) {
    if (QELGetListCount(args) < 4) return QEL_E_ARG;
    int created = 0;
    iQELBundle* print = CreateComponent(QELClnPrint_Info<>::ClassId(), U32(args, 0), &created);
    if (!print) {
        Log(34, QEL_LOG_ERROR, -47, "Could not create print client, err=%d", created);
        // Unlike a menu, a printer that cannot be created is only logged: the server gets QEL_OK.
        return QEL_OK;
    }
    QELAdoptChild(this, print);
    return QEL_OK;
}

QELResult QELClnSys::NewSound(iQELVars* args) {
    int created = 0;
    iQELBundle* engine = CreateComponent(QELCSoundIn_Info<>::ClassId(), U32(args, 0), &created);
    if (!engine) {
        Log(34, QEL_LOG_ERROR, -46, "Could not create sound input engine, err=%d", created);
        return QEL_OK;
    }
    // The mode and form go only to a component that is a sound component.
    const char* iid = QELGetBundleIid(engine);
    auto* sound = iid && strcasecmp(iid, QEL_IID_SOUND) == 0 ? static_cast<iQELSound*>(engine) : nullptr;
    const uint32_t count = QELGetListCount(args);
    for (uint32_t i = 0; sound && i < count; ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0, kind = 0;
        // SetMode and SetForm get a bare pointer and no size, so a record shorter than its kind
        // demands has to be skipped here. Records are found by kind, not by their place in the
        // list.
        if (!Bytes(args, i, &data, &size, &kind) || !data || size < QELValueKindSize(kind)) continue;
        void* record = const_cast<uint8_t*>(data);
        if (kind == 88)
            sound->SetMode(static_cast<_HQEL_MSOUND*>(record));
        else if (kind == 97)
            sound->SetForm(static_cast<_HQEL_FSOUND*>(record));
    }
    QELAdoptChild(this, engine);
    return QEL_OK;
}

// A missing or refused record is no error for the server: it is logged, m_cursor becomes empty and
// the answer is QEL_OK. Only a record that CheckCursorRecord accepts reaches the host.
QELResult QELClnSys::SetRemoteCursor(iQELVars* args) {
    if (!QELGetListCount(args)) return QEL_E_ARG;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    std::shared_ptr<void> cursor;
    QELCursorRecordHeader header;
    QELImageRecordHeader image;
    if (Bytes(args, 0, &data, &size) && data &&
        CheckCursorRecord(data, size, &header, &image) == QELRecordStatus::ok)
        cursor = QELGetSysHost()->CreateCursor(data, size);
    else
        Log(35, QEL_LOG_WARNING, QEL_E_ARG, "Cursor record refused: %d bytes", size);
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_cursor = cursor;
    }
    ApplyCursor(nullptr);
    return QEL_OK;
}

QELResult QELClnSys::ReplaceKlRecords(iQELVars* args) {
    {
        QELRefGuard guard(&m_klRecords);
        m_klRecords.DeleteAll();
        const uint32_t count = QELGetListCount(args);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            if (!Bytes(args, i, &data, &size) || !data) continue;
            // The variable below is made from a kind and a pointer alone, so this test keeps its
            // read within the received bytes.
            if (size < kKlRecordSize) {
                Log(35, QEL_LOG_WARNING, QEL_E_SIZE, "Key layout record refused: %d bytes", size);
                continue;
            }
            m_klRecords.Append(new QELVarImpl<iQELVar>(QELRecordKind::Record136, data));
        }
    }
    FireEvent(kSysKlRecords, args);
    return QEL_OK;
}

QELResult QELClnSys::ReplaceMonitors(iQELVars* args) {
    {
        QELRefGuard guard(&m_monitors);
        m_monitors.DeleteAll();
        const uint32_t count = QELGetListCount(args);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            if (!Bytes(args, i, &data, &size) || !data) continue;
            uint32_t modes = 0;
            // Read only when the head is complete; otherwise modes stays 0 and the next test
            // refuses the record by its size. memcpy is used because received bytes need not be
            // aligned.
            if (size >= kMonitorHeadSize) std::memcpy(&modes, data + kMonitorCountOffset, sizeof(modes));
            // The record must hold its head and the modes it announces: with 3 modes, at least
            // kMonitorHeadSize + 3 * kMonitorModeSize bytes. The sum is made in 64 bits so that it
            // cannot wrap.
            if (size < kMonitorHeadSize || modes > kMonitorMaxModes ||
                uint64_t(kMonitorHeadSize) + uint64_t(kMonitorModeSize) * modes > size) {
                Log(35, QEL_LOG_WARNING, QEL_E_SIZE, "Monitor record refused: %d bytes", size);
                continue;
            }
            auto* value = new QELVarImpl<iQELVar>(QELMonitorSource{data, size});
            // No list owns the value yet, so one that did not become kind 72 has to be released
            // here.
            if (QELGetVarKind(value) != 72) {
                value->Release();
                continue;
            }
            m_monitors.Append(value);
        }
    }
    // Raised and posted after the list's lock is released: an observer that waits for the main
    // thread must not hold up a main thread that reads the list.
    FireEvent(kSysMonitors, &m_monitors);
    qelp::Value::Dictionary info;
    // The number is the address of the iQELSys base, so a receiver must cast it back to iQELSys*,
    // not to QELClnSys*.
    info["CSysPtr"] =
        qelp::Value(static_cast<long long>(reinterpret_cast<intptr_t>(static_cast<iQELSys*>(this))));
    qelp::NotificationCenter::defaultCenter().post("QELCLN_RResDidUpdate", nullptr,
                                                   qelp::Value(std::move(info)));
    UpdateWorldGeometry();
    return QEL_OK;
}
