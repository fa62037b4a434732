/*
 * Checks how a message handles its type number and its list of values: who releases the values,
 * what a copy takes over and what remains after a failure. The fixture first makes sure that
 * values can be allocated. Ownership is observed through values that count their destructions, and
 * failures come from a value that refuses to be cloned and a message that refuses to report its
 * type or parts. A list's tag decides ownership: with 0 it releases its values, with 1 somebody
 * else must.
 */
#include "framework/qel_msg_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Msg = QELMsgImpl<iQELMsg>;
using Var = QELVarImpl<iQELVar>;
using Vars = QELVarsImpl<iQELVars>;

// A value that counts its destructions.
struct CountedVar : Var {
    using Var::Var;
    ~CountedVar() override { ++destroyed; }
    // Shared by all instances, so a count is only meaningful after a reset: SetUp does one, and
    // the loop over tags does another per round.
    static inline int destroyed = 0;
};

// A value that cannot be cloned.
struct UnclonableVar : Var {
    using Var::Var;
    QELResult Clone(iQELVar** out) override { return QEL_E_CRITICAL; }
};

// A message that cannot report its type or its parts.
class BrokenMsg : public QELObjImpl<iQELMsg> {
public:
    BrokenMsg(bool type_ok, bool vars_ok) : m_type_ok(type_ok), m_vars_ok(vars_ok) {}
    QELResult Init(uint32_t, iQELVars*) override { return QEL_OK; }
    // The comma expression writes the type and then yields QEL_OK; on failure *out stays
    // untouched.
    QELResult GetType(uint32_t* out) override { return m_type_ok ? (*out = 3, QEL_OK) : QEL_E_CRITICAL; }
    QELResult GetVars(iQELVars** out) override {
        return m_vars_ok ? (*out = &m_vars, QEL_OK) : QEL_E_CRITICAL;
    }
    QELResult CopyFrom(iQELMsg*) override { return QEL_OK; }

private:
    bool m_type_ok, m_vars_ok;
    Vars m_vars{0};
};

iQELVars* parts_of(iQELMsg* msg) {
    iQELVars* vars = nullptr;
    EXPECT_EQ(msg->GetVars(&vars), QEL_OK);
    return vars;
}

uint32_t type_of(iQELMsg* msg) {
    // Starts at a number that no test expects, so a GetType that returns QEL_OK without writing is
    // noticed.
    uint32_t type = 0xDEAD;
    EXPECT_EQ(msg->GetType(&type), QEL_OK);
    return type;
}

// Takes the length from GetSize and not from a terminator, so the zero that ends a text counts:
// "ab" gives 3 bytes.
std::string bytes_of(iQELVar* v) {
    uint32_t size = 0;
    v->GetSize(&size);
    return std::string(static_cast<const char*>(QELGetVarData(v)), size);
}

class MsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        CountedVar::destroyed = 0;
        // Values need the core's allocator.
        Var probe(uint32_t(1));
        ASSERT_NE(QELGetVarData(&probe), nullptr) << "libqelcom not found through QEL_LIBRARY_BIN";
    }
};

// Tag 0: the message releases each of its values once. Tag 1: it releases none.
TEST_F(MsgTest, DestructionReleasesValuesByTag) {
    for (uint32_t tag : {0u, 1u}) {
        CountedVar::destroyed = 0;
        CountedVar* values[3] = {new CountedVar(uint32_t(1)), new CountedVar("two"),
                                 new CountedVar(int32_t(-3))};
        auto* msg = new Msg(42, tag);
        for (CountedVar* v : values)
            ASSERT_EQ(parts_of(msg)->Append(v), QEL_OK);
        EXPECT_EQ(msg->Release(), QEL_OK);
        if (tag == 0) {
            EXPECT_EQ(CountedVar::destroyed, 3);
        } else {
            EXPECT_EQ(CountedVar::destroyed, 0);
            for (CountedVar* v : values)
                EXPECT_EQ(v->Release(), QEL_OK); // still alive: its owner releases it
        }
    }
}

