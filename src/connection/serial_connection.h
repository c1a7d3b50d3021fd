// One configured serial port: its settings, the open device (a PortSession,
// port_session.h), the two worker threads (receive, retry) and the host's
// callbacks.
//
// Who waits for whom. Three kinds of thread use a connection: host threads
// outside any callback, host threads inside a callback (and inside a message
// a worker pumped), and the library's workers. The rule: only a host thread
// outside callbacks ever blocks on another library thread (the lifecycle
// lock, the notify gate, the end of a worker); a worker, and any thread
// inside a callback, never does: where it would, it takes the lock only if it
// is free, queues its event, or stops and cancels without joining. Nobody
// waits for a host thread outside callbacks except another such thread
// holding nothing it needs, and the threads it waits for wait for nobody, so
// no cycle can form. Waits for I/O are bounded apart from this rule: a Close
// cancels every operation in flight on the port before it waits for it.
//
// The port table hands a connection to host calls as a shared pointer, and
// every worker holds one too, so a callback that deletes its own port never
// frees what the worker still touches.
#pragma once

#include "tevserial.h"

#include "connection/device_claims.h"
#include "connection/line_format.h"
#include "connection/port_session.h"
#include "connection/reply_timer.h"
#include "platform/owners.h"
#include "platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tev::connection {

// The settings fields a record handed to the host is built from, read in one
// step. Holding the name keeps its text alive for the duration of a callback.
struct RecordSettings {
    short portNumber = 0;
    short infoWord1 = 0;
    short infoWord2 = 0;
    unsigned char notifyMode = 0;
    unsigned char defaultCommand = 0;
    RecvProc recvProc = nullptr;
    StateProc stateProc = nullptr;
    unsigned int infoValue[4] = {0, 0, 0, 0};
    std::shared_ptr<const std::string> portName;
};

class SerialConnection : public std::enable_shared_from_this<SerialConnection> {
public:
    static constexpr DWORD kQueueSize = 8193;
    static constexpr DWORD kClosePauseMs = 200;
    // "Retry Over" repeats at this interval while the retry count is used up.
    static constexpr DWORD kRetryPassMs = 10;
    // The modem status lines a host is shown (GetModemStatus, "Modem Lines").
    static constexpr DWORD kModemLines = MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;

    explicit SerialConnection(platform::Platform& platform,
                              DeviceClaims& claims = DeviceClaims::Process());
    SerialConnection(const SerialConnection&) = delete;
    SerialConnection& operator=(const SerialConnection&) = delete;
    virtual ~SerialConnection();

    // Settings (settings.cpp). A null portName counts as the empty name.
    int ApplyInfo(const SerialInfo& info);
    int ReadInfo(SerialInfo* out) const;
    int GetTimeOut() const;
    int SetTimeOut(std::uint32_t value);
    int GetRetryCount() const;
    int SetRetryCount(std::uint32_t value);

    // Opening and closing (open_close.cpp).
    int Open();
    // Also stops the re-opening of a port whose device went away, as
    // BeginClose does.
    int Close();
    int GetConnected() const { return connected_.load(); }
    // Module unload: closes the device without pauses and without waiting
    // for threads (the loader lock is held).
    void CloseForUnload();

    // A close in two halves, so that many ports close together: Begin stops
    // and cancels (and takes the lifecycle lock, if the caller may hold it),
    // Finish releases the device and joins the workers; the caller pauses in
    // between. Close is Begin, the two pauses, Finish.
    class Closing {
    public:
        Closing() = default;
        Closing(Closing&&) = default;
        Closing& operator=(Closing&&) = default;
        bool Started() const { return session_ != nullptr; }

    private:
        friend class SerialConnection;
        std::unique_lock<std::mutex> lifecycle_;
        std::shared_ptr<PortSession> session_;
    };
    Closing BeginClose();
    int FinishClose(Closing& closing);

    // Sending and the retry timer (send_retry.cpp).
    int Send(const SerialData& record);
    void Resend();
    void RetryStep();

    // Notifications (notifications.cpp).
    int SetRecvProc(const SerialInfo& info);
    int SetStateProc(const SerialInfo& info);
    // Raises an event not tied to an opening of the port.
    void NotifyState(std::uint16_t code, const char* text) { RaiseState(nullptr, code, text); }

    // The line, the modem lines and the port's last error (line_control.cpp).
    int SetLineSettings(const LineSettings* record);
    int GetLineSettings(LineSettings* record) const;
    int SetModemLines(int dtr, int rts);
    int GetModemStatus(unsigned int* status);
    int GetPortError() const { return static_cast<int>(portError_.load()); }
    LineFormat StoredLineFormat() const;

