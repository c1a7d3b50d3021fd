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

// How long the worker waits before it looks again when the line cannot be
// waited on (a failing call, a driver whose waits end by themselves):
// short enough to notice a character within 10 ms, long enough to cost
// little while idle.
constexpr DWORD kQueuePollMs = 8;
// Waits in a row that end with no event before the worker stops trusting them.
constexpr int kUnrequestedEndsBeforePolling = 2;
// A look at the message queue is a wineserver round trip under Wine, as much
// as a whole read. The worker's waits report new messages themselves, so
// between blocks that came without a wait it looks only every so many passes.
constexpr int kPassesPerQueueLook = 16;

enum class QueueState { Empty, HasBytes, Failed, Gone };

}  // namespace

bool SerialConnection::StopWithin(const Worker& worker, DWORD milliseconds) {
    HANDLE stop = worker.stopEvent.Get();
    return platform_.sync.WaitForAny(1, &stop, milliseconds) == WAIT_OBJECT_0 || !worker.Running();
}

// Waits for the event of the worker's pending operation, pumping one message
// each time the wait reports one; false when the worker was told to stop
// first.
bool SerialConnection::WaitForIoOrStop(const Worker& worker, HANDLE ioEvent, bool& pumped) {
    const HANDLE waits[] = {worker.stopEvent.Get(), ioEvent};
    for (;;) {
        // A message left in the queue is not new input and would not end the
        // wait: after pumping one, look again at once.
        DWORD woken = platform_.threads.WaitForAnyOrMessage(2, waits, pumped ? 0 : INFINITE);
        if (woken == WAIT_OBJECT_0 + 1) return true;
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED || !worker.Running()) return false;
        pumped = platform_.threads.PumpOneMessage();
    }
}

void SerialConnection::DeliverBlock(SerialData& record, unsigned char* buffer, DWORD count) {
    buffer[count] = 0;
    timer_.Touch(platform_.clock.MonotonicMilliseconds());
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
    record.length = static_cast<unsigned short>(count);
    record.data = buffer;
    record.infoValue1 = settings.infoValue[0];
    record.infoValue2 = settings.infoValue[1];
    record.infoValue3 = settings.infoValue[2];
    record.infoValue4 = settings.infoValue[3];
    if (settings.notifyMode == 0 && settings.recvProc != nullptr) settings.recvProc(record);
}

void SerialConnection::ReceiveLoop(Worker& worker) {
    if (!worker.Running()) return;
    // The handle cannot change under this worker: Close waits for it before
    // closing, or closes while it sits in a callback or a wait and will not
    // touch the port again, and a reopen starts a new worker.
    const HANDLE port = portHandle_.Get();
    BeginLineWatch(port);
    if (platform_.comm.CharacterWaitsBlock()) {
        ReceiveByCommEvents(worker, port);
    } else {
        ReceiveByPendingReads(worker, port);
    }
    // Not told to stop and the port still open: the device has gone.
    if (worker.Running() && connected_.load() != 0) DeviceWentAway();
    worker.running.store(0);
}

// Under Wine: one overlapped read stays pending while the line is silent and
// completes with whatever has arrived. The worker waits for it together with
// its stop event and its message queue; a stop cancels the read.
void SerialConnection::ReceiveByPendingReads(Worker& worker, HANDLE port) {
    platform::CommApi& comm = platform_.comm;
    static_assert(kQueueSize == 8193, "one block is at most the driver queue size");
    unsigned char buffer[kQueueSize + 1];
    SerialData record{};

    int passes = 0;
    for (;;) {
        bool pumped = ++passes % kPassesPerQueueLook == 0 && platform_.threads.PumpOneMessage();
        if (!worker.Running() || connected_.load() == 0) break;

        std::memset(buffer, 0, kQueueSize);
        DWORD count = 0;
        BOOL done = comm.ReadFile(port, buffer, kQueueSize, &count, &readOverlapped_);
        DWORD error = done ? 0 : platform_.system.LastError();
        if (!done && error == ERROR_IO_PENDING) {
            // The read owns the buffer and the OVERLAPPED until it has ended;
            // a cancelled read may still bring bytes that had arrived.
            if (!WaitForIoOrStop(worker, readOverlapped_.hEvent, pumped)) comm.CancelIo(port);
            count = 0;
            done = comm.GetOverlappedResult(port, &readOverlapped_, &count, TRUE);
            error = done ? 0 : platform_.system.LastError();
        }
        if (count > kQueueSize) count = kQueueSize;
        if (count > 0) {
            timer_.CharactersArrived();
            DeliverBlock(record, buffer, count);
            // Only a port that watches line errors pays for looking.
            if (Watching(TEVSERIAL_WATCH_LINE_ERRORS)) LookForLineErrors(port);
            continue;
        }
        if (!done && DeviceGone(error)) break;
        if (!done && error == ERROR_OPERATION_ABORTED) continue;
        // An empty completion or another failure: never a busy loop.
        if (!done) ClearErrors(port);
        if (StopWithin(worker, kQueuePollMs)) break;
    }
}

