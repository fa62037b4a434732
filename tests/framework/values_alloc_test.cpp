// Values over an allocator that refuses blocks above 1 MiB (the fake core): a failed allocation
// leaves the value as it was and is reported, never a size that the buffer lacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "framework/qel_var_impl.h"

namespace {

const int g_libraryDirSet = setenv("QEL_LIBRARY_BIN", QEL_LOADER_DIR, 1);
constexpr uint32_t kTooBig = (1u << 20) + 1;

struct State {
    uint32_t kind, size;
    void* data;
};

State StateOf(iQELVar* v) {
    State s{};
    v->GetKind(&s.kind);
    v->GetSize(&s.size);
    v->GetData(&s.data);
    return s;
}

TEST(VarAllocFailure, RefusedOperationsLeaveKindSizeAndBytes) {
    ASSERT_EQ(g_libraryDirSet, 0);
    QELVarImpl<> v(7u);
    const State before = StateOf(&v);
    struct {
        const char* name;
        QELResult (*act)(QELVarImpl<>&);
    } cases[] = {
        {"Resize", [](QELVarImpl<>& x) { return x.Resize(kTooBig); }},
        {"SetData", [](QELVarImpl<>& x) { return x.SetData(64, kTooBig, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.act(v), -1);
        const State s = StateOf(&v);
        EXPECT_EQ(s.kind, before.kind);
        EXPECT_EQ(s.size, before.size);
        EXPECT_EQ(s.data, before.data);
        EXPECT_EQ(QELGetVarU32(&v), 7u);
    }
    EXPECT_EQ(v.SetData(66, 4, "abc"), 0); // what fits still works
}

TEST(VarAllocFailure, ConstructorAndCloneThatCannotAllocateGiveNothing) {
    QELVarImpl<> v(64, kTooBig, nullptr);
    const State s = StateOf(&v);
    EXPECT_EQ(s.kind, 0u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.data, nullptr);

    // A value whose buffer cannot be copied: CopyFrom into another value fails and keeps it.
    void* block = QELCoreMalloc(1);
    QELVarImpl<> small(3u);
    QELVarImpl<> huge;
    ASSERT_EQ(huge.AttachData(64, kTooBig, block), 0); // size is the caller's promise here
    EXPECT_EQ(small.CopyFrom(&huge), -1);
    EXPECT_EQ(QELGetVarU32(&small), 3u);
    iQELVar* copy = reinterpret_cast<iQELVar*>(1);
    EXPECT_EQ(huge.Clone(&copy), -1);
    EXPECT_EQ(copy, nullptr);
    huge.AttachData(64, 0, nullptr);
}

} // namespace
