/*
 * Plays a serial port in memory: the Win32 calls at the top of the class act on queued bytes, a
 * DCB and modem bits instead of a driver. Each of them records itself under mutex_, and its error
 * becomes the thread's last-error value after the lock is released. An operation that answers
 * ERROR_IO_PENDING lives in ops_, keyed by its OVERLAPPED, until GetOverlappedResult collects it.
 * The test's side scripts failures and outcomes beforehand, or pushes bytes, events and removal,
 * which complete whatever is pending.
 */
#include "fake_comm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tev::fakes {
namespace {

// Sets the thread's last-error value as the real call would, outside any lock
// (locking may itself change the value).
BOOL Result(DWORD error) {
    // Success leaves the last-error value as it was. ERROR_IO_PENDING takes the other path, so a
    // call that has merely started also returns FALSE.
    if (error == 0) return TRUE;
    ::SetLastError(error);
    return FALSE;
}

// Gives log entries that carry their argument: WithHex("SetCommMask", 1) yields
// "SetCommMask(0x1)". Longer text would be cut to the buffer by snprintf.
std::string WithHex(const char* name, DWORD value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s(0x%lX)", name, static_cast<unsigned long>(value));
    return text;
}

}  // namespace

// Ends unfinished operations for threads blocked on changed_. Unlike Complete, it touches neither
// the OVERLAPPED nor its event, both of which belong to the caller.
FakeComm::~FakeComm() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : ops_) {
        if (!entry.second.done) {
            entry.second.done = true;
            entry.second.error = ERROR_OPERATION_ABORTED;
        }
    }
    changed_.notify_all();
}

// The caller holds mutex_. The log takes its own lock inside it and calls nothing back, so the
// nesting cannot turn round. calls_ serves the counts of this fake, log_ the order across fakes.
void FakeComm::Record(const char* name) {
    calls_.push_back(Call{name, ::GetCurrentThreadId()});
    log_.Add(name);
}

// Uses up one scripted failure under the caller's lock. After FailNext(name, error, 2) the first
// call lowers the count to 1, the second to 0 and erases the entry, and the third finds nothing.
// When it returns false, *error is untouched, so callers can go on with their 0.
bool FakeComm::TakeFailure(const char* name, DWORD* error) {
    auto found = failures_.find(name);
    if (found == failures_.end() || found->second.second <= 0) return false;
    *error = found->second.first;
    if (--found->second.second == 0) failures_.erase(found);
    return true;
}

// Every use of a handle that is not open is counted, and the fixture expects that count to be 0 at
// the end of a test.
bool FakeComm::PortIsOpen(HANDLE port, DWORD* error) {
    if (open_.count(port) != 0) return true;
    ++badHandleCalls_;
    *error = ERROR_INVALID_HANDLE;
    return false;
}

// The search ignores the port. It needs to find one entry at most, because WaitCommEvent refuses a
// second wait while one is pending.
std::map<OVERLAPPED*, FakeComm::Op>::iterator FakeComm::PendingWait() {
    return std::find_if(ops_.begin(), ops_.end(), [](const auto& entry) {
        return entry.second.kind == OpKind::Wait && !entry.second.done;
    });
}

// Several reads may be pending under different OVERLAPPEDs. The map is ordered by address, so this
// picks the lowest address, not the oldest read.
std::map<OVERLAPPED*, FakeComm::Op>::iterator FakeComm::PendingRead() {
    return std::find_if(ops_.begin(), ops_.end(), [](const auto& entry) {
        return entry.second.kind == OpKind::Read && !entry.second.done;
    });
}

// Operations that are finished but not yet collected do not count as pending.
bool FakeComm::AnyPending(OpKind kind) const {
    return std::any_of(ops_.begin(), ops_.end(), [kind](const auto& entry) {
        return entry.second.kind == kind && !entry.second.done;
    });
}

// Sets the event without finishing the read. On a Wine line, a waiting GetOverlappedResult then
// reports success while the read stays in ops_; on another line it goes on waiting for the real
// completion.
void FakeComm::WakePendingRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto read = PendingRead();
    if (read != ops_.end() && read->first->hEvent != nullptr) ::SetEvent(read->first->hEvent);
}

