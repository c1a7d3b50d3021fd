#include "connection/serial_connection.h"
#include "connection/thread_role.h"
#include "trace/trace.h"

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

// How often a port that watches its modem lines looks at them where no wait
// of the driver reports their changes (pending reads, queue polling), and
// how long the pending read's wait lasts between two looks.
constexpr DWORD kModemLookMs = 10;

enum class QueueState { Empty, HasBytes, Failed, Gone };

}  // namespace

// Wine's GetOverlappedResult takes any wake of the operation's event for its
// completion and reports the OVERLAPPED's last count with success, while the
// operation goes on and later fills the buffer: a block that is not data,
// then bytes lost under the next read. Only the status the driver writes
// before it signals tells a completion. A wake without it is reset; the
// status is looked at again after the reset, since a completion that came
// in between signalled before it. A port emulated in this process may
// finish the operation on this thread (Progress), before the reset and after
// it, so that readiness that came in between is not lost either.
bool SerialConnection::SettledWake(HANDLE port, OVERLAPPED& overlapped) {
    platform_.comm.Progress(port, &overlapped);
    if (HasOverlappedIoCompleted(&overlapped)) return true;
    platform_.sync.ResetEvent(overlapped.hEvent);
    platform_.comm.Progress(port, &overlapped);
    return HasOverlappedIoCompleted(&overlapped);
}

void SerialConnection::AwaitCompletion(HANDLE port, OVERLAPPED& overlapped) {
    while (!SettledWake(port, overlapped)) platform_.sync.WaitForSingleObject(overlapped.hEvent, INFINITE);
}

bool SerialConnection::StopWithin(const Worker& worker, DWORD milliseconds) {
    HANDLE stop = worker.stopEvent.Get();
    return platform_.sync.WaitForAny(1, &stop, milliseconds) == WAIT_OBJECT_0 || !worker.Running();
}

SerialConnection::Woken SerialConnection::WaitForIoStopOrMessage(const Worker& worker, HANDLE ioEvent,
                                                                 DWORD milliseconds) {
    const HANDLE waits[] = {worker.stopEvent.Get(), ioEvent, worker.wakeEvent.Get()};
    const DWORD count = worker.wakeEvent.Valid() ? 3 : 2;
    for (;;) {
        DWORD woken = platform_.threads.WaitForAnyOrMessage(count, waits, milliseconds);
        if (woken == WAIT_OBJECT_0 + 1) return Woken::Io;
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED || !worker.Running()) return Woken::Stop;
        if (woken == WAIT_TIMEOUT) return Woken::Timeout;
        if (count == 3 && woken == WAIT_OBJECT_0 + 2) return Woken::Wake;
        if (woken == WAIT_OBJECT_0 + count) return Woken::Message;
    }
}

// A read can fail as if the device had gone when it has not: under Wine, a
// second handle of the same tty that took the bytes first leaves the read
// with nothing, reported as a broken pipe. The device is gone only when its
// state can no longer be read either.
bool SerialConnection::EndIfGone(PortSession& session) {
    {
        PortSession::Use use(session);
        if (!use || ClearErrors(session) || !DeviceGone(platform_.system.LastError())) return false;
    }
    trace::Gone(*PortName());
    DeviceWentAway(session.shared_from_this());
    return true;
}

// A message runs host code (a window procedure, a timer callback), which may
// call any export: the worker has nothing outstanding on the port then.
bool SerialConnection::PumpOneMessage() {
    InsideCallback callback;
    return platform_.threads.PumpOneMessage();
}

void SerialConnection::PumpWaitingMessages(const Worker& worker) {
    while (worker.Running() && PumpOneMessage()) {
    }
}

bool SerialConnection::DeliverBlock(PortSession& session, SerialData& record, unsigned char* buffer,
                                    DWORD count) {
    // Once Close has begun no callback of the port starts, and what an old
    // opening read is no answer to a frame of the next one.
    if (session.Stopping()) return false;
    buffer[count] = 0;
    sender_.timer.Touch(platform_.clock.MonotonicMilliseconds());
    RecordSettings settings = SnapshotRecordSettings();
    unsigned char command = sender_.lastCommand.load();
    FillHostRecord(record, settings);
    record.portName = settings.portName->empty() ? nullptr : settings.portName->c_str();
    record.receivedFlag = 1;
    record.command = command != 0 ? command : settings.defaultCommand;
    record.frameTag = static_cast<unsigned short>(sender_.lastFrameTag.load());
    record.length = static_cast<unsigned short>(count);
    record.data = buffer;
    record.infoValue1 = settings.infoValue[0];
    record.infoValue2 = settings.infoValue[1];
    record.infoValue3 = settings.infoValue[2];
    record.infoValue4 = settings.infoValue[3];
    trace::Received(*settings.portName, buffer, count);
    if (settings.notifyMode == 0 && settings.recvProc != nullptr) {
        InsideCallback callback;
        settings.recvProc(record);
    }
    return true;
}

