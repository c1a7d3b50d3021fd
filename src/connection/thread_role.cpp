#include "connection/thread_role.h"

namespace tev::connection {
namespace {

struct Role {
    bool worker = false;
    int callbackDepth = 0;
};

Role& Calling() {
    static thread_local Role role;
    return role;
}

}  // namespace

void ThreadRole::MarkWorker(bool worker) { Calling().worker = worker; }
bool ThreadRole::IsWorker() { return Calling().worker; }
int ThreadRole::CallbackDepth() { return Calling().callbackDepth; }
void ThreadRole::Enter() { ++Calling().callbackDepth; }
void ThreadRole::Leave() { --Calling().callbackDepth; }

}  // namespace tev::connection