// A pending read completes with what is queued, or fails with error.
void FakeComm::CompleteRead(DWORD error) {
    auto read = PendingRead();
    // With no read pending this does nothing, so PullDevice can call it unconditionally.
    if (read == ops_.end()) return;
    if (error == 0) {
        // Takes no more than the read asked for; the rest stays queued for the next read.
        read->second.transferred = TakeBytes(read->second.buffer, read->second.size);
    } else {
        read->second.error = error;
    }
    Complete(read->first, read->second);
}

// The caller holds mutex_ and has already set op.transferred and op.error, which are copied into
// the OVERLAPPED here. The entry stays in ops_ for GetOverlappedResult. The event wakes threads
// that wait on the handle, changed_ those inside this fake.
void FakeComm::Complete(OVERLAPPED* overlapped, Op& op) {
    op.done = true;
    overlapped->InternalHigh = op.transferred;
    // The status is written before the event is set, as drivers do.
    overlapped->Internal = op.error;
    if (overlapped->hEvent != nullptr) ::SetEvent(overlapped->hEvent);
    changed_.notify_all();
}

// The mask goes to the address given to WaitCommEvent, so that variable must outlive the wait. It
// is written before Complete sets the event, so a woken thread finds it filled in.
void FakeComm::CompleteWait(DWORD mask, DWORD error) {
    auto wait = PendingWait();
    if (wait == ops_.end()) return;
    *wait->second.maskOut = mask;
    wait->second.error = error;
    Complete(wait->first, wait->second);
}

// Outcomes are used first in, first out, one per call. An empty queue gives a default-constructed
// outcome, so unscripted calls all act alike.
IoOutcome FakeComm::TakeOutcome(std::deque<IoOutcome>& queue) {
    if (queue.empty()) return IoOutcome{};
    IoOutcome outcome = queue.front();
    queue.pop_front();
    return outcome;
}

// Moves the smaller of the two counts: with 5 bytes queued and a size of 3 it returns 3 and leaves
// 2. An empty queue gives 0 and does not touch the buffer.
DWORD FakeComm::TakeBytes(void* buffer, DWORD size) {
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, inbound_.size()));
    auto* out = static_cast<unsigned char*>(buffer);
    for (DWORD i = 0; i < count; ++i) {
        out[i] = inbound_.front();
        inbound_.pop_front();
    }
    return count;
}

HANDLE FakeComm::OpenDevice(const char* path, DWORD access, DWORD shareMode, DWORD creation,
                            DWORD flagsAndAttributes) {
    // Runs before mutex_ is taken, so the hook may itself call this fake; std::mutex cannot be
    // locked twice by one thread.
    RunCallHook("OpenDevice");
    DWORD error = 0;
    HANDLE port = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("OpenDevice");
        // Recorded before the scripted failure is looked up, so refused attempts show up in
        // Opens() too.
        opens_.push_back(OpenCall{path != nullptr ? path : "", access, shareMode, creation,
                                  flagsAndAttributes});
        if (!TakeFailure("OpenDevice", &error)) {
            // Handle values grow by 4 and are not reused, so a handle kept from an earlier open is
            // recognised as bad even while a newer port is open.
            port = reinterpret_cast<HANDLE>(nextHandle_);
            nextHandle_ += 4;
            open_.insert(port);
            // A fresh open starts with no events selected, the device present and the driver's own
            // DCB in force. inbound_ is left alone, so bytes pushed before the open can still be
            // read.
            mask_ = 0;
            gone_ = false;
            stateSet_ = false;
            history_ = false;
        }
    }
    if (error != 0) ::SetLastError(error);
    return port;
}

BOOL FakeComm::ClosePort(HANDLE port) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("ClosePort");
        if (PortIsOpen(port, &error)) {
            ++portCloses_;
            open_.erase(port);
            // Closing a handle ends what is pending on it, cancelled.
            for (auto& entry : ops_) {
                // Only this port's unfinished operations are aborted. They stay in ops_, and their
                // results can still be fetched after the close.
                if (entry.second.port == port && !entry.second.done) {
                    entry.second.error = ERROR_OPERATION_ABORTED;
                    Complete(entry.first, entry.second);
                }
            }
            // The handle is already gone here, so a scripted failure changes what the caller is
            // told but not LivePorts() or PortCloses().
            TakeFailure("ClosePort", &error);
        }
    }
    return Result(error);
}