void SerialConnection::ReceiveLoop(PortSession& session, Worker& worker) {
    if (!worker.Running()) return;
    BeginLineWatch(session);
    switch (platform_.comm.Receiving()) {
        case platform::ReceiveStrategy::PendingReads:
            ReceiveByPendingReads(session, worker);
            break;
        case platform::ReceiveStrategy::QueuePoll:
            ReceiveByCommEvents(session, worker, true);
            break;
        case platform::ReceiveStrategy::CommEvents:
            ReceiveByCommEvents(session, worker, false);
            break;
    }
}

// Under Wine: one overlapped read stays pending while the line is silent and
// completes with whatever has arrived. The worker waits for it together with
// its stop event, its wake event and its message queue; a stop, a wake or a
// message ends the read first (a message is pumped only with nothing
// outstanding). A port that watches its modem lines looks at them between
// waits of kModemLookMs, since no read reports them.
void SerialConnection::ReceiveByPendingReads(PortSession& session, Worker& worker) {
    platform::CommApi& comm = platform_.comm;
    static_assert(kQueueSize == 8193, "one block is at most the driver queue size");
    unsigned char buffer[kQueueSize + 1];
    SerialData record{};
    OVERLAPPED overlapped{};
    overlapped.hEvent = worker.ioEvent.Get();
    const HANDLE port = session.Handle();

    int passes = 0;
    for (;;) {
        if (++passes % kPassesPerQueueLook == 0) PumpOneMessage();
        if (!worker.Running()) break;

        std::memset(buffer, 0, kQueueSize);
        DWORD count = 0;
        BOOL done = FALSE;
        DWORD error = 0;
        bool messageWaits = false;
        bool modemChanged = false;
        DWORD modemLines = 0;
        {
            PortSession::Use use(session);
            if (!use) break;
            use.Track(&overlapped);
            // Never the count of the previous read (see AwaitCompletion).
            overlapped.InternalHigh = 0;
            done = comm.ReadFile(port, buffer, kQueueSize, &count, &overlapped);
            error = done ? 0 : platform_.system.LastError();
            if (!done && error == ERROR_IO_PENDING) {
                // The read owns the buffer and the OVERLAPPED until it has
                // ended; a cancelled read may still bring bytes that had arrived.
                Woken woken;
                for (;;) {
                    bool modem = Watching(TEVSERIAL_WATCH_MODEM_LINES);
                    woken = WaitForIoStopOrMessage(worker, overlapped.hEvent,
                                                   modem ? kModemLookMs : INFINITE);
                    if (woken == Woken::Io && !SettledWake(port, overlapped)) continue;
                    if (woken != Woken::Timeout) break;
                    if (ModemLinesChanged(session, &modemLines)) {
                        modemChanged = true;
                        break;
                    }
                }
                if (woken != Woken::Io) comm.CancelIo(port);
                messageWaits = woken == Woken::Message;
                AwaitCompletion(port, overlapped);
                count = 0;
                done = comm.GetOverlappedResult(port, &overlapped, &count, TRUE);
                error = done ? 0 : platform_.system.LastError();
            }
            // An empty completion or another failure: cleared, and never a busy loop.
            if (!done && error != ERROR_OPERATION_ABORTED && !DeviceGone(error)) ClearErrors(session);
        }
        if (count > kQueueSize) count = kQueueSize;
        if (count > 0) {
            if (session.Stopping()) break;
            sender_.timer.CharactersArrived();
            if (!DeliverBlock(session, record, buffer, count)) break;
            // Only a port that watches line errors pays for looking.
            if (Watching(TEVSERIAL_WATCH_LINE_ERRORS)) LookForLineErrors(session);
        }
        // Raised with no use of the handle held: a callback may close the port.
        if (modemChanged) NoteModemLines(session, modemLines, 0);
        if (messageWaits) {
            PumpWaitingMessages(worker);
            continue;
        }
        if (count > 0 || (!done && error == ERROR_OPERATION_ABORTED)) continue;
        if (!done && DeviceGone(error) && EndIfGone(session)) break;
        if (StopWithin(worker, kQueuePollMs)) break;
    }
}

