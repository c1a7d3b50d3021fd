// One opening of a device: from a successful Open until Close, or until a
// worker finds the device gone. It owns the handle, the claim on the device,
// the overlapped block of writes and the two workers' records; the workers
// and any sender hold a reference, so a session outlives a reopen of its port
// for as long as one of them still runs, but it never touches the new one.
//
// Every call on the handle is made inside a Use. Stop refuses new uses,
// cancels the overlapped operations in flight and waits until the uses in
// progress have left, which takes as long as the driver needs to end a
// cancelled operation, not as long as the line: a use never waits for
// anything but its own I/O. After that nothing reaches the device, and the
// handle can be closed although the workers may still be running.
#pragma once

#include "connection/device_claims.h"
#include "platform/owners.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tev::connection {

// One worker thread of a session, or the port's re-opening worker.
struct Worker {
    std::atomic<LONG> running{0};
    platform::OwnedHandle thread;
    std::atomic<DWORD> threadId{0};
    // Set together with clearing running, so that a worker blocked in a wait
    // sees it at once.
    platform::OwnedHandle stopEvent;
    // Set when what the worker waits for changed: the retry worker's next
    // deadline, the events the receive worker asks the driver for.
    platform::OwnedHandle wakeEvent;
    // The receive worker's: the event of its reads.
    platform::OwnedHandle ioEvent;
    // The callbacks the worker is inside (a RecvProc, a StateProc, a message
    // it pumped): while any runs, what arrives waits unread in the driver.
    std::atomic<int> away{0};

    bool Running() const { return running.load() != 0; }
    bool Away() const { return away.load() != 0; }
};

// What one opening has seen of its line: line errors since it opened, the
// modem lines as its receive worker last read them. It lives and dies with
// the opening, so a new opening starts afresh and an old worker that still
// runs touches only its own.
struct LineState {
    // Framing, parity, overrun, break.
    std::atomic<std::uint32_t> errors[4] = {{0}, {0}, {0}, {0}};
    // What ClearCommError reported, on any thread, for the receive worker to
    // count and raise outside its uses of the handle.
    std::atomic<DWORD> keptErrors{0};
    // The receive worker's alone.
    DWORD modemLines = 0;
    bool modemLinesKnown = false;
};

class PortSession : public std::enable_shared_from_this<PortSession> {
public:
    // Every queue of the driver emptied and every operation in it ended: how
    // an opening starts and how it ends.
    static constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

    PortSession(platform::Platform& platform, platform::OwnedPort port, DeviceClaim claim,
                platform::OwnedHandle writeEvent);
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;
    ~PortSession();

    HANDLE Handle() const { return port_.Get(); }
    bool Stopping() const { return stopping_.load(); }

    // Runs action under the session's lock unless the session is stopping;
    // false when it was not run. What it does is then ordered before Stop.
    template <typename Action>
    bool IfRunning(Action&& action) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.load()) return false;
        action();
        return true;
    }

    // A stretch of calls on the handle. False (and nothing held) once the
    // session is stopping.
    class Use {
    public:
        explicit Use(PortSession& session);
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();
        explicit operator bool() const { return held_; }
        // An overlapped operation about to be issued in this use; Stop
        // cancels it until the use has left.
        void Track(OVERLAPPED* overlapped);

    private:
        PortSession& session_;
        bool held_;
        OVERLAPPED* tracked_ = nullptr;
    };

    // The overlapped block of writes; used only by the holder of the
    // connection's write lock.
    OVERLAPPED* WriteOverlapped() { return &writeOverlapped_; }

    // Refuses new uses, tells both workers to stop, cancels what is in flight
    // and waits for the uses in progress to leave. Returns false when this
    // call did not stop it (it was stopping already).
    bool Stop();
    // After Stop: empties the driver's queues, closes the handle and frees
    // the device for the next opening. The result of closing the handle.
    BOOL Release();

    std::shared_ptr<Worker> receiveWorker;
    std::shared_ptr<Worker> retryWorker;
    // Which opening of the port this is: its events carry it (event_gate.h).
    std::uint64_t opening = 0;
    LineState line;

private:
    void CancelInFlight();

    platform::Platform& platform_;
    platform::OwnedPort port_;
    DeviceClaim claim_;
    platform::OwnedHandle writeEvent_;
    OVERLAPPED writeOverlapped_{};

    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::atomic<bool> stopping_{false};
    int uses_ = 0;
    std::vector<OVERLAPPED*> inFlight_;
    bool released_ = false;
};

}  // namespace tev::connection
