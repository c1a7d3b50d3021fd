#include "connection/line_settings.h"
#include "connection/serial_connection.h"
#include "connection/thread_role.h"
#include "trace/trace.h"

#include <cstring>

namespace tev::connection {

BOOL SerialConnection::ClearErrors(PortSession& session, COMSTAT* status) {
    DWORD errors = 0;
    COMSTAT unused{};
    BOOL cleared = platform_.comm.ClearCommError(session.Handle(), &errors,
                                                 status != nullptr ? status : &unused);
    // The last-error value of a failure stays for the caller to read.
    if (cleared && errors != 0 && Watching(TEVSERIAL_WATCH_LINE_ERRORS)) {
        session.line.keptErrors.fetch_or(errors);
    }
    return cleared;
}

COMMTIMEOUTS SerialConnection::TimeoutsFor(std::uint32_t bitsPerSecond) const {
    return PortTimeouts(bitsPerSecond, writeTimeoutMs_.load());
}

int SerialConnection::SetWriteTimeout(std::uint32_t milliseconds) {
    writeTimeoutMs_.store(milliseconds);
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session == nullptr) return 1;
    std::uint32_t baudCode;
    LineFormat format;
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        baudCode = settings_.baudCode;
        format = lineFormat_;
    }
    COMMTIMEOUTS timeouts = TimeoutsFor(LineRate(format, baudCode));
    // A write in flight keeps the time-out it began with.
    PortSession::Use use(*session);
    if (use) platform_.comm.SetCommTimeouts(session->Handle(), &timeouts);
    return 1;
}

bool SerialConnection::WriteFrame(PortSession& session, PortSession::Use& use, const void* data,
                                  std::uint32_t length, unsigned send) {
    HANDLE port = session.Handle();
    OVERLAPPED* overlapped = session.WriteOverlapped();
    use.Track(overlapped);
    DWORD written = 0;
    // Never the count of the previous write (see AwaitCompletion).
    overlapped->InternalHigh = 0;
    if (!platform_.comm.WriteFile(port, data, length, &written, overlapped) &&
        platform_.system.LastError() == ERROR_IO_PENDING) {
        AwaitCompletion(port, *overlapped);
        while (!platform_.comm.GetOverlappedResult(port, overlapped, &written, TRUE)) {
            if (platform_.system.LastError() != ERROR_IO_INCOMPLETE) break;
        }
    }
    if (trace::Recording(TEVSERIAL_TRACE_FRAMES)) trace::Frame(*PortName(), send, data, length, written, platform_.system.LastError());
    return written == length;
}

std::uint32_t SerialConnection::SendLength() const {
    std::lock_guard<std::mutex> lock(sender_.writeLock);
    return sender_.length;
}

int SerialConnection::Send(const SerialData& record) {
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session == nullptr || connected_.load() == 0) return 0;
    std::uint32_t length = record.command == 'L' ? record.longLength : record.length;
    if (length != 0 && record.data == nullptr) return 0;

    // The copy is made before anything is written, so that running out of
    // memory leaves the previous frame and the timer as they were.
    platform::HeapBlock copy(platform_.heap);
    if (!copy.Allocate(length)) return 0;
    if (length != 0) std::memcpy(copy.Get(), record.data, length);

    bool complete;
    ReplyTimer::Arrivals seen;
    {
        std::lock_guard<std::mutex> lock(sender_.writeLock);
        // Closing began while this send waited for another one's write.
        PortSession::Use use(*session);
        if (!use) return 0;
        sender_.lastCommand.store(record.command);
        sender_.lastFrameTag.store(record.frameTag);
        seen = sender_.timer.Disarm();
        sender_.length = length;
        complete = WriteFrame(*session, use, copy.Get(), length, 0);
        ClearErrors(*session);
        sender_.lastFrame = std::move(copy);
    }

    RaiseState(*session, TEVSERIAL_EVENT_SEND_DATA, "SendData");
    // Not once Close has begun: it disarms the timer after stopping the
    // session, and a closed port awaits no reply.
    session->IfRunning([&] {
        sender_.timer.ResetRetries();
        sender_.timer.Arm(seen, platform_.clock.MonotonicMilliseconds());
    });
    WakeRetryWorker();
    return complete ? 1 : 0;
}

void SerialConnection::Resend() {
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session != nullptr) ResendAfter(*session, kAnyActivity);
}

