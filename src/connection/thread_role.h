// What the calling thread is to the library: one of its workers, and how deep
// inside host callbacks it runs. The lifecycle rule of every connection rests
// on it (serial_connection.h): a thread that is a worker or runs a callback
// never blocks on another library thread.
#pragma once

#include <atomic>

namespace tev::connection {

class ThreadRole {
public:
    // Workers mark themselves for their whole life. away, when given, counts
    // the callbacks the worker is inside: while it is not zero the worker is
    // away from its own wait and reads nothing.
    static void MarkWorker(bool worker, std::atomic<int>* away = nullptr);
    static bool IsWorker();
    // Depth of host callbacks (RecvProc, StateProc, a pumped message) on this thread.
    static int CallbackDepth();
    // Only a host thread outside any callback may wait for the library's
    // other threads: nobody waits for it, so its wait cannot close a cycle.
    static bool MayWaitForOthers() { return !IsWorker() && CallbackDepth() == 0; }

private:
    friend class InsideCallback;
    static void Enter();
    static void Leave();
};

// Marks one call into host code.
class InsideCallback {
public:
    InsideCallback() { ThreadRole::Enter(); }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;
    ~InsideCallback() { ThreadRole::Leave(); }
};

}  // namespace tev::connection