BOOL FakeComm::SetCommMask(HANDLE port, DWORD mask) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("SetCommMask");
        // A second log entry with the value, so a test can look for the bare call or for one
        // particular mask.
        log_.Add(WithHex("SetCommMask", mask));
        masks_.push_back(mask);
        // A refused call keeps the old mask and leaves a pending wait alone, though masks_ has
        // already recorded the attempt.
        if (PortIsOpen(port, &error) && !TakeFailure("SetCommMask", &error)) {
            mask_ = mask;
            // A change of the mask ends a pending wait with an empty mask.
            CompleteWait(0, ERROR_OPERATION_ABORTED);
        }
    }
    return Result(error);
}

BOOL FakeComm::SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("SetupComm");
        // The sizes are only recorded; inbound_ grows without regard to them.
        queues_.emplace_back(inQueue, outQueue);
        if (PortIsOpen(port, &error)) TakeFailure("SetupComm", &error);
    }
    return Result(error);
}

BOOL FakeComm::PurgeComm(HANDLE port, DWORD flags) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("PurgeComm");
        log_.Add(WithHex("PurgeComm", flags));
        purges_.push_back(flags);
        if (PortIsOpen(port, &error) && !TakeFailure("PurgeComm", &error)) {
            // This is the one flag with an effect on the fake's state; the abort flags do not end
            // pending operations. A remembered arrival in history_ also survives, so the next wait
            // for EV_RXCHAR can return at once with nothing queued.
            if (flags & PURGE_RXCLEAR) inbound_.clear();
        }
    }
    return Result(error);
}

BOOL FakeComm::SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("SetCommTimeouts");
        // Recorded for the test only. The timeouts do not influence how ReadFile or WriteFile
        // finishes.
        timeouts_.push_back(*timeouts);
        if (PortIsOpen(port, &error)) TakeFailure("SetCommTimeouts", &error);
    }
    return Result(error);
}

BOOL FakeComm::GetCommState(HANDLE port, DCB* dcb) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("GetCommState");
        // Read before the DCB is overwritten, so a test can check that the caller filled in the
        // length.
        getStateLengths_.push_back(dcb->DCBlength);
        if (PortIsOpen(port, &error) && !TakeFailure("GetCommState", &error)) {
            // A pulled device fails first. Otherwise the DCB last accepted by SetCommState wins
            // over the one from ReportDcb, which wins over the default of 9600 baud and 8 data
            // bits. A reopen clears stateSet_ and so returns to the reported or default one.
            if (gone_) {
                error = ERROR_NOT_READY;
            } else if (stateSet_) {
                *dcb = currentDcb_;
            } else if (dcbReported_) {
                *dcb = reportedDcb_;
            } else {
                std::memset(dcb, 0, sizeof *dcb);
                dcb->DCBlength = sizeof *dcb;
                dcb->BaudRate = CBR_9600;
                dcb->ByteSize = 8;
            }
        }
    }
    return Result(error);
}

BOOL FakeComm::SetCommState(HANDLE port, DCB* dcb) {
    RunCallHook("SetCommState");
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("SetCommState");
        // Refused settings are recorded as well; only accepted ones become currentDcb_ and move
        // the lines.
        setStates_.push_back(*dcb);
        if (PortIsOpen(port, &error) && !TakeFailure("SetCommState", &error)) {
            currentDcb_ = *dcb;
            stateSet_ = true;
            // Any mode but DISABLE counts as on, handshake and toggle modes included.
            dtr_ = dcb->fDtrControl != DTR_CONTROL_DISABLE;
            rts_ = dcb->fRtsControl != RTS_CONTROL_DISABLE;
        }
    }
    return Result(error);
}

