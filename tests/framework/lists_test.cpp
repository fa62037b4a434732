/*
 * Exercises the list classes and the comparers they search with: bounds and argument checks, who
 * releases the items, cloning, and bundle lookup with or without taking a reference. Most list
 * operations run as table rows against a fresh fixture, which checks the result code, the items
 * left and the releases made. In these tables 0 means done, 3 means nothing was found or no
 * reference could be had, and -8 means a refused argument. Ownership hangs on the list's tag: an
 * even tag makes the list release its items when it is destroyed, an odd one leaves them alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_items.h"
#include "framework/qel_list_impl.h"

namespace {

using Journal = std::vector<std::string>;

// A borrowing list (tag 1) of n counting items named A, B, C, ...
struct Fixture {
    explicit Fixture(uint32_t n, uint32_t tag = 1) : list(new QELListImpl<>(tag)) {
        for (uint32_t i = 0; i < n; ++i) {
            items.push_back(std::make_unique<CountingItem>(&journal, std::string(1, char('A' + i))));
            list->Append(items.back().get());
        }
    }
    // Runs before the members are destroyed, so the items are still alive if an owning list
    // releases them here.
    ~Fixture() {
        if (list)
            list->Release();
    }
    std::string Names() {
        std::string s;
        // The cast holds only while every entry is a CountingItem, so a case must not add other
        // kinds of object to this list.
        for (uint32_t i = 0; i < QELGetListCount(list); ++i)
            s += static_cast<CountingItem*>(QELGetListItem(list, i))->name;
        return s;
    }
    // 'A' is index 0 and 'C' index 2. The name must belong to an item the fixture created; there
    // is no range check.
    CountingItem* Item(char name) { return items[size_t(name - 'A')].get(); }

    Journal journal;
    std::vector<std::unique_ptr<CountingItem>> items;
    // The list deletes itself on its last Release. A test that releases it must set this to null,
    // or the destructor would release it a second time.
    QELListImpl<>* list;
};

struct ListCase {
    std::string name;
    uint32_t items;
    // Runs once on a fresh fixture. It may add checks of its own besides returning the result to
    // compare.
    std::function<QELResult(Fixture&)> act;
    QELResult result;
    std::string remaining; // item names left in the list, in order
    std::string released;  // item names released, in order
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListEdge : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListEdge, ResultContentsAndReleases) {
    const ListCase& c = GetParam();
    Fixture f(c.items);
    EXPECT_EQ(c.act(f), c.result);
    EXPECT_EQ(f.Names(), c.remaining);
    std::string released;
    // Read while the fixture is still alive, so only releases made by the action count, not those
    // made at teardown.
    for (const std::string& n : f.journal)
        released += n;
    EXPECT_EQ(released, c.released);
}

QELResult FindIndex(Fixture& f, const void* key, int32_t expectIndex) {
    // 99 is neither a valid index here nor the -1 of a miss, so the check proves that Find writes
    // the index even when it finds nothing.
    int32_t index = 99;
    const QELResult r = f.list->Find(&index, key, nullptr);
    EXPECT_EQ(index, expectIndex);
    return r;
}

// A count of 0 succeeds before the other arguments are looked at: RemoveRange(9, 0) on three items
// and AppendFrom(nullptr, 0, 0, 0) both give 0. Otherwise a start at or past the end is refused by
// the range removals, except on an empty list, while a count reaching too far is clipped:
// RemoveRange(1, 100) on ABCD leaves A. The row names become test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    List, ListEdge,
    ::testing::Values(
        ListCase{"GetAtCountIsRefused",
                 4,
                 [](Fixture& f) {
                     // With four items the last valid index is 3, so 4 is the first one refused.
                     iQELObj* out = nullptr;
                     return f.list->GetAt(&out, 4);
                 },
                 -8, "ABCD", ""},
        ListCase{"GetAtWithoutOutIsRefused", 1, [](Fixture& f) { return f.list->GetAt(nullptr, 0); }, -8, "A", ""},
        ListCase{"AppendNullIsRefused", 1, [](Fixture& f) { return f.list->Append(nullptr); }, -8, "A", ""},
        ListCase{"InsertAtCountAppends", 3,
                 [](Fixture& f) { return f.list->InsertAt(f.Item('A'), 3); }, 0, "ABCA", ""},
        ListCase{"InsertAtFront", 3, [](Fixture& f) { return f.list->InsertAt(f.Item('C'), 0); }, 0, "CABC", ""},
        ListCase{"InsertBeyondCountIsRefused", 3, [](Fixture& f) { return f.list->InsertAt(f.Item('A'), 4); }, -8,
                 "ABC", ""},
        ListCase{"AppendFromItselfIsRefused", 2,
                 [](Fixture& f) { return f.list->AppendFrom(f.list, 0, QEL_LIST_ALL, 0); }, -8, "AB", ""},
        ListCase{"AppendFromNullIsRefused", 2,
                 [](Fixture& f) { return f.list->AppendFrom(nullptr, 0, QEL_LIST_ALL, 0); }, -8, "AB", ""},
        ListCase{"AppendFromNothingIsDoneFirst", 2, [](Fixture& f) { return f.list->AppendFrom(nullptr, 0, 0, 0); },
                 0, "AB", ""},
        ListCase{"AppendFromStartToEnd", 5,
                 [](Fixture& f) {
                     // Borrows, so its destruction at the end of the lambda releases nothing and
                     // the journal stays empty. Starting at 2 of five items copies C, D and E.
                     QELListImpl<> dst(1);
                     const QELResult r = dst.AppendFrom(f.list, 2, QEL_LIST_ALL, 0);
                     EXPECT_EQ(QELGetListCount(&dst), 3u);
                     EXPECT_EQ(QELGetListItem(&dst, 0), f.Item('C'));
                     EXPECT_EQ(QELGetListItem(&dst, 2), f.Item('E'));
                     return r;
                 },
                 0, "ABCDE", ""},
        ListCase{"AppendFromCountLimits", 5,
                 [](Fixture& f) {
                     // Start 1 with count 2 takes B and C, so index 1 of the copy is C.
                     QELListImpl<> dst(1);
                     const QELResult r = dst.AppendFrom(f.list, 1, 2, 0);
                     EXPECT_EQ(QELGetListCount(&dst), 2u);
                     EXPECT_EQ(QELGetListItem(&dst, 1), f.Item('C'));
                     return r;
                 },
                 0, "ABCDE", ""},
        ListCase{"AppendFromStartBeyondEnd", 2,
                 [](Fixture& f) {
                     // A start past the end of the source counts as nothing to copy and succeeds,
                     // unlike in the range removals, which refuse it.
                     QELListImpl<> dst(1);
                     const QELResult r = dst.AppendFrom(f.list, 7, QEL_LIST_ALL, 0);
                     EXPECT_EQ(QELGetListCount(&dst), 0u);
                     return r;
                 },
                 0, "AB", ""},
        ListCase{"RemoveRangeClipsAtEnd", 4, [](Fixture& f) { return f.list->RemoveRange(1, 100); }, 0, "A", ""},
        ListCase{"RemoveRangeAtCountIsRefused", 4, [](Fixture& f) { return f.list->RemoveRange(4, 1); }, -8, "ABCD",
                 ""},
        ListCase{"RemoveRangeOnEmptyList", 0, [](Fixture& f) { return f.list->RemoveRange(9, 1); }, 0, "", ""},
        ListCase{"RemoveRangeOfNone", 3, [](Fixture& f) { return f.list->RemoveRange(9, 0); }, 0, "ABC", ""},
        ListCase{"DeleteRangeReleasesInOrder", 5, [](Fixture& f) { return f.list->DeleteRange(1, 3); }, 0, "AE",
                 "BCD"},
        ListCase{"DeleteRangeAtCountIsRefused", 2, [](Fixture& f) { return f.list->DeleteRange(2, 1); }, -8, "AB",
                 ""},
        ListCase{"RemoveAtLeavesItem", 3, [](Fixture& f) { return f.list->RemoveAt(1); }, 0, "AC", ""},
        ListCase{"RemoveAtCountIsRefused", 3, [](Fixture& f) { return f.list->RemoveAt(3); }, -8, "ABC", ""},
        ListCase{"DeleteAtReleases", 3, [](Fixture& f) { return f.list->DeleteAt(0); }, 0, "BC", "A"},
        ListCase{"DeleteAtCountIsRefused", 3, [](Fixture& f) { return f.list->DeleteAt(3); }, -8, "ABC", ""},
        ListCase{"RemoveAllLeavesItems", 3, [](Fixture& f) { return f.list->RemoveAll(); }, 0, "", ""},
        ListCase{"DeleteAllReleasesInOrder", 3, [](Fixture& f) { return f.list->DeleteAll(); }, 0, "", "ABC"},
        ListCase{"ReplaceAtReleasesOldItem", 3, [](Fixture& f) { return f.list->ReplaceAt(f.Item('C'), 0, 1); },
                 0, "CBC", "A"},
        ListCase{"ReplaceAtWithoutRelease", 3, [](Fixture& f) { return f.list->ReplaceAt(f.Item('C'), 0, 0); }, 0,
                 "CBC", ""},
        // Releasing the old item would leave it dangling in the list it is still in.
        ListCase{"ReplaceAtSameItemReleasesNothing", 3,
                 [](Fixture& f) { return f.list->ReplaceAt(f.Item('B'), 1, 1); }, 0, "ABC", ""},
        ListCase{"ReplaceAtCountIsRefused", 3, [](Fixture& f) { return f.list->ReplaceAt(f.Item('A'), 3, 1); }, -8,
                 "ABC", ""},
        ListCase{"FindByPointer", 3, [](Fixture& f) { return FindIndex(f, f.Item('C'), 2); }, 0, "ABC", ""},
        ListCase{"FindMissing", 3,
                 [](Fixture& f) {
                     // Without a comparer Find matches by address alone, so the key may point to
                     // any object; this one cannot be in the list.
                     int other = 0;
                     return FindIndex(f, &other, -1);
                 },
                 3, "ABC", ""},
        ListCase{"FindNullKey", 3, [](Fixture& f) { return FindIndex(f, nullptr, -1); }, 3, "ABC", ""},
        ListCase{"FindWithoutIndexOut", 3, [](Fixture& f) { return f.list->Find(nullptr, f.Item('B'), nullptr); },
                 0, "ABC", ""}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// Only the lowest bit of the tag matters for ownership: 0 and 2 release each item once, 1 and 3
// release none. The whole tag is still stored and read back.
TEST(ListOwnership, TagDecidesWhetherDestructionReleases) {
    for (uint32_t tag : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(tag);
        Fixture f(3, tag);
        uint32_t got = 99;
        EXPECT_EQ(f.list->GetTag(&got), 0);
        EXPECT_EQ(got, tag);
        EXPECT_EQ(f.list->GetTag(nullptr), -8);
        EXPECT_EQ(f.list->Release(), 0);
        // The list is gone after its last Release; null keeps the fixture's destructor away from
        // it.
        f.list = nullptr;
        const bool owns = (tag & 1u) == 0;
        for (auto& item : f.items)
            EXPECT_EQ(item->releases, owns ? 1 : 0) << item->name;
    }
    // SetTag changes ownership for the destructor.
    Fixture f(2, 0);
    // The tag is consulted at destruction, not at creation, so a list made as owning can still let
    // its items go unreleased.
    f.list->SetTag(1);
    f.list->Release();
    f.list = nullptr;
    EXPECT_TRUE(f.journal.empty());
}

// An item whose release looks back into the list that is releasing it.
struct PeekingItem : iQELObj {
    // Records how many items the list shows at the moment of this release. The list pointer must
    // be set before the item can be released.
    QELResult Release() override {
        counts.push_back(QELGetListCount(list));
        return 0;
    }
    iQELList* list = nullptr;
    std::vector<uint32_t> counts;
};

TEST(ListOwnership, ReleasedItemsAreAlreadyOutOfTheList) {
    auto* list = new QELListImpl<>(0);
    PeekingItem a, b, c;
    for (PeekingItem* item : {&a, &b, &c}) {
        item->list = list;
        list->Append(item);
    }
    // Both released items see a count of 1, not 2 and then 1: the whole range leaves the list
    // before the first Release is called. An item may therefore look into the list without meeting
    // itself or another item about to go.
    list->DeleteRange(0, 2);
    EXPECT_EQ(a.counts, std::vector<uint32_t>{1});
    EXPECT_EQ(b.counts, std::vector<uint32_t>{1});
    // The list now holds c and a. DeleteAll empties it first, so both see 0, and a keeps its
    // earlier 1 in front.
    list->Append(&a);
    list->DeleteAll();
    EXPECT_EQ(c.counts, std::vector<uint32_t>{0});
    EXPECT_EQ(a.counts, (std::vector<uint32_t>{1, 0}));
    list->Release();
}

// A new list already carries its creator's reference, so AddRef gives 2. The Release that returns
// 0 destroys the list, which must not be touched afterwards.
TEST(ListCounting, ReferenceCountOfTheList) {
    auto* list = new QELListImpl<>(0);
    EXPECT_EQ(list->AddRef(), 2);
    EXPECT_EQ(list->Release(), 1);
    EXPECT_EQ(list->Release(), 0);
}

// Allocated on the heap because the owning lists below release it; passing it to a borrowing list
// would leak it.
iQELVar* Text(const char* s) { return new QELVarImpl<>(s); }

TEST(VarsList, AppendCopiesClonesValues) {
    QELVarsImpl<> src(0);
    src.Append(Text("one"));
    src.Append(new QELVarImpl<>(2u));
    src.Append(Text("three"));
    QELVarsImpl<> dst(0);
    // A null source is accepted here even with a nonzero count, whereas AppendFrom and
    // AppendBundles refuse it.
    EXPECT_EQ(dst.AppendCopies(nullptr, 0, QEL_LIST_ALL, 0), 0);
    EXPECT_EQ(dst.AppendCopies(&dst, 0, QEL_LIST_ALL, 0), -8);
    EXPECT_EQ(dst.AppendCopies(&src, 1, QEL_LIST_ALL, 0), 0);
    ASSERT_EQ(QELGetListCount(&dst), 2u);
    // The entries must be different objects: both lists own their contents, so a shared value
    // would be released twice.
    EXPECT_NE(QELGetListVar(&dst, 0), QELGetListVar(&src, 1));
    EXPECT_EQ(QELGetVarU32(QELGetListVar(&dst, 0)), 2u);
    EXPECT_STREQ(static_cast<const char*>(QELGetVarData(QELGetListVar(&dst, 1))), "three");
    // Start 0 with count 1 adds only "one", taking the copy from two entries to three.
    EXPECT_EQ(dst.AppendCopies(&src, 0, 1, 0), 0);
    EXPECT_EQ(QELGetListCount(&dst), 3u);
    // Both lists own their values (tag 0): each frees its own when it goes.
}

// Two values that compare through QELCompareVarImpl, each in a buffer of exactly its size.
struct VarPair {
    std::string name;
    uint32_t keyKind;
    std::string key; // bytes, NUL included only when written
    uint32_t itemKind;
    std::string item;
    // Sign of the key relative to the item: -1 before, 0 equal, 1 after.
    int32_t expect;
};

void PrintTo(const VarPair& c, std::ostream* os) { *os << c.name; }

// A value whose buffer holds exactly the given bytes; "" gives an empty value of that kind.
std::unique_ptr<QELVarImpl<>> Exact(uint32_t kind, const std::string& bytes) {
    auto v = std::make_unique<QELVarImpl<>>();
    // Allocated with the core's allocator because the value takes the block over. No NUL is added,
    // so a comparison that relied on one would read beyond the block.
    void* block = bytes.empty() ? nullptr : QELCoreMalloc(bytes.size());
    if (block)
        std::memcpy(block, bytes.data(), bytes.size());
    EXPECT_EQ(v->AttachData(kind, uint32_t(bytes.size()), block), 0);
    return v;
}

class CompareVarTruth : public ::testing::TestWithParam<VarPair> {};

TEST_P(CompareVarTruth, Result) {
    const VarPair& c = GetParam();
    auto key = Exact(c.keyKind, c.key);
    auto item = Exact(c.itemKind, c.item);
    QELCompareVarImpl<> cmp;
    int32_t r = 42;
    // The cast passes the address of the iQELVar part, which is the form in which the comparer
    // receives its key.
    ASSERT_EQ(cmp.Compare(&r, static_cast<iQELVar*>(key.get()), item.get()), 0);
    // Reduced to its sign, since only the sign of a comparison is part of the contract tested
    // here.
    EXPECT_EQ(r > 0 ? 1 : (r < 0 ? -1 : 0), c.expect);
}

using namespace std::string_literals;

// Different kinds give -1 in both directions, so that result means "not equal" and cannot be used
// for sorting. Kind 66 compares as text and stops at the first NUL, so "ab\0x" equals "ab\0y";
// kind 64 compares all its bytes, and a shorter value that is a prefix comes first. The s suffix
// keeps embedded NULs: "abc\0"s is 4 bytes long, while "abc" is 3.
INSTANTIATE_TEST_SUITE_P(
    CompareVar, CompareVarTruth,
    ::testing::Values(
        VarPair{"DifferentKinds", 3, "abcd", 34, "abcd", -1}, VarPair{"DifferentKindsReversed", 34, "abcd", 3, "abcd", -1},
        VarPair{"EqualTexts", 66, "abc\0"s, 66, "abc\0"s, 0}, VarPair{"TextBefore", 66, "abc\0"s, 66, "abd\0"s, -1},
        VarPair{"TextAfter", 66, "b\0"s, 66, "abc\0"s, 1},
        VarPair{"TextStopsAtNul", 66, "ab\0x"s, 66, "ab\0y"s, 0},
        // Texts that do not end in NUL: the end of each buffer counts as NUL.
        VarPair{"UnterminatedEqualsTerminated", 66, "abc", 66, "abc\0"s, 0},
        VarPair{"UnterminatedPair", 66, "abc", 66, "abd", -1},
        VarPair{"UnterminatedPrefix", 66, "ab", 66, "abc", -1},
        VarPair{"UnterminatedLonger", 66, "abcd", 66, "abc", 1},
        VarPair{"ShorterKeyOfVariableKind", 64, "ab", 64, "abcd", -1},
        VarPair{"ShorterItemOfVariableKind", 64, "abcd", 64, "ab", 1},
        VarPair{"BytesBefore", 64, "\x01\x02"s, 64, "\x01\x03"s, -1},
        VarPair{"BytesEqual", 64, "\x01\x02"s, 64, "\x01\x02"s, 0},
        VarPair{"BothEmpty", 64, "", 64, "", 0},
        VarPair{"EmptyItem", 64, "a", 64, "", 1},
        VarPair{"EmptyKey", 64, "", 64, "a", -1},
        VarPair{"EmptyTextItem", 66, "a\0"s, 66, "", 1}),
    [](const ::testing::TestParamInfo<VarPair>& info) { return info.param.name; });

TEST(Compare, RefusalsAndPointerOrder) {
    QELCompareVarImpl<> byValue;
    QELVarImpl<> v(1u);
    int32_t r = 0;
    EXPECT_EQ(byValue.Compare(nullptr, static_cast<iQELVar*>(&v), &v), -8);
    EXPECT_EQ(byValue.Compare(&r, nullptr, &v), -8);
    EXPECT_EQ(byValue.Compare(&r, static_cast<iQELVar*>(&v), nullptr), -8);

    QELComparePtrImpl<> byPointer;
    // Both items sit in one array, so the first has the lower address and the expected order is
    // certain. Their null journal is fine as long as nothing releases them.
    CountingItem items[2] = {{nullptr, "a"}, {nullptr, "b"}};
    EXPECT_EQ(byPointer.Compare(nullptr, &items[0], &items[0]), -8);
    ASSERT_EQ(byPointer.Compare(&r, &items[0], &items[1]), 0);
    EXPECT_EQ(r, -1);
    byPointer.Compare(&r, &items[1], &items[0]);
    EXPECT_EQ(r, 1);
    byPointer.Compare(&r, &items[1], &items[1]);
    EXPECT_EQ(r, 0);

    // Find with a value comparison matches by contents.
    QELVarsImpl<> list(0);
    list.Append(Text("x"));
    list.Append(Text("needle"));
    QELVarImpl<> key("needle");
    int32_t index = -5;
    // The key is a separate object from the list's entry, so only the comparison by contents can
    // give index 1; a search by address would miss.
    EXPECT_EQ(list.Find(&index, static_cast<iQELVar*>(&key), &byValue), 0);
    EXPECT_EQ(index, 1);
}

struct BundlesFixture {
    BundlesFixture() : list(1) {
        for (FakeBundle* b : {&b1, &b2, &b3})
            list.Append(b);
    }
    // Two bundles share a title, so a title search shows which match comes first, while the ids
    // stay distinct. Declared before the list, they also outlive it.
    FakeBundle b1{1, "first"}, b2{2, "second"}, b3{3, "second"};
    QELBundlesImpl<> list; // borrows: the fakes live on the stack
};

// The last argument asks for a reference: with 0 the count stays at 1, with 1 it rises to 2 and
// the caller owes a Release. A bundle whose AddRef answers 0 yields 3 and a null output.
TEST(BundlesList, GetBundleAtAndFindById) {
    BundlesFixture f;
    iQELBundle* out = nullptr;
    EXPECT_EQ(f.list.GetBundleAt(&out, 1, 0), 0);
    EXPECT_EQ(out, &f.b2);
    EXPECT_EQ(f.b2.count, 1);
    EXPECT_EQ(f.list.GetBundleAt(&out, 1, 1), 0);
    EXPECT_EQ(f.b2.count, 2);
    EXPECT_EQ(f.list.GetBundleAt(&out, 3, 0), -8);
    EXPECT_EQ(f.list.GetBundleAt(nullptr, 0, 0), -8);
    f.b1.dying = true;
    EXPECT_EQ(f.list.GetBundleAt(&out, 0, 1), 3);
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(f.list.FindById(nullptr, 1, 0), -8);
    EXPECT_EQ(QELFindBundleById(&f.list, 3, 1), &f.b3);
    EXPECT_EQ(f.b3.count, 2);
    EXPECT_EQ(QELFindBundleById(&f.list, 3, 0), &f.b3);
    EXPECT_EQ(f.b3.count, 2);
    EXPECT_EQ(QELFindBundleById(&f.list, 9, 0), nullptr);
    // This bundle still refuses references, but none is asked for, so it is found.
    EXPECT_EQ(QELFindBundleById(&f.list, 1, 0), &f.b1);
    // Preset to a real bundle so that the null check below proves the failed search clears the
    // output.
    out = &f.b2;
    EXPECT_EQ(f.list.FindById(&out, 1, 1), 3); // dying: no reference to be had
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(QELFindBundleById(nullptr, 1, 0), nullptr);
}

TEST(BundlesList, FindByParam) {
    BundlesFixture f;
    QELVarImpl<> second("second");
    QELVarImpl<> id2(2u);
    iQELBundle* out = nullptr;
    EXPECT_EQ(f.list.FindByParam(&out, QELCC("titl"), nullptr, 0), -8);
    // A reference taken with no output to return it through could never be released, so this
    // combination is refused.
    EXPECT_EQ(f.list.FindByParam(nullptr, QELCC("titl"), &second, 1), -8);
    // out NULL with addRef 0 only tests for a match.
    EXPECT_EQ(f.list.FindByParam(nullptr, QELCC("titl"), &second, 0), 0);
    QELVarImpl<> none("none");
    EXPECT_EQ(f.list.FindByParam(nullptr, QELCC("titl"), &none, 0), 3);
    EXPECT_EQ(f.b2.count, 1);

    EXPECT_EQ(f.list.FindByParam(&out, QELCC("titl"), &second, 1), 0);
    EXPECT_EQ(out, &f.b2); // the first match in list order
    EXPECT_EQ(f.b2.count, 2);
    // Matches the id value 2 by contents, through the same path as the title search; no reference
    // is asked for.
    EXPECT_EQ(f.list.FindByParam(&out, QELCC("bpid"), &id2, 0), 0);
    EXPECT_EQ(out, &f.b2);
    f.b2.dying = true;
    EXPECT_EQ(f.list.FindByParam(&out, QELCC("bpid"), &id2, 1), 3);
    EXPECT_EQ(out, nullptr);
    // An unterminated text key from outside is compared within its bytes.
    auto raw = Exact(66, "second");
    // The key holds 6 bytes and the stored title 7 with its NUL; they match because the end of the
    // key's buffer counts as NUL.
    EXPECT_EQ(f.list.FindByParam(&out, QELCC("titl"), raw.get(), 0), 0);
    EXPECT_EQ(out, &f.b2);
}

TEST(BundlesList, AppendBundlesTakesReferencesWhenAsked) {
    BundlesFixture f;
    // Borrows, so it does not give back the references taken for it; the fakes only count them,
    // and real bundles would need an owning list.
    QELBundlesImpl<> copy(1);
    EXPECT_EQ(copy.AppendBundles(nullptr, 0, QEL_LIST_ALL, 1, 0), -8);
    EXPECT_EQ(copy.AppendBundles(&copy, 0, QEL_LIST_ALL, 1, 0), -8);
    EXPECT_EQ(copy.AppendBundles(nullptr, 0, 0, 1, 0), 0);
    // Starting at index 1 copies the second and third bundles and takes one reference on each,
    // leaving the first at 1.
    EXPECT_EQ(copy.AppendBundles(&f.list, 1, QEL_LIST_ALL, 1, 0), 0);
    EXPECT_EQ(QELGetListCount(&copy), 2u);
    EXPECT_EQ(f.b1.count, 1);
    EXPECT_EQ(f.b2.count, 2);
    EXPECT_EQ(f.b3.count, 2);
    // A bundle that refuses a reference stops the walk, unless told to go on.
    copy.RemoveAll();
    f.b2.dying = true;
    // The first bundle is appended, then the second refuses and the walk ends with 3. What was
    // already appended stays, so a caller must handle a partly filled list.
    EXPECT_EQ(copy.AppendBundles(&f.list, 0, QEL_LIST_ALL, 1, 0), 3);
    EXPECT_EQ(QELGetListCount(&copy), 1u);
    copy.RemoveAll();
    // With the last argument set, the refusing bundle is skipped and the call succeeds with the
    // first and third.
    EXPECT_EQ(copy.AppendBundles(&f.list, 0, QEL_LIST_ALL, 1, 1), 0);
    EXPECT_EQ(QELGetListCount(&copy), 2u);
}

// The accessors turn a null object or a failed call into 0 or null, so calls can be nested without
// checking each step. Reading index 0 of an empty list and asking for an unknown parameter both
// give null.
TEST(ListAccessors, NullAndFailingLists) {
    EXPECT_EQ(QELGetListCount(nullptr), 0u);
    EXPECT_EQ(QELGetListItem(nullptr, 0), nullptr);
    QELListImpl<> empty(1);
    EXPECT_EQ(QELGetListItem(&empty, 0), nullptr);
    FakeBundle b(5);
    EXPECT_STREQ(QELGetBundleIid(&b), "{fake-iid}");
    EXPECT_EQ(QELGetBundleIid(nullptr), nullptr);
    EXPECT_EQ(QELGetVarU32(QELGetBundleParam(&b, QELCC("bpid"))), 5u);
    EXPECT_EQ(QELGetBundleParam(&b, QELCC("none")), nullptr);
    EXPECT_EQ(QELGetBundleParam(nullptr, QELCC("bpid")), nullptr);
}

} // namespace
