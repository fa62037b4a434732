// Bundles, children and create functions, on bundles that a plug-in registers through the real
// core and that the tests create by class id.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/qel_bundle_impl.h"
#include "framework/qel_classes.h"
#include "framework/qel_var_impl.h"
#include "tests/framework/bundle_support.h"

using namespace bundle_support;

namespace {

// The tests subscribe to this code and count on it arriving while the dying bundle can still
// answer calls such as GetId.
constexpr uint32_t kBeds = QELCC("beds");

// Seeds the output with a non-null value, so a null result proves that GetParent wrote it. Flag 0
// leaves the parent's count alone, so callers have nothing to release; flag 1 adds a reference.
iQELBundle* ParentOf(iQELBundle* b) {
    iQELBundle* p = reinterpret_cast<iQELBundle*>(1);
    EXPECT_EQ(b->GetParent(&p, 0), 0);
    return p;
}

// Asks the parent's list instead of the child's own parent pointer, so that tests using this and
// ParentOf check both ends of the link separately. A bundle with no children list makes GetList
// fail, which counts as "not a child".
bool InChildren(iQELBundle* parent, iQELBundle* child) {
    iQELList* list = nullptr;
    if (parent->GetList(&list, QELCC("blch")) != 0) return false;
    QELRefGuard guard(list);
    return list->Find(nullptr, static_cast<iQELObj*>(child), nullptr) == 0;
}

// Records the ids of the bundles that raise 'beds', in order.
class DestroyLog : public QELBundleEventImpl<> {
public:
    // Ignores the code because Watch subscribes to kBeds alone. The id is read from the sender
    // here, since the bundle is gone by the time a test looks at the log.
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars*) override {
        uint32_t id = 0;
        sender->GetId(&id);
        ids.push_back(id);
        return 0;
    }
    // The id is what the log records, so each watched bundle needs a distinct one. The code array
    // ends with 0. The log must still exist when the bundle dies, because it is called at that
    // moment. A failed ASSERT here leaves only this helper, not the test that called it.
    void Watch(iQELBundle* b, uint32_t id) {
        b->SetId(id);
        const uint32_t codes[] = {kBeds, 0};
        ASSERT_EQ(b->AddEvent(this, codes, 0), 0);
    }
    std::vector<uint32_t> ids;
};

// A leaf of the test program's own, to construct with a parent.
template <typename = int> struct LocalLeaf_Info {
    // These strings are what QELCreateInstance is given and compares against in the CreateFunction
    // tests.
    static constexpr const char* ClassId() { return "2C4E6A8B-1D3F-4B5A-8C7E-9F0A1B2C3D4E"; }
    static constexpr const char* ClassName() { return "LocalLeaf"; }
    static constexpr const char* InterfaceId() { return "3D5F7B9C-2E4A-4C6B-9D8F-0A1B2C3D4E5F"; }
    static constexpr const char* InterfaceName() { return "iQELBundle"; }
};
// Built inside the test program and not by the plug-in, so Live() and Destroyed() do not see it;
// it keeps a count of its own instead.
class LocalLeaf : public QELBundleSimpleImpl<iQELBundle, LocalLeaf_Info<>> {
public:
    explicit LocalLeaf(iQELBundle* parent = nullptr) : QELBundleSimpleImpl(parent) { ++live; }
    ~LocalLeaf() override { --live; }
    // Shared by all tests in the process. Each test that makes a LocalLeaf brings this back to 0,
    // and one that leaked would upset the next.
    static inline int live = 0;
};

// A successful SetParent transfers the creator's reference instead of adding one: the count is 1
// before and 1 after. The caller must not release b afterwards, because the parent now owns that
// single reference.
TEST(BundleTree, AttachWithSetParentHandsTheCallersReferenceToTheParent) {
    const int live = Live();
    iQELBundle* p = Node();
    iQELBundle* b = Leaf();
    ASSERT_EQ(b->SetParent(p), 0);
    EXPECT_EQ(Count(b), 1);
    EXPECT_EQ(ParentOf(b), p);
    EXPECT_TRUE(InChildren(p, b));
    const int destroyed = Destroyed();
    // Drops the only reference, so the child is destroyed inside this call and the destroyed
    // counter rises by exactly one. b is a dangling pointer from here on.
    EXPECT_EQ(p->DeleteChild(b), 0);
    EXPECT_EQ(Destroyed(), destroyed + 1);
    EXPECT_EQ(p->Release(), 0);
    EXPECT_EQ(Live(), live);
}

