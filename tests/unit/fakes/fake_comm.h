// A scripted serial device behind the CommApi seam. Records every call with
// its arguments and the calling thread; lets the test push inbound bytes,
// choose how each read and write completes, make waits end without being
// asked (as Wine does on a pty), pull the device away, and fail any one call
// with a chosen error (set as the thread's last-error value).
//
// Overlapped operations behave as on Windows: a pending one completes into its
// OVERLAPPED (the event is signalled, the mask of a wait written) and is
// collected with GetOverlappedResult, which blocks when asked to wait. Bytes
// that arrive while no wait is pending leave EV_RXCHAR in the event history,
// as the Windows serial driver keeps it: the next wait completes at once.
//
// As a Wine line (SetWineLine), reads stay pending on an empty queue until
// bytes arrive, and the seam answers the pending-read strategy, as the real
// binding's automatic choice does under Wine; SetReceiving overrides it.
#pragma once

#include "call_log.h"
#include "platform/platform.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tev::fakes {

enum class IoKind {
    AtOnce,           // completes inside the call
    Pending,          // ERROR_IO_PENDING, then done
    Incomplete,       // ERROR_IO_PENDING, then ERROR_IO_INCOMPLETE `repeats` times, then done
    ShortAtOnce,      // completes inside the call with one byte fewer
    ShortPending,     // ERROR_IO_PENDING, then done with one byte fewer
    Fail,             // fails inside the call with `error`, nothing transferred
    PendingThenFail,  // ERROR_IO_PENDING, then fails with `error`, nothing transferred
    Stuck,            // ERROR_IO_PENDING until cancelled or the handle is closed (a line
                      // that does not drain)
};

struct IoOutcome {
    IoKind kind = IoKind::AtOnce;
    DWORD error = ERROR_GEN_FAILURE;
    int repeats = 3;
};

class FakeComm final : public platform::CommApi {
public:
    explicit FakeComm(CallLog& log) : log_(log) {}
    ~FakeComm() override;

    HANDLE OpenDevice(const char* path, DWORD access, DWORD shareMode, DWORD creation,
                      DWORD flagsAndAttributes) override;
    BOOL ClosePort(HANDLE port) override;
    BOOL SetCommMask(HANDLE port, DWORD mask) override;
    BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) override;
    BOOL PurgeComm(HANDLE port, DWORD flags) override;
    BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override;
    BOOL GetCommState(HANDLE port, DCB* dcb) override;
    BOOL SetCommState(HANDLE port, DCB* dcb) override;
    BOOL WaitCommEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) override;
    BOOL ReadFile(HANDLE port, void* buffer, DWORD size, DWORD* transferred,
                  OVERLAPPED* overlapped) override;
    BOOL WriteFile(HANDLE port, const void* buffer, DWORD size, DWORD* transferred,
                   OVERLAPPED* overlapped) override;
    BOOL GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) override;
    BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) override;
    BOOL EscapeCommFunction(HANDLE port, DWORD function) override;
    BOOL GetCommModemStatus(HANDLE port, DWORD* status) override;
    BOOL CancelIo(HANDLE port) override;
    BOOL CancelIoEx(HANDLE port, OVERLAPPED* overlapped) override;
    platform::ReceiveStrategy Receiving() override;
    // The fake completes its operations as they are scripted.
    void Progress(HANDLE, OVERLAPPED*) override {}

    // --- Scripting -------------------------------------------------------
    // The next `times` calls of the named method ("OpenDevice", "SetCommState",
    // "ClosePort", ...) fail with error.
    void FailNext(const std::string& call, DWORD error, int times = 1);
    // What GetCommState reports (copied whole over the caller's DCB) on a
    // newly opened port; once SetCommState has taken a DCB, that one.
    void ReportDcb(const DCB& dcb);
    // Inbound bytes: a pending wait completes with EV_RXCHAR.
    void PushBytes(const std::vector<unsigned char>& bytes);
    // A pending wait completes with EV_RXCHAR although nothing is queued.
    void SignalRxCharWithoutBytes();
    // Waits with nothing queued end at once with an empty mask and
    // ERROR_OPERATION_ABORTED, without being asked.
    void SetUnrequestedWaitEnds(bool on);
    // After this, ClearCommError, GetCommState and WaitCommEvent fail with
    // ERROR_NOT_READY and ReadFile and WriteFile with ERROR_BROKEN_PIPE; a
    // pending wait ends with an empty mask.
    void PullDevice();
    // How the next writes and reads complete; each queued outcome is used once,
    // then AtOnce.
    void QueueWrite(IoOutcome outcome);
    void QueueRead(IoOutcome outcome);
    // Each write holds the "device" this long before it completes, so that
    // overlapping writes would be seen.
    void SetWriteDelayMs(DWORD milliseconds) { writeDelayMs_ = milliseconds; }
    // Runs at the start of every ReadFile, on the reading thread, before any lock.
    void SetReadHook(std::function<void()> hook);
    // Runs hook (on the calling thread, no lock held) as each call of that
    // name begins: OpenDevice, SetCommState, EscapeCommFunction. Null removes it.
    void SetCallHook(const std::string& call, std::function<void()> hook);
    // What GetCommModemStatus reports (MS_* bits).
    void SetModemStatus(DWORD status);
    // The same, raising EV_CTS, EV_DSR, EV_RING and EV_RLSD for the lines
    // that changed, as far as the mask asks for them.
    void ChangeModemStatus(DWORD status);
    // CE_* errors that the next ClearCommError reports; raises EV_ERR (and
    // EV_BREAK for CE_BREAK) as far as the mask asks for them.
    void InjectLineErrors(DWORD errors);
    // Reads on an empty queue stay pending until bytes arrive (or the device
    // goes, or they are cancelled); character waits do not block.
    void SetWineLine(bool on);
    // The strategy the seam answers from now on, whatever the line.
    void SetReceiving(platform::ReceiveStrategy strategy);

    // --- Inspection ------------------------------------------------------
    struct OpenCall {
        std::string path;
        DWORD access, shareMode, creation, flags;
    };
    struct WriteCall {
        std::vector<unsigned char> bytes;
        DWORD thread;
    };
    struct Call {
        std::string name;
        DWORD thread;
    };
    std::vector<OpenCall> Opens() const;
    std::vector<DWORD> Masks() const;
    std::vector<std::pair<DWORD, DWORD>> Queues() const;
    std::vector<DWORD> Purges() const;
    std::vector<COMMTIMEOUTS> Timeouts() const;
    std::vector<DWORD> GetStateLengths() const;  // DCBlength on entry to GetCommState
    std::vector<DCB> SetStates() const;
    // The functions given to EscapeCommFunction that the device took.
    std::vector<DWORD> Escapes() const;
    // DTR and RTS as the last DCB and escape functions left them.
    bool DtrOn() const;
    bool RtsOn() const;
    std::vector<WriteCall> Writes() const;
    std::vector<DWORD> ReadSizes() const;
    std::vector<Call> Calls() const;
    int CallCount(const std::string& name) const;
    int CallsSince(int index) const;  // calls after the first `index` ones
    int LivePorts() const;
    int PortCloses() const;
    // Calls on a handle that was never opened or was already closed.
    int CallsOnBadHandle() const;
    // GetOverlappedResult for an OVERLAPPED with no operation in progress.
    int UnknownOverlapped() const;
    bool WritesOverlapped() const { return overlapSeen_; }
    // Sets the event of the pending read without completing it, as Wine's
    // wakes do: its GetOverlappedResult then reports the last count.
    void WakePendingRead();
    bool WaitPending() const;
    bool ReadPending() const;
    std::size_t Queued() const;
    // Waits until the receive worker is idle: a WaitCommEvent pending, or a
    // ReadFile when it keeps reads pending, or, when it polls the queue, a
    // ClearCommError made after the queue ran empty.
    bool WaitForPendingWait(DWORD timeoutMs) const;

