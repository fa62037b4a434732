#pragma once

// Stand-ins for the remote objects and feature components that the session peer works with: a
// system object with its lists of applications, desktops, menu mirrors, print and sound
// components, applications with their windows, and components of the feature interfaces. They
// behave as the peer expects of the real objects, and record every operation and peer event they
// receive, so that tests can drive a session before the real objects exist.

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/iqel_app.h"
#include "framework/iqel_menu.h"
#include "framework/iqel_print.h"
#include "framework/iqel_sound.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_bundle_impl.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"

namespace session_test {

// A value as it was seen: its kind and a copy of its bytes.
struct SeenValue {
    uint32_t kind = 0;
    std::vector<uint8_t> bytes;
    uint32_t U32() const;
};

// One operation or peer event that a double received.
struct SeenCall {
    uint32_t code = 0;
    std::vector<SeenValue> values;
};

std::vector<SeenValue> CopyValues(iQELVars* values);

// The calls one double received, in order; any thread may add, tests wait with a bound.
class CallLog {
public:
    void Add(uint32_t code, iQELVars* values);
    std::vector<SeenCall> Calls() const;
    // Waits up to timeout for at least count calls of that code; true when they arrived.
    bool WaitFor(uint32_t code, size_t count, std::chrono::milliseconds timeout) const;
    size_t Count(uint32_t code) const;
    // Drops every recorded call and the room they took.
    void Clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<SeenCall> m_calls;
};

QEL_DEFINE_CLASS_INFO(TestSys, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B01", iQELSys, QEL_IID_SYS);
QEL_DEFINE_CLASS_INFO(TestApp, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B02", iQELApp, QEL_IID_APP);
QEL_DEFINE_CLASS_INFO(TestWnd, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B03", iQELWnd, QEL_IID_WND);
QEL_DEFINE_CLASS_INFO(TestMenu, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B04", iQELMenu, QEL_IID_MENU);
QEL_DEFINE_CLASS_INFO(TestPrint, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B05", iQELPrint, QEL_IID_PRINT);
QEL_DEFINE_CLASS_INFO(TestSound, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B06", iQELSound, QEL_IID_SOUND);
// A bundle whose interface has no module code.
QEL_DEFINE_CLASS_INFO(TestOther, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B07", iQELBundle,
                      "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2BFF");

// What every double does with the server's operations and events: it records them; an operation
// answers the configured result and, when it succeeds, one output value, the operation code.
template <typename I, typename Info> class Recording : public QELBundleImpl<I, Info> {
public:
    CallLog operations;
    CallLog peerEvents;
    QELResult operationResult = QEL_OK;
    // The order of the latest subscription, -1 before the first.
    std::atomic<int> lastOrder{-1};

    QELResult AddEvent(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order) override {
        lastOrder.store(int(order));
        return QELBundleImpl<I, Info>::AddEvent(handler, codes, order);
    }

    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override {
        operations.Add(code, in);
        if (operationResult == QEL_OK && out)
            if (auto* value = new (std::nothrow) QELVarImpl<iQELVar>(code)) out->Append(value);
        return operationResult;
    }
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override {
        peerEvents.Add(code, args);
        return QEL_OK;
    }
    // Raises an event with kind-3 values, for tests.
    QELResult Raise(uint32_t code, std::initializer_list<uint32_t> words);

protected:
    // A kind-3 parameter value; the value stays the bundle's.
    QELResult AnswerU32(iQELVar** out, uint32_t value) {
        if (!out) return QEL_E_ARG;
        m_param.SetData(3, sizeof(value), &value);
        *out = &m_param;
        return QEL_OK;
    }

private:
    QELVarImpl<iQELVar> m_param;
};

template <typename I, typename Info>
QELResult Recording<I, Info>::Raise(uint32_t code, std::initializer_list<uint32_t> words) {
    QELVarsImpl<iQELVars> args(0);
    for (uint32_t w : words)
        args.Append(new QELVarImpl<iQELVar>(w));
    return this->FireEvent(code, &args);
}

class TestWnd : public Recording<iQELWnd, TestWnd_Info<>> {
public:
    TestWnd(uint32_t id, uint32_t flags) : m_flags(flags) { SetId(id); }
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult GetFlags(uint32_t* out) override;
    QELResult GetState(uint32_t*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetZoom(int32_t*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetLevel(int32_t*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetOwner(iQELWnd**, bool) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetBounds(_QEL_RECT*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetBounds(const _QEL_RECT*, uint32_t) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetSwitch(uint8_t*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetSwitch(uint8_t) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Unused38(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Unused39(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Close() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Minimize() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Maximize() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Restore() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Show() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Hide() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Enable() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Disable() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Activate() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetFocus() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Invalidate(iQELVars*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetImage(iQELVars*, iQELVars*) override { return QEL_E_NOT_IMPLEMENTED; }

    // Raises 'bedo' for operation with the given inputs (none: no input list) and, when ids is
    // given, the list that receives the request id.
    QELResult RequestOperation(uint32_t operation, iQELVars* inputs, iQELVars* ids);

private:
    uint32_t m_flags;
};

class TestApp : public Recording<iQELApp, TestApp_Info<>> {
public:
    TestApp(uint32_t id, uint32_t flags) : m_flags(flags) { SetId(id); }
    ~TestApp() override { m_windows.RemoveAll(); }
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult GetList(iQELList** out, uint32_t code) override;
    QELResult GetFlags(uint32_t* out) override;
    QELResult GetState(uint32_t*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Unused31(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Unused32(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Close() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Hide() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Show() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Activate() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Deactivate() override { return QEL_E_NOT_IMPLEMENTED; }

    // A new window, a child of this application and in its window list; announced with 'aenw'
    // when announce is set. The pointer stays valid while the application holds the window.
    TestWnd* AddWindow(uint32_t id, uint32_t flags, bool announce = true);

private:
    uint32_t m_flags;
    // Borrows the children.
    QELBundlesImpl<iQELBundles> m_windows{1};
};

// A feature component: its flags parameter (menu mirrors only) and its recorded calls.
template <typename I, typename Info> class TestComponent : public Recording<I, Info> {
public:
    TestComponent(uint32_t id, uint32_t flagParam, uint32_t flags) : m_flagParam(flagParam), m_flags(flags) {
        this->SetId(id);
    }
    QELResult GetParam(iQELVar** out, uint32_t code) override {
        if (m_flagParam && code == m_flagParam) return this->AnswerU32(out, m_flags);
        return Recording<I, Info>::GetParam(out, code);
    }

private:
    uint32_t m_flagParam;
    uint32_t m_flags;
};

using TestMenu = TestComponent<iQELMenu, TestMenu_Info<>>;

class TestPrint : public TestComponent<iQELPrint, TestPrint_Info<>> {
public:
    explicit TestPrint(uint32_t id) : TestComponent(id, 0, 0) {}
    QELResult GetCaps(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetState(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetMode(_HQEL_MPRINT*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetMode(_HQEL_MPRINT*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Cancel(unsigned) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Start() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Stop() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Clear() override { return QEL_E_NOT_IMPLEMENTED; }
};

class TestSound : public TestComponent<iQELSound, TestSound_Info<>> {
public:
    explicit TestSound(uint32_t id) : TestComponent(id, 0, 0) {}
    QELResult GetCaps(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetState(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetMode(_HQEL_MSOUND*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetMode(_HQEL_MSOUND*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetForm(_HQEL_FSOUND*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetForm(_HQEL_FSOUND*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetForms(iQELVar*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Mute(int) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Start() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Stop() override { return QEL_E_NOT_IMPLEMENTED; }
};
using TestOther = Recording<iQELBundle, TestOther_Info<>>;

// The system object.
class TestSys : public Recording<iQELSys, TestSys_Info<>> {
public:
    // flags: the flags word from construction (bit 0x10000 marks a client-side system).
    explicit TestSys(uint32_t flags = 0x10000) : m_flags(flags) {}
    ~TestSys() override;

    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult GetList(iQELList** out, uint32_t code) override;
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;

    QELResult GetFlags(uint32_t* out) override;
    QELResult SetFlags(uint32_t flags) override;
    QELResult GetUserId(uint32_t* out) override;
    QELResult GetUserName(const char** out) override;
    QELResult GetWorld(_HQEL_WORLD*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetWorld(const _HQEL_WORLD*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetListItem(iQELBundle**, int) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Start(iQELVars* values) override;
    QELResult Stop() override;
    QELResult InputMouse(const void*, uint32_t) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult InputKey(const void*, uint32_t) override { return QEL_E_NOT_IMPLEMENTED; }

    // New announced bundles: children of the system, in the list of their kind, announced with
    // 'sena', 'senm', 'senp' or 'sens' when announce is set.
    TestApp* AddApp(uint32_t id, uint32_t flags, bool announce = true);
    TestMenu* AddMenu(uint32_t id, uint32_t flags, bool announce = true);
    TestPrint* AddPrint(uint32_t id, bool announce = true);
    TestSound* AddSound(uint32_t id, bool announce = true);
    // A component made elsewhere (by class id, as the system object makes them) attached the same
    // way, in the list 'slmu', 'slpr' or 'slso'; the system takes over the caller's reference.
    // False for another list.
    bool Adopt(iQELBundle* bundle, uint32_t listCode, bool announce = true);
    // A detached child also leaves the list of its kind.
    QELResult RemoveChild(iQELBundle* child) override;
    // A real sound component, attached as the system object's 'sens' attaches one: it becomes a
    // child (the system takes over the caller's reference), is listed under 'slso' and announced.
    iQELSound* AttachSound(iQELSound* sound, bool announce = true);

    uint32_t Mode() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mode;
    }
    std::string UserName() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_userName;
    }
    uint32_t StartCount() const { return m_starts; }
    // Every call of Stop, whether or not the system was started.
    uint32_t StopCalls() const { return m_stops; }

private:
    template <typename T>
    T* Announce(T* bundle, QELBundlesImpl<iQELBundles>& list, uint32_t event, bool announce);

    std::mutex m_mutex;
    uint32_t m_flags;
    uint32_t m_userId = 0;
    std::string m_userName;
    uint32_t m_word4 = 0;
    uint32_t m_mode = 0;
    std::atomic<uint32_t> m_starts{0};
    std::atomic<uint32_t> m_stops{0};
    // Each borrows its bundles, which are children of the system.
    QELBundlesImpl<iQELBundles> m_apps{1}, m_desks{1}, m_menus{1}, m_prints{1}, m_sounds{1};
};

} // namespace session_test