// Passing a parent to the constructor has the same ownership result as SetParent: the count is 1
// and belongs to the parent, so the code that called new must not release the object.
TEST(BundleTree, ConstructionWithAParentHandsTheCreatorsReferenceToIt) {
    iQELBundle* p = Node();
    LocalLeaf* b = new LocalLeaf(p);
    EXPECT_EQ(Count(b), 1);
    EXPECT_EQ(ParentOf(b), p);
    EXPECT_EQ(p->DeleteChild(b), 0);
    EXPECT_EQ(LocalLeaf::live, 0);
    p->Release();
}

// Unlike SetParent, AddChild leaves the caller's reference with the caller and adds one for the
// parent: 1 becomes 2. After DeleteChild it is 1 again, and the caller's own Release brings it to
// 0 and destroys the bundle.
TEST(BundleTree, DirectAddChildTakesAReferenceOfItsOwn) {
    iQELBundle* p = Node();
    iQELBundle* b = Leaf();
    ASSERT_EQ(p->AddChild(b), 0);
    EXPECT_EQ(Count(b), 2);
    EXPECT_EQ(ParentOf(b), p);
    // Here 2 is a result code and not a count: the bundle is already a child. The repeated call
    // must take no second reference, or one would be left over after DeleteChild.
    EXPECT_EQ(p->AddChild(b), 2);
    EXPECT_EQ(Count(b), 2);
    EXPECT_EQ(p->DeleteChild(b), 0);
    EXPECT_EQ(Count(b), 1);
    EXPECT_EQ(ParentOf(b), nullptr);
    EXPECT_EQ(b->Release(), 0);
    p->Release();
}

// RemoveChild unlinks without releasing. The reference that SetParent gave to the parent returns
// to the caller, who has to release it; DeleteChild would have dropped it.
TEST(BundleTree, RemoveChildHandsTheParentsReferenceBack) {
    iQELBundle* p = Node();
    iQELBundle* b = Leaf();
    ASSERT_EQ(b->SetParent(p), 0);
    EXPECT_EQ(p->RemoveChild(b), 0);
    EXPECT_EQ(ParentOf(b), nullptr);
    EXPECT_FALSE(InChildren(p, b));
    EXPECT_EQ(Count(b), 1);
    // Result 3 means the bundle is not a child of this parent, and -8 means a null argument.
    // Neither touches a count, so b still has its one reference for the Release below.
    EXPECT_EQ(p->RemoveChild(b), 3);
    EXPECT_EQ(p->DeleteChild(b), 3);
    EXPECT_EQ(p->RemoveChild(nullptr), -8);
    EXPECT_EQ(p->AddChild(nullptr), -8);
    EXPECT_EQ(p->DeleteChild(nullptr), -8);
    EXPECT_EQ(b->Release(), 0);
    p->Release();
}