bool SerialConnection::AnswerQueued(PortSession& session) {
    // A receive worker at its wait reads what arrives at once, and the timer
    // knows of it; only while it is away in host code (a RecvProc, a
    // StateProc, a message it pumped) can an answer wait unread. So the
    // driver is asked only then: under Wine every question is a round trip
    // to the wineserver, on the re-send's path.
    const Worker* receive = session.receiveWorker.get();
    if (receive == nullptr || !receive->Away()) return false;
    PortSession::Use use(session);
    if (!use) return false;
    COMSTAT status{};
    if (!ClearErrors(session, &status) || status.cbInQue == 0) return false;
    sender_.timer.CharactersArrived();
    return true;
}

// A re-send decided on the timer as it stood at activity; skipped when a send
// has replaced the frame or armed the timer since, and when a send is busy
// writing (it arms the timer anew).
bool SerialConnection::ResendAfter(PortSession& session, std::int64_t activity) {
    ReplyTimer& timer = sender_.timer;
    if (session.Stopping() || !timer.Awaiting()) return false;
    ReplyTimer::Arrivals seen;
    {
        std::unique_lock<std::mutex> lock(sender_.writeLock, std::try_to_lock);
        if (!lock.owns_lock() || !timer.Awaiting()) return false;
        if (activity != kAnyActivity && timer.LastActivity() != activity) return false;
        PortSession::Use use(session);
        if (!use) return false;
        seen = timer.Seen();
        WriteFrame(session, use, sender_.lastFrame.Get(), sender_.length, timer.Retries() + 1);
        ClearErrors(session);
    }
    session.IfRunning([&] { timer.Arm(seen, platform_.clock.MonotonicMilliseconds()); });
    return true;
}

void SerialConnection::RetryStep() {
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session != nullptr) RetryStepAfter(*session, kAnyActivity);
}

// Every way a port closes also stops its retry worker, so the worker never
// finds its port closed and never opens it again.
void SerialConnection::RetryStepAfter(PortSession& session, std::int64_t activity) {
    std::int32_t retryCount = GetRetryCount();
    if (retryCount == 0 || session.Stopping()) return;
    // The reply may be waiting unread while the RecvProc is busy.
    if (AnswerQueued(session)) return;
    ReplyTimer& timer = sender_.timer;
    std::int32_t retries = timer.Retries();
    if (retries >= retryCount) {
        // Not counted, and not reported, when a new frame reset the count.
        if (timer.CountRetry(retries)) RaiseState(session, TEVSERIAL_EVENT_RETRY_OVER, "Retry Over");
        return;
    }
    if (ResendAfter(session, activity)) timer.CountRetry(retries);
}

// How long the retry worker may sleep after a pass: until the reply time-out
// of the frame awaited has passed, for ever when none is awaited (a send, a
// stored setting or Close wakes it). Received characters need no wake-up:
// they only end a wait, which the worker notices at the deadline.
DWORD SerialConnection::RetryWaitMs(std::int64_t timeout) {
    const ReplyTimer& timer = sender_.timer;
    if (!timer.Awaiting()) return INFINITE;
    std::int32_t retryCount = GetRetryCount();
    if (retryCount == 0) return INFINITE;
    std::int64_t remaining =
        timer.LastActivity() + timeout - platform_.clock.MonotonicMilliseconds();
    if (remaining > 0) return static_cast<DWORD>(remaining);
    // The time-out has passed: while the count is used up "Retry Over" repeats;
    // otherwise a re-send was skipped for a send in progress and is tried again.
    return timer.Retries() >= retryCount ? kRetryPassMs : 1;
}

void SerialConnection::RetryLoop(PortSession& session, Worker& worker) {
    // The time-out is read once: a new value reaches the next retry worker.
    const std::int64_t timeout = GetTimeOut();
    if (timeout == 0 || !worker.Running()) return;
    const HANDLE waits[] = {worker.stopEvent.Get(), worker.wakeEvent.Get()};
    for (;;) {
        if (!worker.Running()) break;
        // Read in this order: a send stores the activity before it arms.
        if (sender_.timer.Awaiting()) {
            std::int64_t activity = sender_.timer.LastActivity();
            if (platform_.clock.MonotonicMilliseconds() - activity >= timeout) {
                RetryStepAfter(session, activity);
            }
        }
        if (!worker.Running()) break;
        // After the step, which is due now: a look at the queue takes a
        // wineserver round trip under Wine.
        bool pumped = PumpOneMessage();
        // A message left in the queue is not new input, so it would not end
        // the wait: pump the next one at once.
        DWORD waitMs = pumped ? 0 : RetryWaitMs(timeout);
        DWORD woken = platform_.threads.WaitForAnyOrMessage(2, waits, waitMs);
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_FAILED) platform_.sync.Sleep(kRetryPassMs);
    }
}

}  // namespace tev::connection