private:
    enum class OpKind { Wait, Read, Write };
    struct Op {
        OpKind kind;
        HANDLE port;
        bool done = false;
        DWORD error = 0;
        DWORD transferred = 0;
        int incompleteLeft = 0;
        DWORD* maskOut = nullptr;
        // A read left pending until bytes arrive.
        unsigned char* buffer = nullptr;
        DWORD size = 0;
        DWORD issuer = 0;
    };

    // Called with mutex_ held.
    void Record(const char* name);
    bool TakeFailure(const char* name, DWORD* error);
    // Completes a pending wait with the events the mask asks for, or keeps
    // them for the next wait.
    void RaiseCommEvents(DWORD events);
    bool PortIsOpen(HANDLE port, DWORD* error);
    void CompleteWait(DWORD mask, DWORD error);
    std::map<OVERLAPPED*, Op>::iterator PendingWait();
    std::map<OVERLAPPED*, Op>::iterator PendingRead();
    void CompleteRead(DWORD error);
    bool AnyPending(OpKind kind) const;
    platform::ReceiveStrategy StrategyLocked() const;
    void Complete(OVERLAPPED* overlapped, Op& op);
    IoOutcome TakeOutcome(std::deque<IoOutcome>& queue);
    DWORD TakeBytes(void* buffer, DWORD size);

    CallLog& log_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;

    std::map<std::string, std::pair<DWORD, int>> failures_;
    DCB reportedDcb_{};
    bool dcbReported_ = false;
    DCB currentDcb_{};
    bool stateSet_ = false;
    std::deque<unsigned char> inbound_;
    bool rxSignal_ = false;
    bool history_ = false;
    bool wineLine_ = false;
    bool receivingSet_ = false;
    platform::ReceiveStrategy receiving_ = platform::ReceiveStrategy::CommEvents;
    long emptyLooks_ = 0;  // ClearCommError calls that found the queue empty
    bool unrequestedEnds_ = false;
    bool gone_ = false;
    DWORD mask_ = 0;
    std::deque<IoOutcome> writeOutcomes_;
    std::deque<IoOutcome> readOutcomes_;
    DWORD writeDelayMs_ = 0;
    std::function<void()> readHook_;
    std::map<std::string, std::function<void()>> callHooks_;
    void RunCallHook(const std::string& call);
    std::map<OVERLAPPED*, Op> ops_;
    int writesInFlight_ = 0;
    bool overlapSeen_ = false;

    std::uintptr_t nextHandle_ = 0x7000;
    std::set<HANDLE> open_;
    int portCloses_ = 0;
    int badHandleCalls_ = 0;
    int unknownOverlapped_ = 0;
    std::vector<OpenCall> opens_;
    std::vector<DWORD> masks_;
    std::vector<std::pair<DWORD, DWORD>> queues_;
    std::vector<DWORD> purges_;
    std::vector<COMMTIMEOUTS> timeouts_;
    std::vector<DWORD> getStateLengths_;
    std::vector<DCB> setStates_;
    std::vector<DWORD> escapes_;
    DWORD modemStatus_ = 0;
    DWORD lineErrors_ = 0;
    DWORD eventHistory_ = 0;
    bool dtr_ = false;
    bool rts_ = false;
    std::vector<WriteCall> writes_;
    std::vector<DWORD> readSizes_;
    std::vector<Call> calls_;
};

}  // namespace tev::fakes