// Setting the same parent again succeeds and changes nothing, and so does detaching a bundle that
// has no parent. Detaching leaves the count at 1, now owned by the caller.
TEST(BundleTree, SetParentNullDetachesAndHandsTheReferenceBack) {
    iQELBundle* p = Node();
    iQELBundle* b = Leaf();
    ASSERT_EQ(b->SetParent(p), 0);
    EXPECT_EQ(b->SetParent(p), 0);
    EXPECT_EQ(Count(b), 1);
    EXPECT_EQ(b->SetParent(nullptr), 0);
    EXPECT_FALSE(InChildren(p, b));
    EXPECT_EQ(Count(b), 1);
    EXPECT_EQ(b->SetParent(nullptr), 0);
    // Even when asked for a reference, GetParent succeeds without a parent and overwrites the seed
    // with null, so there is nothing to release.
    iQELBundle* q = reinterpret_cast<iQELBundle*>(1);
    EXPECT_EQ(b->GetParent(&q, 1), 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(b->Release(), 0);
    p->Release();
}

// The one reference travels from p1 to p2, so the count stays at 1 throughout and the test never
// releases b itself.
TEST(BundleTree, MoveBetweenParentsKeepsTheCount) {
    iQELBundle* p1 = Node();
    iQELBundle* p2 = Node();
    iQELBundle* b = Leaf();
    ASSERT_EQ(b->SetParent(p1), 0);
    ASSERT_EQ(b->SetParent(p2), 0);
    EXPECT_FALSE(InChildren(p1, b));
    EXPECT_TRUE(InChildren(p2, b));
    EXPECT_EQ(ParentOf(b), p2);
    EXPECT_EQ(Count(b), 1);
    iQELBundle* q = nullptr;
    EXPECT_EQ(b->GetParent(&q, 1), 0);
    EXPECT_EQ(q, p2);
    // Flag 1 made GetParent take a reference on p2, hence 2. The Release through q gives it back;
    // without it p2 and b would survive the end of the test.
    EXPECT_EQ(Count(p2), 2);
    q->Release();
    const int live = Live();
    // p1 has lost its child, so only p1 goes: live - 1. Releasing p2 then destroys p2 and b,
    // giving live - 3.
    p1->Release();
    EXPECT_EQ(Live(), live - 1);
    p2->Release(); // takes b with it
    EXPECT_EQ(Live(), live - 3);
}

// The bundle had no parent before the refused call, so it ends with none, and its reference stays
// with the caller. That is why both bundles are released here separately.
TEST(BundleTree, ParentWithoutChildrenRefusesAndLeavesTheBundleDetached) {
    iQELBundle* leafParent = Leaf();
    iQELBundle* b = Leaf();
    EXPECT_EQ(b->SetParent(leafParent), -2);
    EXPECT_EQ(ParentOf(b), nullptr);
    EXPECT_EQ(Count(b), 1);
    b->Release();
    leafParent->Release();
}

// Unlinks every child but destroys none. Each Release returning 0 shows that exactly one reference
// came back per child.
TEST(BundleTree, RemoveAllChildrenHandsEveryReferenceBack) {
    iQELBundle* p = Node();
    iQELBundle* kids[3] = {Leaf(), Leaf(), Leaf()};
    for (iQELBundle* k : kids)
        ASSERT_EQ(k->SetParent(p), 0);
    EXPECT_EQ(p->RemoveAllChildren(), 0);
    iQELList* list = nullptr;
    // The list object outlives its entries: it can still be fetched and reports zero elements.
    ASSERT_EQ(p->GetList(&list, QELCC("blch")), 0);
    EXPECT_EQ(QELGetListCount(list), 0u);
    for (iQELBundle* k : kids) {
        EXPECT_EQ(ParentOf(k), nullptr);
        EXPECT_EQ(k->Release(), 0);
    }
    p->Release();
}

// Children are destroyed in the order they were attached, so handlers that depend on siblings can
// rely on first in, first out.
TEST(BundleTree, DeleteAllChildrenGoesInListOrder) {
    iQELBundle* p = Node();
    DestroyLog log;
    for (uint32_t id = 1; id <= 3; ++id) {
        iQELBundle* k = Leaf();
        log.Watch(k, id);
        ASSERT_EQ(k->SetParent(p), 0);
    }
    EXPECT_EQ(p->DeleteAllChildren(), 0);
    EXPECT_EQ(log.ids, (std::vector<uint32_t>{1, 2, 3}));
    // An already empty list is a success and not an error.
    EXPECT_EQ(p->DeleteAllChildren(), 0);
    p->Release();
}

// The tree is 1 with children 2 and 4, and 3 below 2. Releasing the root gives 3, 2, 4, 1: each
// bundle reports after its own children, and siblings go in list order. Only the root is released,
// because SetParent handed it the other references, directly or through c1.
TEST(BundleTree, SubtreeIsDestroyedBottomUp) {
    const int live = Live();
    DestroyLog log;
    iQELBundle* p = Node();
    iQELBundle* c1 = Node();
    iQELBundle* g = Leaf();
    iQELBundle* c2 = Leaf();
    log.Watch(p, 1);
    log.Watch(c1, 2);
    log.Watch(g, 3);
    log.Watch(c2, 4);
    ASSERT_EQ(c1->SetParent(p), 0);
    ASSERT_EQ(g->SetParent(c1), 0);
    ASSERT_EQ(c2->SetParent(p), 0);
    EXPECT_EQ(p->Release(), 0);
    EXPECT_EQ(log.ids, (std::vector<uint32_t>{3, 2, 4, 1}));
    EXPECT_EQ(Live(), live);
}

// Moving a child to a bundle that refuses it leaves the child with its old parent, neither lost
// nor leaked.
TEST(BundleTree, AFailedMoveKeepsTheChildWithItsOldParent) {
    const int live = Live();
    iQELBundle* p = Node();
    iQELBundle* leaf = Leaf(); // takes no children
    iQELBundle* c = Leaf();
    ASSERT_EQ(c->SetParent(p), 0);
    // The refusal comes after c already had a parent, so the move has to leave both the link and
    // the single reference where they were. A count of 2 would leak c, and a missing link would
    // orphan it.
    EXPECT_NE(c->SetParent(leaf), 0);
    EXPECT_EQ(ParentOf(c), p);
    EXPECT_TRUE(InChildren(p, c));
    EXPECT_EQ(Count(c), 1);
    p->Release();
    leaf->Release();
    EXPECT_EQ(Live(), live) << "the child outlived its parent";
}

// A bundle whose last reference is going cannot become a child: AddChild says so.
TEST(BundleTree, AddChildRefusesABundleBeingDestroyed) {
    const int live = Live();
    iQELBundle* p = Node();
    // Tries to attach the sender from inside its own destruction. If that succeeded, the parent's
    // list would keep a pointer to a bundle that is about to be freed.
    struct Adopt : QELBundleEventImpl<> {
        iQELBundle* parent = nullptr;
        QELResult result = -100;
        QELResult OnEvent(iQELBundle* sender, uint32_t, iQELVars*) override {
            result = parent->AddChild(sender);
            return 0;
        }
    } adopt;
    adopt.parent = p;
    iQELBundle* c = Leaf();
    const uint32_t codes[] = {kBeds, 0};
    ASSERT_EQ(c->AddEvent(&adopt, codes, 0), 0);
    // This drops the only reference, so the handler runs within the call and its result can be
    // read on the next line. c must not be used as an object any more; below, only its address is
    // looked up.
    c->Release();
    EXPECT_NE(adopt.result, 0);
    EXPECT_FALSE(InChildren(p, c));
    p->Release();
    EXPECT_EQ(Live(), live);
}

// The children list belongs to its bundle: a caller's stray AddRef or Release leaves it alone.
TEST(BundleTree, StrayReleaseOfTheChildrenListLeavesItWithTheBundle) {
    const int live = Live();
    iQELBundle* p = Node();
    iQELBundle* c = Leaf();
    ASSERT_EQ(c->SetParent(p), 0);
    iQELList* list = nullptr;
    ASSERT_EQ(p->GetList(&list, QELCC("blch")), 0);
    // The calls are unbalanced on purpose. On an ordinarily counted object they could free the
    // list while p still uses it; here the child must still be found and p must still destroy it.
    list->Release();
    list->Release();
    list->AddRef();
    EXPECT_TRUE(InChildren(p, c));
    p->Release();
    EXPECT_EQ(Live(), live);
}

// A 'beds' handler may use the sender's bundle operations: its id, names and parent.
TEST(BundleTree, DestroyEventHandlerMayUseTheSendersBundleOperations) {
    struct Probe : QELBundleEventImpl<> {
        QELResult OnEvent(iQELBundle* sender, uint32_t, iQELVars*) override {
            sender->GetParent(&parent, 0);
            // The handler keeps this pointer, and the test reads it after the bundle has been
            // destroyed, so the name must not live in the bundle's own memory.
            sender->GetClassName(&className);
            return 0;
        }
        iQELBundle* parent = nullptr;
        const char* className = nullptr;
    } probe;
    iQELBundle* p = Node();
    iQELBundle* b = Leaf();
    ASSERT_EQ(b->SetParent(p), 0);
    // A null code array subscribes without naming codes, and the handler still receives the
    // destroy event.
    ASSERT_EQ(b->AddEvent(&probe, nullptr, 0), 0);
    p->DeleteChild(b);
    EXPECT_EQ(probe.parent, nullptr); // taken off the list before its release
    ASSERT_NE(probe.className, nullptr);
    EXPECT_STREQ(probe.className, "FixtureLeaf");
    p->Release();
}

// The tree is p with children c (id 1) and other (id 2), and g (id 7) below c.
TEST(BundleTree, FindChildSearchesChildrenBeforeGrandchildren) {
    iQELBundle* p = Node();
    iQELBundle* c = Node();
    iQELBundle* g = Leaf();
    iQELBundle* other = Leaf();
    ASSERT_EQ(c->SetParent(p), 0);
    ASSERT_EQ(g->SetParent(c), 0);
    ASSERT_EQ(other->SetParent(p), 0);
    c->SetId(1);
    other->SetId(2);
    g->SetId(7);

    QELVarImpl<iQELVar> seven(uint32_t(7));
    iQELBundle* found = nullptr;
    // The fourth argument decides the depth. With 0 only direct children are searched, so id 7 is
    // not found and the result is 3; with 1 the search goes down to g.
    EXPECT_EQ(p->FindChild(&found, QELCC("bpid"), &seven, 0, 0), 3);
    EXPECT_EQ(p->FindChild(&found, QELCC("bpid"), &seven, 1, 0), 0);
    EXPECT_EQ(found, g);
    EXPECT_EQ(Count(g), 1);
    // The fifth argument asks for a reference on the match: g goes from 1 to 2, and the caller
    // must release it. With 0 the pointer is only borrowed.
    EXPECT_EQ(p->FindChild(&found, QELCC("bpid"), &seven, 1, 1), 0);
    EXPECT_EQ(Count(g), 2);
    g->Release();

    // A direct child wins over a grandchild with the same id.
    other->SetId(7);
    // c comes before other in the list and has g below it, so a depth-first search would return g.
    // Getting other shows that a whole level is searched before the next one.
    EXPECT_EQ(p->FindChild(&found, QELCC("bpid"), &seven, 1, 0), 0);
    EXPECT_EQ(found, other);

    QELVarImpl<iQELVar> nine(uint32_t(9));
    EXPECT_NE(p->FindChild(&found, QELCC("bpid"), &nine, 1, 0), 0);
    // A bundle that takes no children answers -2, which differs from the 3 of a search that found
    // nothing.
    EXPECT_EQ(g->FindChild(&found, QELCC("bpid"), &seven, 1, 0), -2);
    p->Release();
}

// A node tells an unknown code (-2) from a missing output pointer (-8). A leaf has no lists and
// answers -21 whatever the code.
TEST(BundleTree, ListsByCode) {
    iQELBundle* p = Node();
    iQELBundle* leaf = Leaf();
    iQELList* list = nullptr;
    EXPECT_EQ(p->GetList(&list, QELCC("blch")), 0);
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(p->GetList(nullptr, QELCC("blch")), -8);
    EXPECT_EQ(p->GetList(&list, QELCC("blxx")), -2);
    EXPECT_EQ(leaf->GetList(&list, QELCC("blch")), -21);
    EXPECT_EQ(leaf->GetList(&list, QELCC("blxx")), -21);
    leaf->Release();
    p->Release();
}

// The defaults of a bundle without children, slot by slot.
TEST(BundleDefaults, ResultsOfTheUnoverriddenOperations) {
    iQELBundle* b = Leaf();
    iQELBundle* other = Leaf();
    QELVarImpl<iQELVar> v(uint32_t(1));
    // All calls run while this array is being initialised, in the order written, so SetId comes
    // last and cannot affect the rows above it. In the table, -2 refuses the child operations, -8
    // marks a null argument and -11 a parameter that cannot be set, which includes 'bpid' although
    // it can be read.
    struct Row {
        const char* what;
        QELResult got;
        QELResult want;
    } rows[] = {
        {"AddChild", b->AddChild(other), -2},
        {"DeleteChild", b->DeleteChild(other), -2},
        {"DeleteAllChildren", b->DeleteAllChildren(), -2},
        {"RemoveChild", b->RemoveChild(other), -2},
        {"RemoveAllChildren", b->RemoveAllChildren(), -2},
        {"FindChild", b->FindChild(nullptr, 0, &v, 1, 0), -2},
        {"SetParam bpid", b->SetParam(QELCC("bpid"), &v), -11},
        {"SetParam other", b->SetParam(QELCC("xpzz"), &v), -11},
        {"DoOper", b->DoOper(QELCC("boxx"), nullptr, nullptr), -9},
        {"ProcessPeerEvent", b->ProcessPeerEvent(QELCC("bero"), nullptr), -10},
        {"DoAction", b->DoAction(1), -12},
        {"GetParent NULL", b->GetParent(nullptr, 0), -8},
        {"GetId NULL", b->GetId(nullptr), -8},
        {"GetInterfaceName NULL", b->GetInterfaceName(nullptr), -8},
        {"GetInterfaceId NULL", b->GetInterfaceId(nullptr), -8},
        {"GetClassName NULL", b->GetClassName(nullptr), -8},
        {"GetClassId NULL", b->GetClassId(nullptr), -8},
        {"GetParam NULL", b->GetParam(nullptr, QELCC("bpid")), -8},
        {"GetUserData NULL", b->GetUserData(nullptr), -8},
        {"SetUserData NULL", b->SetUserData(nullptr), -8},
        {"SetId", b->SetId(5), 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.want) << row.what;
    // The refused AddChild took no reference, so other still has its one and must be released
    // here.
    other->Release();
    b->Release();
}

TEST(BundleDefaults, IdParameterFollowsSetIdAndStaysTheSameValue) {
    iQELBundle* b = Leaf();
    b->SetId(7);
    iQELVar* v = nullptr;
    ASSERT_EQ(b->GetParam(&v, QELCC("bpid")), 0);
    uint32_t size = 0;
    ASSERT_EQ(v->GetSize(&size), 0);
    // Kind 3 with a size of 4 bytes is how the id, an unsigned 32-bit number, is held.
    EXPECT_EQ(QELGetVarKind(v), 3u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(QELGetVarU32(v), 7u);
    b->SetId(8);
    iQELVar* again = nullptr;
    ASSERT_EQ(b->GetParam(&again, QELCC("bpid")), 0);
    // The bundle hands out the same object each time, so a pointer obtained earlier refers to the
    // value that now reads 8. A caller who needs the old id has to copy the number.
    EXPECT_EQ(again, v);
    EXPECT_EQ(QELGetVarU32(again), 8u);
    iQELVar* none = reinterpret_cast<iQELVar*>(1);
    // An unknown code gives -11 and also clears the output, so the seed value does not survive.
    EXPECT_EQ(b->GetParam(&none, QELCC("bpxx")), -11);
    EXPECT_EQ(none, nullptr);
    b->Release();
}

TEST(BundleDefaults, UserDataIsACopyOfTheCallersValue) {
    iQELBundle* b = Leaf();
    {
        // The source is changed after the call and then goes out of scope, so a bundle that kept
        // its pointer or shared its buffer would show "xy" or freed memory.
        QELVarImpl<iQELVar> text("remote");
        EXPECT_EQ(b->SetUserData(&text), 0);
        text.SetData(66, 3, "xy");
    }
    iQELVar* ud = nullptr;
    ASSERT_EQ(b->GetUserData(&ud), 0);
    uint32_t size = 0;
    ud->GetSize(&size);
    EXPECT_EQ(QELGetVarKind(ud), 66u);
    // Six letters of "remote" plus the terminating zero make 7.
    ASSERT_EQ(size, 7u);
    EXPECT_EQ(std::memcmp(QELGetVarData(ud), "remote", 7), 0);
    iQELVar* param = nullptr;
    // The parameter 'bpud' and GetUserData lead to the same object, not to two copies.
    ASSERT_EQ(b->GetParam(&param, QELCC("bpud")), 0);
    EXPECT_EQ(param, ud);
    b->Release();
}

// Guards g_logTexts in all three places that use it: the callback's append, and the test's clear
// and search.
std::mutex g_logMutex;
std::vector<std::string> g_logTexts;
// Stores a copy of the text, since the pointer need not stay valid after the callback returns.
// Null becomes an empty string, because a std::string must not be built from null.
int CollectLog(int, int, int, const char*, const char*, const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logTexts.push_back(text ? text : "");
    return 0;
}

struct CreateCase {
    // Becomes the suffix of the test's name, so it has to be unique in the list and made of
    // letters and digits.
    const char* name;
    const char* classId;
    const char* iid;
    int result;
    // Whether an object was made (and, on failure, destroyed again).
    bool constructed;
    // Whether the registry logged that it does not know the class.
    bool unknownLogged;
};

// GoogleTest finds this by argument lookup and uses it in messages; otherwise it would print the
// bytes of the struct.
void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateThroughRegistry : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateThroughRegistry, ResultObjectAndLog) {
    const CreateCase& c = GetParam();
    const Core& core = GetCore();
    ASSERT_NE(core.create, nullptr) << core.error;
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        // The list is global and the cases share a process, so lines from an earlier case could
        // otherwise satisfy the search below.
        g_logTexts.clear();
    }
    core.logRegCb(&CollectLog);
    // The counters run for the whole process, so only the differences across the create call mean
    // anything.
    int constructed0 = 0, destroyed0 = 0;
    core.counters(&constructed0, &destroyed0);

    void* out = nullptr;
    EXPECT_EQ(core.create(c.classId, c.iid, &out), c.result);

    int constructed = 0, destroyed = 0;
    core.counters(&constructed, &destroyed);
    // Unregistered before the checks, because the ASSERT below can leave the test early and the
    // callback would then stay registered for later cases.
    core.logUnregCb(&CollectLog);
    EXPECT_EQ(constructed - constructed0, c.constructed ? 1 : 0);
    // On success nothing may have been destroyed, and the caller gets exactly one reference. On
    // failure the output stays null, and an object that was made for the interface check must be
    // gone again.
    if (c.result == 0) {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(destroyed, destroyed0);
        auto* b = static_cast<iQELBundle*>(out);
        EXPECT_EQ(Count(b), 1);
        b->Release();
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(destroyed - destroyed0, c.constructed ? 1 : 0);
    }
    bool logged = false;
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        // Matches the core's message literally, so the wording here must follow the core's.
        for (const std::string& t : g_logTexts)
            logged = logged || t.find("Class does not registered") != std::string::npos;
    }
    EXPECT_EQ(logged, c.unknownLogged);
}

