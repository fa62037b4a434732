#pragma once

// The client's mirror of one remote desktop: name, flags, state and the windows attached to it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/iqel_desk.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"

class QELClnDesk;

// The desktop's sink for the events of its windows.
class QELDesk_EH : public QELBundleEventImpl<iQELBundleEvent> {
public:
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;
    QELClnDesk* m_desk = nullptr;
};

class QELClnDesk : public QELBundleSimpleImpl<iQELDesk, QELClnDesk_Info<>> {
    using Base = QELBundleSimpleImpl<iQELDesk, QELClnDesk_Info<>>;

public:
    QELClnDesk(uint32_t id, const char* name, uint32_t flags, uint32_t state);
    ~QELClnDesk() override;

    QELResult GetList(iQELList** out, uint32_t code) override;
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override;

    QELResult GetFlags(uint32_t* out) override;
    QELResult GetState(uint32_t* out) override;
    QELResult AddWindow(iQELWnd* window) override;
    QELResult RemoveWindow(iQELWnd* window) override;
    QELResult DetachAllWindows() override;
    QELResult Activate() override { return ChangeState(0x4, true); }
    QELResult Deactivate() override { return ChangeState(0x4, false); }
    QELResult Show() override { return ChangeState(0x2, true); }
    QELResult Hide() override { return ChangeState(0x2, false); }

    virtual QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args);
    virtual QELResult GetName(const char** out);

private:
    QELResult ChangeState(uint32_t bit, bool on);

    std::string m_name;
    QELBundlesImpl<iQELBundles> m_windows{1};
    std::mutex m_lock; // flags, state and the cached answers
    uint32_t m_flags;
    uint32_t m_state;
    QELVarImpl<iQELVar> m_params[3];
    QELDesk_EH m_handler;
    // Calls of m_handler now running, on any thread; the destructor waits them out.
    std::atomic<int> m_handlerCalls{0};
    friend class QELDesk_EH;
};
