#include "connection/serial_connection.h"
#include "connection/thread_role.h"
#include "trace/trace.h"

#include <new>

namespace tev::connection {

bool SerialConnection::HasReceiveWorker() const {
    std::shared_ptr<PortSession> session = CurrentSession();
    return session != nullptr && session->receiveWorker != nullptr;
}

bool SerialConnection::HasRetryWorker() const {
    std::shared_ptr<PortSession> session = CurrentSession();
    return session != nullptr && session->retryWorker != nullptr;
}

// The start block holds the connection, the session and the worker's own
// record, so all three outlive whatever the host does to the port from a
// callback on this thread; they are released before the thread ends.
DWORD SerialConnection::WorkerThreadProc(void* argument) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    SerialConnection& connection = *start->connection;
    start->worker->threadId.store(connection.platform_.threads.CurrentThreadId());
    ThreadRole::MarkWorker(true, &start->worker->away);
    trace::MarkThread(start->loop == &SerialConnection::ReceiveLoop ? trace::Role::Receive : start->loop == &SerialConnection::RetryLoop ? trace::Role::Retry : trace::Role::Reopen);
    (connection.*start->loop)(*start->session, *start->worker);
    start->worker->running.store(0);
    ThreadRole::MarkWorker(false);
    return 0;
}

std::shared_ptr<Worker> SerialConnection::CreateWorker(bool wakeable) {
    std::shared_ptr<Worker> worker;
    try {
        worker = std::make_shared<Worker>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    platform::SyncApi& sync = platform_.sync;
    worker->stopEvent = platform::OwnedHandle(sync, sync.CreateEventObject(TRUE, FALSE));
    if (wakeable) worker->wakeEvent = platform::OwnedHandle(sync, sync.CreateEventObject(FALSE, FALSE));
    if (!worker->stopEvent.Valid() || (wakeable && !worker->wakeEvent.Valid())) return nullptr;
    return worker;
}

bool SerialConnection::StartWorker(const std::shared_ptr<PortSession>& session,
                                   const std::shared_ptr<Worker>& worker, WorkerLoop loop,
                                   int priority) {
    WorkerStart* start = new (std::nothrow) WorkerStart{shared_from_this(), session, worker, loop};
    if (start == nullptr) return false;
    worker->running.store(1);
    DWORD threadId = 0;
    HANDLE thread = platform_.threads.StartThread(&SerialConnection::WorkerThreadProc, start,
                                                  priority, &threadId);
    if (thread == nullptr) {
        worker->running.store(0);
        delete start;
        return false;
    }
    worker->thread = platform::OwnedHandle(platform_.sync, thread);
    worker->threadId.store(threadId);
    return true;
}

// Only for a caller that may wait for others (thread_role.h): the workers
// have been told to stop and their I/O cancelled, so each ends as soon as a
// callback it is running returns.
void SerialConnection::JoinWorkers(PortSession& session) {
    DWORD self = platform_.threads.CurrentThreadId();
    for (Worker* worker : {session.retryWorker.get(), session.receiveWorker.get()}) {
        if (worker != nullptr && worker->thread.Valid() && worker->threadId.load() != self) {
            platform_.sync.WaitForSingleObject(worker->thread.Get(), INFINITE);
        }
    }
}

void SerialConnection::WakeWorker(Worker* worker) {
    if (worker != nullptr && worker->wakeEvent.Valid()) platform_.sync.SetEvent(worker->wakeEvent.Get());
}

void SerialConnection::WakeRetryWorker() {
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session != nullptr) WakeWorker(session->retryWorker.get());
}

}  // namespace tev::connection
