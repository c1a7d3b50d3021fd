/*
 * Lets a test measure its own process (CPU time, thread count), run a call that may hang under a
 * time limit, and leave the process when it cannot go on.
 */
#include "rig/serial_rig.h"

#include <tlhelp32.h>

#include <cstdio>

namespace tevrig {

double ProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // FILETIME counts 100 ns ticks, 10000 to a millisecond: 25000 ticks give 2.5.
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
}

int ProcessThreadCount() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of all processes, so the owner decides.
        if (entry.th32OwnerProcessID == self) ++count;
        entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);
    return count;
}

int WaitForThreadCountAtMost(int limit, DWORD timeoutMs) {
    double deadline = NowMs() + timeoutMs;
    int count = ProcessThreadCount();
    // A failed snapshot's -1 ends the wait at once too, and is returned as it is.
    while (count > limit && NowMs() < deadline) {
        ::Sleep(10);
        count = ProcessThreadCount();
    }
    return count;
}

}  // namespace tevrig

namespace tevrig {

// Runs fn on a thread of its own and reports whether it returned in time. After a time-out fn goes
// on running, so whatever it captures by reference must outlive it.
bool CallWithin(DWORD timeoutMs, std::function<void()> fn) {
    struct Shared {
        std::function<void()> fn;
        HANDLE done;
        static DWORD WINAPI Run(void* argument) {
            auto* state = static_cast<Shared*>(argument);
            state->fn();
            ::SetEvent(state->done);
            ::CloseHandle(state->done);
            delete state;
            return 0;
        }
    };
    // Shared state outlives a stuck call: the thread owns it.
    auto* shared = new Shared{std::move(fn), ::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    // Each side gets its own handle to the event, so the caller can close its one after a time-out
    // while the thread can still signal the other.
    HANDLE done = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), shared->done, ::GetCurrentProcess(), &done, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    // A Win32 thread, not a detached std::thread: winpthreads' detach throws
    // ESRCH ("No such process") when the thread has already ended.
    HANDLE thread = ::CreateThread(nullptr, 0, &Shared::Run, shared, 0, nullptr);
    if (thread == nullptr) {
        ::CloseHandle(shared->done);
        ::CloseHandle(done);
        delete shared;
        return false;
    }
    ::CloseHandle(thread);
    bool returned = ::WaitForSingleObject(done, timeoutMs) == WAIT_OBJECT_0;
    ::CloseHandle(done);
    return returned;
}

void AbandonProcess(const std::string& why) {
    std::fprintf(stderr, "\nabandoning the test process: %s\n", why.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    // ExitProcess does not unwind the stack, so destructors of rig objects there will not stop
    // their Linux processes.
    EndNotedLinuxProcesses();
    ::ExitProcess(3);
}

}  // namespace tevrig
