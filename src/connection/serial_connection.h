// One configured serial port: its settings, the open device, the two worker
// threads (receive, retry) and the host's callbacks.
//
// Threads and sharing. The port table hands a connection to host calls as a
// shared pointer, and every worker holds one too, so a callback that deletes
// its own port never frees what the worker still touches. Flags are atomics;
// settings and the name sit behind a short lock never held while the host is
// called. Opening and closing are serialised by a lifecycle lock, state events
// by a notify gate; both are owner locks of the wait graph, as is every wait
// for a worker's end, so that no mix of callbacks calling back in can leave
// two threads waiting for each other (wait_graph.h).
//
// A worker never has I/O outstanding on its port while it is inside a host
// callback or blocked in one of those waits, and once told to stop it touches
// the port no more. So a Close that may not wait for a worker (the worker is
// the calling thread, or is waiting for it) can still close the device.
#pragma once

#include "tevserial.h"

#include "connection/device_claims.h"
#include "connection/line_format.h"
#include "connection/reply_timer.h"
#include "connection/wait_graph.h"
#include "platform/owners.h"
#include "platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tev::connection {

// One worker thread: its run flag (the receiveRunning / retryRunning of the
// design), its handle and the events it waits on. A worker owns a reference
// to its own record, so the flag stays readable after Close has dropped the
// connection's reference.
struct Worker {
    std::atomic<LONG> running{0};
    std::atomic<DWORD> threadId{0};
    // Set when the worker stopped itself (a callback on it closed the port).
    std::atomic<bool> selfStopped{false};
    platform::OwnedHandle thread;
    // Set together with clearing running, so that a worker blocked in a wait
    // sees it at once.
    platform::OwnedHandle stopEvent;
    // The retry worker's: set when what its next deadline depends on changed.
    platform::OwnedHandle wakeEvent;

