// One configured serial port: its settings, its state (Closed, Opening,
// Open, Closing, Gone: the moves are drawn at the top of lifecycle.cpp), the
// open device (a PortSession, port_session.h) with its two workers (receive,
// retry), the re-opening worker (reconnector.h), the sender (frame_sender.h)
// and the gate of its events (event_gate.h).
//
// Who waits for whom. Three kinds of thread use a connection: host threads
// outside any callback, host threads inside a callback (and inside a message
// a worker pumped), and the library's workers. The rule: only a host thread
// outside callbacks ever blocks on another library thread (the lifecycle
// lock, the event gate, the end of a worker); a worker, and any thread
// inside a callback, never does: where it would, it takes the lock only if it
// is free and otherwise leaves the move it wanted to the lock's holder (see
// lifecycle.cpp), queues its event, or stops and cancels without joining.
// Nobody waits for a host thread outside callbacks except another such
// thread holding nothing it needs, and the threads it waits for wait for
// nobody, so no cycle can form. Waits for I/O are bounded apart from this
// rule: a close cancels every operation in flight on the port before it
// waits for it, and a write's time-out bounds it.
//
// The port table hands a connection to host calls as a shared pointer, and
// every worker holds one too, so a callback that deletes its own port never
// frees what the worker still touches.
#pragma once

#include "tevserial.h"

#include "connection/device_claims.h"
#include "connection/event_gate.h"
#include "connection/frame_sender.h"
#include "connection/line_format.h"
#include "connection/port_session.h"
#include "connection/reconnector.h"
#include "platform/owners.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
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

// The fields every record handed to the host starts with. A received block
// gives an empty name as null instead, as hosts have always been given it.
void FillHostRecord(SerialData& record, const RecordSettings& settings);

