#include "connection/serial_connection.h"

#include <cstring>

namespace tev::connection {

void SerialConnection::ClearErrors(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (platform_.comm.ClearCommError(port, &errors, &status)) KeepLineErrors(errors);
}

bool SerialConnection::WriteFrame(const void* data, std::uint32_t length) {
    HANDLE port = portHandle_.Get();
    DWORD written = 0;
    if (platform_.comm.WriteFile(port, data, length, &written, &writeOverlapped_)) {
        return written == length;
    }
    if (platform_.system.LastError() == ERROR_IO_PENDING) {
        while (!platform_.comm.GetOverlappedResult(port, &writeOverlapped_, &written, TRUE)) {
            if (platform_.system.LastError() != ERROR_IO_INCOMPLETE) break;
        }
    }
    return written == length;
}

std::uint32_t SerialConnection::SendLength() const {
    std::lock_guard<std::mutex> lock(writeLock_);
    return sendLength_;
}

bool SerialConnection::BeginSend() {
    std::lock_guard<std::mutex> lock(sendsLock_);
    if (connected_.load() == 0) return false;
    ++sendsInFlight_;
    return true;
}

void SerialConnection::EndSend() {
    std::lock_guard<std::mutex> lock(sendsLock_);
    if (--sendsInFlight_ == 0) sendsDone_.notify_all();
}

int SerialConnection::Send(const SerialData& record) {
    if (connected_.load() == 0) return 0;
    std::uint32_t length = record.command == 'L' ? record.longLength : record.length;
    if (length != 0 && record.data == nullptr) return 0;

    // The copy is made before anything is written, so that running out of
    // memory leaves the previous frame and the timer as they were.
    platform::HeapBlock copy(platform_.heap);
    if (!copy.Allocate(length)) return 0;
    if (length != 0) std::memcpy(copy.Get(), record.data, length);

    // From here until its write has ended the send is counted, and Close
    // waits for it before closing the device.
    if (!BeginSend()) return 0;
    bool complete;
    ReplyTimer::Arrivals seen;
    {
        std::unique_lock<std::mutex> lock(writeLock_);
        // Closing began while this send waited for another one's write.
        if (connected_.load() == 0) {
            lock.unlock();
            EndSend();
            return 0;
        }
        lastCommand_.store(record.command);
        lastFrameTag_.store(record.frameTag);
        seen = timer_.Disarm();
        sendLength_ = length;
        complete = WriteFrame(copy.Get(), length);
        ClearErrors(portHandle_.Get());
        lastFrame_ = std::move(copy);
    }
    EndSend();

    NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    timer_.ResetRetries();
    timer_.Arm(seen, platform_.clock.MonotonicMilliseconds());
    WakeRetryWorker();
    return complete ? 1 : 0;
}

void SerialConnection::Resend() { ResendAfter(kAnyActivity); }

// A re-send decided on the timer as it stood at activity; skipped when a send
// has replaced the frame or armed the timer since, and when a send is busy
// writing (it arms the timer anew).
bool SerialConnection::ResendAfter(std::int64_t activity) {
    if (connected_.load() == 0 || !timer_.Awaiting()) return false;
    ReplyTimer::Arrivals seen;
    {
        std::unique_lock<std::mutex> lock(writeLock_, std::try_to_lock);
        if (!lock.owns_lock() || !timer_.Awaiting()) return false;
        if (activity != kAnyActivity && timer_.LastActivity() != activity) return false;
        seen = timer_.Seen();
        WriteFrame(lastFrame_.Get(), sendLength_);
        ClearErrors(portHandle_.Get());
    }
    timer_.Arm(seen, platform_.clock.MonotonicMilliseconds());
    return true;
}

void SerialConnection::RetryStep() { RetryStepAfter(kAnyActivity); }

void SerialConnection::RetryStepAfter(std::int64_t activity) {
    std::int32_t retryCount = GetRetryCount();
    if (retryCount == 0) return;
    if (connected_.load() == 0) Open();
    std::int32_t retries = timer_.Retries();
    if (retries >= retryCount) {
        // Not counted, and not reported, when a new frame reset the count.
        if (timer_.CountRetry(retries)) NotifyState(TEVSERIAL_EVENT_RETRY_OVER, "Retry Over");
        return;
    }
    if (connected_.load() == 0) return;
    if (ResendAfter(activity)) timer_.CountRetry(retries);
}

// How long the retry worker may sleep after a pass: until the reply time-out
// of the frame awaited has passed, for ever when none is awaited (a send, a
// stored setting or Close wakes it). Received characters need no wake-up:
// they only end a wait, which the worker notices at the deadline.
DWORD SerialConnection::RetryWaitMs(std::int64_t timeout) {
    if (!timer_.Awaiting()) return INFINITE;
    std::int32_t retryCount = GetRetryCount();
    if (retryCount == 0) return INFINITE;
    std::int64_t remaining =
        timer_.LastActivity() + timeout - platform_.clock.MonotonicMilliseconds();
    if (remaining > 0) return static_cast<DWORD>(remaining);
    // The time-out has passed: while the count is used up "Retry Over" repeats;
    // otherwise a re-send was skipped for a send in progress and is tried again.
    return timer_.Retries() >= retryCount ? kRetryPassMs : 1;
}

void SerialConnection::RetryLoop(Worker& worker) {
    // The time-out is read once: a new value reaches the next retry worker.
    const std::int64_t timeout = GetTimeOut();
    if (timeout == 0 || !worker.Running()) return;
    const HANDLE waits[] = {worker.stopEvent.Get(), worker.wakeEvent.Get()};
    for (;;) {
        if (!worker.Running()) break;
        // Read in this order: a send stores the activity before it arms.
        if (timer_.Awaiting()) {
            std::int64_t activity = timer_.LastActivity();
            if (platform_.clock.MonotonicMilliseconds() - activity >= timeout) {
                RetryStepAfter(activity);
            }
        }
        if (connected_.load() == 0) worker.running.store(0);
        if (!worker.Running()) break;
        // After the step, which is due now: a look at the queue takes a
        // wineserver round trip under Wine.
        bool pumped = platform_.threads.PumpOneMessage();
        // A message left in the queue is not new input, so it would not end
        // the wait: pump the next one at once.
        DWORD waitMs = pumped ? 0 : RetryWaitMs(timeout);
        DWORD woken = platform_.threads.WaitForAnyOrMessage(2, waits, waitMs);
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_FAILED) platform_.sync.Sleep(kRetryPassMs);
    }
}

}  // namespace tev::connection