    bool Running() const { return running.load() != 0; }
    // Told to stop by another thread, which may be closing its port.
    bool StoppedByOther() const { return running.load() == 0 && !selfStopped.load(); }
};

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
    static constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    static constexpr DWORD kClosePauseMs = 200;
    // "Retry Over" repeats at this interval while the retry count is used up.
    static constexpr DWORD kRetryPassMs = 10;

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
    // Also stops the re-opening of a port whose device went away.
    int Close();
    int GetConnected() const { return connected_.load(); }
    // Module unload: closes the device without waiting for threads (the loader
    // lock is held, and any worker that still exists is the one unloading).
    void CloseForUnload();

    // Sending and the retry timer (send_retry.cpp).
    int Send(const SerialData& record);
    void Resend();
    void RetryStep();

    // Notifications (notifications.cpp).
    int SetRecvProc(const SerialInfo& info);
    int SetStateProc(const SerialInfo& info);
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
    using WorkerLoop = void (SerialConnection::*)(Worker& worker);
    struct WorkerStart {
        std::shared_ptr<SerialConnection> connection;
        std::shared_ptr<Worker> worker;
        WorkerLoop loop;
    };
    // A re-send or retry step not tied to one reading of the timer.
    static constexpr std::int64_t kAnyActivity = INT64_MIN;

    // Workers (workers.cpp).
    static DWORD WorkerThreadProc(void* argument);
    std::shared_ptr<Worker> StartWorker(WorkerLoop loop, int priority, bool wakeable);
    // Tells a worker to stop: clears its flag (the calling thread, when it is
    // that worker, marks itself as stopped by its own hand), then wakes it.
    void StopWorker(Worker& worker);
    void ClearRunFlag(Worker& worker);
    void WakeToStop(Worker& worker);
    // Waits until the worker has ended, unless it is the calling thread or is
    // waiting for it (then returns at once).
    void WaitForWorkerEnd(const Worker& worker);
    void WakeRetryWorker();
    // The worker of this connection the calling thread is, or null.
    const Worker* CallingWorker() const;
    DWORD Self() const { return platform_.threads.CurrentThreadId(); }

    // Receiving (receive.cpp).
    void ReceiveLoop(Worker& worker);
    void ReceiveByPendingReads(Worker& worker, HANDLE port);
    void ReceiveByCommEvents(Worker& worker, HANDLE port);
    // Hands one block of count bytes in buffer to the host.
    void DeliverBlock(SerialData& record, unsigned char* buffer, DWORD count);
    // Waits up to milliseconds for the worker's stop; true when it came.
    bool StopWithin(const Worker& worker, DWORD milliseconds);
    bool WaitForIoOrStop(const Worker& worker, HANDLE ioEvent, bool& pumped);

    // Sending and retries (send_retry.cpp).
    void RetryLoop(Worker& worker);
    void RetryStepAfter(std::int64_t activity);
    bool ResendAfter(std::int64_t activity);
    DWORD RetryWaitMs(std::int64_t timeout);
    // One overlapped write of the frame, waited for; true when every byte went.
    bool WriteFrame(const void* data, std::uint32_t length);
    void ClearErrors(HANDLE port);
    // Counts a send in flight while the port is open; false when it is not.
    bool BeginSend();
    void EndSend();

    // Opening and closing (open_close.cpp).
    int CloseOpenPort();
    int CloseLocked(bool forUnload);
    void StopReceiveWorker(Worker& worker);
    // Closes the device and releases what the opening acquired; the result
    // of the close.
    BOOL ReleaseDevice();
    // The calling thread is a worker of this connection that another thread
    // has told to stop: it may no longer open or close the port.
    bool CallerStoppedByOther() const;

    // The line (line_control.cpp). Records error as the port's last and
    // gives 0, for a failed Open or setting.
    int Refuse(DWORD error);
    // Gives an open port the line; 0, or the error with which the driver
    // refused it (the port then keeps the line it had).
    DWORD ApplyLineToOpenPort(const LineFormat& format);

    // Line events and re-opening (line_watch.cpp).
    bool Watching(DWORD events) const { return (watchEvents_.load() & events) != 0; }
    // The driver events the watched line events need, besides EV_RXCHAR.
    DWORD WatchedCommEvents() const;
    // A receive worker starts: the counts start again, the modem lines are
    // taken as they are now.
    void BeginLineWatch(HANDLE port);
    // What ClearCommError reported on the receive worker, with what other
    // threads kept: counted and raised when watched.
    void NoteLineErrors(DWORD errors);
    // What ClearCommError reported on another thread (a sender, which may
    // hold locks no callback may be called under): kept for the receive
    // worker to raise.
    void KeepLineErrors(DWORD errors);
    // ClearCommError and NoteLineErrors, for the receive worker.
    void LookForLineErrors(HANDLE port);
    // A wait for characters that ended with other events: modem lines.
    void NoteCommEvents(HANDLE port, DWORD mask);
    // The receive worker's device has gone: closes the port and, as watched,
    // says so and starts re-opening it.
    void DeviceWentAway();
    void ReconnectLoop(Worker& worker);
    // Called with reconnectLock_ held.
    void StartReconnecting();
    void StopReconnecting();
    bool CallerIsReconnectWorker() const;
    // Called by Open just before "OnConnect".
    void RaiseBackIfReturning();
    // With values (four, or null) for infoValue1 to infoValue4 of the record.
    void NotifyState(std::uint16_t code, const char* text, const std::uint32_t* values);

    // Notifications (notifications.cpp).
    int RegisterCallback(const SerialInfo& info, RecvProc SerialInfo::*procedure,
                         unsigned int SerialInfo::*value);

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
    // frame being replaced.
    mutable std::mutex writeLock_;
    // Sends between their check that the port is open and the end of their
    // write. Close waits for them before it closes the device.
    std::mutex sendsLock_;
    std::condition_variable sendsDone_;
    int sendsInFlight_ = 0;

    // The open device (open_close.cpp).
    platform::OwnedPort portHandle_;
    platform::OwnedHandle readEvent_;
    platform::OwnedHandle writeEvent_;
    OVERLAPPED readOverlapped_{};
    OVERLAPPED writeOverlapped_{};
    DeviceClaim deviceClaim_;
    // Written under sendsLock_, read anywhere.
    std::atomic<LONG> connected_{0};
    // Read and replaced with std::atomic_load / std::atomic_exchange: the
    // senders wake the retry worker without the lifecycle lock.
    std::shared_ptr<Worker> retryWorker_;
    std::shared_ptr<Worker> receiveWorker_;
    OwnerLock lifecycle_;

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
    // Starting and stopping the re-opening worker.
    std::mutex reconnectLock_;
    std::shared_ptr<Worker> reconnectWorker_;
    // Counts the calls that stop the re-opening.
    std::atomic<std::uint64_t> reconnectStops_{0};
    // Since the port was last opened: framing, parity, overrun, break.
    std::atomic<std::uint32_t> lineErrors_[4] = {{0}, {0}, {0}, {0}};
    std::atomic<DWORD> keptLineErrors_{0};
    // The modem lines as the receive worker last saw them.
    DWORD modemLines_ = 0;

    // The last state event (notifications.cpp). The gate delivers the events
    // of this port one at a time: the host reads the one StateEvent during
    // the callback.
    StateEvent stateEvent_{};
    OwnerLock notifyGate_;
};

}  // namespace tev::connection
