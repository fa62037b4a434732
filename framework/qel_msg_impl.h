#pragma once

#include <cstdint>

#include "framework/qel_list_impl.h"
#include "framework/qel_msg.h"
#include "framework/qel_obj.h"
#include "framework/qel_var_impl.h"

// The message object: a type and its parts, an embedded value list. Not reference counted:
// Release destroys it. Every deliverable that builds messages compiles its own copy.
//
// The parts' tag says who owns the values: tag 0, the message (its destruction releases each);
// tag 1, someone else (the message only borrows them). Init and CopyFrom release the current
// parts whatever the tag, so they are for messages of tag 0 only: on a message of tag 1 they
// would release values that belong to someone else.
//
// A message travels inside a value list as a message reference, a pointer-sized value holding
// its address without owning it: QELVarImpl<>(QELAddressKind::Message or ReceivedMessage, msg),
// read back with QELGetVarAddress.
template <typename I = iQELMsg>
class QELMsgImpl : public QELObjImpl<I> {
public:
    // An empty message of that type whose parts have that tag.
    QELMsgImpl(uint32_t type, uint32_t tag) : m_parts(0) {
        m_parts.SetTag(tag);
        m_type = type;
    }

    // A deep copy of src (tag 0: it owns its clones), or an empty message of type 0.
    explicit QELMsgImpl(iQELMsg* src) : m_parts(0) {
        if (src)
            CopyFrom(src);
    }

    QELResult Init(uint32_t type, iQELVars* vars) override {
        m_parts.DeleteAll();
        m_type = type;
        // A value that cannot be cloned ends the appending; the message keeps what came before.
        if (vars)
            m_parts.AppendCopies(vars, 0, QEL_LIST_ALL, 0);
        return QEL_OK;
    }

    QELResult GetType(uint32_t* out) override {
        if (!out)
            return QEL_E_ARG;
        *out = m_type;
        return QEL_OK;
    }

    // The embedded list itself: no reference is taken, and nobody may release it.
    QELResult GetVars(iQELVars** out) override {
        if (!out)
            return QEL_E_ARG;
        *out = &m_parts;
        return QEL_OK;
    }

    QELResult CopyFrom(iQELMsg* src) override {
        if (src == static_cast<iQELMsg*>(this))
            return QEL_E_ARG;
        m_type = 0;
        m_parts.DeleteAll();
        if (!src)
            return QEL_OK;
        uint32_t type = 0;
        iQELVars* vars = nullptr;
        if (src->GetType(&type) != 0 || src->GetVars(&vars) != 0)
            return QEL_E_CRITICAL;
        m_type = type;
        m_parts.AppendCopies(vars, 0, QEL_LIST_ALL, 0);
        return QEL_OK;
    }

private:
    QELVarsImpl<iQELVars> m_parts;
    uint32_t m_type = 0;
};
