/*
 * Passes event, wait, sleep and thread calls on to Win32, counts them, and fails the creations and
 * starts a test has picked. StartThread runs a worker through a Trampoline, which files the
 * worker's priority under its thread id before the procedure begins and notes its end afterwards.
 * A started handle is handed to FakeSync, whose CloseHandle accepts only handles it has on record.
 * Each class guards its records with its own mutex_. StartThread takes the lock of FakeSync while
 * holding its own, so FakeSync must not call into FakeThreads under its lock.
 */
#include "fake_sync_threads.h"

#include <chrono>
#include <string>

namespace tev::fakes {

HANDLE FakeSync::CreateEventObject(BOOL manualReset, BOOL initialState) {
    DWORD error = 0;
    HANDLE event = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the failure check, so EventCreations also lists the creations that were
        // made to fail.
        creations_.push_back(EventCreation{manualReset, initialState});
        int index = ++createCalls_;
        if (failAt_.erase(index) != 0) {
            error = failError_;
        } else {
            event = platform::Win32Platform().sync.CreateEventObject(manualReset, initialState);
            // Only real events enter the set; LiveEvents is its size, and CloseHandle takes them
            // out again.
            if (event != nullptr) events_.insert(event);
        }
    }
    log_.Add(error != 0 ? "CreateEvent failed" : "CreateEvent");
    // Set after the log call, so that nothing done while logging can replace the error the caller
    // is to read.
    if (error != 0) ::SetLastError(error);
    return event;
}

BOOL FakeSync::SetEvent(HANDLE event) { return ::SetEvent(event); }
BOOL FakeSync::ResetEvent(HANDLE event) { return ::ResetEvent(event); }

BOOL FakeSync::CloseHandle(HANDLE handle) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle leaves its set before the real close. Windows may give a closed handle's
        // value to a new object at once, and erasing afterwards could then drop the record of that
        // new object.
        bool known = events_.erase(handle) != 0 || threads_.erase(handle) != 0;
        if (!known) {
            // A second close of the same handle ends here too, since the first one erased it. The
            // real CloseHandle is not reached.
            ++closeFailures_;
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    return ::CloseHandle(handle);
}

DWORD FakeSync::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

DWORD FakeSync::WaitForAny(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++timedWaits_[milliseconds];
    }
    return ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

int FakeSync::TimedWaitCount(DWORD milliseconds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = timedWaits_.find(milliseconds);
    return found == timedWaits_.end() ? 0 : found->second;
}

void FakeSync::Sleep(DWORD milliseconds) {
    DWORD actual;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted under the requested length and before the pause begins, so WaitForSleeps can
        // return while the sleeper is still asleep.
        ++sleeps_[milliseconds];
        // With a cap of 20, Sleep(200) counts under 200 but lasts about 20 ms. The initial cap,
        // INFINITE, is the largest DWORD and shortens nothing.
        actual = milliseconds < sleepCap_ ? milliseconds : sleepCap_;
    }
    slept_.notify_all();
    // The pauses of Close go into the log; the polling sleeps would flood it.
    if (milliseconds >= 100) log_.Add("Sleep(" + std::to_string(milliseconds) + ")");
    ::Sleep(actual);
}

void FakeSync::FailEventCreation(int n, DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After 2 creations, n = 1 stores 3, the number the next call reaches when it increments the
    // counter. Zero would store a number already passed and never match. Several numbers can be
    // pending, but they share one failError_, the last one set.
    failAt_.insert(createCalls_ + n);
    failError_ = error;
}

void FakeSync::TrackThreadHandle(HANDLE thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(thread);
}

std::vector<FakeSync::EventCreation> FakeSync::EventCreations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return creations_;
}

int FakeSync::LiveEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(events_.size());
}

int FakeSync::LiveThreadHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

int FakeSync::CloseFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeFailures_;
}

int FakeSync::SleepCount(DWORD milliseconds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sleeps_.find(milliseconds);
    return found == sleeps_.end() ? 0 : found->second;
}

bool FakeSync::WaitForSleeps(DWORD milliseconds, int count, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return slept_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto found = sleeps_.find(milliseconds);
        return found != sleeps_.end() && found->second >= count;
    });
}

// Carries the start arguments into the new thread. Run owns and deletes it once the thread exists;
// if the real start fails, StartThread deletes it.
struct FakeThreads::Trampoline {
    FakeThreads* owner;
    platform::ThreadProc proc;
    void* argument;
    int priority;
};

const char* FakeThreads::RoleOf(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_HIGHEST: return "receive";
        case THREAD_PRIORITY_NORMAL: return "retry";
        default: return "other";
    }
}

FakeThreads::~FakeThreads() {
    // A worker left running would call into fakes that are going away.
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after 10 seconds, so a stuck worker delays the end of a test but does not hang it.
    ended_.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const auto& entry : running_) {
            if (entry.second != 0) return false;
        }
        return true;
    });
}

