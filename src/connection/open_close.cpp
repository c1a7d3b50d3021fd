#include "connection/line_settings.h"
#include "connection/serial_connection.h"
#include "connection/worker_identity.h"

#include <new>

namespace tev::connection {

bool SerialConnection::HasReceiveWorker() const {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    return receiveWorker_ != nullptr;
}

bool SerialConnection::HasRetryWorker() const {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    return retryWorker_ != nullptr;
}

bool SerialConnection::LockLifecycle() {
    const Worker* worker = CallingWorker();
    if (worker == nullptr) {
        lifecycleLock_.lock();
        return true;
    }
    // A worker of this port may be waited for by whoever holds the lock,
    // unless it stopped itself.
    while (!lifecycleLock_.try_lock()) {
        if (worker->StoppedByOther()) return false;
        platform_.sync.Sleep(1);
    }
    if (worker->StoppedByOther()) {
        lifecycleLock_.unlock();
        return false;
    }
    return true;
}

// The start block holds the connection and the worker's own record, so both
// outlive whatever the host does to the port from a callback on this thread;
// they are released before the thread ends.
DWORD SerialConnection::WorkerThreadProc(void* argument) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    CallingThreadIdentity() = WorkerIdentity{start->connection.get(), start->worker.get()};
    (start->connection.get()->*start->loop)(*start->worker);
    CallingThreadIdentity() = WorkerIdentity{};
    return 0;
}

std::shared_ptr<Worker> SerialConnection::StartWorker(WorkerLoop loop, int priority) {
    std::shared_ptr<Worker> worker;
    WorkerStart* start = nullptr;
    try {
        worker = std::make_shared<Worker>();
        start = new WorkerStart{shared_from_this(), worker, loop};
    } catch (const std::bad_alloc&) {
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
    worker->thread = platform::OwnedHandle(platform_.sync, thread);
    return worker;
}

// Ends a worker's run and drops the reference. The calling thread never waits
// for itself: a worker closing its own port ends after its callback returns.
void SerialConnection::StopWorker(std::shared_ptr<Worker>& worker, bool wait) {
    if (worker == nullptr) return;
    worker->running.store(0);
    bool self = worker->threadId.load() == platform_.threads.CurrentThreadId();
    if (self) worker->selfStopped.store(true);
    if (wait && !self && worker->thread.Valid()) {
        platform_.sync.WaitForSingleObject(worker->thread.Get(), INFINITE);
    }
    worker.reset();
}

int SerialConnection::Open() {
    if (!LockLifecycle()) return 0;
    std::unique_lock<std::mutex> lifecycle(lifecycleLock_, std::adopt_lock);

    std::shared_ptr<const std::string> name = PortName();
    if (name->empty()) return 0;
    if (connected_.load() != 0) CloseLocked(false);

    platform::OwnedHandle readEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    if (!readEvent.Valid()) return 0;
    platform::OwnedHandle writeEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    if (!writeEvent.Valid()) return 0;

    platform::CommApi& comm = platform_.comm;
    platform::OwnedPort port(comm, comm.OpenDevice(DevicePathFor(*name).c_str(),
                                                   GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));
    if (!port.Valid()) return 0;

    std::uint32_t baudCode;
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        baudCode = settings_.baudCode;
    }
    comm.SetCommMask(port.Get(), EV_RXCHAR);
    comm.SetupComm(port.Get(), kQueueSize, kQueueSize);
    comm.PurgeComm(port.Get(), kPurgeAll);
    std::uint32_t rate = BaudRateFromIndex(baudCode);
    COMMTIMEOUTS timeouts = PortTimeouts(rate);
    comm.SetCommTimeouts(port.Get(), &timeouts);
    // A failed GetCommState leaves the fields the library does not set zero.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    comm.GetCommState(port.Get(), &dcb);
    ApplyLineSettings(dcb, rate);
    if (!comm.SetCommState(port.Get(), &dcb)) return 0;

    readOverlapped_ = OVERLAPPED{};
    readOverlapped_.hEvent = readEvent.Get();
    writeOverlapped_ = OVERLAPPED{};
    writeOverlapped_.hEvent = writeEvent.Get();
    readEvent_ = std::move(readEvent);
    writeEvent_ = std::move(writeEvent);
    portHandle_ = std::move(port);
    connected_.store(1);
    std::uint32_t generation = ++openGeneration_;

    bool raiseOnConnect = false;
    if (receiveWorker_ == nullptr) {
        receiveWorker_ = StartWorker(&SerialConnection::ReceiveLoop, THREAD_PRIORITY_HIGHEST);
        raiseOnConnect = true;
    }

    if (raiseOnConnect) {
        // The host's callback may close or reopen this port: never call it with
        // the lifecycle lock held, and start the retry worker only if this
        // opening is still the current one afterwards.
        lifecycle.unlock();
        NotifyState(TEVSERIAL_EVENT_ON_CONNECT, "OnConnect");
        if (!LockLifecycle()) return 1;
        lifecycle = std::unique_lock<std::mutex>(lifecycleLock_, std::adopt_lock);
        if (generation != openGeneration_ || connected_.load() == 0) return 1;
    }

    std::uint16_t retryCount;
    std::uint16_t replyTimeout;
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        retryCount = settings_.retryCount;
        replyTimeout = settings_.replyTimeout;
    }
    if (retryCount != 0 && replyTimeout != 0 && retryWorker_ == nullptr) {
        retryWorker_ = StartWorker(&SerialConnection::RetryLoop, THREAD_PRIORITY_NORMAL);
    }
    return 1;
}

int SerialConnection::Close() {
    if (!LockLifecycle()) return 0;
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_, std::adopt_lock);
    return CloseLocked(false);
}

void SerialConnection::CloseForUnload() {
    // No lock: at unload no other thread of this module runs.
    CloseLocked(true);
}

int SerialConnection::CloseLocked(bool forUnload) {
    if (connected_.load() == 0) return 0;
    bool wait = !forUnload;
    connected_.store(0);
    retryCounter_.store(0);
    if (retryWorker_ != nullptr) retryWorker_->running.store(0);

    StopWorker(retryWorker_, wait);
    if (wait) platform_.sync.Sleep(kClosePauseMs);

    // Clearing the mask ends a wait for characters the receive worker has
    // pending; it then finds its flag cleared and ends.
    if (receiveWorker_ != nullptr) receiveWorker_->running.store(0);
    platform_.comm.SetCommMask(portHandle_.Get(), 0);
    StopWorker(receiveWorker_, wait);
    if (wait) platform_.sync.Sleep(kClosePauseMs);

    platform_.comm.PurgeComm(portHandle_.Get(), kPurgeAll);
    BOOL closed = portHandle_.Close();
    readEvent_.Close();
    writeEvent_.Close();
    return closed ? 1 : 0;
}

}  // namespace tev::connection
