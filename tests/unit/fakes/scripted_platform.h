// A whole platform for connection tests: the scripted device, counted events
// and threads, a hand-moved clock and a heap that can fail, over the real
// registry and last-error binding. Also the host's side: C callbacks that
// record every record they are given.
#pragma once

#include "call_log.h"
#include "fake_clock.h"
#include "fake_comm.h"
#include "fake_heap_failing.h"
#include "fake_sync_threads.h"
#include "platform/platform.h"
#include "tevserial.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tev::fakes {

struct ScriptedPlatform {
    ScriptedPlatform();

    CallLog log;
    FakeComm comm{log};
    FakeSync sync{log};
    // Declared after sync: its destructor waits for workers still running.
    FakeThreads threads{log, sync};
    FakeClock clock;
    FailingHeap heap;
    platform::Platform platform;
};

// Polls condition every millisecond; false when it has not held within timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 5000);

// What the host's callbacks were given. One per test executable: the callbacks
// are plain C functions.
class CallbackSink {
public:
    struct Received {
        SerialData record;
        std::vector<unsigned char> bytes;
        unsigned char after;  // the byte behind the data
        DWORD thread;
    };
    struct State {
        SerialData record;
        StateEvent atEntry;
        std::string textAtEntry;
        StateEvent atExit;
        std::string textAtExit;
        DWORD thread;
    };

    static CallbackSink& Instance();
    static void TEVSERIAL_CALL OnRecv(SerialData record);
    static void TEVSERIAL_CALL OnState(SerialData record);

    // Forget everything and drop the hooks; the log gets "state:<text>" and
    // "recv:<length>" entries.
    void Reset(CallLog* log);
    // Run inside the callback, after it was recorded.
    void SetRecvHook(std::function<void(const SerialData&)> hook);
    void SetStateHook(std::function<void(const SerialData&)> hook);
    // A state callback that lingers this long, to show events overlapping.
    void SetStateDwellMs(DWORD milliseconds);

    std::vector<Received> ReceivedRecords() const;
    std::vector<State> States() const;
    int StateCount(std::uint16_t code) const;
    std::size_t ReceivedBytes() const;

private:
    mutable std::mutex mutex_;
    CallLog* log_ = nullptr;
    std::vector<Received> received_;
    std::vector<State> states_;
    std::function<void(const SerialData&)> recvHook_;
    std::function<void(const SerialData&)> stateHook_;
    DWORD dwellMs_ = 0;
};

// A SerialInfo for name with every copied field set to a value of its own and
// both callbacks registered in notify mode 0; baud code 7 (9600), no retries.
SerialInfo TestInfo(const char* name);

std::vector<unsigned char> Bytes(std::size_t count, unsigned char first = 1);

}  // namespace tev::fakes