TEST_F(MsgTest, InitReplacesPartsWithClones) {
    Msg msg(1, 0);
    for (int i = 0; i < 3; ++i)
        parts_of(&msg)->Append(new CountedVar(uint32_t(i)));
    // A null list means no parts. The three old values are destroyed during Init itself, not when
    // the message goes.
    EXPECT_EQ(msg.Init(7, nullptr), QEL_OK);
    EXPECT_EQ(CountedVar::destroyed, 3);
    EXPECT_EQ(type_of(&msg), 7u);
    EXPECT_EQ(QELGetListCount(parts_of(&msg)), 0u);

    Vars source(0);
    source.Append(new Var(uint32_t(5)));
    source.Append(new Var("ab"));
    EXPECT_EQ(msg.Init(9, &source), QEL_OK);
    EXPECT_EQ(type_of(&msg), 9u);
    ASSERT_EQ(QELGetListCount(parts_of(&msg)), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        iQELVar* mine = QELGetListVar(parts_of(&msg), i);
        iQELVar* theirs = QELGetListVar(&source, i);
        // Different addresses with equal kind and bytes show a clone; a shared pointer would be
        // released by both lists, as both have tag 0.
        EXPECT_NE(mine, theirs);
        EXPECT_EQ(QELGetVarKind(mine), QELGetVarKind(theirs));
        EXPECT_EQ(bytes_of(mine), bytes_of(theirs));
    }
    EXPECT_EQ(QELGetListCount(&source), 2u);
}

TEST_F(MsgTest, AppendingStopsAtAValueThatCannotBeCloned) {
    Vars source(0);
    source.Append(new Var(uint32_t(1)));
    source.Append(new UnclonableVar(uint32_t(2)));
    source.Append(new Var(uint32_t(3)));
    Msg msg(0, 0);
    // The result is still QEL_OK: copying ends at value 2, so only 1 arrives, and 3 is left out
    // although it could be cloned.
    EXPECT_EQ(msg.Init(4, &source), QEL_OK);
    ASSERT_EQ(QELGetListCount(parts_of(&msg)), 1u);
    EXPECT_EQ(QELGetVarU32(QELGetListVar(parts_of(&msg), 0)), 1u);

    Msg src(8, 0);
    parts_of(&src)->AppendFrom(&source, 0, QEL_LIST_ALL, 0);
    parts_of(&src)->SetTag(1); // the values stay with source
    Msg copy(&src);
    EXPECT_EQ(type_of(&copy), 8u);
    EXPECT_EQ(QELGetListCount(parts_of(&copy)), 1u);
}

// A copy shares nothing with its source, whatever the source's tag.
TEST_F(MsgTest, CopyIsDeepAndOutlivesItsSource) {
    CountedVar* five = new CountedVar(uint32_t(5));
    CountedVar* ab = new CountedVar("ab");
    auto* src = new Msg(0x8009, 1);
    parts_of(src)->Append(five);
    parts_of(src)->Append(ab);
    auto* copy = new Msg(src);
    // The source and then the originals go before the copy is examined, so a shared pointer would
    // dangle below. With tag 1 the source leaves both values alone, and the two releases that
    // follow bring the count to exactly 2.
    src->Release();
    five->Release();
    ab->Release();
    EXPECT_EQ(CountedVar::destroyed, 2);

    EXPECT_EQ(type_of(copy), 0x8009u);
    iQELVars* parts = parts_of(copy);
    // Starts at 1 so that the 0 must come from GetTag: the copy owns its clones although the
    // source had tag 1.
    uint32_t tag = 1;
    EXPECT_EQ(parts->GetTag(&tag), QEL_OK);
    EXPECT_EQ(tag, 0u);
    ASSERT_EQ(QELGetListCount(parts), 2u);
    EXPECT_EQ(QELGetVarKind(QELGetListVar(parts, 0)), 3u);
    EXPECT_EQ(QELGetVarU32(QELGetListVar(parts, 0)), 5u);
    EXPECT_EQ(QELGetVarKind(QELGetListVar(parts, 1)), 66u);
    EXPECT_EQ(bytes_of(QELGetListVar(parts, 1)), std::string("ab", 3));
    EXPECT_EQ(copy->Release(), QEL_OK);
    EXPECT_EQ(CountedVar::destroyed, 2) << "the clones are plain values";
}