BOOL FakeComm::WaitCommEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("WaitCommEvent");
        // The empty branch is deliberate in effect: error already holds the reason, and the later
        // branches must not run.
        if (!PortIsOpen(port, &error) || TakeFailure("WaitCommEvent", &error)) {
        } else if (gone_) {
            error = ERROR_NOT_READY;
        } else if (overlapped == nullptr || PendingWait() != ops_.end() || mask_ == 0) {
            // The handle is overlapped; a second wait, or one with no events
            // to wait for, is refused.
            error = ERROR_INVALID_PARAMETER;
        } else if ((eventHistory_ & mask_) != 0) {
            *mask = eventHistory_ & mask_;
            // Clears the whole history, not just what was reported. If EV_CTS and EV_DSR were
            // remembered and the mask now holds only EV_CTS, the caller gets EV_CTS and EV_DSR is
            // dropped.
            eventHistory_ = 0;
            if (overlapped->hEvent != nullptr) ::SetEvent(overlapped->hEvent);
        } else if ((mask_ & EV_RXCHAR) != 0 && (!inbound_.empty() || rxSignal_ || history_)) {
            // The bytes themselves are not consumed, so as long as any are queued each new wait
            // for EV_RXCHAR returns at once. The two flags stand for a signal without bytes and
            // for an earlier arrival, and each is good for one wait.
            rxSignal_ = false;
            history_ = false;
            *mask = EV_RXCHAR;
            if (overlapped->hEvent != nullptr) ::SetEvent(overlapped->hEvent);
        } else {
            // A signal left from an earlier operation would make the caller take this wait for
            // finished.
            if (overlapped->hEvent != nullptr) ::ResetEvent(overlapped->hEvent);
            Op op{OpKind::Wait, port};
            op.maskOut = mask;
            // CancelIo ends only what the calling thread started, so the issuer has to be kept.
            op.issuer = ::GetCurrentThreadId();
            // Must come before CompleteWait, which finds the wait by searching ops_.
            ops_[overlapped] = op;
            // The wait is then over before the call returns, yet the caller still sees
            // ERROR_IO_PENDING and learns of the abort from GetOverlappedResult.
            if (unrequestedEnds_) CompleteWait(0, ERROR_OPERATION_ABORTED);
            changed_.notify_all();
            error = ERROR_IO_PENDING;
        }
    }
    return Result(error);
}

BOOL FakeComm::ReadFile(HANDLE port, void* buffer, DWORD size, DWORD* transferred,
                        OVERLAPPED* overlapped) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and run outside it, so the hook can push bytes or replace itself
        // without a deadlock.
        hook = readHook_;
    }
    if (hook) hook();
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("ReadFile");
        readSizes_.push_back(size);
        if (transferred != nullptr) *transferred = 0;
        if (!PortIsOpen(port, &error) || TakeFailure("ReadFile", &error)) {
        } else if (gone_) {
            error = ERROR_BROKEN_PIPE;
        } else {
            IoOutcome outcome = TakeOutcome(readOutcomes_);
            Op op{OpKind::Read, port};
            // On a Wine line an empty queue keeps the read pending; elsewhere the same AtOnce read
            // succeeds with 0 bytes. A Stuck read goes pending even if bytes are queued, and the
            // next non-empty PushBytes completes it.
            if ((wineLine_ && outcome.kind == IoKind::AtOnce && inbound_.empty()) ||
                outcome.kind == IoKind::Stuck) {
                // Stays pending until bytes arrive.
                if (overlapped == nullptr || ops_.count(overlapped) != 0) {
                    // An OVERLAPPED whose earlier result has not been collected cannot carry
                    // another pending read.
                    error = ERROR_INVALID_PARAMETER;
                } else {
                    if (overlapped->hEvent != nullptr) ::ResetEvent(overlapped->hEvent);
                    overlapped->Internal = STATUS_PENDING;
                    op.buffer = static_cast<unsigned char*>(buffer);
                    op.size = size;
                    op.issuer = ::GetCurrentThreadId();
                    ops_[overlapped] = op;
                    changed_.notify_all();
                    error = ERROR_IO_PENDING;
                }
            } else {
                switch (outcome.kind) {
                    case IoKind::AtOnce:
                    case IoKind::ShortAtOnce:
                        *transferred = TakeBytes(buffer, size);
                        break;
                    case IoKind::Fail:
                        error = outcome.error;
                        break;
                    case IoKind::Pending:
                    case IoKind::ShortPending:
                    case IoKind::Incomplete:
                        // The bytes leave the queue now, although the caller gets the count only
                        // from GetOverlappedResult. For reads a short result comes from a short
                        // queue, not from the outcome's kind.
                        op.transferred = TakeBytes(buffer, size);
                        op.incompleteLeft = outcome.kind == IoKind::Incomplete ? outcome.repeats : 0;
                        op.done = true;
                        ops_[overlapped] = op;
                        error = ERROR_IO_PENDING;
                        break;
                    case IoKind::PendingThenFail:
                        op.error = outcome.error;
                        op.done = true;
                        ops_[overlapped] = op;
                        error = ERROR_IO_PENDING;
                        break;
                    // Taken by the branch above; listed here so that the switch names every kind.
                    case IoKind::Stuck:
                        break;
                }
                // These operations are finished already, so the event is set at once and a wait on
                // it does not block.
                if (error == ERROR_IO_PENDING && overlapped->hEvent != nullptr) {
                    ::SetEvent(overlapped->hEvent);
                }
            }
        }
    }
    return Result(error);
}

