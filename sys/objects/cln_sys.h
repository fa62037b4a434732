#pragma once

// The client's model of the remote system: the root of a session's remote objects. It keeps the
// session's identity, the world record and its geometry, the typed lists of its children and the
// server's monitor and 'slkl' records, carries out the server's commands and operations, and
// sends local keyboard, mouse and clipboard input.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/iqel_sys.h"
#include "framework/qel_bundle_impl.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "sys/objects/sys_records.h"
#include "sys/objects/weak_link.h"
#include "sys/util/qel_geometry.h"

class QELClnSys : public QELBundleImpl<iQELSys, QELClnSys_Info<>> {
    using Base = QELBundleImpl<iQELSys, QELClnSys_Info<>>;

public:
    // What the applications keep of their system object.
    QELWeakLink<QELClnSys> WeakSelf() const { return m_self; }
    QELClnSys();
    ~QELClnSys() override;

    // iQELBundle
    QELResult AddChild(iQELBundle* child) override;
    QELResult RemoveChild(iQELBundle* child) override;
    QELResult GetList(iQELList** out, uint32_t code) override;
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override;
    QELResult DoAction(uint32_t bits) override;

    // iQELSys
    QELResult GetFlags(uint32_t* out) override;
    QELResult SetFlags(uint32_t flags) override;
    QELResult GetUserId(uint32_t* out) override;
    QELResult GetUserName(const char** out) override;
    QELResult GetWorld(_HQEL_WORLD* out) override;
    QELResult SetWorld(const _HQEL_WORLD* world) override;
    QELResult GetListItem(iQELBundle** out, int addRef) override;
    QELResult Start(iQELVars* options) override;
    QELResult Stop() override;
    QELResult InputMouse(const void* record, uint32_t size) override;
    QELResult InputKey(const void* record, uint32_t size) override;

    // Called directly by the window objects, on the main thread.
    QELTransform* GetTransform() { return &m_transform; }
    // Copies of the transform, the world record and the world area, taken together.
    void GetGeometry(QELTransform* transform, _HQEL_WORLD* world, RECT* area);
    _HQEL_WORLD* GetWorldRecord() { return &m_world.world; }
    RECT* GetWorldArea() { return &m_area; }
    void SetAreaHeight(int32_t height);
    void NoteChanges(uint32_t bits, bool deliver);
    bool IsApplicationActive();
    void PasteboardChanged();
    void ApplyCursor(const std::shared_ptr<void>* cursor);
    void SetImageSeen();
    // The first menu whose 'mpfl' has bit 0x8, with a reference for the caller; null when none.
    iQELBundle* FindMirrorTargetMenu();
    void* GetSystemWindow(uint32_t kind) { return nullptr; }
    bool IsNoScaling();
    bool MoveSizeWorld(int32_t dx, int32_t dy, int32_t dw, int32_t dh);
    QELResult KeyMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    uint8_t GetModifierBits();

    // The clipboard bridge (also used by tests).
    void OfferClipboard();
    uint32_t ReadClipboardOffer(iQELVars* list);
    uint32_t ReadClipboardData(iQELVars* input, iQELVars* output);
    uint32_t WriteClipboard(iQELVars* records);

    // The held keys, in the order they went down.
    std::vector<uint8_t> HeldKeys();

    static constexpr uint32_t kInitialFlags = 0x10000;
    static constexpr uint32_t kInitialMode = 0x2001ff00;
    static constexpr int16_t kWorldMinWidth = 360;
    static constexpr int16_t kWorldMinHeight = 240;

private:
    void ApplyFlags(uint32_t value);
    void UpdateWorldGeometry();
    // With the state lock held. True when the world is updated; false with the host's screen
    // question that it needs answered first (asked: the question answered by info, known when
    // the host knew a screen; last: no more asking, an unanswered question has no screen).
    bool UpdateWorldGeometryLocked(const QELScreenInfo* asked, const QELScreenInfo* info, bool known,
                                   bool last, QELScreenInfo* question, bool* transformChanged);
    void NotifyChanges();
    bool IsStarted();
    // Raises 'bedo' with the operation code, the input and (when given) the output list.
    QELResult RaiseOperation(uint32_t code, iQELVars* input, iQELVars* output);

