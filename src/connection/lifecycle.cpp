// The state of a port and every move of it.
//
//              Connect                    ok
//   Closed ------------> Opening -------------------> Open
//     ^                     | fails                    |  |
//     +---------------------+                          |  | the receive worker finds
//     ^                                                |  | the device gone
//     |   Disconnect, DeleteSerialInfo, Connect,       |  v
//     |   unload (pauses, but not at unload)           | Gone <-----------------+
//     +--------------------- Closing <-----------------+  |  re-opening worker  | fails
//     ^                                                   +--------> Opening ---+
//     |   Disconnect, DeleteSerialInfo, Connect, unload   |             | ok
//     +---------------------------------------------------+             v
//                                                                      Open
//
// Every move is made under the lifecycle lock (lifecycle_), and only these
// threads make them:
// - A host thread outside callbacks (Connect, Disconnect, DeleteSerialInfo,
//   the line setters, unload) waits for the lock.
// - A host thread inside a callback, or a worker, takes the lock only if it
//   is free. A close it asks for (Disconnect, DeleteSerialInfo) or the
//   device gone that a receive worker found is then left to the holder:
//   the request is noted first, and every holder makes the moves noted
//   before it lets go and looks again after (Hold::Release), so a request
//   is never lost and its maker never waits. A close so asked for ends the
//   events of the port's openings at once, before the lock is had, and
//   stops the open session, so nothing reaches the device or the host.
//   Connect and the setters from there give ERROR_BUSY instead.
// - The re-opening worker (reconnector.h) takes the lock only if it is
//   free, tries again at its next turn otherwise, and checks once it holds
//   it that it has not been told to stop and the port is still Gone.
//
// A close joins the workers it stopped only where its thread may wait for
// others (thread_role.h). Opening and Closing are seen only by the lock's
// holder. Open has a
// session (session_); Gone keeps the opening that went (goneSession_),
// whose workers may still run until a host's close joins them. A close by
// the host ends the events of every opening so far (event_gate.h); the
// close of an opening whose device went ends its own, and lets one last
// word through: its "Device Gone".
#include "connection/line_settings.h"
#include "connection/serial_connection.h"
#include "connection/thread_role.h"
#include "trace/trace.h"

#include <algorithm>

namespace tev::connection {

SerialConnection::Hold::Hold(SerialConnection& connection, bool wait)
    : connection_(connection), lock_(connection.lifecycle_, std::defer_lock) {
    if (wait) {
        lock_.lock();
    } else {
        lock_.try_lock();
    }
}

void SerialConnection::Hold::Release() {
    for (;;) {
        if (lock_.owns_lock()) {
            connection_.MakeRequestedMovesLocked(*this);
            lock_.unlock();
        }
        std::vector<Gone> gone = std::move(gone_);
        gone_.clear();
        for (const Gone& opening : gone) connection_.AfterGone(opening.session, opening.stops);
        // A move asked for after the look above, while the lock was still
        // held, has nobody else to make it.
        if (!connection_.MovesRequested() || !lock_.try_lock()) return;
    }
}

bool SerialConnection::MovesRequested() {
    std::lock_guard<std::mutex> lock(requestsLock_);
    return closeRequested_ || !goneReported_.empty();
}

void SerialConnection::MakeRequestedMovesLocked(Hold& hold) {
    std::vector<std::shared_ptr<PortSession>> gone;
    bool close;
    {
        std::lock_guard<std::mutex> lock(requestsLock_);
        gone.swap(goneReported_);
        close = closeRequested_;
        closeRequested_ = false;
    }
    for (const auto& session : gone) GoneLocked(session, hold);
    if (close) CloseLocked({true, ThreadRole::MayWaitForOthers()});
}

PortState SerialConnection::State() const {
    std::lock_guard<std::mutex> lock(lifecycle_);
    return state_;
}

int SerialConnection::Open() {
    bool mayWait = ThreadRole::MayWaitForOthers();
    // The host's own Connect ends a re-opening in progress.
    reconnector_.Stop(mayWait);
    Hold hold(*this, mayWait);
    // A worker or a callback finds the lock taken only while another thread
    // moves this port; it must not wait for that thread.
    if (!hold.Owns()) return Refuse(ERROR_BUSY);
    Opened opened = OpenLocked(false);
    // The host's callback may close or reopen this port: it is never called
    // with the lifecycle lock held.
    hold.Release();
    AnnounceOpening(opened, false);
    return opened.result;
}

SerialConnection::Opened SerialConnection::OpenLocked(bool reopening) {
    // The open port is closed before anything is checked: a Connect that
    // returns 0 always leaves the port closed.
    if (!reopening && state_ != PortState::Closed) CloseLocked({true, ThreadRole::MayWaitForOthers()});
    const PortState failed = reopening ? PortState::Gone : PortState::Closed;
    state_ = PortState::Opening;
    auto refuse = [&](DWORD error) {
        state_ = failed;
        Refuse(error);
        return Opened{};
    };

    std::shared_ptr<const std::string> name = PortName();
    if (name->empty()) return refuse(ERROR_INVALID_NAME);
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
    if (LineRate(format, baudCode) == 0) return refuse(ERROR_INVALID_PARAMETER);

    std::string opening = *name;
    DWORD unresolved = ResolveDeviceLocked(opening);
    if (unresolved != ERROR_SUCCESS) return refuse(unresolved);
    std::string path = DevicePathFor(opening);
    DeviceClaim claim;
    if (!claim.Take(claims_, DeviceIdentityOf(path))) return refuse(ERROR_ACCESS_DENIED);

    platform::OwnedHandle readEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    if (!readEvent.Valid()) return refuse(platform_.system.LastError());
    platform::OwnedHandle writeEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    if (!writeEvent.Valid()) return refuse(platform_.system.LastError());

    platform::CommApi& comm = platform_.comm;
    platform::OwnedPort port(comm, comm.OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                   OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));
    trace::Opened(port.Get(), *name, path, platform_.system.LastError());
    if (!port.Valid()) return refuse(platform_.system.LastError());

