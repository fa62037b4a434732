/*
 * Drives the memory, id and text calls of the core library through a CoreLib that the fixture
 * opens anew for each test. The calls return a status code and hand their result back through an
 * out pointer, so the tests check both. The heap tests free a large block, then ask for other
 * sizes and compare addresses to see whether that block came back. The id tests draw from the
 * library's own counters or from a counter of the caller, also from two threads at once. The text
 * tests map codes to strings and probe the edges of the known ranges.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core_lib.h"

namespace {

// Under the address sanitizer the heap keeps no freed block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

class Core : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test calls into a library
    // that did not open; dlerror() then gives the loader's reason.
    void SetUp() override { ASSERT_TRUE(core.Open()) << dlerror(); }
    CoreLib core;
};

TEST_F(Core, MemoryAcrossTheHeap) {
    // Without an out pointer there is nowhere to put the block, and both calls answer -1. Freeing
    // null counts as success.
    EXPECT_EQ(core.Malloc(16, nullptr), -1);
    EXPECT_EQ(core.Realloc(nullptr, 16, nullptr), -1);
    EXPECT_EQ(core.Free(nullptr), 0);

    void* p = nullptr;
    ASSERT_EQ(core.Malloc(16, &p), 0);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 16);
    void* q = nullptr;
    ASSERT_EQ(core.Realloc(p, 4096, &q), 0);
    // Index 15 is the last of the 16 bytes written before the block grew, so the whole old content
    // has to travel along.
    EXPECT_EQ(static_cast<unsigned char*>(q)[15], 0xAB);
    // A size of 0 keeps a valid block: no double free on the retry path, no leak.
    void* r = nullptr;
    ASSERT_EQ(core.Realloc(q, 0, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(core.Free(r), 0);
}

// Large freed blocks are handed out again for an allocation of about their size (not for one
// that would not fit, nor for one far smaller); each block has one holder at a time, and a
// handed-out block is a whole C-library block that realloc and free take.
// A block that grows step by step into the kept sizes (a part read as its bytes arrive) moves into
// a kept block with its bytes, and then stays where it is while it still fits.
TEST_F(Core, AGrowingBlockMovesIntoAKeptBlockAndStaysWhileItFits) {
    if (kAddressSanitizer) GTEST_SKIP() << "the heap keeps no freed block under the address sanitizer";
    constexpr size_t kKiB = 1024;
    void* kept = nullptr;
    ASSERT_EQ(core.Malloc(1024 * kKiB, &kept), 0);
    ASSERT_EQ(core.Free(kept), 0);
    void* p = nullptr;
    ASSERT_EQ(core.Malloc(300 * kKiB, &p), 0);
    // The kept block has 1024 KiB and twice the request is 600 KiB, so it is passed over here. The
    // request for 600 KiB below may take it, because 1024 is under 1200.
    ASSERT_NE(p, kept) << "a block more than twice the size asked stays kept";
    std::memset(p, 7, 300 * kKiB);
    void* grown = nullptr;
    ASSERT_EQ(core.Realloc(p, 600 * kKiB, &grown), 0);
    EXPECT_EQ(grown, kept);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[0], 7);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[300 * kKiB - 1], 7);
    void* full = nullptr;
    // 1000 KiB still fits into the 1024 KiB the block really has, so the address must not change
    // although the requested size grew from 600 KiB.
    ASSERT_EQ(core.Realloc(grown, 1000 * kKiB, &full), 0);
    EXPECT_EQ(full, grown);
    EXPECT_EQ(static_cast<unsigned char*>(full)[300 * kKiB - 1], 7);
    ASSERT_EQ(core.Free(full), 0);
}

TEST_F(Core, LargeBlocksAreReusedWholeAndHeldOnce) {
    constexpr size_t kMiB = 1u << 20;
    void* a = nullptr;
    ASSERT_EQ(core.Malloc(kMiB, &a), 0);
    std::memset(a, 1, kMiB);
    ASSERT_EQ(core.Free(a), 0);
    void* b = nullptr;
    // Realloc of null acts as an allocation. The request is 100 bytes short of the freed 1 MiB
    // block, near enough to get that block back.
    ASSERT_EQ(core.Realloc(nullptr, kMiB - 100, &b), 0);
    if (!kAddressSanitizer) {
        EXPECT_EQ(b, a) << "a freed block of the same size is used again";
    }
    std::memset(b, 2, kMiB - 100);
    void* bigger = nullptr;
    ASSERT_EQ(core.Realloc(b, 3 * kMiB, &bigger), 0);
    // The last byte of the old size, kMiB - 100, must survive the move to 3 MiB.
    EXPECT_EQ(static_cast<unsigned char*>(bigger)[kMiB - 101], 2);
    ASSERT_EQ(core.Free(bigger), 0);
    void* small = nullptr;
    // The 3 MiB block just freed is twelve times this request, so it must not be handed out for
    // it.
    ASSERT_EQ(core.Malloc(256 * 1024, &small), 0);
    EXPECT_NE(small, bigger) << "a block far larger than asked is kept for its own size";
    void* larger = nullptr;
    // A request of 4 MiB is more than the freed 3 MiB. Filling the whole block would write past
    // its end if a smaller one were handed out.
    ASSERT_EQ(core.Malloc(4 * kMiB, &larger), 0);
    std::memset(larger, 3, 4 * kMiB);
    EXPECT_EQ(core.Free(small), 0);
    EXPECT_EQ(core.Free(larger), 0);

    // Threads that take and give back blocks of a few sizes never share one.
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The sizes cycle through 300, 600 and 900 KiB, and the thread number shifts the
                // cycle, so the threads keep freeing blocks that fit another thread's next
                // request.
                const size_t size = (1 + (i + t) % 3) * 300 * 1024;
                void* p = nullptr;
                if (core.Malloc(size, &p) != 0) {
                    // Fatal assertions would only leave the lambda, so a failed allocation goes
                    // into the same tally as a damaged block, and the main thread checks it after
                    // the joins.
                    ++bad;
                    return;
                }
                auto* bytes = static_cast<unsigned char*>(p);
                // The mark is cut to one byte: thread 5 at step 299 gets 155 + 299 = 454, which
                // becomes 198. In the same step, threads have different marks.
                const unsigned char mark = static_cast<unsigned char>(t * 31 + i);
                std::memset(bytes, mark, size);
                // Yielding between the fill and the check gives another thread the chance to write
                // into the block if it was handed out twice.
                std::this_thread::yield();
                if (bytes[0] != mark || bytes[size / 2] != mark || bytes[size - 1] != mark) ++bad;
                core.Free(p);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

// A null counter selects the library's own counters, one for each id width. The 2-byte draw sits
// between 4-byte draws, yet it gets 1 and leaves no gap in 1, 2, 3. These values need counters
// nobody has drawn from before.
TEST_F(Core, ProcessCountersStartAtOneAndCountSeparately) {
    uint32_t a = 0, b = 0, c = 0;
    uint16_t s = 0;
    core.GenId(nullptr, &a, 4);
    core.GenId(nullptr, &b, 4);
    core.GenId(nullptr, &s, 2);
    core.GenId(nullptr, &c, 4);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(s, 1u);
}

// The two widths wrap differently. A 4-byte id turns to 1 where the next value would be 0xFFFFFF00
// or 0, while 0xFFFFFF50 simply goes on to 0xFFFFFF51. A 2-byte id turns to 1 for every tested
// value from 0xFF00 up, 0xFF50 included. Zero is not handed out in either table.
TEST_F(Core, IdWrapRules) {
    const struct {
        uint32_t before, id;
    } wide[] = {{0, 1},          {1, 2},          {0xFFFFFEFE, 0xFFFFFEFF}, {0xFFFFFEFF, 1},
                {0xFFFFFFFF, 1}, {0xFFFFFF50, 0xFFFFFF51}};
    for (const auto& c : wide) {
        uint32_t counter = c.before, id = 0;
        ASSERT_EQ(core.GenId(&counter, &id, 4), 0);
        EXPECT_EQ(id, c.id) << std::hex << c.before;
        EXPECT_EQ(counter, c.id);
    }
    const struct {
        uint16_t before, id;
    } narrow[] = {{0, 1}, {0xFEFF, 0xFF00}, {0xFF00, 1}, {0xFFFF, 1}, {0xFF50, 1}};
    for (const auto& c : narrow) {
        uint16_t counter = c.before, id = 0;
        ASSERT_EQ(core.GenId(&counter, &id, 2), 0);
        EXPECT_EQ(id, c.id) << std::hex << c.before;
    }
    uint32_t counter = 7, id = 0;
    // Only the widths 2 and 4 are used as valid ones here; width 3 is refused before the counter
    // moves.
    EXPECT_EQ(core.GenId(&counter, &id, 3), -8);
    EXPECT_EQ(counter, 7u);
    EXPECT_EQ(core.GenId(&counter, nullptr, 4), -8);
}

// Each id must be unique, so the set of both threads' draws has to hold 200000 entries. The
// counter starts at 0 and ends at the same number, far below the wrap, which shows that no step
// was lost.
TEST_F(Core, TwoThreadsNeverDrawTheSameId) {
    uint32_t counter = 0;
    constexpr int kPerThread = 100000;
    std::vector<uint32_t> ids[2];
    auto draw = [&](std::vector<uint32_t>& out) {
        out.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
            uint32_t id;
            core.GenId(&counter, &id, 4);
            out.push_back(id);
        }
    };
    // std::thread copies its arguments, so std::ref is needed for the ids to land in the vectors
    // read after the joins.
    std::thread t1(draw, std::ref(ids[0])), t2(draw, std::ref(ids[1]));
    t1.join();
    t2.join();
    std::set<uint32_t> all(ids[0].begin(), ids[0].end());
    all.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(all.size(), size_t(2 * kPerThread));
    EXPECT_EQ(counter, uint32_t(2 * kPerThread));
}

TEST_F(Core, ResultTexts) {
    const char* text = nullptr;
    EXPECT_EQ(core.ErrToStr(0, nullptr), -8);
    const struct {
        int code;
        const char* text;
    } known[] = {{0, "No error."},
                 {2, "Resource already exists."},
                 {10, "Value is empty."},
                 {-1, "Critical error."},
                 {-14, "Invalid Class ID."},
                 {-31, "Protocol error: Invalid message."},
                 {-43, "Invalid context."},
                 {-45, "Network security context failed."}};
    for (const auto& k : known) {
        ASSERT_EQ(core.ErrToStr(k.code, &text), 0) << k.code;
        EXPECT_STREQ(text, k.text);
    }
    int withText = 0;
    for (int code = -60; code <= 20; ++code) {
        // The address 1 is a marker that is compared but not read. It tells an untouched out
        // pointer from one that was set to null.
        const char* t = reinterpret_cast<const char*>(1);
        if (core.ErrToStr(code, &t) == 0)
            ++withText;
        else
            EXPECT_EQ(t, reinterpret_cast<const char*>(1)) << "out untouched for " << code;
    }
    // 0 to 10, and -1 to -45 without -4 and -44.
    EXPECT_EQ(withText, 11 + 43);
    for (int code : {-4, -44, 11, -46})
        EXPECT_EQ(core.ErrToStr(code, &text), 1) << code;
}

TEST_F(Core, SessionMessageTexts) {
    const char* text = nullptr;
    EXPECT_EQ(core.HintToStr(1, nullptr), -8);
    EXPECT_EQ(core.HintToStr(0, &text), 1);
    EXPECT_EQ(core.HintToStr(18, &text), 1);
    for (unsigned code = 1; code <= 17; ++code) {
        // Cleared in each round, so that the text of the previous code cannot pass for this one's.
        text = nullptr;
        ASSERT_EQ(core.HintToStr(code, &text), 0) << code;
        EXPECT_GT(std::strlen(text), 0u);
    }
    core.HintToStr(2, &text);
    EXPECT_STREQ(text, "Requested protocol version not supported.\nPlease upgrade your software and try again.");
    core.HintToStr(9, &text);
    EXPECT_STREQ(text, "The server is controlled in single-user mode now.\n\nDo you want to switch control to your session?");
    core.HintToStr(17, &text);
    EXPECT_STREQ(text, "The server does not support requested encryption mode.");
}

} // namespace
