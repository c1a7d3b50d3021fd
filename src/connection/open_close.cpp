#include "connection/line_settings.h"
#include "connection/serial_connection.h"

#include <chrono>

namespace tev::connection {
namespace {

// How often Close cancels again a write that a second sender started after
// the first cancellation.
constexpr int kSendCancelRetryMs = 20;

}  // namespace

bool SerialConnection::CallerStoppedByOther() const {
    const Worker* worker = CallingWorker();
    return worker != nullptr && worker->StoppedByOther();
}

int SerialConnection::Open() {
    // Refused only to a worker of a port that the lock's holder is closing
    // and waiting for, as is a worker already told to stop: its port is
    // being closed, and it must not open it again behind the closer's back.
    OwnerLockScope lifecycle(lifecycle_, Self());
    if (!lifecycle.Held() || CallerStoppedByOther()) return 0;
    if (!CallerIsReconnectWorker()) StopReconnecting();

    std::shared_ptr<const std::string> name = PortName();
    if (name->empty()) return Refuse(ERROR_INVALID_NAME);
    if (connected_.load() != 0) CloseLocked(false);

    std::string path = DevicePathFor(*name);
    DeviceClaim claim;
    if (!claim.Take(claims_, DeviceIdentityOf(path))) return Refuse(ERROR_ACCESS_DENIED);

    platform::OwnedHandle readEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    if (!readEvent.Valid()) return Refuse(platform_.system.LastError());
    platform::OwnedHandle writeEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    if (!writeEvent.Valid()) return Refuse(platform_.system.LastError());

    platform::CommApi& comm = platform_.comm;
    platform::OwnedPort port(comm, comm.OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                   OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));
    if (!port.Valid()) return Refuse(platform_.system.LastError());

    std::uint32_t baudCode;
    std::uint16_t retryCount;
    std::uint16_t replyTimeout;
    LineFormat format;
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        baudCode = settings_.baudCode;
        retryCount = settings_.retryCount;
        replyTimeout = settings_.replyTimeout;
        format = lineFormat_;
    }
    comm.SetCommMask(port.Get(), EV_RXCHAR | WatchedCommEvents());
    comm.SetupComm(port.Get(), kQueueSize, kQueueSize);
    comm.PurgeComm(port.Get(), kPurgeAll);
    std::uint32_t rate = LineRate(format, baudCode);
    COMMTIMEOUTS timeouts = PortTimeouts(rate);
    comm.SetCommTimeouts(port.Get(), &timeouts);
    // A failed GetCommState leaves the fields the library does not set zero.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    comm.GetCommState(port.Get(), &dcb);
    ApplyLineSettings(dcb, rate, format);
    if (!comm.SetCommState(port.Get(), &dcb)) return Refuse(platform_.system.LastError());

    readOverlapped_ = OVERLAPPED{};
    readOverlapped_.hEvent = readEvent.Get();
    writeOverlapped_ = OVERLAPPED{};
    writeOverlapped_.hEvent = writeEvent.Get();
    readEvent_ = std::move(readEvent);
    writeEvent_ = std::move(writeEvent);
    portHandle_ = std::move(port);
    deviceClaim_ = std::move(claim);
    {
        std::lock_guard<std::mutex> lock(sendsLock_);
        connected_.store(1);
    }

    // Both workers start before "OnConnect", so that the event is raised
    // only for a port that really runs: one whose threads could not start
    // would take frames and never deliver a byte or re-send one.
    std::shared_ptr<Worker> receive =
        StartWorker(&SerialConnection::ReceiveLoop, THREAD_PRIORITY_HIGHEST, false);
    std::shared_ptr<Worker> retry;
    bool retryWanted = retryCount != 0 && replyTimeout != 0;
    if (receive != nullptr && retryWanted) {
        retry = StartWorker(&SerialConnection::RetryLoop, THREAD_PRIORITY_NORMAL, true);
    }
    if (receive == nullptr || (retryWanted && retry == nullptr)) {
        {
            std::lock_guard<std::mutex> lock(sendsLock_);
            connected_.store(0);
        }
        if (receive != nullptr) {
            StopReceiveWorker(*receive);
            WaitForWorkerEnd(*receive);
        }
        ReleaseDevice();
        return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::atomic_store(&receiveWorker_, receive);
    std::atomic_store(&retryWorker_, retry);
    portError_.store(0);

    // The host's callback may close or reopen this port: it is never called
    // with the lifecycle lock held.
    lifecycle.Unlock();
    RaiseBackIfReturning();
    NotifyState(TEVSERIAL_EVENT_ON_CONNECT, "OnConnect");
    return 1;
}

int SerialConnection::Close() {
    StopReconnecting();
    return CloseOpenPort();
}

int SerialConnection::CloseOpenPort() {
    if (connected_.load() == 0) return 0;
    OwnerLockScope lifecycle(lifecycle_, Self());
    if (!lifecycle.Held() || CallerStoppedByOther()) return 0;
    return CloseLocked(false);
}

void SerialConnection::CloseForUnload() {
    // No lock: at unload no other thread of this module runs.
    CloseLocked(true);
}

int SerialConnection::CloseLocked(bool forUnload) {
    if (connected_.load() == 0) return 0;
    bool wait = !forUnload;
    {
        std::lock_guard<std::mutex> lock(sendsLock_);
        connected_.store(0);
    }
    timer_.ResetRetries();
    std::shared_ptr<Worker> retry = std::atomic_exchange(&retryWorker_, std::shared_ptr<Worker>());
    std::shared_ptr<Worker> receive = std::atomic_exchange(&receiveWorker_, std::shared_ptr<Worker>());

    if (retry != nullptr) {
        StopWorker(*retry);
        if (wait) WaitForWorkerEnd(*retry);
    }
    if (wait) platform_.sync.Sleep(kClosePauseMs);

    if (receive != nullptr) {
        StopReceiveWorker(*receive);
        if (wait) WaitForWorkerEnd(*receive);
    } else {
        platform_.comm.SetCommMask(portHandle_.Get(), 0);
    }
    if (wait) platform_.sync.Sleep(kClosePauseMs);

    // A send that saw the port open may still be writing through the handle.
    // On Windows the purge would abort its write; Wine only empties the
    // queue, and a write still going would refill it with the middle of a
    // frame. So the write is cancelled and waited for before the purge.
    if (wait) {
        std::unique_lock<std::mutex> sends(sendsLock_);
        while (sendsInFlight_ > 0) {
            platform_.comm.CancelIoEx(portHandle_.Get(), &writeOverlapped_);
            sendsDone_.wait_for(sends, std::chrono::milliseconds(kSendCancelRetryMs));
        }
    }
    platform_.comm.PurgeComm(portHandle_.Get(), kPurgeAll);
    return ReleaseDevice() ? 1 : 0;
}

// The flag first, then the mask: clearing the mask ends a WaitCommEvent the
// worker has pending, and it must find itself told to stop. Under Wine it
// cancels its pending read when it is woken.
void SerialConnection::StopReceiveWorker(Worker& worker) {
    ClearRunFlag(worker);
    platform_.comm.SetCommMask(portHandle_.Get(), 0);
    WakeToStop(worker);
}

BOOL SerialConnection::ReleaseDevice() {
    BOOL closed = portHandle_.Close();
    readEvent_.Close();
    writeEvent_.Close();
    deviceClaim_.Release();
    return closed;
}

}  // namespace tev::connection
