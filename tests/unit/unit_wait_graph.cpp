// The wait graph: owner locks that refuse the one wait that would close a
// cycle, and waits for a thread's end recorded beside them.
#include "connection/wait_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using tev::connection::OwnerLock;
using tev::connection::WaitGraph;

DWORD Self() { return ::GetCurrentThreadId(); }

bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000 && !condition(); ++i) ::Sleep(1);
    return condition();
}

// A thread that runs steps handed to it, so a test can make it take and wait
// for locks while the test thread does the same.
class Helper {
public:
    Helper() : thread_([this] { Run(); }) {
        EXPECT_TRUE(WaitUntil([&] { return id_.load() != 0; }));
    }
    ~Helper() {
        Do([this] { quit_ = true; });
        thread_.join();
    }
    DWORD Id() const { return id_.load(); }
    // Hands a step over; returns at once.
    void Do(std::function<void()> step) {
        EXPECT_TRUE(WaitUntil([&] { return !busy_.load(); }));
        step_ = std::move(step);
        busy_.store(true);
    }
    bool Idle() const { return !busy_.load(); }

private:
    void Run() {
        id_.store(Self());
        while (!quit_) {
            if (busy_.load()) {
                step_();
                busy_.store(false);
            } else {
                ::Sleep(1);
            }
        }
    }
    std::atomic<DWORD> id_{0};
    std::atomic<bool> busy_{false};
    bool quit_ = false;
    std::function<void()> step_;
    std::thread thread_;
};

TEST(OwnerLock, IsReentrantForItsOwnerAndExcludesOthers) {
    OwnerLock lock;
    ASSERT_TRUE(lock.Acquire(Self()));
    ASSERT_TRUE(lock.Acquire(Self()));
    Helper other;
    std::atomic<bool> taken{false};
    other.Do([&] {
        taken.store(lock.Acquire(other.Id()));
        lock.Release(other.Id());
    });
    ASSERT_TRUE(WaitUntil([&] { return WaitGraph::IsWaiting(other.Id()); }));
    lock.Release(Self());
    ::Sleep(20);
    EXPECT_FALSE(taken.load()) << "still held once";
    lock.Release(Self());
    ASSERT_TRUE(WaitUntil([&] { return other.Idle(); }));
    EXPECT_TRUE(taken.load());
    EXPECT_FALSE(WaitGraph::IsWaiting(other.Id()));
}

// Two threads, each holding one lock and asking for the other's: the second
// to ask is refused, the first gets its lock once the second lets go.
TEST(OwnerLock, RefusesTheWaitThatClosesACycle) {
    OwnerLock a;
    OwnerLock b;
    Helper other;
    std::atomic<int> otherGotA{-1};
    ASSERT_TRUE(a.Acquire(Self()));
    other.Do([&] { ASSERT_TRUE(b.Acquire(other.Id())); });
    ASSERT_TRUE(WaitUntil([&] { return other.Idle(); }));
    other.Do([&] {
        otherGotA.store(a.Acquire(other.Id()) ? 1 : 0);
        a.Release(other.Id());
        b.Release(other.Id());
    });
    ASSERT_TRUE(WaitUntil([&] { return WaitGraph::IsWaiting(other.Id()); }));

    EXPECT_FALSE(b.Acquire(Self())) << "b's owner waits for this thread";
    EXPECT_FALSE(WaitGraph::IsWaiting(Self()));
    a.Release(Self());
    ASSERT_TRUE(WaitUntil([&] { return other.Idle(); }));
    EXPECT_EQ(otherGotA.load(), 1);
    EXPECT_TRUE(b.Acquire(Self())) << "free again";
    b.Release(Self());
}

// A chain through a wait for a thread's end: this thread holds the lock,
// the helper waits for it, and waiting for the helper's end is refused; a
// wait for a thread that waits for nobody is recorded.
TEST(WaitGraph, AWaitForAThreadWaitingForTheCallerIsRefused) {
    OwnerLock lock;
    Helper other;
    ASSERT_TRUE(lock.Acquire(Self()));
    other.Do([&] {
        if (lock.Acquire(other.Id())) lock.Release(other.Id());
    });
    ASSERT_TRUE(WaitUntil([&] { return WaitGraph::IsWaiting(other.Id()); }));
    EXPECT_FALSE(WaitGraph::BeginWaitForThread(Self(), other.Id()));
    EXPECT_FALSE(WaitGraph::IsWaiting(Self()));
    lock.Release(Self());
    ASSERT_TRUE(WaitUntil([&] { return other.Idle(); }));

    ASSERT_TRUE(WaitGraph::BeginWaitForThread(Self(), other.Id()));
    EXPECT_TRUE(WaitGraph::IsWaiting(Self()));
    // Now the helper asking for a lock this thread holds closes the cycle.
    ASSERT_TRUE(lock.Acquire(Self()));
    std::atomic<int> helperGot{-1};
    other.Do([&] { helperGot.store(lock.Acquire(other.Id()) ? 1 : 0); });
    ASSERT_TRUE(WaitUntil([&] { return other.Idle(); }));
    EXPECT_EQ(helperGot.load(), 0);
    WaitGraph::EndWaitForThread(Self());
    lock.Release(Self());
}

// Three threads in a ring: whoever closes it is refused, wherever it starts.
TEST(WaitGraph, ARingOfThreeIsBrokenByTheLastToWait) {
    OwnerLock first;
    OwnerLock second;
    Helper middle;
    Helper last;
    ASSERT_TRUE(first.Acquire(Self()));
    middle.Do([&] { second.Acquire(middle.Id()); });
    ASSERT_TRUE(WaitUntil([&] { return middle.Idle(); }));
    // last waits for middle's end; middle waits for first, held here.
    std::atomic<bool> ringChecked{false};
    last.Do([&] {
        if (WaitGraph::BeginWaitForThread(last.Id(), middle.Id())) {
            while (!ringChecked.load()) ::Sleep(1);
            WaitGraph::EndWaitForThread(last.Id());
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return WaitGraph::IsWaiting(last.Id()); }));
    middle.Do([&] {
        if (first.Acquire(middle.Id())) first.Release(middle.Id());
        second.Release(middle.Id());
    });
    ASSERT_TRUE(WaitUntil([&] { return WaitGraph::IsWaiting(middle.Id()); }));
    // This thread waiting for last's end would close the ring.
    EXPECT_FALSE(WaitGraph::BeginWaitForThread(Self(), last.Id()));
    ringChecked.store(true);
    first.Release(Self());
    ASSERT_TRUE(WaitUntil([&] { return middle.Idle() && last.Idle(); }));
}

}  // namespace
