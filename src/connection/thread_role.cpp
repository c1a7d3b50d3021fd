/*
 * Keeps one role per thread, so asking about the calling thread needs no lock; only the away
 * counter can be shared.
 */
#include "connection/thread_role.h"

namespace tev::connection {
namespace {

struct Role {
    bool worker = false;
    int callbackDepth = 0;
    std::atomic<int>* away = nullptr;
};

Role& Calling() {
    static thread_local Role role;
    return role;
}

}  // namespace

void ThreadRole::MarkWorker(bool worker, std::atomic<int>* away) {
    Calling().worker = worker;
    // Dropped on unmarking, so later callbacks no longer touch a counter that may be gone.
    Calling().away = worker ? away : nullptr;
}
bool ThreadRole::IsWorker() { return Calling().worker; }
int ThreadRole::CallbackDepth() { return Calling().callbackDepth; }

void ThreadRole::Enter() {
    Role& role = Calling();
    ++role.callbackDepth;
    // Nested callbacks count too: two deep adds 2, and the inner Leave still leaves 1.
    if (role.away != nullptr) role.away->fetch_add(1);
}

void ThreadRole::Leave() {
    Role& role = Calling();
    --role.callbackDepth;
    if (role.away != nullptr) role.away->fetch_sub(1);
}

}  // namespace tev::connection
