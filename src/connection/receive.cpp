#include "connection/serial_connection.h"

#include <algorithm>
#include <cstring>

namespace tev::connection {
namespace {

// Errors with which waits, reads and ClearCommError fail once the device has
// gone: a pty whose far end ended (Wine), a removed USB adapter (Windows), a
// handle that is no longer valid.
bool DeviceGone(DWORD error) {
    switch (error) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NOT_READY:
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_INVALID_HANDLE:
            return true;
        default:
            return false;
    }
}

// How long the worker sleeps between looks at the input queue when waits for
// characters cannot block: short enough to notice a character within 10 ms,
// long enough to keep an idle port near 1% of a core under Wine.
constexpr DWORD kQueuePollMs = 8;
// Waits in a row that end with no event before the worker stops trusting them.
constexpr int kUnrequestedEndsBeforePolling = 2;

enum class QueueState { Empty, HasBytes, Failed, Gone };

}  // namespace

// Waits for characters with an overlapped WaitCommEvent of its own, which
// blocks while the line is silent and ends when Close clears the mask. Where
// waits do not really block (the platform says so, as under Wine), or end on
// their own with an empty mask, it looks at ClearCommError's queue count every
// few milliseconds instead. It reads only what is queued, so a read never stays
// pending on an empty queue.
void SerialConnection::ReceiveLoop(Worker& worker) {
    worker.threadId.store(platform_.threads.CurrentThreadId());
    if (worker.running.load() == 0) return;

    platform::CommApi& comm = platform_.comm;
    // The handle cannot change while this worker lives: Close waits for it
    // before closing, and a reopen starts a new worker.
    const HANDLE port = portHandle_.Get();
    static_assert(kQueueSize == 8193, "one block is at most the driver queue size");
    unsigned char buffer[kQueueSize + 1];
    SerialData record{};

    platform::OwnedHandle waitEvent;
    if (comm.CharacterWaitsBlock()) {
        waitEvent = platform::OwnedHandle(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    }
    OVERLAPPED waitOverlapped{};
    waitOverlapped.hEvent = waitEvent.Get();
    bool pollQueue = !waitEvent.Valid();
    int unrequestedEnds = 0;

    auto queueState = [&](DWORD* queued) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!comm.ClearCommError(port, &errors, &status)) {
            return DeviceGone(platform_.system.LastError()) ? QueueState::Gone : QueueState::Failed;
        }
        *queued = status.cbInQue;
        return status.cbInQue > 0 ? QueueState::HasBytes : QueueState::Empty;
    };

    do {
        platform_.threads.PumpOneMessage();
        if (connected_.load() == 0) break;

        DWORD queued = 0;
        QueueState state = queueState(&queued);
        if (state == QueueState::Gone) break;
        if (state == QueueState::Failed) {
            platform_.sync.Sleep(kQueuePollMs);
            continue;
        }
        if (state == QueueState::Empty) {
            if (pollQueue) {
                platform_.sync.Sleep(kQueuePollMs);
                continue;
            }
            DWORD mask = 0;
            if (!comm.WaitCommEvent(port, &mask, &waitOverlapped)) {
                DWORD error = platform_.system.LastError();
                if (error == ERROR_IO_PENDING) {
                    DWORD unused = 0;
                    // Wine writes the mask when the wait completes: wait for that.
                    if (!comm.GetOverlappedResult(port, &waitOverlapped, &unused, TRUE)) {
                        error = platform_.system.LastError();
                        if (DeviceGone(error)) break;
                    }
                } else if (DeviceGone(error)) {
                    break;
                } else {
                    mask = 0;
                }
            }
            if ((mask & EV_RXCHAR) == 0) {
                // Close clears the flag before it clears the mask.
                if (worker.running.load() == 0) break;
                if (++unrequestedEnds >= kUnrequestedEndsBeforePolling) pollQueue = true;
                continue;
            }
            unrequestedEnds = 0;
            if (queueState(&queued) == QueueState::Gone) break;
        }

        // Characters have arrived: the device has answered.
        awaitingReply_.store(0);
        std::memset(buffer, 0, kQueueSize);
        DWORD toRead = std::min<DWORD>(queued, kQueueSize);
        DWORD byteCount = 0;
        bool gone = false;
        if (toRead > 0 && !comm.ReadFile(port, buffer, toRead, &byteCount, &readOverlapped_)) {
            DWORD error = platform_.system.LastError();
            if (error == ERROR_IO_PENDING) {
                while (!comm.GetOverlappedResult(port, &readOverlapped_, &byteCount, TRUE)) {
                    error = platform_.system.LastError();
                    if (error != ERROR_IO_INCOMPLETE) {
                        gone = DeviceGone(error);
                        break;
                    }
                }
            } else {
                gone = DeviceGone(error);
            }
            DWORD errors = 0;
            COMSTAT status{};
            comm.ClearCommError(port, &errors, &status);
        }
        if (byteCount > kQueueSize) byteCount = kQueueSize;

        if (byteCount > 0) {
            buffer[byteCount] = 0;
            lastActivityTime_.store(platform_.clock.MonotonicMilliseconds());
            RecordSettings settings = SnapshotRecordSettings();
            unsigned char command = lastCommand_.load();
            record.portNumber = settings.portNumber;
            record.portName = settings.portName->empty() ? nullptr : settings.portName->c_str();
            record.recordKind = 3;
            record.receivedFlag = 1;
            record.command = command != 0 ? command : settings.defaultCommand;
            record.infoWord1 = settings.infoWord1;
            record.infoWord2 = settings.infoWord2;
            record.frameTag = static_cast<unsigned short>(lastFrameTag_.load());
            record.length = static_cast<unsigned short>(byteCount);
            record.data = buffer;
            record.infoValue1 = settings.infoValue[0];
            record.infoValue2 = settings.infoValue[1];
            record.infoValue3 = settings.infoValue[2];
            record.infoValue4 = settings.infoValue[3];
            if (settings.notifyMode == 0 && settings.recvProc != nullptr) {
                settings.recvProc(record);
            }
        }
        if (gone) break;
    } while (worker.running.load() != 0);

    worker.running.store(0);
}

}  // namespace tev::connection