    QELResult NewApplication(iQELVars* args);
    QELResult NewDesktop(iQELVars* args);
    QELResult NewMenu(iQELVars* args);
    QELResult NewPrint(iQELVars* args);
    QELResult NewSound(iQELVars* args);
    QELResult SetRemoteCursor(iQELVars* args);
    QELResult ReplaceKlRecords(iQELVars* args);
    QELResult ReplaceMonitors(iQELVars* args);
    QELResult ServerHello(iQELVars* args);
    QELResult ServerClipboard(iQELVars* args);
    // Whether a 'socb' reply answers the pending request; it is then answered.
    bool TakeClipboardReply(uint32_t id);
    // Creates a feature component by class id, gives it the id and makes this object its parent.
    iQELBundle* CreateComponent(const char* classId, uint32_t id, int* result);

    QELBundlesImpl<iQELBundles> m_desktops{1};
    QELBundlesImpl<iQELBundles> m_applications{1};
    QELBundlesImpl<iQELBundles> m_menus{1};
    QELBundlesImpl<iQELBundles> m_soundEngines{1};
    QELBundlesImpl<iQELBundles> m_printers{1};
    QELVarsImpl<iQELVars> m_monitors{0};
    QELVarsImpl<iQELVars> m_klRecords{0};
    QELVarImpl<iQELVar> m_paramCache[5];

    // Guards the members below, shared by the receive-pool and main threads. Never held while an
    // event is raised or another object is called.
    std::recursive_mutex m_stateLock;
    RECT m_area{};
    QELTransform m_transform{};
    QELWorldRecord m_world{};
    uint32_t m_imageSeen = 0;
    char m_userName[256] = {};
    uint32_t m_flags = kInitialFlags;
    uint32_t m_userId = 0;
    uint32_t m_sptpWord = 0;
    uint32_t m_pendingChanges = 0;
    uint32_t m_modeWord = kInitialMode;
    std::shared_ptr<void> m_cursor;
    std::vector<uint8_t> m_heldKeys;
    QELWeakLink<QELClnSys> m_self{this};
    // The pending clipboard request's id (0: none), and the thread sending it until the id is
    // stored: the reply can come before.
    std::atomic<uint32_t> m_clipboardRequest{0};
    std::atomic<uint64_t> m_clipboardSender{0};
};

// The server-side placeholder: registered, never created by the client.
class QELSvrSys : public QELBundleImpl<iQELSys, QELSvrSys_Info<>> {
public:
    QELResult GetFlags(uint32_t*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetFlags(uint32_t) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetUserId(uint32_t*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetUserName(const char**) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetWorld(_HQEL_WORLD*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetWorld(const _HQEL_WORLD*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetListItem(iQELBundle**, int) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Start(iQELVars*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Stop() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult InputMouse(const void*, uint32_t) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult InputKey(const void*, uint32_t) override { return QEL_E_NOT_IMPLEMENTED; }
};

// The plug-in's registration: QELClnSys, then QELSvrSys.
int QELRegisterSysClasses(QELRegisterClassFn registerClass);

// Reads of received values: bounded by the value's size, never past it.
namespace qel_values {
// The first four bytes (fewer fill the low bytes; missing or empty: 0).
uint32_t U32(iQELVars* list, uint32_t index);
// The text of a value, cut at its first NUL or at its end; false when the value is missing or
// has no data.
bool Text(iQELVars* list, uint32_t index, std::string* out);
// The value's data and size; false when missing.
bool Bytes(iQELVars* list, uint32_t index, const uint8_t** data, uint32_t* size, uint32_t* kind = nullptr);
} // namespace qel_values
