#pragma once

// The client's mirror of one application on the server: its identity, state and windows.

#include <cstdint>
#include <mutex>
#include <string>

#include "framework/iqel_app.h"
#include "framework/qel_bundle_impl.h"
#include "framework/qel_classes.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "sys/objects/weak_link.h"
#include "sys/util/qel_geometry.h"

class QELClnSys;

class QELClnApp : public QELBundleImpl<iQELApp, QELClnApp_Info<>> {
    using Base = QELBundleImpl<iQELApp, QELClnApp_Info<>>;

public:
    QELClnApp(QELClnSys* sys, uint32_t id, uint32_t pid, const char* name, const char* executable,
              uint32_t flags, uint32_t state);
    ~QELClnApp() override;

    QELResult AddChild(iQELBundle* child) override;
    QELResult RemoveChild(iQELBundle* child) override;
    QELResult GetList(iQELList** out, uint32_t code) override;
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override;
    QELResult DoAction(uint32_t action) override;

    QELResult GetFlags(uint32_t* out) override;
    QELResult GetState(uint32_t* out) override;
    QELResult Unused31(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Unused32(void*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Close() override;
    QELResult Hide() override;
    QELResult Show() override;
    QELResult Activate() override;
    QELResult Deactivate() override;

    // The server's events for this application.
    virtual QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args);

    // The system object with a reference, or none once it is being destroyed.
    QELHeld<QELClnSys> GetSys() const;
    // What the windows keep of their application.
    QELWeakLink<QELClnApp> WeakSelf() const { return m_self; }
    QELTransform* GetAppTransform() { return &m_transform; }
    // The application's transform, read and moved by its windows from any thread.
    QELTransform AppTransform();
    void SetAppOffset(uint32_t which, float offset);

private:
    QELResult RaiseOperation(uint32_t code);
    QELResult NewWindow(iQELVars* args);

    uint32_t m_pid;
    std::string m_executable;
    std::string m_name;
    std::mutex m_lock; // flags, state and the cached answers
    uint32_t m_flags;
    uint32_t m_state;
    QELVarImpl<iQELVar> m_params[5];
    QELBundlesImpl<iQELBundles> m_windows{1};
    QELWeakLink<QELClnSys> m_sys;
    QELTransform m_transform{};
    QELWeakLink<QELClnApp> m_self{this};
};

// On the server's close event a child leaves its parent's tree, which drops the parent's
// reference; a second close finds no parent and does nothing.
void QELLeaveParentOnClose(iQELBundle* self);

// Makes a new child the parent's, which takes over the creator's reference; false, with the child
// destroyed, when the parent refuses it. The parent's AddChild is called rather than the child's
// SetParent, which would hold the child's lock while the parent raises its events and takes its
// list locks.
bool QELAdoptChild(iQELBundle* parent, iQELBundle* child);