TEST_F(MsgTest, CopyFromRules) {
    Msg msg(5, 0);
    parts_of(&msg)->Append(new Var(uint32_t(1)));
    // Copying a message onto itself is refused with its type and parts intact, unlike the failures
    // below, which empty the target.
    EXPECT_EQ(msg.CopyFrom(&msg), QEL_E_ARG);
    EXPECT_EQ(type_of(&msg), 5u);
    EXPECT_EQ(QELGetListCount(parts_of(&msg)), 1u);

    EXPECT_EQ(msg.CopyFrom(nullptr), QEL_OK);
    EXPECT_EQ(type_of(&msg), 0u);
    EXPECT_EQ(QELGetListCount(parts_of(&msg)), 0u);

    // One round fails on the type, the other on the parts. In the second the source can deliver
    // its type 3, yet the target ends with type 0: no half copy remains.
    for (auto [type_ok, vars_ok] : {std::pair{false, true}, std::pair{true, false}}) {
        Msg target(6, 0);
        target.Init(6, nullptr);
        parts_of(&target)->Append(new Var(uint32_t(1)));
        BrokenMsg broken(type_ok, vars_ok);
        EXPECT_EQ(target.CopyFrom(&broken), QEL_E_CRITICAL);
        EXPECT_EQ(type_of(&target), 0u);
        EXPECT_EQ(QELGetListCount(parts_of(&target)), 0u);
    }

    // The cast selects the constructor that copies a message; a null source gives an empty one.
    Msg empty(static_cast<iQELMsg*>(nullptr));
    EXPECT_EQ(type_of(&empty), 0u);
    EXPECT_EQ(QELGetListCount(parts_of(&empty)), 0u);
}

TEST_F(MsgTest, NullOutPointers) {
    Msg msg(1, 0);
    EXPECT_EQ(msg.GetType(nullptr), QEL_E_ARG);
    EXPECT_EQ(msg.GetVars(nullptr), QEL_E_ARG);
}

// A list of message references owns the references, never the messages.
TEST_F(MsgTest, MessageReferencesDoNotOwnTheirMessages) {
    auto* first = new Msg(3, 0);
    auto* second = new Msg(4, 0);
    parts_of(first)->Append(new Var("payload"));
    auto* refs = new Vars(0);
    refs->Append(new Var(QELAddressKind::Message, static_cast<iQELMsg*>(first)));
    refs->Append(new Var(QELAddressKind::ReceivedMessage, static_cast<iQELMsg*>(second)));
    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t size = 0;
        QELGetListVar(refs, i)->GetSize(&size);
        EXPECT_EQ(size, sizeof(void*));
    }
    EXPECT_EQ(QELGetVarAddress(QELGetListVar(refs, 0)), static_cast<iQELMsg*>(first));
    EXPECT_EQ(QELGetVarAddress(QELGetListVar(refs, 1)), static_cast<iQELMsg*>(second));
    // Tag 0 destroys the two reference values here; the reads that follow would touch freed
    // messages if a reference also released its target.
    refs->Release();
    EXPECT_EQ(type_of(first), 3u);
    EXPECT_EQ(bytes_of(QELGetListVar(parts_of(first), 0)), std::string("payload", 8));
    EXPECT_EQ(type_of(second), 4u);
    first->Release();
    second->Release();
}

} // namespace
