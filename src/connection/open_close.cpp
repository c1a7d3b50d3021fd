#include "connection/line_settings.h"
#include "connection/serial_connection.h"
#include "connection/thread_role.h"

#include <algorithm>

namespace tev::connection {

std::unique_lock<std::mutex> SerialConnection::LockLifecycle() {
    if (ThreadRole::MayWaitForOthers()) return std::unique_lock<std::mutex>(lifecycle_);
    return std::unique_lock<std::mutex>(lifecycle_, std::try_to_lock);
}

int SerialConnection::Open() {
    // The host's own Connect ends a re-opening in progress.
    if (!CallerIsReconnectWorker()) StopReconnecting();
    // A worker or a callback finds the lock taken only while another thread
    // opens or closes this port; it must not wait for that thread.
    std::unique_lock<std::mutex> lifecycle = LockLifecycle();
    if (!lifecycle.owns_lock()) return Refuse(ERROR_BUSY);

    // The open port is closed before anything is checked: a Connect that
    // returns 0 always leaves the port closed.
    if (connected_.load() != 0) CloseLocked();

    std::shared_ptr<const std::string> name = PortName();
    if (name->empty()) return Refuse(ERROR_INVALID_NAME);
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

    // A code outside the table means 0 bits per second, which is a hang-up,
    // not a line: Windows drivers refuse it, Wine would drop the line (B0)
    // and report success. Refused here, before anything is acquired, unless
    // the port's line has a speed of its own.
    if (LineRate(format, baudCode) == 0) return Refuse(ERROR_INVALID_PARAMETER);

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

    comm.SetCommMask(port.Get(), EV_RXCHAR | WatchedCommEvents());
    comm.SetupComm(port.Get(), kQueueSize, kQueueSize);
    comm.PurgeComm(port.Get(), PortSession::kPurgeAll);
    std::uint32_t rate = LineRate(format, baudCode);
    COMMTIMEOUTS timeouts = PortTimeouts(rate);
    comm.SetCommTimeouts(port.Get(), &timeouts);
    // A failed GetCommState leaves the fields the library does not set zero.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    comm.GetCommState(port.Get(), &dcb);
    ApplyLineSettings(dcb, rate, format);
    if (!comm.SetCommState(port.Get(), &dcb)) return Refuse(platform_.system.LastError());

    std::shared_ptr<PortSession> session;
    std::shared_ptr<Worker> receive = CreateWorker(false);
    std::shared_ptr<Worker> retry;
    bool retryWanted = retryCount != 0 && replyTimeout != 0;
    if (receive != nullptr && retryWanted) retry = CreateWorker(true);
    if (receive == nullptr || (retryWanted && retry == nullptr)) return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    receive->ioEvent = std::move(readEvent);
    try {
        session = std::make_shared<PortSession>(platform_, std::move(port), std::move(claim),
                                                std::move(writeEvent));
    } catch (const std::bad_alloc&) {
        return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    session->receiveWorker = receive;
    session->retryWorker = retry;

    // A new opening awaits no reply: a frame of an earlier one is never
    // re-sent to what may now be another device.
    timer_.Disarm();
    timer_.ResetRetries();
    std::atomic_store(&session_, session);
    connected_.store(1);

    // Both workers start before "OnConnect", so that the event is raised
    // only for a port that really runs: one whose threads could not start
    // would take frames and never deliver a byte or re-send one.
    bool started = StartWorker(session, receive, &SerialConnection::ReceiveLoop,
                               THREAD_PRIORITY_HIGHEST);
    if (started && retry != nullptr) {
        started = StartWorker(session, retry, &SerialConnection::RetryLoop, THREAD_PRIORITY_NORMAL);
    }
    if (!started) {
        StopSession();
        ReleaseSession(*session);
        if (ThreadRole::MayWaitForOthers()) JoinWorkers(*session);
        return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    portError_.store(0);

    // The host's callback may close or reopen this port: it is never called
    // with the lifecycle lock held.
    lifecycle.unlock();
    RaiseBackIfReturning();
    RaiseState(session.get(), TEVSERIAL_EVENT_ON_CONNECT, "OnConnect");
    return 1;
}

std::shared_ptr<PortSession> SerialConnection::StopSession() {
    std::shared_ptr<PortSession> session = std::atomic_exchange(&session_, std::shared_ptr<PortSession>());
    if (session == nullptr) return nullptr;
    connected_.store(0);
    session->Stop();
    // After the stop, so that no send or re-send of the session arms the
    // timer again.
    timer_.Disarm();
    timer_.ResetRetries();
    return session;
}

BOOL SerialConnection::ReleaseSession(PortSession& session) {
    BOOL closed = session.Release();
    EndEvents(session);
    return closed;
}

int SerialConnection::Close() {
    StopReconnecting();
    if (connected_.load() == 0) return 0;
    std::unique_lock<std::mutex> lifecycle = LockLifecycle();
    if (!lifecycle.owns_lock()) return 0;
    return CloseLocked();
}

int SerialConnection::CloseLocked() {
    Closing closing;
    closing.session_ = StopSession();
    if (closing.session_ == nullptr) return 0;
    platform_.sync.Sleep(kClosePauseMs);
    platform_.sync.Sleep(kClosePauseMs);
    return FinishClose(closing);
}

SerialConnection::Closing SerialConnection::BeginClose() {
    StopReconnecting();
    Closing closing;
    if (connected_.load() == 0) return closing;
    closing.lifecycle_ = LockLifecycle();
    if (!closing.lifecycle_.owns_lock()) return Closing{};
    closing.session_ = StopSession();
    if (closing.session_ == nullptr) closing.lifecycle_.unlock();
    return closing;
}

int SerialConnection::FinishClose(Closing& closing) {
    std::shared_ptr<PortSession> session = std::move(closing.session_);
    if (session == nullptr) return 0;
    BOOL closed = ReleaseSession(*session);
    if (ThreadRole::MayWaitForOthers()) JoinWorkers(*session);
    if (closing.lifecycle_.owns_lock()) closing.lifecycle_.unlock();
    return closed ? 1 : 0;
}

void SerialConnection::CloseForUnload() {
    // No lock and no wait: at unload no other thread of this module runs.
    std::shared_ptr<PortSession> session = StopSession();
    if (session == nullptr) return;
    ReleaseSession(*session);
}

void SerialConnection::DeviceWentAway(PortSession& session) {
    // Taken by another thread only while it opens or closes this port, and
    // then that thread stops this session itself.
    std::unique_lock<std::mutex> lifecycle(lifecycle_, std::try_to_lock);
    if (!lifecycle.owns_lock() || CurrentSession().get() != &session) return;
    std::uint64_t stops = reconnectStops_.load();
    std::shared_ptr<PortSession> stopped = StopSession();
    if (stopped == nullptr) return;
    ReleaseSession(*stopped);
    lifecycle.unlock();
    ReportDeviceGone(stopped, stops);
}

}  // namespace tev::connection