enum class PortState { Closed, Opening, Open, Closing, Gone };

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

    // The host's moves of the port's state (lifecycle.cpp).
    int Open();
    int Close();
    int GetConnected() const { return connected_.load(); }
    PortState State() const;
    // Module unload: closes the device without pauses and without waiting
    // for threads (the loader lock is held).
    void CloseForUnload();

    class Hold;
    // A close in two halves, so that many ports close together: Begin stops
    // and cancels (holding the lifecycle lock, if the caller may wait for
    // it), Finish releases the device and joins the workers; the caller
    // pauses in between. Close is Begin, the two pauses, Finish.
    class Closing {
    public:
        Closing();
        Closing(Closing&&) noexcept;
        Closing& operator=(Closing&&) noexcept;
        ~Closing();
        bool Started() const { return session_ != nullptr; }

    private:
        friend class SerialConnection;
        std::unique_ptr<Hold> hold_;
        std::shared_ptr<PortSession> session_;
    };
    Closing BeginClose();
    int FinishClose(Closing& closing);

    // Sending and the retry timer (send_retry.cpp).
    int Send(const SerialData& record);
    void Resend();
    void RetryStep();
    // The longest one write may take, in ms; 0: twice the time its bytes
    // take on the line, plus kDefaultWriteSlackMs (line_settings.h). An open
    // port takes it at once.
    int SetWriteTimeout(std::uint32_t milliseconds);
    int GetWriteTimeout() const { return static_cast<int>(writeTimeoutMs_.load()); }

    // Notifications (notifications.cpp).
    int SetRecvProc(const SerialInfo& info);
    int SetStateProc(const SerialInfo& info);
    // Raises an event of the opening that is open now (none: nothing).
    void NotifyState(std::uint16_t code, const char* text);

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
    bool HasReconnectWorker() const { return reconnector_.Running(); }

    // The device the port opens instead of its name, and the COM port it
    // opened last (port_device.cpp).
    int SetPortDevice(const char* device);
    int GetOpenedPort(char* buffer, unsigned int size) const;

    // Inspection for tests and the workers.
    RecordSettings SnapshotRecordSettings() const;
    std::shared_ptr<const std::string> PortName() const;
    std::uint32_t SendLength() const;
    std::int32_t RetryCounter() const { return sender_.timer.Retries(); }
    bool AwaitingReply() const { return sender_.timer.Awaiting(); }
    std::int64_t LastActivityTime() const { return sender_.timer.LastActivity(); }
    unsigned char LastCommand() const { return sender_.lastCommand.load(); }
    std::uint16_t LastFrameTag() const {
        return static_cast<std::uint16_t>(sender_.lastFrameTag.load());
    }
    const StateEvent* StateEventRecord() const { return events_.Record(); }
    bool HasReceiveWorker() const;
    bool HasRetryWorker() const;

    // The lifecycle lock, and with it the right to move the port's state.
    // Whoever holds it also makes the moves that threads which could not
    // wait for it asked for meanwhile, before it lets go (lifecycle.cpp).
    class Hold {
    public:
        Hold(SerialConnection& connection, bool wait);
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { Release(); }
        bool Owns() const { return lock_.owns_lock(); }
        // Makes the moves asked for, lets go of the lock, then does what
        // they leave to do without it (events, starting the re-opening).
        void Release();

    private:
        friend class SerialConnection;
        SerialConnection& connection_;
        std::unique_lock<std::mutex> lock_;
        // Openings a worker found gone, closed under this hold: their
        // "Device Gone" and re-opening follow once the lock is free. stops:
        // the re-opening's count of stops when the opening went.
        struct Gone {
            std::shared_ptr<PortSession> session;
            std::uint64_t stops;
        };
        std::vector<Gone> gone_;
    };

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
    void WakeWorker(Worker* worker);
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
    enum class Woken { Io, Stop, Message, Wake, Timeout };
    Woken WaitForIoStopOrMessage(const Worker& worker, HANDLE ioEvent, DWORD milliseconds);
    // For an overlapped operation issued with an event: whether a wake of that
    // event was its completion, and a wait until it has completed.
    bool SettledWake(HANDLE port, OVERLAPPED& overlapped);
    void AwaitCompletion(HANDLE port, OVERLAPPED& overlapped);
    // Dispatches one message of the worker's queue, as host code.
    bool PumpOneMessage();
    // Every message that waits, once the worker has ended its own I/O (the
    // wait reports only new ones).
    void PumpWaitingMessages(const Worker& worker);
    // A failure that looked like the device going away is confirmed by its
    // state no longer being readable; then the worker reports the opening
    // gone (DeviceWentAway) and ends. True when it was gone.
    bool EndIfGone(PortSession& session);

    // Sending and retries (send_retry.cpp).
    void RetryLoop(PortSession& session, Worker& worker);
    void RetryStepAfter(PortSession& session, std::int64_t activity);
    bool ResendAfter(PortSession& session, std::int64_t activity);
    // Characters waiting in the driver are an answer, also when no worker has
    // read them yet; true when there are some (the timer then stops waiting).
    bool AnswerQueued(PortSession& session);
    DWORD RetryWaitMs(std::int64_t timeout);
    // One overlapped write of the frame, waited for; true when every byte went.
    // send: 0 for the write of SendData, n for the frame's n-th re-send.
    bool WriteFrame(PortSession& session, PortSession::Use& use, const void* data,
                    std::uint32_t length, unsigned send);
    // ClearCommError on the session's port: what it reports (into status, if
    // given), its line errors kept for the opening that watches them. Every
    // call of it goes through here, since each one clears what it reports.
    BOOL ClearErrors(PortSession& session, COMSTAT* status = nullptr);
    COMMTIMEOUTS TimeoutsFor(std::uint32_t bitsPerSecond) const;

    // The moves (lifecycle.cpp); those named Locked need the lifecycle lock.
    struct Opened {
        int result = 0;
        std::shared_ptr<PortSession> session;
        // The COM number it opened, and whether that differs from the last.
        std::uint32_t comNumber = 0;
        bool moved = false;
    };
    // reopening: by the re-opening worker, from Gone, which a failure keeps.
    Opened OpenLocked(bool reopening);
    // After OpenLocked, with no lock held: the opening's first events.
    void AnnounceOpening(const Opened& opened, bool deviceBack);
    // The one close. pause: the two pauses before the handle closes; join:
    // wait for the workers (only where the caller may wait for others).
    // A close by the host also ends the events of every earlier opening.
    struct CloseHow {
        bool pause;
        bool join;
    };
    int CloseLocked(CloseHow how);
    // The first half of every close: out of Open, the session stopped.
    std::shared_ptr<PortSession> StopSessionLocked(PortState next);
    // The second half: the device released, the workers joined if asked.
    BOOL FinishSessionLocked(const std::shared_ptr<PortSession>& session, bool join);
    // Out of Gone (the workers of the opening that went joined if asked).
    void LeaveGoneLocked(bool join);
    // A worker found its opening's device gone: the port closes as Close
    // would, without pauses and without waiting for anyone, by this thread
    // or by the lifecycle lock's holder.
    void DeviceWentAway(const std::shared_ptr<PortSession>& session);
    // A thread that may not wait asks for a close; made by the lock's holder
    // if it cannot take the lock at once.
    void RequestClose();
    void MakeRequestedMovesLocked(Hold& hold);
    bool MovesRequested();
    void GoneLocked(const std::shared_ptr<PortSession>& session, Hold& hold);
    // After a gone close, without the lock: "Device Gone" and re-opening.
    void AfterGone(const std::shared_ptr<PortSession>& session, std::uint64_t stops);

    // The line (line_control.cpp). Records error as the port's last and
    // gives 0, for a failed Open or setting.
    int Refuse(DWORD error);
    int Succeed();
    // Gives an open port the line; 0, or the error with which the driver
    // refused it (the port then keeps the line it had).
    DWORD ApplyLineToOpenPort(PortSession& session, const LineFormat& format);

    // Line events and re-opening (line_watch.cpp).
    bool Watching(DWORD events) const { return (watchEvents_.load() & events) != 0; }
    // The driver events the watched line events need, besides EV_RXCHAR.
    DWORD WatchedCommEvents() const;
    // A receive worker starts: its modem lines as they are now.
    void BeginLineWatch(PortSession& session);
    // The receive worker, with no use of the handle held: counts what was
    // kept and raises "Line Error".
    void ReportLineErrors(PortSession& session);
    // ClearCommError in a use of its own, then ReportLineErrors.
    void LookForLineErrors(PortSession& session);
    // The modem lines as the driver reports them now, in a use of its own;
    // false when they could not be read. Raises nothing.
    bool ReadModemLines(PortSession& session, DWORD* lines);
    // The lines have been read as lines (mask: the driver events that came
    // with them, 0 for a look of the receive worker's own): "Modem Lines"
    // when they changed. With no use of the handle held.
    void NoteModemLines(PortSession& session, DWORD lines, DWORD mask);
    // A watched port's modem lines as the driver reports them now (into
    // lines), when they differ from those last noted. Raises nothing.
    bool ModemLinesChanged(PortSession& session, DWORD* lines);
    // A watched port's modem lines, looked at once: raised when changed.
    void LookAtModemLines(PortSession& session);
    void ReconnectLoop(PortSession& session, Worker& worker);

    // Notifications (notifications.cpp).
    int RegisterCallback(const SerialInfo& info, RecvProc SerialInfo::*procedure,
                         unsigned int SerialInfo::*value);
    // Raises an event of the session's opening on the calling thread.
    void RaiseState(PortSession& session, std::uint16_t code, const char* text,
                    const std::uint32_t* values = nullptr, bool lastWord = false);
    void DeliverState(const StateEvent* record, const std::uint32_t* values);

    platform::Platform& platform_;
    DeviceClaims& claims_;

    FrameSender sender_;
    std::atomic<DWORD> writeTimeoutMs_{0};

    // The state and the lifecycle lock (lifecycle.cpp). session_ is the open
    // session, read with std::atomic_load, replaced under the lock; goneSession_
    // the opening that went away, kept in Gone until the host closes the port.
    mutable std::mutex lifecycle_;
    PortState state_ = PortState::Closed;
    std::shared_ptr<PortSession> session_;
    std::shared_ptr<PortSession> goneSession_;
    std::atomic<LONG> connected_{0};
    // Moves asked for by threads that could not wait for the lock.
    std::mutex requestsLock_;
    bool closeRequested_ = false;
    std::vector<std::shared_ptr<PortSession>> goneReported_;

    // Settings and name (settings.cpp).
    mutable std::mutex settingsLock_;
    SerialInfo settings_{};
    std::shared_ptr<const std::string> portName_;
    LineFormat lineFormat_;
    // The error of the last failed Open or setting; 0 after one that succeeded.
    std::atomic<DWORD> portError_{0};

    // The port's device (port_device.cpp): the name the host gave
    // (empty: the port's own name opens) and the COM port opened last.
    // Resolves device into the COM name the opening opens; 0 or the error.
    DWORD ResolveDeviceLocked(std::string& opening);
    void NoteOpenedLocked(const std::string& opening, Opened& opened);
    mutable std::mutex deviceLock_;
    std::string device_;
    std::string openedPort_;

    // What the port watches (line_watch.cpp).
    std::atomic<DWORD> watchEvents_{0};
    std::atomic<bool> reconnect_{false};
    std::atomic<DWORD> reconnectMs_{0};
    Reconnector reconnector_;

    EventGate events_;
};

}  // namespace tev::connection