BOOL FakeComm::WriteFile(HANDLE port, const void* buffer, DWORD size, DWORD* transferred,
                         OVERLAPPED* overlapped) {
    DWORD error = 0;
    // True when the outcome is final on return. Such a write leaves the in-flight count at the end
    // of this function, the others when GetOverlappedResult collects them.
    bool finishedInCall = false;
    DWORD delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("WriteFile");
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        // Copies the bytes, so the caller may reuse its buffer. A null buffer is recorded as an
        // empty write, whatever the size.
        writes_.push_back(WriteCall{std::vector<unsigned char>(bytes, bytes + (bytes ? size : 0)),
                                    ::GetCurrentThreadId()});
        if (transferred != nullptr) *transferred = 0;
        delay = writeDelayMs_;
        if (!PortIsOpen(port, &error) || TakeFailure("WriteFile", &error)) {
            delay = 0;
        } else if (gone_) {
            error = ERROR_BROKEN_PIPE;
            delay = 0;
        } else {
            // A pending write counts until its result is collected, so starting another one before
            // that marks an overlap, even from the same thread.
            if (++writesInFlight_ > 1) overlapSeen_ = true;
            IoOutcome outcome = TakeOutcome(writeOutcomes_);
            // One byte less than asked, 9 for 10; the check keeps a size of 0 from wrapping round
            // to a huge DWORD.
            DWORD shortSize = size > 0 ? size - 1 : 0;
            Op op{OpKind::Write, port};
            op.done = true;
            switch (outcome.kind) {
                case IoKind::AtOnce:
                    *transferred = size;
                    finishedInCall = true;
                    break;
                case IoKind::ShortAtOnce:
                    *transferred = shortSize;
                    finishedInCall = true;
                    break;
                case IoKind::Fail:
                    error = outcome.error;
                    finishedInCall = true;
                    break;
                case IoKind::Pending:
                case IoKind::Incomplete:
                    op.transferred = size;
                    op.incompleteLeft = outcome.kind == IoKind::Incomplete ? outcome.repeats : 0;
                    break;
                case IoKind::ShortPending:
                    op.transferred = shortSize;
                    break;
                case IoKind::PendingThenFail:
                    op.error = outcome.error;
                    break;
                case IoKind::Stuck:
                    // Stays pending until a cancel, the close of the port or the destructor ends
                    // it; neither PushBytes nor PullDevice does.
                    op.done = false;
                    op.issuer = ::GetCurrentThreadId();
                    overlapped->Internal = STATUS_PENDING;
                    break;
            }
            if (!finishedInCall) {
                ops_[overlapped] = op;
                error = ERROR_IO_PENDING;
                if (overlapped->hEvent != nullptr) {
                    if (op.done) {
                        ::SetEvent(overlapped->hEvent);
                    } else {
                        ::ResetEvent(overlapped->hEvent);
                    }
                }
                changed_.notify_all();
            }
        }
    }
    // Sleeps without the lock while the write still counts as in flight, so a write from another
    // thread in that time is seen as an overlap.
    if (delay != 0) ::Sleep(delay);
    if (finishedInCall) {
        std::lock_guard<std::mutex> lock(mutex_);
        --writesInFlight_;
    }
    return Result(error);
}