// On Windows: an overlapped WaitCommEvent of the worker's own, which blocks
// while the line is silent; then exactly what is queued is read. Where waits
// end on their own with an empty mask (some drivers), or the wait's event
// cannot be created, it looks at ClearCommError's queue count every few
// milliseconds instead.
void SerialConnection::ReceiveByCommEvents(Worker& worker, HANDLE port) {
    platform::CommApi& comm = platform_.comm;
    static_assert(kQueueSize == 8193, "one block is at most the driver queue size");
    unsigned char buffer[kQueueSize + 1];
    SerialData record{};

    platform::OwnedHandle waitEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    OVERLAPPED waitOverlapped{};
    waitOverlapped.hEvent = waitEvent.Get();
    bool pollQueue = !waitEvent.Valid();
    int unrequestedEnds = 0;
    // Bytes read without a wait before them leave EV_RXCHAR in the driver's
    // event history, and the next wait then completes at once although those
    // bytes are gone. Such a stale event must not end the wait for a reply
    // to a frame sent since (from the RecvProc, typically).
    bool readWithoutWait = false;

    auto queueState = [&](DWORD* queued) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!comm.ClearCommError(port, &errors, &status)) {
            return DeviceGone(platform_.system.LastError()) ? QueueState::Gone : QueueState::Failed;
        }
        NoteLineErrors(errors);
        *queued = status.cbInQue;
        return status.cbInQue > 0 ? QueueState::HasBytes : QueueState::Empty;
    };

    int passes = 0;
    for (;;) {
        bool pumped = ++passes % kPassesPerQueueLook == 0 && platform_.threads.PumpOneMessage();
        if (!worker.Running() || connected_.load() == 0) break;

        DWORD queued = 0;
        QueueState state = queueState(&queued);
        if (state == QueueState::Gone) break;
        if (state == QueueState::Failed) {
            if (StopWithin(worker, kQueuePollMs)) break;
            continue;
        }
        if (state == QueueState::HasBytes) {
            readWithoutWait = true;
        } else {
            if (pollQueue) {
                if (StopWithin(worker, kQueuePollMs)) break;
                continue;
            }
            DWORD mask = 0;
            bool atOnce = comm.WaitCommEvent(port, &mask, &waitOverlapped) != FALSE;
            if (!atOnce) {
                DWORD error = platform_.system.LastError();
                if (error == ERROR_IO_PENDING) {
                    if (!WaitForIoOrStop(worker, waitEvent.Get(), pumped)) comm.CancelIo(port);
                    // The driver writes the mask when the wait completes: wait for that.
                    DWORD unused = 0;
                    if (!comm.GetOverlappedResult(port, &waitOverlapped, &unused, TRUE)) {
                        if (DeviceGone(platform_.system.LastError())) break;
                    }
                } else if (DeviceGone(error)) {
                    break;
                } else {
                    mask = 0;
                }
            }
            bool stale = atOnce && readWithoutWait;
            readWithoutWait = false;
            if ((mask & ~static_cast<DWORD>(EV_RXCHAR)) != 0) {
                // A watched event, not an unrequested end of the wait.
                NoteCommEvents(port, mask);
                unrequestedEnds = 0;
                if ((mask & EV_RXCHAR) == 0) continue;
            }
            if ((mask & EV_RXCHAR) == 0) {
                // Close clears the flag before it clears the mask.
                if (!worker.Running()) break;
                if (++unrequestedEnds >= kUnrequestedEndsBeforePolling) pollQueue = true;
                continue;
            }
            unrequestedEnds = 0;
            state = queueState(&queued);
            if (state == QueueState::Gone) break;
            if (stale && queued == 0) continue;
        }

        // Characters have arrived: the device has answered.
        timer_.CharactersArrived();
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
            ClearErrors(port);
        }
        if (byteCount > kQueueSize) byteCount = kQueueSize;
        if (byteCount > 0) DeliverBlock(record, buffer, byteCount);
        if (gone) break;
    }
}

}  // namespace tev::connection