    // What the port watches, and re-opening it after its device went away
    // (line_watch.cpp).
    int SetLineWatch(const LineWatch* record);
    int GetLineWatch(LineWatch* record) const;
    bool HasReconnectWorker() const;

    // Inspection for tests and the workers.
    RecordSettings SnapshotRecordSettings() const;
    std::shared_ptr<const std::string> PortName() const;
    std::uint32_t SendLength() const;
    std::int32_t RetryCounter() const { return timer_.Retries(); }
    bool AwaitingReply() const { return timer_.Awaiting(); }
    std::int64_t LastActivityTime() const { return timer_.LastActivity(); }
    unsigned char LastCommand() const { return lastCommand_.load(); }
    std::uint16_t LastFrameTag() const { return static_cast<std::uint16_t>(lastFrameTag_.load()); }
    const StateEvent* StateEventRecord() const { return &stateEvent_; }
    bool HasReceiveWorker() const;
    bool HasRetryWorker() const;

private:
    using WorkerLoop = void (SerialConnection::*)(PortSession& session, Worker& worker);
    struct WorkerStart {
        std::shared_ptr<SerialConnection> connection;
        std::shared_ptr<PortSession> session;
        std::shared_ptr<Worker> worker;
        WorkerLoop loop;
    };
    // A re-send or retry step not tied to one reading of the timer.
    static constexpr std::int64_t kAnyActivity = INT64_MIN;

    std::shared_ptr<PortSession> CurrentSession() const { return std::atomic_load(&session_); }

    // Workers (workers.cpp).
    static DWORD WorkerThreadProc(void* argument);
    std::shared_ptr<Worker> CreateWorker(bool wakeable);
    bool StartWorker(const std::shared_ptr<PortSession>& session,
                     const std::shared_ptr<Worker>& worker, WorkerLoop loop, int priority);
    void JoinWorkers(PortSession& session);
    void WakeRetryWorker();

    // Receiving (receive.cpp).
    void ReceiveLoop(PortSession& session, Worker& worker);
    void ReceiveByPendingReads(PortSession& session, Worker& worker);
    void ReceiveByCommEvents(PortSession& session, Worker& worker, bool pollQueue);
    // Hands one block of count bytes in buffer to the host; false when the
    // session stopped first (nothing was delivered).
    bool DeliverBlock(PortSession& session, SerialData& record, unsigned char* buffer, DWORD count);
    // Waits up to milliseconds for the worker's stop; true when it came.
    bool StopWithin(const Worker& worker, DWORD milliseconds);
    enum class Woken { Io, Stop, Message };
    Woken WaitForIoStopOrMessage(const Worker& worker, HANDLE ioEvent);
    // Dispatches one message of the worker's queue, as host code.
    bool PumpOneMessage();
    // Every message that waits, once the worker has ended its own I/O (the
    // wait reports only new ones).
    void PumpWaitingMessages(const Worker& worker);
    // A failure that looked like the device going away is confirmed by its
    // state no longer being readable.
    bool StillGone(PortSession& session);
    // The worker found the device gone: the port closes as Close would,
    // without pauses and without waiting for anyone.
    void DeviceWentAway(PortSession& session);

    // Sending and retries (send_retry.cpp).
    void RetryLoop(PortSession& session, Worker& worker);
    void RetryStepAfter(PortSession& session, std::int64_t activity);
    bool ResendAfter(PortSession& session, std::int64_t activity);
    // Characters waiting in the driver are an answer, also when no worker has
    // read them yet; true when there are some (the timer then stops waiting).
    bool AnswerQueued(PortSession& session);
    DWORD RetryWaitMs(std::int64_t timeout);
    // One overlapped write of the frame, waited for; true when every byte went.
    bool WriteFrame(PortSession& session, PortSession::Use& use, const void* data,
                    std::uint32_t length);
    // ClearCommError on the port: what it reports (into status, if given),
    // its line errors kept for the port that watches them. Every call of it
    // goes through here, since each one clears the errors it reports.
    BOOL ClearErrors(HANDLE port, COMSTAT* status = nullptr);

    // Opening and closing (open_close.cpp).
    // Takes the lifecycle lock, waiting for it only where the caller may wait.
    std::unique_lock<std::mutex> LockLifecycle();
    // With the lifecycle lock held: stops the open session and detaches it.
    std::shared_ptr<PortSession> StopSession();
    // With the lifecycle lock held: Close of an open port, pauses included.
    int CloseLocked();
    // After StopSession: closes the device and ends the session's events;
    // the result of closing the handle.
    BOOL ReleaseSession(PortSession& session);

    // The line (line_control.cpp). Records error as the port's last and
    // gives 0, for a failed Open or setting.
    int Refuse(DWORD error);
    // Gives an open port the line; 0, or the error with which the driver
    // refused it (the port then keeps the line it had).
    DWORD ApplyLineToOpenPort(PortSession& session, const LineFormat& format);

