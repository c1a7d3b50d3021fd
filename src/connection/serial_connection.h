// One configured serial port: its settings, the open device, the two worker
// threads (receive, retry) and the host's callbacks.
//
// Threads and sharing. The port table hands a connection to host calls as a
// shared pointer, and every worker holds one too, so a callback that deletes
// its own port never frees what the worker still touches. Flags are atomics;
// settings and the name sit behind a short lock never held while the host is
// called. Opening and closing are serialised by a lifecycle lock; a worker of
// the connection that needs it gives up once it has been told to stop, so a
// Close waiting for that worker cannot deadlock with it.
#pragma once

#include "tevserial.h"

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
// design) and its handle. A worker owns a reference to its own record, so the
// flag stays readable after Close has dropped the connection's reference.
struct Worker {
    std::atomic<LONG> running{0};
    std::atomic<DWORD> threadId{0};
    // Set when the worker stopped itself (a callback on it closed the port):
    // nobody waits for it, so it may still take the lifecycle lock.
    std::atomic<bool> selfStopped{false};
    platform::OwnedHandle thread;

    // Told to stop by another thread, which may be waiting for it to end: it
    // must give up any wait for a lock that thread may hold.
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

// Serialises the state events of one port: the host reads the connection's one
// StateEvent during the callback, so two events must not overlap. Re-entrant
// for the thread inside the callback.
class NotifyGate {
public:
    // Waits for the gate. worker, when given, is the calling worker of this
    // port: once another thread stops it the wait is given up (false).
    bool Enter(DWORD threadId, const Worker* worker);
    void Leave();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    DWORD owner_ = 0;
    int depth_ = 0;
};

class SerialConnection : public std::enable_shared_from_this<SerialConnection> {
public:
    static constexpr DWORD kQueueSize = 8193;
    static constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    static constexpr DWORD kClosePauseMs = 200;
    static constexpr DWORD kRetryPassMs = 10;

    explicit SerialConnection(platform::Platform& platform);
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
    int SetStateProc(const SerialInfo& info);    void NotifyState(std::uint16_t code, const char* text);

    // Inspection for tests and the workers.
    RecordSettings SnapshotRecordSettings() const;
    std::shared_ptr<const std::string> PortName() const;
    std::uint32_t SendLength() const;
    std::int32_t RetryCounter() const { return retryCounter_.load(); }
    bool AwaitingReply() const { return awaitingReply_.load() != 0; }
    std::int64_t LastActivityTime() const { return lastActivityTime_.load(); }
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

    // The procedure of every worker thread: runs its loop as that worker.
    static DWORD WorkerThreadProc(void* argument);
    void ReceiveLoop(Worker& worker);
    void RetryLoop(Worker& worker);

    // The worker of this connection the calling thread is, or null.
    const Worker* CallingWorker() const;
    // Takes the lifecycle lock; false when the caller is a worker of this
    // connection that was told to stop while it waited.
    bool LockLifecycle();
    int CloseLocked(bool forUnload);
    std::shared_ptr<Worker> StartWorker(WorkerLoop loop, int priority);
    void StopWorker(std::shared_ptr<Worker>& worker, bool wait);

    int RegisterCallback(const SerialInfo& info, RecvProc SerialInfo::*procedure,
                         unsigned int SerialInfo::*value);
    // One overlapped write of the frame, waited for; true when every byte went.
    bool WriteFrame(const void* data, std::uint32_t length);
    void ClearErrors(HANDLE port);

    platform::Platform& platform_;

    // Retry bookkeeping and the last frame (send_retry.cpp).
    std::uint32_t sendLength_ = 0;
    std::atomic<std::uint32_t> lastFrameTag_{0};
    std::atomic<unsigned char> lastCommand_{0};
    platform::HeapBlock lastFrame_;
    std::atomic<LONG> awaitingReply_{0};
    std::atomic<std::int64_t> lastActivityTime_{0};  // monotonic milliseconds
    std::atomic<std::int32_t> retryCounter_{0};
    // Held by a send or re-send from the write until the frame is replaced, so
    // writes never share the overlapped block and a re-send never reads a
    // frame being replaced.
    mutable std::mutex writeLock_;

    // The open device (open_close.cpp).
    platform::OwnedPort portHandle_;
    platform::OwnedHandle readEvent_;
    platform::OwnedHandle writeEvent_;
    OVERLAPPED readOverlapped_{};
    OVERLAPPED writeOverlapped_{};
    std::atomic<LONG> connected_{0};
    std::shared_ptr<Worker> retryWorker_;
    std::shared_ptr<Worker> receiveWorker_;
    std::uint32_t openGeneration_ = 0;
    mutable std::mutex lifecycleLock_;

    // Settings and name (settings.cpp).
    mutable std::mutex settingsLock_;
    SerialInfo settings_{};
    std::shared_ptr<const std::string> portName_;

    // The last state event (notifications.cpp).
    StateEvent stateEvent_{};
    NotifyGate notifyGate_;
};

}  // namespace tev::connection