BOOL FakeComm::GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred,
                                   BOOL wait) {
    DWORD error = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Record("GetOverlappedResult");
        // Looks in ops_ rather than open_, so an operation aborted by ClosePort can be collected
        // afterwards.
        auto found = ops_.find(overlapped);
        if (found == ops_.end()) {
            // The OVERLAPPED was never pending or has been collected already. A call that finished
            // at once leaves no entry, so asking for its result lands here too.
            ++unknownOverlapped_;
            error = ERROR_INVALID_PARAMETER;
        } else if (found->second.port != port) {
            ++badHandleCalls_;
            error = ERROR_INVALID_HANDLE;
        } else if (found->second.incompleteLeft > 0) {
            // With repeats at 2 the first two calls answer ERROR_IO_INCOMPLETE, even when asked to
            // wait, and the third delivers the result.
            --found->second.incompleteLeft;
            error = ERROR_IO_INCOMPLETE;
        } else if (wineLine_ && !found->second.done && wait && overlapped->hEvent != nullptr &&
                   ::WaitForSingleObject(overlapped->hEvent, 0) == WAIT_OBJECT_0) {
            // Wine takes a wake of the event for the completion: success,
            // with the count of the OVERLAPPED's last operation.
            if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
        } else {
            if (!found->second.done && wait) {
                // Releases mutex_ while blocked, so other threads can complete the operation. The
                // map iterator stays valid when they add or remove other entries.
                changed_.wait(lock, [&] { return found->second.done; });
            }
            if (!found->second.done) {
                error = ERROR_IO_INCOMPLETE;
            } else {
                // Copied because erase destroys the entry. From here on the same OVERLAPPED is
                // unknown until it is used again.
                Op op = found->second;
                ops_.erase(found);
                if (transferred != nullptr) *transferred = op.transferred;
                if (op.kind == OpKind::Write) --writesInFlight_;
                error = op.error;
            }
        }
    }
    return Result(error);
}

BOOL FakeComm::ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("ClearCommError");
        if (!PortIsOpen(port, &error) || TakeFailure("ClearCommError", &error)) {
        } else if (gone_) {
            error = ERROR_NOT_READY;
        } else {
            if (errors != nullptr) *errors = lineErrors_;
            // Reading clears the errors, even if the caller passed no place for them, so each
            // injected error is reported once.
            lineErrors_ = 0;
            if (status != nullptr) {
                std::memset(status, 0, sizeof *status);
                status->cbInQue = static_cast<DWORD>(inbound_.size());
            }
            if (inbound_.empty()) {
                // Tells WaitForPendingWait that a polling reader has looked and found nothing.
                ++emptyLooks_;
                changed_.notify_all();
            }
        }
    }
    return Result(error);
}

BOOL FakeComm::EscapeCommFunction(HANDLE port, DWORD function) {
    RunCallHook("EscapeCommFunction");
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("EscapeCommFunction");
        log_.Add(WithHex("EscapeCommFunction", function));
        if (PortIsOpen(port, &error) && !TakeFailure("EscapeCommFunction", &error)) {
            if (gone_) {
                error = ERROR_NOT_READY;
            } else {
                // Holds only accepted calls; the log also has the refused ones.
                escapes_.push_back(function);
                // Each line moves only for its own two codes, so a break or XON/XOFF code leaves
                // both as they were.
                if (function == SETDTR || function == CLRDTR) dtr_ = function == SETDTR;
                if (function == SETRTS || function == CLRRTS) rts_ = function == SETRTS;
            }
        }
    }
    return Result(error);
}

BOOL FakeComm::GetCommModemStatus(HANDLE port, DWORD* status) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("GetCommModemStatus");
        if (PortIsOpen(port, &error) && !TakeFailure("GetCommModemStatus", &error)) {
            if (gone_) {
                error = ERROR_NOT_READY;
            } else {
                *status = modemStatus_;
            }
        }
    }
    return Result(error);
}

// The caller holds mutex_. Events outside the current mask are lost. The rest complete a pending
// wait, or are kept for the next WaitCommEvent.
void FakeComm::RaiseCommEvents(DWORD events) {
    DWORD wanted = events & mask_;
    if (wanted == 0) return;
    if (PendingWait() != ops_.end()) {
        CompleteWait(wanted, 0);
    } else {
        eventHistory_ |= wanted;
    }
}

void FakeComm::ChangeModemStatus(DWORD status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exclusive or leaves the lines that differ: going from MS_CTS_ON to MS_CTS_ON with
    // MS_DSR_ON leaves MS_DSR_ON, so only EV_DSR is raised. Going back raises it again, since both
    // directions count.
    DWORD changed = status ^ modemStatus_;
    modemStatus_ = status;
    DWORD events = 0;
    if (changed & MS_CTS_ON) events |= EV_CTS;
    if (changed & MS_DSR_ON) events |= EV_DSR;
    if (changed & MS_RING_ON) events |= EV_RING;
    if (changed & MS_RLSD_ON) events |= EV_RLSD;
    RaiseCommEvents(events);
}