DWORD FakeThreads::Run(void* raw) {
    // Copied to the stack and freed first, so nothing is left to release if the procedure ends the
    // thread without returning.
    Trampoline trampoline = *static_cast<Trampoline*>(raw);
    delete static_cast<Trampoline*>(raw);
    {
        std::lock_guard<std::mutex> lock(trampoline.owner->mutex_);
        // Assignment rather than insert: Windows reuses thread ids, and a new worker must replace
        // the priority an earlier one left under the same id.
        trampoline.owner->priorityOfThread_[::GetCurrentThreadId()] = trampoline.priority;
    }
    DWORD code = trampoline.proc(trampoline.argument);
    trampoline.owner->Ended(trampoline.priority);
    return code;
}

void FakeThreads::Ended(int priority) {
    // Logged before the count drops, so a test that returns from WaitForEnd finds the entry
    // already in the log.
    log_.Add(std::string("thread-end:") + RoleOf(priority));
    std::lock_guard<std::mutex> lock(mutex_);
    --running_[priority];
    // Notified with the lock held, so the destructor cannot wake, return and destroy ended_ before
    // this call is done.
    ended_.notify_all();
}

HANDLE FakeThreads::StartThread(platform::ThreadProc proc, void* argument, int priority,
                                DWORD* threadId) {
    bool fail;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Matches the numbers FailStart stored; erasing makes each one fail a single start.
        fail = failAt_.erase(++startCalls_) != 0;
        if (fail) starts_.push_back(Start{priority, false, 0});
    }
    if (fail) {
        log_.Add(std::string("thread-start-failed:") + RoleOf(priority));
        ::SetLastError(failError_);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the real start. A short worker may end before StartThread returns, and
        // its decrement would otherwise bring the count to -1.
        ++running_[priority];
    }
    log_.Add(std::string("thread-start:") + RoleOf(priority));
    auto* trampoline = new Trampoline{this, proc, argument, priority};
    DWORD id = 0;
    HANDLE thread = platform::Win32Platform().threads.StartThread(&FakeThreads::Run, trampoline,
                                                                  priority, &id);
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread == nullptr) {
        // No thread was made, so Run will not free the trampoline or lower the count; both are
        // undone here.
        delete trampoline;
        --running_[priority];
        starts_.push_back(Start{priority, false, 0});
        return nullptr;
    }
    starts_.push_back(Start{priority, true, id});
    sync_.TrackThreadHandle(thread);
    if (threadId != nullptr) *threadId = id;
    return thread;
}

int FakeThreads::PriorityOfCaller() const {
    // Takes no lock itself: std::mutex is not recursive, and WaitForAnyOrMessage calls this while
    // holding it.
    auto found = priorityOfThread_.find(::GetCurrentThreadId());
    return found == priorityOfThread_.end() ? -1000 : found->second;
}

DWORD FakeThreads::WaitForAnyOrMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    DWORD capped = milliseconds;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int priority = PriorityOfCaller();
        // Noted before the wait starts. Calls from threads that are not workers are filed under
        // -1000.
        ++waitCalls_[priority];
        lastWaitAsked_[priority] = milliseconds;
        // A request of INFINITE with a cap of 20 waits at most 20 ms. The caller can therefore see
        // a time-out earlier than it asked for and must check its own deadline again.
        if (waitCap_ < capped) capped = waitCap_;
    }
    waited_.notify_all();
    return platform::Win32Platform().threads.WaitForAnyOrMessage(count, handles, capped);
}

void FakeThreads::SetWaitCap(DWORD milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    waitCap_ = milliseconds;
}

int FakeThreads::WaitCalls(int priority) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = waitCalls_.find(priority);
    return found == waitCalls_.end() ? 0 : found->second;
}

DWORD FakeThreads::LastWaitAsked(int priority) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = lastWaitAsked_.find(priority);
    return found == lastWaitAsked_.end() ? 0 : found->second;
}

bool FakeThreads::WaitForWaitCalls(int priority, int count, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return waited_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto found = waitCalls_.find(priority);
        return found != waitCalls_.end() && found->second >= count;
    });
}

void FakeThreads::FailStart(int n, DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAt_.insert(startCalls_ + n);
    failError_ = error;
}

std::vector<FakeThreads::Start> FakeThreads::Starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

int FakeThreads::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& entry : running_) count += entry.second;
    return count;
}

DWORD FakeThreads::LastThreadId(int priority) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searched from the newest start backwards, passing over failed ones, whose recorded id is 0.
    for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
        if (it->priority == priority && it->started) return it->threadId;
    }
    return 0;
}

bool FakeThreads::WaitForEnd(int priority, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto found = running_.find(priority);
        // Also true at once when no thread was ever started at this priority, so the start must
        // come before this wait.
        return found == running_.end() || found->second == 0;
    });
}

}  // namespace tev::fakes
