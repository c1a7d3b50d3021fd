// Waits of one library thread for another. Callbacks may call any export for
// any port, so a host can build a cycle of waits: a worker inside its RecvProc
// closing a second port whose worker, inside its own RecvProc, closes the
// first; two threads inside StateProcs of two ports, each sending on the
// other's port. Every such wait is recorded here before it blocks, and a wait
// that would close a cycle (the thread waited for is, directly or through
// others, waiting for the caller) is refused: the caller goes on without
// waiting, which is always safe for the waits below (each says why).
#pragma once

#include <windows.h>

#include <condition_variable>

namespace tev::connection {

// A lock that one thread owns at a time, re-entrant for its owner.
class OwnerLock {
public:
    OwnerLock() = default;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

    // Takes the lock for thread self, waiting while another thread owns it.
    // false, without the lock, when the owner is waiting for self.
    bool Acquire(DWORD self);
    void Release(DWORD self);

private:
    friend DWORD OwnerOfLock(const OwnerLock& lock);
    // Guarded by the graph's mutex.
    DWORD owner_ = 0;
    int depth_ = 0;
    std::condition_variable released_;
};

class WaitGraph {
public:
    // Records that self is about to wait for thread target to end; false, with
    // nothing recorded, when target is waiting for self.
    static bool BeginWaitForThread(DWORD self, DWORD target);
    static void EndWaitForThread(DWORD self);
    // Whether thread is blocked in one of the waits above (for tests).
    static bool IsWaiting(DWORD thread);
};

// Holds an OwnerLock for one scope, if it could be taken.
class OwnerLockScope {
public:
    OwnerLockScope(OwnerLock& lock, DWORD self) : lock_(lock), self_(self), held_(lock.Acquire(self)) {}
    OwnerLockScope(const OwnerLockScope&) = delete;
    OwnerLockScope& operator=(const OwnerLockScope&) = delete;
    ~OwnerLockScope() {
        if (held_) lock_.Release(self_);
    }
    bool Held() const { return held_; }
    void Unlock() {
        if (held_) lock_.Release(self_);
        held_ = false;
    }

private:
    OwnerLock& lock_;
    DWORD self_;
    bool held_;
};

}  // namespace tev::connection