void FakeComm::InjectLineErrors(DWORD errors) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Errors add up until ClearCommError reads them. A break raises EV_BREAK together with EV_ERR.
    lineErrors_ |= errors;
    RaiseCommEvents(EV_ERR | ((errors & CE_BREAK) != 0 ? EV_BREAK : 0));
}

// Sets the lines silently, for a starting state; ChangeModemStatus is the one that raises events.
void FakeComm::SetModemStatus(DWORD status) {
    std::lock_guard<std::mutex> lock(mutex_);
    modemStatus_ = status;
}

std::vector<DWORD> FakeComm::Escapes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return escapes_;
}

// Follows the last accepted SetCommState or EscapeCommFunction; closing the port does not reset
// it.
bool FakeComm::DtrOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dtr_;
}

bool FakeComm::RtsOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rts_;
}

BOOL FakeComm::CancelIo(HANDLE port) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("CancelIo");
        if (PortIsOpen(port, &error)) {
            DWORD self = ::GetCurrentThreadId();
            for (auto& entry : ops_) {
                Op& op = entry.second;
                // Operations issued by other threads stay pending, as with the real call;
                // CancelIoEx is the way to end those. Complete does not erase the entry, so the
                // loop's iterator stays good.
                if (op.port == port && !op.done && op.issuer == self) {
                    op.error = ERROR_OPERATION_ABORTED;
                    Complete(entry.first, op);
                }
            }
        }
    }
    return Result(error);
}

BOOL FakeComm::CancelIoEx(HANDLE port, OVERLAPPED* overlapped) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record("CancelIoEx");
        if (PortIsOpen(port, &error)) {
            auto found = ops_.find(overlapped);
            // An operation that has finished but not been collected is no longer cancellable and
            // keeps its result.
            if (found == ops_.end() || found->second.done || found->second.port != port) {
                error = ERROR_NOT_FOUND;
            } else {
                found->second.error = ERROR_OPERATION_ABORTED;
                Complete(found->first, found->second);
            }
        }
    }
    return Result(error);
}

platform::ReceiveStrategy FakeComm::Receiving() {
    std::lock_guard<std::mutex> lock(mutex_);
    return StrategyLocked();
}

// The caller holds mutex_, which is why this is separate from Receiving. A strategy set by the
// test wins over the one that follows from the Wine setting.
platform::ReceiveStrategy FakeComm::StrategyLocked() const {
    if (receivingSet_) return receiving_;
    return wineLine_ ? platform::ReceiveStrategy::PendingReads : platform::ReceiveStrategy::CommEvents;
}

void FakeComm::SetReceiving(platform::ReceiveStrategy strategy) {
    std::lock_guard<std::mutex> lock(mutex_);
    receivingSet_ = true;
    receiving_ = strategy;
}

// Changes three things: the default receive strategy, what a read does on an empty queue, and how
// GetOverlappedResult takes a set event.
void FakeComm::SetWineLine(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    wineLine_ = on;
}

bool FakeComm::ReadPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return AnyPending(OpKind::Read);
}

void FakeComm::FailNext(const std::string& call, DWORD error, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what is left of an earlier script for the same call. A call on a bad handle does
    // not use up a failure, because the handle is checked first.
    failures_[call] = {error, times};
}

void FakeComm::ReportDcb(const DCB& dcb) {
    std::lock_guard<std::mutex> lock(mutex_);
    reportedDcb_ = dcb;
    dcbReported_ = true;
}

void FakeComm::PushBytes(const std::vector<unsigned char>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    if (bytes.empty()) return;
    // The read is served first and may empty the queue, yet the event below is still raised. A
    // reader must therefore cope with EV_RXCHAR and nothing to read.
    if (PendingRead() != ops_.end()) CompleteRead(0);
    if ((mask_ & EV_RXCHAR) == 0) return;
    if (PendingWait() != ops_.end()) {
        CompleteWait(EV_RXCHAR, 0);
    } else {
        // Remembers the arrival for the next wait, even if the bytes have been read or purged by
        // then.
        history_ = true;
    }
}

