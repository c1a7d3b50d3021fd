// How many worker threads fit in one process: started the way the library
// starts its workers (256 KB of stack reserved) against the executable's
// default reservation. An open port has one or two workers, so this bounds
// how many ports a host can keep open; in a 32-bit process the address space
// runs out first. Prints a "ROW" line for bench/run.sh.
#include "bench_common.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr SIZE_T kLibraryReservation = 256 * 1024;  // as the library's binding
constexpr int kAtMost = 20000;

DWORD WINAPI Idle(void* stop) {
    ::WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
    return 0;
}

// Threads started with reservation (0: the executable's default) until one
// cannot be; all of them then end.
int ThreadsThatFit(SIZE_T reservation) {
    HANDLE stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    while (static_cast<int>(threads.size()) < kAtMost) {
        HANDLE thread = ::CreateThread(nullptr, reservation, Idle, stop,
                                       reservation != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
        if (thread == nullptr) break;
        threads.push_back(thread);
    }
    ::SetEvent(stop);
    for (HANDLE thread : threads) {
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    ::CloseHandle(stop);
    return static_cast<int>(threads.size());
}

}  // namespace

int main() {
    int ours = ThreadsThatFit(kLibraryReservation);
    int floor = ThreadsThatFit(0);
    std::string note = std::string(sizeof(void*) == 4 ? "32-bit" : "64-bit") +
                       " process; ours: threads with 256 KB of stack reserved, as the library starts its "
                       "workers (1 per open port, 2 with a retry timer); reference: the executable's default "
                       "reservation; at most " + std::to_string(kAtMost) + "; under Wine each thread also "
                       "takes Wine's own per-thread areas";
    bench::Row("12", "worker threads that fit in one process", std::to_string(ours), std::to_string(floor),
               bench::Ratio(ours, floor), "", note);
    return 0;
}