    comm.SetCommMask(port.Get(), EV_RXCHAR | WatchedCommEvents());
    comm.SetupComm(port.Get(), kQueueSize, kQueueSize);
    comm.PurgeComm(port.Get(), PortSession::kPurgeAll);
    std::uint32_t rate = LineRate(format, baudCode);
    COMMTIMEOUTS timeouts = TimeoutsFor(rate);
    comm.SetCommTimeouts(port.Get(), &timeouts);
    // A failed GetCommState leaves the fields the library does not set zero.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    comm.GetCommState(port.Get(), &dcb);
    ApplyLineSettings(dcb, rate, format);
    if (!comm.SetCommState(port.Get(), &dcb)) return refuse(platform_.system.LastError());

    std::shared_ptr<PortSession> session;
    std::shared_ptr<Worker> receive = CreateWorker(true);
    std::shared_ptr<Worker> retry;
    bool retryWanted = retryCount != 0 && replyTimeout != 0;
    if (receive != nullptr && retryWanted) retry = CreateWorker(true);
    if (receive == nullptr || (retryWanted && retry == nullptr)) return refuse(ERROR_NOT_ENOUGH_MEMORY);
    receive->ioEvent = std::move(readEvent);
    try {
        session = std::make_shared<PortSession>(platform_, std::move(port), std::move(claim),
                                                std::move(writeEvent));
    } catch (const std::bad_alloc&) {
        return refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    session->receiveWorker = receive;
    session->retryWorker = retry;
    session->opening = events_.BeginOpening();

    // A new opening awaits no reply: a frame of an earlier one is never
    // re-sent to what may now be another device.
    sender_.timer.Disarm();
    sender_.timer.ResetRetries();
    std::atomic_store(&session_, session);
    state_ = PortState::Open;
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
        StopSessionLocked(PortState::Closing);
        FinishSessionLocked(session, ThreadRole::MayWaitForOthers());
        return refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The opening that went is over: its workers end by themselves.
    if (reopening) goneSession_.reset();
    Succeed();
    Opened result{1, session};
    NoteOpenedLocked(opening, result);
    return result;
}

void SerialConnection::AnnounceOpening(const Opened& opened, bool deviceBack) {
    if (opened.session == nullptr) return;
    if (deviceBack) trace::Back(*PortName());
    if (deviceBack && Watching(TEVSERIAL_WATCH_DEVICE)) {
        const std::uint32_t where[4] = {opened.comNumber, opened.moved ? 1u : 0u, 0, 0};
        RaiseState(*opened.session, TEVSERIAL_EVENT_DEVICE_BACK, "Device Back", where);
    }
    RaiseState(*opened.session, TEVSERIAL_EVENT_ON_CONNECT, "OnConnect");
}

std::shared_ptr<PortSession> SerialConnection::StopSessionLocked(PortState next) {
    std::shared_ptr<PortSession> session = std::atomic_exchange(&session_, std::shared_ptr<PortSession>());
    if (session == nullptr) return nullptr;
    state_ = next;
    connected_.store(0);
    session->Stop();
    // After the stop, so that no send or re-send of the session arms the
    // timer again.
    sender_.timer.Disarm();
    sender_.timer.ResetRetries();
    return session;
}

BOOL SerialConnection::FinishSessionLocked(const std::shared_ptr<PortSession>& session, bool join) {
    BOOL closed = session->Release();
    events_.EndOpening(session->opening);
    if (join) JoinWorkers(*session);
    return closed;
}

void SerialConnection::LeaveGoneLocked(bool join) {
    std::shared_ptr<PortSession> gone = std::move(goneSession_);
    goneSession_.reset();
    state_ = PortState::Closed;
    if (gone != nullptr && join) JoinWorkers(*gone);
}

// Events raised while the close runs (a send that wrote before it began)
// may still start; none starts once it has returned.
int SerialConnection::CloseLocked(CloseHow how) {
    if (state_ == PortState::Gone) {
        events_.EndAllOpenings();
        LeaveGoneLocked(how.join);
        return 0;
    }
    std::shared_ptr<PortSession> session = StopSessionLocked(PortState::Closing);
    if (session == nullptr) {
        events_.EndAllOpenings();
        return 0;
    }
    if (how.pause) {
        platform_.sync.Sleep(kClosePauseMs);
        platform_.sync.Sleep(kClosePauseMs);
    }
    events_.EndAllOpenings();
    BOOL closed = FinishSessionLocked(session, how.join);
    state_ = PortState::Closed;
    return closed ? 1 : 0;
}

int SerialConnection::Close() {
    bool mayWait = ThreadRole::MayWaitForOthers();
    reconnector_.Stop(mayWait);
    Hold hold(*this, mayWait);
    if (!hold.Owns()) {
        RequestClose();
        return 0;
    }
    return CloseLocked({true, mayWait});
}

void SerialConnection::RequestClose() {
    events_.EndAllOpenings();
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session != nullptr) session->Stop();
    std::lock_guard<std::mutex> lock(requestsLock_);
    closeRequested_ = true;
}

