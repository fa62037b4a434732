/*
 * Checks the lifetime rules of the reference-counting base classes and the locking rules of the
 * read-write mutex. The test objects report their destruction through an int owned by the test,
 * which can still be read once the object is gone. The lock tests start a second thread, give it
 * time to run into the lock, check that it has not got through, then release the lock and join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "framework/qel_obj.h"

namespace {

// A new object already holds one reference, so the first AddRef returns 2. When m_addRef is set,
// the destructor tries to take a reference and stores the answer for the test.
struct Counted : QELRefImpl<iQELRef> {
    explicit Counted(int* destroyed, int* addRefInDtor = nullptr) : m_destroyed(destroyed), m_addRef(addRefInDtor) {}
    ~Counted() override {
        ++*m_destroyed;
        if (m_addRef)
            *m_addRef = AddRef();
    }
    int32_t Count() const { return m_count.load(); }
    int* m_destroyed;
    int* m_addRef;
};

// Has no count to run down: a single Release destroys it and returns 0.
struct Single : QELObjImpl<iQELObj> {
    explicit Single(int* destroyed) : m_destroyed(destroyed) {}
    ~Single() override { ++*m_destroyed; }
    int* m_destroyed;
};

TEST(RefCount, CountsAndDestroysAtZero) {
    int destroyed = 0;
    auto* obj = new Counted(&destroyed);
    EXPECT_EQ(obj->AddRef(), 2);
    EXPECT_EQ(obj->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(obj->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, AddRefDuringDestructionIsRefused) {
    // addRef starts at -1, so the 0 expected later must come from the refused AddRef. A reference
    // granted there would point to an object already being destroyed.
    int destroyed = 0, addRef = -1;
    auto* obj = new Counted(&destroyed, &addRef);
    obj->Release();
    EXPECT_EQ(addRef, 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, UncountedReleaseDestroys) {
    int destroyed = 0;
    auto* obj = new Single(&destroyed);
    EXPECT_EQ(obj->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, GuardsAcceptNull) {
    QELRefGuard a(nullptr);
    QELLockGuard b(static_cast<xtl::base_mutex_iface<int>*>(nullptr));
    QELLockGuard c(static_cast<xtl::base_rwmutex_iface<int>*>(nullptr));
    QELWriteGuard d(nullptr);
    SUCCEED();
}

TEST(RefCount, LockNestsAndDelaysAnotherThreadsRelease) {
    int destroyed = 0;
    auto* obj = new Counted(&destroyed);
    // Two references: one is dropped by the other thread, the last one by this test at the end.
    obj->AddRef();
    std::atomic<bool> released{false};
    // Declared outside the guarded block because the join must come after both guards are gone;
    // joining inside would wait for a Release that itself waits for this thread.
    std::thread other;
    {
        QELRefGuard outer(obj);
        QELRefGuard inner(obj); // recursive
        other = std::thread([&] {
            obj->Release();
            released = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(released.load()) << "a Release waits for the holder of Lock";
        // The count is still 2, so the waiting Release has not yet subtracted its reference.
        EXPECT_EQ(obj->Count(), 2);
    }
    other.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(obj->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(RwMutex, OwnReadLocksDoNotBlockTheWriterButForeignOnesDo) {
    xtl::rwmutex_impl<int> rw;
    rw.lock_read();
    rw.lock_read();
    // The only readers are this thread: the write lock is granted at once, and nests.
    EXPECT_TRUE(rw.try_lock_write());
    // A second write level on the same thread; each level needs its own unlock_write before the
    // two read levels are left alone again.
    rw.lock_write();
    rw.unlock_write();
    rw.unlock_write();

    std::promise<void> started;
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        started.set_value();
        rw.lock_write();
        wrote = true;
        rw.unlock_write();
    });
    // Waiting for the signal makes the 30 ms count from when the writer is running, not from when
    // it was created.
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(wrote.load());
    rw.unlock_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(wrote.load()) << "one read level is still held";
    rw.unlock_read();
    writer.join();
    EXPECT_TRUE(wrote.load());
}

TEST(RwMutex, ReadersDoNotWaitForEachOther) {
    xtl::rwmutex_impl<int> rw;
    rw.lock_read();
    auto other = std::async(std::launch::async, [&] {
        rw.lock_read();
        // Both threads hold a read level here. A thread's own level does not stop its write lock,
        // as the test above shows, so the refusal comes from the main thread's level.
        bool writable = rw.try_lock_write();
        rw.unlock_read();
        return writable;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(other.get()) << "a foreign reader blocks try_lock_write";
    rw.unlock_read();
    EXPECT_TRUE(rw.try_lock_write());
    rw.unlock_write();
}

} // namespace
