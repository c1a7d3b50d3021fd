// Events, sleeps and worker threads over the real Win32 binding, counting what
// is created and released and failing chosen creations. Sleeps are recorded
// with their requested length; long ones (the pauses of Close) can be cut
// short so that tests do not spend their time in them.
#pragma once

#include "call_log.h"
#include "platform/platform.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tev::fakes {

class FakeSync final : public platform::SyncApi {
public:
    explicit FakeSync(CallLog& log) : log_(log) {}

    HANDLE CreateEventObject(BOOL manualReset, BOOL initialState) override;
    BOOL SetEvent(HANDLE event) override;
    BOOL ResetEvent(HANDLE event) override;
    BOOL CloseHandle(HANDLE handle) override;
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
    // Counted like sleeps, by requested length.
    DWORD WaitForAny(DWORD count, const HANDLE* handles, DWORD milliseconds) override;
    void Sleep(DWORD milliseconds) override;

    // Scripting. n counts creations from now on: 1 is the next one.
    void FailEventCreation(int n, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
    // Sleeps longer than this many milliseconds sleep only this long.
    void SetSleepCap(DWORD milliseconds) { sleepCap_ = milliseconds; }
    // Thread handles handed out by FakeThreads, so their release is counted.
    void TrackThreadHandle(HANDLE thread);

    // Inspection.
    struct EventCreation {
        BOOL manualReset;
        BOOL initialState;
    };
    std::vector<EventCreation> EventCreations() const;
    int LiveEvents() const;
    int LiveThreadHandles() const;
    int CloseFailures() const;
    // Sleeps of exactly this length requested so far.
    int SleepCount(DWORD milliseconds) const;
    // Waits until SleepCount(milliseconds) has reached count.
    bool WaitForSleeps(DWORD milliseconds, int count, DWORD timeoutMs) const;
    // Timed waits for several handles of exactly this length so far.
    int TimedWaitCount(DWORD milliseconds) const;

private:
    CallLog& log_;
    mutable std::mutex mutex_;
    mutable std::condition_variable slept_;
    std::vector<EventCreation> creations_;
    std::set<HANDLE> events_;
    std::set<HANDLE> threads_;
    std::set<int> failAt_;
    DWORD failError_ = ERROR_NOT_ENOUGH_MEMORY;
    int createCalls_ = 0;
    int closeFailures_ = 0;
    std::map<DWORD, int> sleeps_;
    std::map<DWORD, int> timedWaits_;
    DWORD sleepCap_ = INFINITE;
};

class FakeThreads final : public platform::ThreadApi {
public:
    FakeThreads(CallLog& log, FakeSync& sync) : log_(log), sync_(sync) {}
    ~FakeThreads() override;

    HANDLE StartThread(platform::ThreadProc proc, void* argument, int priority,
                       DWORD* threadId) override;
    DWORD CurrentThreadId() override { return ::GetCurrentThreadId(); }
    bool PumpOneMessage() override { return platform::Win32Platform().threads.PumpOneMessage(); }
    // The real wait, its time-out cut to the cap (see SetWaitCap) and noted
    // for the worker that asked.
    DWORD WaitForAnyOrMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) override;

    // Waits of workers last at most this long, so that a worker whose
    // deadline comes from the hand-moved clock looks at it again soon.
    void SetWaitCap(DWORD milliseconds);
    // Waits made by the workers started at this priority, and the time-out
    // the last one asked for (before the cap).
    int WaitCalls(int priority) const;
    DWORD LastWaitAsked(int priority) const;
    // Waits until WaitCalls(priority) has reached count.
    bool WaitForWaitCalls(int priority, int count, DWORD timeoutMs) const;

    // n counts starts from now on: 1 is the next one.
    void FailStart(int n, DWORD error = ERROR_NOT_ENOUGH_MEMORY);

    struct Start {
        int priority;
        bool started;
        DWORD threadId;
    };
    std::vector<Start> Starts() const;
    int Running() const;
    // Id of the last thread started at this priority, 0 when none.
    DWORD LastThreadId(int priority) const;
    // Waits until every thread started at this priority has returned.
    bool WaitForEnd(int priority, DWORD timeoutMs) const;

    // Names used in the call log: "thread-start:receive", "thread-end:retry".
    static const char* RoleOf(int priority);

private:
    struct Trampoline;
    static DWORD Run(void* raw);
    void Ended(int priority);
    int PriorityOfCaller() const;  // with mutex_ held; -1000 when not a worker

    CallLog& log_;
    FakeSync& sync_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::vector<Start> starts_;
    std::map<int, int> running_;
    std::map<DWORD, int> priorityOfThread_;
    std::map<int, int> waitCalls_;
    std::map<int, DWORD> lastWaitAsked_;
    DWORD waitCap_ = INFINITE;
    mutable std::condition_variable waited_;
    std::set<int> failAt_;
    DWORD failError_ = ERROR_NOT_ENOUGH_MEMORY;
    int startCalls_ = 0;
};

}  // namespace tev::fakes