SerialConnection::Closing::Closing() = default;
SerialConnection::Closing::Closing(Closing&&) noexcept = default;
SerialConnection::Closing& SerialConnection::Closing::operator=(Closing&&) noexcept = default;
SerialConnection::Closing::~Closing() = default;

SerialConnection::Closing SerialConnection::BeginClose() {
    bool mayWait = ThreadRole::MayWaitForOthers();
    reconnector_.Stop(mayWait);
    Closing closing;
    closing.hold_ = std::make_unique<Hold>(*this, mayWait);
    if (!closing.hold_->Owns()) {
        RequestClose();
        closing.hold_.reset();
        return closing;
    }
    if (state_ == PortState::Gone) {
        events_.EndAllOpenings();
        LeaveGoneLocked(mayWait);
    }
    closing.session_ = StopSessionLocked(PortState::Closing);
    if (closing.session_ == nullptr) {
        events_.EndAllOpenings();
        closing.hold_.reset();
    }
    return closing;
}

int SerialConnection::FinishClose(Closing& closing) {
    std::shared_ptr<PortSession> session = std::move(closing.session_);
    if (session == nullptr) return 0;
    events_.EndAllOpenings();
    BOOL closed = FinishSessionLocked(session, ThreadRole::MayWaitForOthers());
    state_ = PortState::Closed;
    closing.hold_.reset();
    return closed ? 1 : 0;
}

void SerialConnection::CloseForUnload() {
    // No lock and no wait: at unload no other thread of this module runs.
    reconnector_.Stop(false);
    events_.EndAllOpenings();
    std::shared_ptr<PortSession> session = StopSessionLocked(PortState::Closing);
    if (session != nullptr) FinishSessionLocked(session, false);
    goneSession_.reset();
    state_ = PortState::Closed;
}

void SerialConnection::DeviceWentAway(const std::shared_ptr<PortSession>& session) {
    {
        std::lock_guard<std::mutex> lock(requestsLock_);
        goneReported_.push_back(session);
    }
    // Free: the move is made here. Taken: its holder makes it.
    Hold hold(*this, false);
}

void SerialConnection::GoneLocked(const std::shared_ptr<PortSession>& session, Hold& hold) {
    // Closed or replaced meanwhile by someone else's move.
    if (state_ != PortState::Open || CurrentSession() != session) return;
    std::uint64_t stops = reconnector_.Stops();
    StopSessionLocked(PortState::Closing);
    FinishSessionLocked(session, false);
    goneSession_ = session;
    state_ = PortState::Gone;
    hold.gone_.push_back({session, stops});
}

}  // namespace tev::connection