    // Line events and re-opening (line_watch.cpp).
    bool Watching(DWORD events) const { return (watchEvents_.load() & events) != 0; }
    // The driver events the watched line events need, besides EV_RXCHAR.
    DWORD WatchedCommEvents() const;
    // A receive worker starts: the counts start again, the modem lines are
    // taken as they are now.
    void BeginLineWatch(PortSession& session);
    // What ClearCommError reported, on any thread: kept, when watched, for
    // the receive worker to raise outside its uses of the handle.
    void KeepLineErrors(DWORD errors);
    // The receive worker, with no use of the handle held: counts what was
    // kept and raises "Line Error".
    void ReportLineErrors(PortSession& session);
    // ClearCommError in a use of its own, then ReportLineErrors.
    void LookForLineErrors(PortSession& session);
    // A wait for characters that ended with other events: modem lines.
    void NoteCommEvents(PortSession& session, DWORD mask);
    // After DeviceWentAway closed the port: says so and starts re-opening
    // it, as watched. stops: reconnectStops_ before the close.
    void ReportDeviceGone(const std::shared_ptr<PortSession>& session, std::uint64_t stops);
    void ReconnectLoop(PortSession& session, Worker& worker);
    void StopReconnecting();
    bool CallerIsReconnectWorker() const;
    // Called by Open just before "OnConnect".
    void RaiseBackIfReturning();

    // Notifications (notifications.cpp).
    int RegisterCallback(const SerialInfo& info, RecvProc SerialInfo::*procedure,
                         unsigned int SerialInfo::*value);
    // Raises an event of session (null: of none); dropped once the session
    // has closed, so that no event of a port starts after its Close.
    // values: four for infoValue1 to infoValue4 of the record, or null.
    void RaiseState(PortSession* session, std::uint16_t code, const char* text,
                    const std::uint32_t* values = nullptr);
    // The session's Close ends: its queued events are dropped.
    void EndEvents(PortSession& session);
    void DeliverState(std::uint16_t code, const char* text, const std::uint32_t* values);

    platform::Platform& platform_;
    DeviceClaims& claims_;

    // The last frame and the reply timer (send_retry.cpp).
    std::uint32_t sendLength_ = 0;
    std::atomic<std::uint32_t> lastFrameTag_{0};
    std::atomic<unsigned char> lastCommand_{0};
    platform::HeapBlock lastFrame_;
    ReplyTimer timer_;
    // Held by a send or re-send from the write until the frame is replaced, so
    // writes never share the overlapped block and a re-send never reads a
    // frame being replaced. Its holder only waits for its own write.
    mutable std::mutex writeLock_;

    // The open device (open_close.cpp): read and replaced with
    // std::atomic_load / std::atomic_store, under the lifecycle lock.
    std::shared_ptr<PortSession> session_;
    std::atomic<LONG> connected_{0};
    // Serialises Open and Close of this port.
    std::mutex lifecycle_;

    // Settings and name (settings.cpp).
    mutable std::mutex settingsLock_;
    SerialInfo settings_{};
    std::shared_ptr<const std::string> portName_;
    LineFormat lineFormat_;
    // The error of the last failed Open or line setting; 0 after an Open
    // that succeeded.
    std::atomic<DWORD> portError_{0};

    // What the port watches (line_watch.cpp).
    std::atomic<DWORD> watchEvents_{0};
    std::atomic<bool> reconnect_{false};
    std::atomic<DWORD> reconnectMs_{0};
    // Starting and stopping the re-opening worker; counts the stops.
    std::mutex reconnectLock_;
    std::shared_ptr<Worker> reconnectWorker_;
    std::atomic<std::uint64_t> reconnectStops_{0};
    std::atomic<DWORD> reconnectThread_{0};
    // Since the port was last opened: framing, parity, overrun, break.
    std::atomic<std::uint32_t> lineErrors_[4] = {{0}, {0}, {0}, {0}};
    std::atomic<DWORD> keptLineErrors_{0};
    // The modem lines as the receive worker last saw them.
    DWORD modemLines_ = 0;

    // The last state event (notifications.cpp). The gate delivers the events
    // of this port one at a time: the host reads the one StateEvent during
    // the callback. A thread that may not wait queues its event behind the
    // holder's, who delivers it after its own.
    struct QueuedEvent {
        std::shared_ptr<PortSession> session;
        std::uint16_t code;
        const char* text;
        bool hasValues;
        std::uint32_t values[4];
    };
    StateEvent stateEvent_{};
    std::mutex notifyLock_;
    std::condition_variable notifyFree_;
    DWORD notifyHolder_ = 0;
    std::deque<QueuedEvent> notifyQueue_;
};

}  // namespace tev::connection