// Every failure returns -14, so the counters and the log tell them apart. A wrong interface makes
// one object and destroys it, a class id in the wrong case makes none and logs nothing, and an
// unknown class makes none but is logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateThroughRegistry,
    ::testing::Values(
        CreateCase{"AnyInterface", FIXTURE_LEAF_CLASS_ID, nullptr, 0, true, false},
        CreateCase{"OwnInterface", FIXTURE_LEAF_CLASS_ID, FIXTURE_LEAF_IID, 0, true, false},
        CreateCase{"NodeOwnInterface", FIXTURE_NODE_CLASS_ID, FIXTURE_NODE_IID, 0, true, false},
        // Made for the check, then destroyed once without being handed out.
        CreateCase{"OtherInterface", FIXTURE_LEAF_CLASS_ID, FIXTURE_NODE_IID, -14, true, false},
        CreateCase{"InterfaceInOtherCase", FIXTURE_LEAF_CLASS_ID, "6a5b4c3d-2e1f-4081-92a3-b4c5d6e7f809", -14,
                   true, false},
        // The registry finds the class whatever the case; the create function compares exactly.
        CreateCase{"ClassIdUpperCased", "4B3A2C1D-5E6F-4A7B-8C9D-0E1F2A3B4C5D", nullptr, -14, false, false},
        CreateCase{"ClassIdLowerCased", "7c0e1b2a-3d4f-4a5b-9c6d-7e8f9a0b1c2d", nullptr, -14, false, false},
        CreateCase{"UnknownClass", "00000000-0000-0000-0000-000000000000", nullptr, -14, false, true}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

TEST(CreateFunction, ConstructorExceptionPassesOutAndTheRegistryStaysUsable) {
    const Core& core = GetCore();
    ASSERT_NE(core.create, nullptr) << core.error;
    void* out = nullptr;
    // The exception starts in a constructor inside the plug-in and has to cross the core with its
    // type intact.
    EXPECT_THROW(core.create(FIXTURE_FAULTY_CLASS_ID, nullptr, &out), std::runtime_error);
    EXPECT_EQ(out, nullptr);
    // Another thread can create: the registry lock was released on the way out.
    int result = -1;
    // A second thread is needed because a lock that can be taken again by its owner would let this
    // thread in even if it was still held. If it were held, the join would never return.
    std::thread other([&] {
        void* b = nullptr;
        result = core.create(FIXTURE_LEAF_CLASS_ID, nullptr, &b);
        if (b) static_cast<iQELBundle*>(b)->Release();
    });
    other.join();
    EXPECT_EQ(result, 0);
}

TEST(CreateFunction, ArgumentChecksBeforeAnyObjectIsMade) {
    void* out = reinterpret_cast<void*>(1);
    // A null output is reported as -8 before the class id is looked at. A null class id gives -14
    // and leaves the output as it was, here still 1. The live count of 0 confirms that no
    // constructor ran.
    EXPECT_EQ(QELCreateInstance<LocalLeaf>(LocalLeaf_Info<>::ClassId(), nullptr, nullptr), -8);
    EXPECT_EQ(QELCreateInstance<LocalLeaf>(nullptr, nullptr, &out), -14);
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
    EXPECT_EQ(LocalLeaf::live, 0);
    ASSERT_EQ(
        QELCreateInstance<LocalLeaf>(LocalLeaf_Info<>::ClassId(), LocalLeaf_Info<>::InterfaceId(), &out), 0);
    EXPECT_EQ(LocalLeaf::live, 1);
    static_cast<iQELBundle*>(out)->Release();
    EXPECT_EQ(LocalLeaf::live, 0);
}

// Guards the ids against typing errors: every comparison outside the registry is exact.
TEST(ComponentClasses, InfoStringsOfEveryClass) {
    // The first four strings come from the info class and the last four are the expected literals,
    // in the same order.
    struct Row {
        const char *classId, *className, *iid, *ifaceName;
        const char *wantClassId, *wantClassName, *wantIid, *wantIfaceName;
    };
// Pastes the class name onto _Info and yields the first four initialisers of a Row, so each entry
// names its class just once.
#define ROW(cls)                                                                                             \
    cls##_Info<>::ClassId(), cls##_Info<>::ClassName(), cls##_Info<>::InterfaceId(),                         \
        cls##_Info<>::InterfaceName()
    // Keep the letter case as written: a few ids contain lower-case digits, such as 4bf5 in
    // RDPSocket's, and the comparison is exact. Classes that implement the same interface share
    // its id, as the two iQELSys rows do.
    const Row rows[] = {
        {ROW(QELClnSys), "1DAE8F3D-691D-46D0-A401-4F98A91F01D9", "QELClnSys",
         "9E6CDC35-8DE3-4EA7-804D-E0FF5AFC4702", "iQELSys"},
        {ROW(QELSvrSys), "8CBD3066-AFC2-4588-A49C-F1CABE4D246A", "QELSvrSys",
         "9E6CDC35-8DE3-4EA7-804D-E0FF5AFC4702", "iQELSys"},
        {ROW(QELClnApp), "F7D71C93-3323-4F1E-BD00-64F8C2537E47", "QELClnApp",
         "5A155A66-EBB9-4539-8BAC-E2C44A68AFE6", "iQELApp"},
        {ROW(QELClnDesk), "D76E293A-96A0-40C4-85E2-4FE1313C1F66", "QELClnDesk",
         "5606A7B4-9018-4C09-B687-A42EEEB05097", "iQELDesk"},
        {ROW(QELClnWnd), "5A2F51D9-5FAD-4B30-95C4-6AB1DADABEEF", "QELClnWnd",
         "51CF93F2-1F27-414A-A7A7-B10FF7E98F7F", "iQELWnd"},
        {ROW(QELSocket), "F919DEA2-AAA4-44CA-8951-231539C39001", "QELSocket",
         "9C6BE62C-B5C8-47B9-9BFA-8591A3E81AC9", "iQELSocket"},
        {ROW(QELChannel), "CDDE1C2B-3DE9-47A9-B01C-51144BACE412", "QELChannel",
         "E291DAB8-3285-40CE-9213-258471A38086", "iQELChannel"},
        {ROW(RDPSocket), "E10DE281-B3FA-4bf5-9440-B0ECE14BEE92", "RDPSocket",
         "9C6BE62C-B5C8-47B9-9BFA-8591A3E81AC9", "iQELSocket"},
        {ROW(QELClnPeer), "F253C467-3C21-44A0-B85B-3C3EEBD6269F", "QELClnPeer",
         "4418CAC3-E9E2-449B-AD87-747E9BC6AE3A", "iQELPeer"},
        {ROW(QELCSoundIn), "DE354796-A185-4C06-BDEB-592F6A804AA3", "QELCSoundIn",
         "ED3880F4-9A58-4c6a-8032-E1BFE2DB91A4", "iQELSound"},
        {ROW(QELClnPrint), "39B81E68-BAB1-43FB-BCB0-04778E501599", "QELClnPrint",
         "A26C3BB3-9DC6-437D-8E68-02051A19FF1E", "iQELPrint"},
        {ROW(QELMenu), "1151B18E-D926-4001-B624-9D9684D3848B", "QELMenu",
         "8AB449D6-0F4E-4808-A518-EF4022D96B36", "iQELMenu"},
        {ROW(QELMenuMirror), "12DA3FC1-8058-49df-8692-2AFCDA22B55F", "QELMenuMirror",
         "8AB449D6-0F4E-4808-A518-EF4022D96B36", "iQELMenu"},
    };
#undef ROW
    for (const Row& r : rows) {
        EXPECT_STREQ(r.classId, r.wantClassId) << r.wantClassName;
        EXPECT_STREQ(r.className, r.wantClassName);
        EXPECT_STREQ(r.iid, r.wantIid) << r.wantClassName;
        EXPECT_STREQ(r.ifaceName, r.wantIfaceName) << r.wantClassName;
    }
}

// Checks the same strings through the bundle's virtual calls instead of the info class, and that
// QELGetBundleIid agrees with GetInterfaceId.
TEST(ComponentClasses, BundleAnswersFromItsInfoClass) {
    iQELBundle* b = Leaf();
    const char* s = nullptr;
    ASSERT_EQ(b->GetClassId(&s), 0);
    EXPECT_STREQ(s, FIXTURE_LEAF_CLASS_ID);
    ASSERT_EQ(b->GetClassName(&s), 0);
    EXPECT_STREQ(s, "FixtureLeaf");
    ASSERT_EQ(b->GetInterfaceId(&s), 0);
    EXPECT_STREQ(s, FIXTURE_LEAF_IID);
    ASSERT_EQ(b->GetInterfaceName(&s), 0);
    EXPECT_STREQ(s, "iQELBundle");
    EXPECT_STREQ(QELGetBundleIid(b), FIXTURE_LEAF_IID);
    b->Release();
}

} // namespace
