#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_bundle_codes.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_obj.h"
#include "framework/qel_var_impl.h"

// Implements every iQELBundle operation for a bundle without children. Components derive from it
// (or from QELBundleImpl, which adds children) and override the parameter, operation, peer-event
// and action operations for the codes they know, passing the others on to these defaults.
// Info supplies the class and interface names and ids (see qel_classes.h).
template <typename I, typename Info>
class QELBundleSimpleImpl : public QELRefImpl<I> {
public:
    using interface_type = I;
    using info_type = Info;

    // With a parent, the parent takes over the creator's reference: the creator keeps a pointer
    // without a reference of its own.
    explicit QELBundleSimpleImpl(iQELBundle* parent = nullptr) {
        FireEvent(QEL_BUNDLE_EVENT_CREATED, nullptr);
        if (parent)
            SetParent(parent);
    }

    // Runs after the concrete class's destructor (and that of a children part): the handlers that
    // receive 'beds' may only use the iQELBundle operations of the sender.
    ~QELBundleSimpleImpl() override {
        QELBundleSimpleImpl::DeleteAllChildren();
        FireEvent(QEL_BUNDLE_EVENT_DESTROY, nullptr);
        m_events.Clear();
        SetParent(nullptr);
    }

    QELResult GetParent(iQELBundle** out, uint32_t addRef) override {
        if (!out)
            return QEL_E_ARG;
        QELRefGuard guard(this);
        if (!m_parent)
            *out = nullptr;
        else if (addRef)
            *out = m_parent->AddRef() < 1 ? nullptr : m_parent;
        else
            *out = m_parent;
        return QEL_OK;
    }

    // Moves the bundle from its old parent (if any) to the new one (if any). The reference that
    // the old parent's list held passes to the new parent's list; on a first attach the caller's
    // reference does.
    QELResult SetParent(iQELBundle* parent) override {
        QELResult result;
        {
            QELRefGuard guard(this);
            if (parent == m_parent)
                return QEL_OK;
            iQELBundle* old = m_parent;
            m_parent = parent;
            if (old) {
                // Detaching from a parent that has already taken the bundle off its list (its
                // RemoveChild calls back here) must not ask it to remove the bundle again.
                if (!parent && !InChildrenOf(old))
                    return QEL_OK;
                old->RemoveChild(Self());
            }
            if (!parent)
                return QEL_OK;
            // The old parent's RemoveChild has called SetParent(NULL) on this bundle.
            m_parent = parent;
            result = parent->AddChild(Self());
            if (result == QEL_EXISTS)
                return QEL_OK;
            if (result != QEL_OK) {
                m_parent = nullptr;
                // On a first attach the caller keeps its reference. On a move the old parent's
                // reference is in hand: the bundle goes back to the old parent, which takes a
                // reference of its own, and the one in hand goes below either way.
                if (!old)
                    return result;
                m_parent = old;
                if (old->AddChild(Self()) != QEL_OK)
                    m_parent = nullptr;
            }
        }
        // The parent took a reference of its own: the one handed over goes.
        this->Release();
        return result;
    }

    QELResult AddChild(iQELBundle* child) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult DeleteChild(iQELBundle* child) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult DeleteAllChildren() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult RemoveChild(iQELBundle* child) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult RemoveAllChildren() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult FindChild(iQELBundle** out, uint32_t code, iQELVar* value, uint32_t recursive,
                        uint32_t addRef) override {
        return QEL_E_NOT_IMPLEMENTED;
    }

    QELResult GetId(uint32_t* out) override {
        if (!out)
            return QEL_E_ARG;
        *out = m_id;
        return QEL_OK;
    }
    // The id's value is filled here, not by GetParam: readers on several threads share it, and a
    // read that rewrote it would race with the others' reads.
    QELResult SetId(uint32_t id) override {
        QELRefGuard guard(this);
        m_id = id;
        m_idValue.SetData(3, sizeof(id), &id);
        return QEL_OK;
    }

    QELResult GetInterfaceName(const char** out) override { return Answer(out, Info::InterfaceName()); }
    QELResult GetInterfaceId(const char** out) override { return Answer(out, Info::InterfaceId()); }
    QELResult GetClassName(const char** out) override { return Answer(out, Info::ClassName()); }
    QELResult GetClassId(const char** out) override { return Answer(out, Info::ClassId()); }

    QELResult GetList(iQELList** out, uint32_t code) override { return QEL_E_LIST; }

    // The value stays the bundle's: the caller neither releases it nor keeps it beyond the
    // bundle's life.
    QELResult GetParam(iQELVar** out, uint32_t code) override {
        if (!out)
            return QEL_E_ARG;
        *out = nullptr;
        if (code == QEL_BUNDLE_PARAM_ID) {
            *out = &m_idValue;
            return QEL_OK;
        }
        if (code == QEL_BUNDLE_PARAM_USERDATA) {
            *out = &m_userData;
            return QEL_OK;
        }
        return QEL_E_PARAM;
    }
    QELResult SetParam(uint32_t code, iQELVar* value) override { return QEL_E_PARAM; }

    QELResult GetUserData(iQELVar** out) override {
        if (!out)
            return QEL_E_ARG;
        *out = &m_userData;
        return QEL_OK;
    }
    // Copies the value; the caller's value stays the caller's.
    QELResult SetUserData(iQELVar* value) override {
        if (!value)
            return QEL_E_ARG;
        m_userData.CopyFrom(value);
        return QEL_OK;
    }

    QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) override { return QEL_E_OPER; }

    QELResult AddEvent(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order) override {
        return m_events.Add(handler, codes, order);
    }
    QELResult RemoveEvent(iQELBundleEvent* handler) override { return m_events.Remove(handler); }
    // The dispatch holds a reference, so that a handler that drops the last one does not free the
    // bundle under it. None is taken while the bundle is being destroyed ('beds'): AddRef says 0.
    QELResult FireEvent(uint32_t code, iQELVars* args) override {
        const bool held = this->AddRef() > 0;
        const QELResult result = m_events.Fire(Self(), code, args);
        if (held)
            this->Release();
        return result;
    }

    QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) override { return QEL_E_EVENT; }
    QELResult DoAction(uint32_t action) override { return QEL_E_ACTION; }

protected:
    iQELBundle* Self() { return static_cast<iQELBundle*>(this); }
    static iQELObj* AsItem(iQELBundle* bundle) { return static_cast<iQELObj*>(bundle); }

private:
    static QELResult Answer(const char** out, const char* text) {
        if (!out)
            return QEL_E_ARG;
        *out = text;
        return QEL_OK;
    }

    // False only when parent has a children list and this bundle is not in it.
    bool InChildrenOf(iQELBundle* parent) {
        iQELList* list = nullptr;
        if (parent->GetList(&list, QEL_BUNDLE_LIST_CHILDREN) != QEL_OK || !list)
            return true;
        QELRefGuard guard(list);
        return list->Find(nullptr, AsItem(Self()), nullptr) == QEL_OK;
    }

    // Not counted: the parent holds a reference on the child, never the other way round.
    iQELBundle* m_parent = nullptr;
    uint32_t m_id = 0;
    QELVarImpl<iQELVar> m_idValue{uint32_t(0)};
    QELVarImpl<iQELVar> m_userData;
    QELEventHandlerList m_events;
};
