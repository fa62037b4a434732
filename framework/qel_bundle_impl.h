#pragma once

#include <cstdint>

#include "framework/qel_bundle_simple.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_vector.h"

// The bundle template for components that own other components: the children list 'blch'.
//
// A child in the list is held by one reference that belongs to the parent:
// - SetParent(P) on a detached bundle, or constructing it with parent P: the caller's reference
//   passes to P;
// - P's AddChild(B) called directly: P takes a reference of its own, the caller keeps its own;
// - SetParent(P2) on a child of P1: P1's reference passes to P2;
// - P's RemoveChild(B), SetParent(NULL) on B, P's RemoveAllChildren: P's reference passes to the
//   caller, who must release it;
// - P's DeleteChild(B), DeleteAllChildren and P's destruction release P's reference.
// To move a child, call its SetParent: AddChild on a bundle that has another parent leaves the
// old parent's reference with the caller.
//
// The list work is done under the list's own lock, which is released before a child is called
// (except AddRef in AddChild and the whole of FindChild).
template <typename I, typename Info>
class QELBundleImpl : public QELBundleSimpleImpl<I, Info> {
    using Base = QELBundleSimpleImpl<I, Info>;

public:
    explicit QELBundleImpl(iQELBundle* parent = nullptr) : Base(parent) {}

    // Deletes the subtree bottom-up: each child raises its 'beds' before this bundle does.
    ~QELBundleImpl() override { QELBundleImpl::DeleteAllChildren(); }

    // 0; 2 when already a child; -8 for NULL; the list's error.
    QELResult AddChild(iQELBundle* child) override {
        if (!child)
            return QEL_E_ARG;
        QELResult result;
        {
            QELRefGuard guard(&m_children);
            if (m_children.Find(nullptr, Base::AsItem(child), nullptr) == QEL_OK) {
                result = QEL_EXISTS;
            } else if (child->AddRef() < 1) {
                // A child already being destroyed cannot be held.
                result = QEL_E_ARG;
            } else {
                result = m_children.Append(Base::AsItem(child));
                if (result != QEL_OK)
                    child->Release();
            }
        }
        if (result == QEL_OK)
            child->SetParent(this->Self());
        return result;
    }

    // Hands the list's reference to the caller. 0; 3 when not a child; -8 for NULL.
    QELResult RemoveChild(iQELBundle* child) override {
        if (!child)
            return QEL_E_ARG;
        QELResult result;
        {
            QELRefGuard guard(&m_children);
            int32_t index = -1;
            if (m_children.Find(&index, Base::AsItem(child), nullptr) != QEL_OK)
                result = QEL_NOT_FOUND;
            else
                result = m_children.RemoveAt(uint32_t(index));
        }
        if (result != QEL_OK)
            return result;
        return child->SetParent(nullptr);
    }

    QELResult DeleteChild(iQELBundle* child) override {
        if (!child)
            return QEL_E_ARG;
        const QELResult result = this->RemoveChild(child);
        if (result == QEL_OK)
            child->Release();
        return result;
    }

    // First attached goes first; each child's subtree goes inside its destruction.
    QELResult DeleteAllChildren() override {
        for (;;) {
            iQELBundle* first;
            {
                QELRefGuard guard(&m_children);
                uint32_t count = 0;
                if (m_children.GetCount(&count) != QEL_OK || count == 0)
                    return QEL_OK;
                iQELObj* item = nullptr;
                if (m_children.GetAt(&item, 0) != QEL_OK)
                    return QEL_OK;
                first = static_cast<iQELBundle*>(item);
            }
            this->DeleteChild(first);
        }
    }

    QELResult RemoveAllChildren() override {
        QELVector<iQELBundle*> children;
        {
            QELRefGuard guard(&m_children);
            uint32_t count = 0;
            m_children.GetCount(&count);
            for (uint32_t i = 0; i < count; ++i) {
                iQELObj* item = nullptr;
                if (m_children.GetAt(&item, i) == QEL_OK)
                    children.PushBack(static_cast<iQELBundle*>(item));
            }
        }
        for (uint32_t i = 0; i < children.Size(); ++i)
            this->RemoveChild(children[i]);
        return QEL_OK;
    }

    // All direct children first, then each child's subtree in list order. With addRef the found
    // bundle carries a reference for the caller.
    QELResult FindChild(iQELBundle** out, uint32_t code, iQELVar* value, uint32_t recursive,
                        uint32_t addRef) override {
        QELRefGuard guard(&m_children);
        QELResult result = m_children.FindByParam(out, code, value, addRef);
        if (result != QEL_NOT_FOUND || !recursive)
            return result;
        uint32_t count = 0;
        if (m_children.GetCount(&count) != QEL_OK || count == 0)
            return QEL_NOT_FOUND;
        for (uint32_t i = 0; i < count; ++i) {
            iQELObj* item = nullptr;
            result = m_children.GetAt(&item, i);
            if (result != QEL_OK)
                continue;
            result = static_cast<iQELBundle*>(item)->FindChild(out, code, value, recursive, addRef);
            if (result == QEL_OK)
                break;
        }
        return result;
    }

    // The list stays the bundle's: no reference is added. Read it under its Lock.
    QELResult GetList(iQELList** out, uint32_t code) override {
        if (code != QEL_BUNDLE_LIST_CHILDREN)
            return QEL_E_NOT_IMPLEMENTED;
        if (!out)
            return QEL_E_ARG;
        *out = &m_children;
        return QEL_OK;
    }

private:
    // A member of the bundle handed out by GetList without a reference: a stray AddRef or Release
    // from a caller changes nothing, so that the list goes only with its bundle.
    class ChildrenList : public QELBundlesImpl<iQELBundles> {
    public:
        using QELBundlesImpl<iQELBundles>::QELBundlesImpl;
        QELResult AddRef() override { return 1; }
        QELResult Release() override { return 1; }
    };

    // Tag 0: whatever the list still holds is released when it goes.
    ChildrenList m_children{0};
};
