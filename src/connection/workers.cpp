#include "connection/serial_connection.h"
#include "connection/worker_identity.h"

#include <new>

namespace tev::connection {

WorkerIdentity& CallingThreadIdentity() {
    static thread_local WorkerIdentity identity;
    return identity;
}

const Worker* SerialConnection::CallingWorker() const {
    const WorkerIdentity& identity = CallingThreadIdentity();
    return identity.connection == this ? identity.worker : nullptr;
}

bool SerialConnection::HasReceiveWorker() const {
    return std::atomic_load(&receiveWorker_) != nullptr;
}

bool SerialConnection::HasRetryWorker() const {
    return std::atomic_load(&retryWorker_) != nullptr;
}

// The start block holds the connection and the worker's own record, so both
// outlive whatever the host does to the port from a callback on this thread;
// they are released before the thread ends.
DWORD SerialConnection::WorkerThreadProc(void* argument) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    start->worker->threadId.store(start->connection->Self());
    CallingThreadIdentity() = WorkerIdentity{start->connection.get(), start->worker.get()};
    (start->connection.get()->*start->loop)(*start->worker);
    CallingThreadIdentity() = WorkerIdentity{};
    return 0;
}

std::shared_ptr<Worker> SerialConnection::StartWorker(WorkerLoop loop, int priority, bool wakeable) {
    std::shared_ptr<Worker> worker;
    WorkerStart* start = nullptr;
    try {
        worker = std::make_shared<Worker>();
        start = new WorkerStart{shared_from_this(), worker, loop};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    platform::SyncApi& sync = platform_.sync;
    worker->stopEvent = platform::OwnedHandle(sync, sync.CreateEventObject(TRUE, FALSE));
    if (wakeable) worker->wakeEvent = platform::OwnedHandle(sync, sync.CreateEventObject(FALSE, FALSE));
    if (!worker->stopEvent.Valid() || (wakeable && !worker->wakeEvent.Valid())) {
        delete start;
        return nullptr;
    }
    worker->running.store(1);
    DWORD threadId = 0;
    HANDLE thread = platform_.threads.StartThread(&SerialConnection::WorkerThreadProc, start,
                                                  priority, &threadId);
    if (thread == nullptr) {
        delete start;
        return nullptr;
    }
    worker->threadId.store(threadId);
    worker->thread = platform::OwnedHandle(sync, thread);
    return worker;
}

void SerialConnection::StopWorker(Worker& worker) {
    ClearRunFlag(worker);
    WakeToStop(worker);
}

void SerialConnection::ClearRunFlag(Worker& worker) {
    if (worker.threadId.load() == Self()) worker.selfStopped.store(true);
    worker.running.store(0);
}

void SerialConnection::WakeToStop(Worker& worker) { platform_.sync.SetEvent(worker.stopEvent.Get()); }

// A worker that is waiting for the calling thread is blocked in a lock or in
// a wait for another worker's end, so it has nothing outstanding on the port
// and will not touch it again once it resumes: not waiting for it is safe.
void SerialConnection::WaitForWorkerEnd(const Worker& worker) {
    DWORD self = Self();
    DWORD target = worker.threadId.load();
    if (target == self || !worker.thread.Valid()) return;
    if (!WaitGraph::BeginWaitForThread(self, target)) return;
    platform_.sync.WaitForSingleObject(worker.thread.Get(), INFINITE);
    WaitGraph::EndWaitForThread(self);
}

void SerialConnection::WakeRetryWorker() {
    std::shared_ptr<Worker> retry = std::atomic_load(&retryWorker_);
    if (retry != nullptr && retry->wakeEvent.Valid()) platform_.sync.SetEvent(retry->wakeEvent.Get());
}

}  // namespace tev::connection