// On Windows: an overlapped WaitCommEvent of the worker's own, which blocks
// while the line is silent; then exactly what is queued is read. Where waits
// end on their own with an empty mask (some drivers), or the wait's event
// cannot be created, or when asked to from the start (pollQueue), it looks at
// ClearCommError's queue count every few milliseconds instead, and at the
// modem lines too when they are watched.
void SerialConnection::ReceiveByCommEvents(PortSession& session, Worker& worker, bool pollQueue) {
    platform::CommApi& comm = platform_.comm;
    static_assert(kQueueSize == 8193, "one block is at most the driver queue size");
    unsigned char buffer[kQueueSize + 1];
    SerialData record{};
    const HANDLE port = session.Handle();
    OVERLAPPED readOverlapped{};
    readOverlapped.hEvent = worker.ioEvent.Get();

    platform::OwnedHandle waitEvent(platform_.sync, platform_.sync.CreateEventObject(TRUE, FALSE));
    OVERLAPPED waitOverlapped{};
    waitOverlapped.hEvent = waitEvent.Get();
    pollQueue = pollQueue || !waitEvent.Valid();
    int unrequestedEnds = 0;
    // Bytes read without a wait before them leave EV_RXCHAR in the driver's
    // event history, and the next wait then completes at once although those
    // bytes are gone. Such a stale event must not end the wait for a reply
    // to a frame sent since (from the RecvProc, typically).
    bool readWithoutWait = false;
    // The events the driver was asked for: Open asked for those watched then.
    DWORD commMask = EV_RXCHAR | WatchedCommEvents();

    auto queueState = [&](DWORD* queued) {
        COMSTAT status{};
        if (!ClearErrors(session, &status)) {
            return DeviceGone(platform_.system.LastError()) ? QueueState::Gone : QueueState::Failed;
        }
        *queued = status.cbInQue;
        return status.cbInQue > 0 ? QueueState::HasBytes : QueueState::Empty;
    };
    // Ends a pending wait: a new mask does (a cancel does not on Wine).
    auto endWait = [&] {
        comm.SetCommMask(port, 0);
        comm.SetCommMask(port, commMask);
    };

    int passes = 0;
    for (;;) {
        if (++passes % kPassesPerQueueLook == 0) PumpOneMessage();
        if (!worker.Running()) break;

        enum class Next { Read, Again, Poll, Pump, Gone } next = Next::Read;
        DWORD queued = 0;
        // Watched events other than characters that ended the wait.
        DWORD lineEvents = 0;
        // The modem lines read while the wait was pending, when they differ
        // from those last seen: a change Wine's wait would not report.
        bool modemChanged = false;
        DWORD modemLines = 0;
        {
            PortSession::Use use(session);
            if (!use) break;
            // A watch changed since the driver was asked (SetLineWatch).
            DWORD wanted = EV_RXCHAR | WatchedCommEvents();
            if (wanted != commMask) {
                commMask = wanted;
                comm.SetCommMask(port, commMask);
            }
            QueueState state = queueState(&queued);
            if (state == QueueState::Gone) {
                next = Next::Gone;
            } else if (state == QueueState::Failed) {
                next = Next::Poll;
            } else if (state == QueueState::HasBytes) {
                readWithoutWait = true;
            } else if (session.line.keptErrors.load() != 0) {
                // Line errors to raise first, with no use of the handle held.
                next = Next::Again;
            } else if (pollQueue) {
                next = Next::Poll;
            } else {
                DWORD mask = 0;
                use.Track(&waitOverlapped);
                bool atOnce = comm.WaitCommEvent(port, &mask, &waitOverlapped) != FALSE;
                if (!atOnce) {
                    DWORD error = platform_.system.LastError();
                    if (error == ERROR_IO_PENDING) {
                        // A change of the lines since they were last read
                        // would not end this wait: look once it is pending.
                        modemChanged = ModemLinesChanged(session, &modemLines);
                        Woken woken = modemChanged ? Woken::Wake
                                                   : WaitForIoStopOrMessage(worker, waitEvent.Get(), INFINITE);
                        if (woken == Woken::Message || woken == Woken::Wake) {
                            endWait();
                            next = woken == Woken::Message ? Next::Pump : Next::Again;
                        } else if (woken == Woken::Stop) {
                            // A wait issued just after Stop cleared the mask
                            // has no event to end it, and Wine does not cancel
                            // waits: a new mask ends it.
                            comm.SetCommMask(port, 0);
                            comm.CancelIo(port);
                            next = Next::Again;
                        }
                        // The driver writes the mask when the wait completes: wait for that.
                        DWORD unused = 0;
                        if (!comm.GetOverlappedResult(port, &waitOverlapped, &unused, TRUE) &&
                            DeviceGone(platform_.system.LastError())) {
                            next = Next::Gone;
                        }
                        // Ended by this worker: not the driver's doing.
                        if (woken != Woken::Io) mask = 0;
                    } else if (DeviceGone(error)) {
                        next = Next::Gone;
                    } else {
                        mask = 0;
                    }
                }
                bool stale = atOnce && readWithoutWait;
                readWithoutWait = false;
                if (next == Next::Read && (mask & ~static_cast<DWORD>(EV_RXCHAR)) != 0) {
                    // A watched event, not an unrequested end of the wait.
                    lineEvents = mask & ~static_cast<DWORD>(EV_RXCHAR);
                    unrequestedEnds = 0;
                    if ((mask & EV_RXCHAR) == 0) next = Next::Again;
                }
                if (next == Next::Read && (mask & EV_RXCHAR) == 0) {
                    if (++unrequestedEnds >= kUnrequestedEndsBeforePolling) pollQueue = true;
                    next = Next::Again;
                } else if (next == Next::Read) {
                    unrequestedEnds = 0;
                    state = queueState(&queued);
                    if (state == QueueState::Gone) next = Next::Gone;
                    if (stale && queued == 0) next = Next::Again;
                }
            }
        }
        // Raised with no use of the handle held: a callback may close the port.
        if (modemChanged) {
            NoteModemLines(session, modemLines, 0);
        } else if ((lineEvents & (EV_CTS | EV_DSR | EV_RING | EV_RLSD)) != 0 &&
                   ReadModemLines(session, &modemLines)) {
            NoteModemLines(session, modemLines, lineEvents);
        }
        ReportLineErrors(session);
        if (next == Next::Gone && EndIfGone(session)) break;
        if (next == Next::Gone) next = Next::Poll;
        if (next == Next::Pump) {
            PumpWaitingMessages(worker);
            continue;
        }
        if (next == Next::Again) continue;
        if (next == Next::Poll) {
            if (StopWithin(worker, kQueuePollMs)) break;
            LookAtModemLines(session);
            continue;
        }

        // Characters have arrived: the device has answered, unless this
        // opening was closed meanwhile (a callback above may have closed or
        // reopened the port, and sent a frame of the next opening).
        if (session.Stopping()) break;
        sender_.timer.CharactersArrived();
        std::memset(buffer, 0, kQueueSize);
        DWORD toRead = std::min<DWORD>(queued, kQueueSize);
        DWORD byteCount = 0;
        bool gone = false;
        {
            PortSession::Use use(session);
            if (!use) break;
            use.Track(&readOverlapped);
            readOverlapped.InternalHigh = 0;
            if (toRead > 0 && !comm.ReadFile(port, buffer, toRead, &byteCount, &readOverlapped)) {
                DWORD error = platform_.system.LastError();
                if (error == ERROR_IO_PENDING) {
                    AwaitCompletion(port, readOverlapped);
                    while (!comm.GetOverlappedResult(port, &readOverlapped, &byteCount, TRUE)) {
                        error = platform_.system.LastError();
                        if (error != ERROR_IO_INCOMPLETE) {
                            gone = DeviceGone(error);
                            break;
                        }
                    }
                } else {
                    gone = DeviceGone(error);
                }
                ClearErrors(session);
            }
        }
        if (byteCount > kQueueSize) byteCount = kQueueSize;
        if (byteCount > 0 && !DeliverBlock(session, record, buffer, byteCount)) break;
        if (gone && EndIfGone(session)) break;
    }
}

}  // namespace tev::connection
