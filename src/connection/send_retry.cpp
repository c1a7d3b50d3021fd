#include "connection/serial_connection.h"

#include <cstring>

namespace tev::connection {

void SerialConnection::ClearErrors(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    platform_.comm.ClearCommError(port, &errors, &status);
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

int SerialConnection::Send(const SerialData& record) {
    if (connected_.load() == 0) return 0;
    std::uint32_t length = record.command == 'L' ? record.longLength : record.length;
    if (length != 0 && record.data == nullptr) return 0;

    // The copy is made before anything is written, so that running out of
    // memory leaves the previous frame and the timer as they were.
    platform::HeapBlock copy(platform_.heap);
    if (!copy.Allocate(length)) return 0;
    if (length != 0) std::memcpy(copy.Get(), record.data, length);

    lastCommand_.store(record.command);
    lastFrameTag_.store(record.frameTag);
    bool complete;
    {
        std::lock_guard<std::mutex> lock(writeLock_);
        sendLength_ = length;
        complete = WriteFrame(copy.Get(), length);
        ClearErrors(portHandle_.Get());
        lastFrame_ = std::move(copy);
    }

    NotifyState(TEVSERIAL_EVENT_SEND_DATA, "SendData");
    retryCounter_.store(0);
    lastActivityTime_.store(platform_.clock.MonotonicMilliseconds());
    awaitingReply_.store(1);
    return complete ? 1 : 0;
}

void SerialConnection::Resend() {
    if (connected_.load() == 0 || awaitingReply_.load() == 0) return;
    {
        std::lock_guard<std::mutex> lock(writeLock_);
        WriteFrame(lastFrame_.Get(), sendLength_);
        ClearErrors(portHandle_.Get());
    }
    lastActivityTime_.store(platform_.clock.MonotonicMilliseconds());
    awaitingReply_.store(1);
}

void SerialConnection::RetryStep() {
    std::int32_t retryCount = GetRetryCount();
    if (retryCount == 0) return;
    if (connected_.load() == 0) Open();
    if (retryCounter_.load() >= retryCount) {
        retryCounter_.fetch_add(1);
        NotifyState(TEVSERIAL_EVENT_RETRY_OVER, "Retry Over");
        return;
    }
    if (connected_.load() == 0) return;
    Resend();
    retryCounter_.fetch_add(1);
}

void SerialConnection::RetryLoop(Worker& worker) {
    worker.threadId.store(platform_.threads.CurrentThreadId());
    // The time-out is read once: a new value reaches the next retry worker.
    const std::int64_t timeout = GetTimeOut();
    if (timeout == 0 || worker.running.load() == 0) return;
    do {
        platform_.threads.PumpOneMessage();
        std::int64_t elapsed = platform_.clock.MonotonicMilliseconds() - lastActivityTime_.load();
        if (elapsed >= timeout && worker.running.load() != 0 && awaitingReply_.load() != 0) {
            RetryStep();
        }
        if (connected_.load() == 0) worker.running.store(0);
        platform_.sync.Sleep(kRetryPassMs);
    } while (worker.running.load() != 0);
}

}  // namespace tev::connection
