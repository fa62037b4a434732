/*
 * Pins down how QELVector sizes its block, moves its elements and reports misuse. Capacity is
 * checked after each kind of change, because growth and shrinking follow fixed steps that the
 * expected numbers spell out. Errors come as std::runtime_error and are compared by their text
 * through ThrownText. The size limit is tested by writing the count directly, without the memory
 * behind it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/qel_vector.h"

// Lets the tests put an array near its maximal size without allocating gigabytes.
struct QELVectorTestAccess {
    // Changes the two numbers only and allocates nothing, so elements beyond the real block must
    // not be touched until the true values are back.
    template <typename T>
    static void SetCount(QELVector<T>& v, uint32_t count, uint32_t capacity) {
        v.m_count = count;
        v.m_capacity = capacity;
    }
};

namespace {

// Returns an empty string if nothing was thrown, which then fails the comparison with the expected
// text. Exceptions of other types pass through to GoogleTest.
template <typename F>
std::string ThrownText(F f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(QELVector, GrowsInStepsOfSixteen) {
    QELVector<uint32_t> v;
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_EQ(v.Capacity(), 0u);
    v.PushBack(0);
    EXPECT_EQ(v.Capacity(), 16u);
    for (uint32_t i = 1; i < 16; ++i)
        v.PushBack(i);
    EXPECT_EQ(v.Capacity(), 16u);
    v.PushBack(16);
    EXPECT_EQ(v.Capacity(), 32u);
    for (uint32_t i = 0; i < v.Size(); ++i)
        EXPECT_EQ(v[i], i);
}

TEST(QELVector, ShrinksOnlyWhenMoreThan64Spare) {
    QELVector<uint32_t> v;
    for (uint32_t i = 0; i < 160; ++i)
        v.PushBack(i);
    ASSERT_EQ(v.Capacity(), 160u);
    // Down to 96 elements the spare room is at most 160 - 96 = 64, which is still allowed.
    while (v.Size() > 96) {
        v.Erase(v.Begin());
        EXPECT_EQ(v.Capacity(), 160u);
    }
    // With 95 elements, 65 are spare, so the block shrinks to 95 + 16 = 111. By now 65 elements
    // have left the front, hence the 65 in v[0].
    v.Erase(v.Begin());
    EXPECT_EQ(v.Size(), 95u);
    EXPECT_EQ(v.Capacity(), 111u);
    EXPECT_EQ(v[0], 65u) << "elements move down in order";

    QELVector<uint32_t> w;
    for (uint32_t i = 0; i < 160; ++i)
        w.PushBack(i);
    // Removes 40 to 119 in one go: 80 remain, 80 are spare, and the capacity becomes 80 + 16 = 96.
    w.Erase(w.Begin() + 40, w.Begin() + 120);
    EXPECT_EQ(w.Size(), 80u);
    EXPECT_EQ(w.Capacity(), 96u);
    EXPECT_EQ(w[39], 39u);
    EXPECT_EQ(w[40], 120u);

    w.Clear();
    EXPECT_EQ(w.Size(), 0u);
    EXPECT_EQ(w.Capacity(), 16u);
}

TEST(QELVector, InsertAndEraseAtTheEdges) {
    QELVector<uint32_t> v;
    v.PushBack(1);
    v.PushBack(3);
    auto it = v.Insert(v.Begin() + 1, 2);
    EXPECT_EQ(*it, 2u);
    it = v.Insert(v.End(), 4);
    EXPECT_EQ(*it, 4u);
    ASSERT_EQ(v.Size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(v[i], i + 1);

    EXPECT_EQ(ThrownText([&] { v.Insert(v.End() + 1, 9); }), "Iterator out of range");
    EXPECT_EQ(ThrownText([&] { v.Erase(v.Begin() - 1); }), "Iterator out of range");
    EXPECT_EQ(ThrownText([&] { v.Erase(v.Begin() + 2, v.Begin() + 1); }), "Second iterator less than first iterator");
    // Erasing at the end or an empty range is no error: nothing is removed and the given position
    // comes back.
    EXPECT_EQ(v.Erase(v.End()), v.End());
    EXPECT_EQ(v.Erase(v.Begin() + 1, v.Begin() + 1), v.Begin() + 1);
    EXPECT_EQ(v.Size(), 4u);
}

TEST(QELVector, PushBackOfItsOwnElementSurvivesGrowth) {
    QELVector<uint64_t> v;
    for (uint64_t i = 0; i < 16; ++i)
        v.PushBack(i * 1000);
    v.PushBack(v[3]); // the block moves while growing
    EXPECT_EQ(v[16], 3000u);
    // No growth this time, but the shift moves 15000 into slot 16, where the argument refers to.
    // The value must be taken before the elements move.
    v.Insert(v.Begin(), v[16]);
    EXPECT_EQ(v[0], 3000u);
}

TEST(QELVector, Swap) {
    QELVector<uint32_t> a, b;
    a.PushBack(7);
    a.Swap(a);
    ASSERT_EQ(a.Size(), 1u);
    EXPECT_EQ(a[0], 7u);
    uint32_t* emptyBlock = b.Begin();
    a.Swap(b);
    EXPECT_EQ(a.Size(), 0u);
    // The blocks themselves change hands, so a now has the very pointer b had before.
    EXPECT_EQ(a.Begin(), emptyBlock);
    ASSERT_EQ(b.Size(), 1u);
    EXPECT_EQ(b[0], 7u);
}

TEST(QELVector, MaximalSize) {
    // The limit keeps the size in bytes within 32 bits: 0xFFFFFFFF / 4 gives 0x3FFFFFFF. The value
    // for void* assumes 8-byte pointers.
    EXPECT_EQ(QELVector<uint32_t>::MaxSize(), 0x3FFFFFFFu);
    EXPECT_EQ(QELVector<uint8_t>::MaxSize(), 0xFFFFFFFFu);
    EXPECT_EQ(QELVector<void*>::MaxSize(), 0x1FFFFFFFu);
    QELVector<uint32_t> v;
    v.PushBack(1);
    QELVectorTestAccess::SetCount(v, 0x3FFFFFFF, 0x3FFFFFFF);
    EXPECT_EQ(ThrownText([&] { v.PushBack(2); }), "Vector has maximal size");
    // Restores the real state, one element in a block of 16, before the destructor runs.
    QELVectorTestAccess::SetCount(v, 1, 16);
}

} // namespace