// Reports a character with nothing queued. Without a pending wait the signal is kept for the next
// one that asks for EV_RXCHAR.
void FakeComm::SignalRxCharWithoutBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (PendingWait() != ops_.end()) {
        CompleteWait(EV_RXCHAR, 0);
    } else {
        rxSignal_ = true;
    }
}

void FakeComm::SetUnrequestedWaitEnds(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    unrequestedEnds_ = on;
    // Ends the wait that is already pending; WaitCommEvent does the same to later ones while the
    // switch is on.
    if (on) CompleteWait(0, ERROR_OPERATION_ABORTED);
}

void FakeComm::PullDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle stays open and still has to be closed. The state lasts until the next successful
    // OpenDevice.
    gone_ = true;
    CompleteWait(0, ERROR_OPERATION_ABORTED);
    CompleteRead(ERROR_BROKEN_PIPE);
}

void FakeComm::QueueWrite(IoOutcome outcome) {
    // Calls refused for a bad handle, a scripted failure or a pulled device do not use up an
    // outcome; the same holds for QueueRead.
    std::lock_guard<std::mutex> lock(mutex_);
    writeOutcomes_.push_back(outcome);
}

void FakeComm::QueueRead(IoOutcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    readOutcomes_.push_back(outcome);
}

void FakeComm::SetCallHook(const std::string& call, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty function removes the hook, so RunCallHook does not find an empty one to call. Hooks
    // run for OpenDevice, SetCommState and EscapeCommFunction; ReadFile has its own in
    // SetReadHook.
    if (hook) {
        callHooks_[call] = std::move(hook);
    } else {
        callHooks_.erase(call);
    }
}

void FakeComm::RunCallHook(const std::string& call) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = callHooks_.find(call);
        if (found == callHooks_.end()) return;
        // The copy keeps the function alive if the hook removes or replaces itself while it runs.
        hook = found->second;
    }
    hook();
}

void FakeComm::SetReadHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    readHook_ = std::move(hook);
}

std::vector<FakeComm::OpenCall> FakeComm::Opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

std::vector<DWORD> FakeComm::Masks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return masks_;
}

std::vector<std::pair<DWORD, DWORD>> FakeComm::Queues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queues_;
}

std::vector<DWORD> FakeComm::Purges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return purges_;
}

std::vector<COMMTIMEOUTS> FakeComm::Timeouts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_;
}

std::vector<DWORD> FakeComm::GetStateLengths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return getStateLengths_;
}

std::vector<DCB> FakeComm::SetStates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setStates_;
}

std::vector<FakeComm::WriteCall> FakeComm::Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<DWORD> FakeComm::ReadSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readSizes_;
}

std::vector<FakeComm::Call> FakeComm::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Ports opened and not yet closed; the fixture expects 0 after the connection is gone.
int FakeComm::LivePorts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(open_.size());
}

int FakeComm::PortCloses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return portCloses_;
}

int FakeComm::CallsOnBadHandle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badHandleCalls_;
}

int FakeComm::UnknownOverlapped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unknownOverlapped_;
}

bool FakeComm::WaitPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return AnyPending(OpKind::Wait);
}

std::size_t FakeComm::Queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inbound_.size();
}

int FakeComm::CallCount(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& call) { return call.name == name; }));
}

int FakeComm::CallsSince(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is an earlier total: with 14 calls recorded and an index of 10 the answer is 4.
    return static_cast<int>(calls_.size()) - index;
}

bool FakeComm::WaitForPendingWait(DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Read once, so a change of strategy during the wait does not change what is waited for.
    platform::ReceiveStrategy strategy = StrategyLocked();
    // A polling reader has no pending operation to see. Only a look at an empty queue made after
    // this point counts, since an older one says nothing about bytes pushed in between.
    const long looksBefore = emptyLooks_;
    // Returns the condition's last value, so a timeout gives false unless the reader got there
    // just in time.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        switch (strategy) {
            case platform::ReceiveStrategy::PendingReads:
                return AnyPending(OpKind::Read);
            case platform::ReceiveStrategy::QueuePoll:
                return emptyLooks_ > looksBefore;
            case platform::ReceiveStrategy::CommEvents:
                break;
        }
        return AnyPending(OpKind::Wait);
    });
}

}  // namespace tev::fakes
