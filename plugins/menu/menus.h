#pragma once

#include <atomic>
#include <cstdint>

#include "framework/iqel_menu.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_var_impl.h"

// What both menus hold: the flags, items and title as last set, and the kind value. A set
// replaces the value under the object lock and then, outside it, fires its event with a list that
// lends the caller's value.
template <typename Info> class QELMenuValues : public QELBundleSimpleImpl<iQELMenu, Info> {
    using Base = QELBundleSimpleImpl<iQELMenu, Info>;

public:
    QELResult GetParam(iQELVar** out, uint32_t code) override;
    QELResult SetParam(uint32_t code, iQELVar* value) override;

protected:
    // Kind value (and, for a mirror, flags) refilled on each read.
    virtual int32_t MenuKind() const = 0;
    virtual bool ReportsFixedFlags() const { return false; }

    QELVarImpl<iQELVar> m_flags;
    QELVarImpl<iQELVar> m_items;
    QELVarImpl<iQELVar> m_title;
    QELVarImpl<iQELVar> m_kind;
};

// The application's own menu: turns a chosen command ('mocl') into 'meac' for the application.
class QELMenu : public QELMenuValues<QELMenu_Info<>> {
public:
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;

protected:
    int32_t MenuKind() const override { return 0; }
};

// The local counterpart of a menu that the server registers. Always reports the flags 1, so that
// the session peer hears its events; forwards the server's commands to the application's menu;
// leaves its system object when the server closes it.
class QELMenuMirror : public QELMenuValues<QELMenuMirror_Info<>> {
public:
    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override;
    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override;

protected:
    int32_t MenuKind() const override { return 1; }
    bool ReportsFixedFlags() const override { return true; }

private:
    // Set by the first 'mecl': the server may send it twice, and only one reference is the
    // parent's to drop.
    std::atomic<bool> m_closed{false};
};
