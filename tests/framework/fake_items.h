/*
 * Supplies test objects to put into lists: an item that logs each release, and a bundle whose
 * reference count is a plain public integer. Releasing either one only records or counts and frees
 * nothing, so the test owns both and may keep them on the stack or in its own containers. List
 * code under test calls them through their interfaces, and the test then reads the counters
 * directly. The bundle's lookups hand out pointers to values stored inside it, valid only while it
 * lives.
 */
#pragma once

#include <string>
#include <vector>

#include "framework/qel_bundle.h"
#include "framework/qel_var_impl.h"

// An uncounted item that records each Release in a shared journal.
struct CountingItem : iQELObj {
    CountingItem(std::vector<std::string>* journal, std::string name) : journal(journal), name(std::move(name)) {}
    QELResult Release() override {
        ++releases;
        // The journal is shared, so it shows the order of releases across items, which the
        // per-item counter cannot. It must be non-null for an item that gets released.
        journal->push_back(name);
        return 0;
    }
    std::vector<std::string>* journal;
    std::string name;
    int releases = 0;
};

// A bundle that answers only what the lists ask of it: its count, its id and parameters.
class FakeBundle : public iQELBundle {
public:
    explicit FakeBundle(uint32_t id, const char* title = nullptr) : m_id(id), m_idValue(id) {
        // The stored size includes the terminating NUL: "first" becomes 6 bytes of kind 66.
        if (title)
            m_title.SetData(66, uint32_t(std::char_traits<char>::length(title) + 1), title);
    }
    virtual ~FakeBundle() = default;

    // Starts with the creator's reference. Reaching 0 destroys nothing, so a test can still
    // inspect the bundle.
    int count = 1;
    bool dying = false; // AddRef answers 0, as for an object being destroyed

    QELResult Release() override { return --count; }
    QELResult AddRef() override { return dying ? 0 : ++count; }
    QELResult Lock() override { return 0; }
    QELResult Unlock() override { return 0; }
    QELResult GetParent(iQELBundle**, uint32_t) override { return -2; }
    QELResult SetParent(iQELBundle*) override { return -2; }
    QELResult AddChild(iQELBundle*) override { return -2; }
    QELResult DeleteChild(iQELBundle*) override { return -2; }
    QELResult DeleteAllChildren() override { return -2; }
    QELResult RemoveChild(iQELBundle*) override { return -2; }
    QELResult RemoveAllChildren() override { return -2; }
    QELResult FindChild(iQELBundle**, uint32_t, iQELVar*, uint32_t, uint32_t) override { return -2; }
    QELResult GetId(uint32_t* out) override {
        *out = m_id;
        return 0;
    }
    // Changes what GetId reports; the "bpid" parameter keeps the id given to the constructor.
    QELResult SetId(uint32_t id) override {
        m_id = id;
        return 0;
    }
    QELResult GetInterfaceName(const char**) override { return -2; }
    QELResult GetInterfaceId(const char** out) override {
        *out = "{fake-iid}";
        return 0;
    }
    QELResult GetClassName(const char**) override { return -2; }
    QELResult GetClassId(const char**) override { return -2; }
    QELResult GetList(iQELList**, uint32_t) override { return -21; }
    QELResult GetParam(iQELVar** out, uint32_t code) override {
        if (!out)
            return -8;
        if (code == QELCC("bpid")) {
            *out = &m_idValue;
            return 0;
        }
        // The kind check makes a bundle built without a title answer -11, as for an unknown code.
        if (code == QELCC("titl") && QELGetVarKind(&m_title) == 66) {
            *out = &m_title;
            return 0;
        }
        return -11;
    }
    QELResult SetParam(uint32_t, iQELVar*) override { return -11; }
    QELResult GetUserData(iQELVar**) override { return -2; }
    QELResult SetUserData(iQELVar*) override { return -2; }
    QELResult DoOper(uint32_t, iQELVars*, iQELVars*) override { return -9; }
    QELResult AddEvent(iQELBundleEvent*, const uint32_t*, uint32_t) override { return -2; }
    QELResult RemoveEvent(iQELBundleEvent*) override { return -2; }
    QELResult FireEvent(uint32_t, iQELVars*) override { return 0; }
    QELResult ProcessPeerEvent(uint32_t, iQELVars*) override { return -10; }
    QELResult DoAction(uint32_t) override { return -12; }

private:
    uint32_t m_id;
    QELVarImpl<> m_idValue;
    QELVarImpl<> m_title;
};
