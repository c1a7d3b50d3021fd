// The virtual serial-port rig for integration tests under Wine.
//
// A test makes its own ports: PtyPair starts socat with two linked ptys that
// Wine sees as COM<near> and COM<far>; the library under test opens the near
// end, and a FarEnd on the far end plays the device. CallbackRecorder gives
// the DLL C-convention callbacks that record what they were handed.
//
// Everything here runs inside a Windows test program under Wine. Linux
// programs are started through /bin/sh (Wine runs them as Unix processes but
// gives no process handle), so every wait for them is a poll of a marker file
// with a time-out. WINEPREFIX must be set (CTest sets it for every test).
//
// COM numbers: integration executables of one build run in parallel, so each
// executable uses its own range of numbers (far ends may use 100 and above).
// Its x86 and x64 builds use the same numbers in the one prefix of make test
// and take turns (CTest holds a lock named after the executable).
//
// Under Wine 8, a module with a TLS directory crashes the loader on its third
// LoadLibrary in a process if WaitCommEvent helper threads ran while it was
// loaded; the library therefore does not use WaitCommEvent under Wine. Test
// code that issues comm waits itself (far ends, floors) has the same trap.
#pragma once

#include "tevserial.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevrig {

// Milliseconds on one steady clock shared by everything in the rig, so that
// times taken in callbacks, at the far end and in the test compare directly.
double NowMs();

// Polls condition every 2 ms; false when it has not held within timeoutMs.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs);

// Opens a COM port ("COM12" or "\\.\COM12") for a rig device, with the read
// time-outs MAXDWORD/0/0 (a read returns at once with what is queued, or,
// on an overlapped handle under Wine, stays pending until bytes arrive).
// INVALID_HANDLE_VALUE, with GetLastError() in *error, on failure.
HANDLE OpenDevicePort(const std::string& device, DWORD flagsAndAttributes, DWORD* error);

// "/a/b" -> "Z:\a\b".
std::string WindowsPathOf(const std::string& linuxPath);

// The value of an environment variable, "" when it is unset.
std::string Env(const char* name);

struct LinuxResult {
    bool finished = false;  // false: the command did not end within the time-out
    int exitCode = -1;
    std::string output;     // stdout and stderr together
};

// Runs a command with /bin/sh on the Linux side and waits for it (stdin is
// /dev/null; stdout and stderr are collected through a file). A command that
// leaves a background process must detach it itself: setsid, and all three
// streams redirected.
LinuxResult RunLinux(const std::string& command, DWORD timeoutMs = 30000);

// Quotes text for /bin/sh (single quotes).
std::string ShellQuote(const std::string& text);

// A Linux path for name in the rig's scratch folder, private to this process;
// the file's text ("" when it cannot be read); removing it.
std::string ScratchFile(const std::string& name);
std::string ReadScratchFile(const std::string& linuxPath);
void RemoveScratchFile(const std::string& linuxPath);

// Linux processes the rig started in the background (socat, cat) and has not
// ended yet. AbandonProcess ends them, since no destructor runs then and a
// left socat would outlive the test run.
void NoteLinuxProcess(int pid);
void ForgetLinuxProcess(int pid);
void EndNotedLinuxProcesses();

// A device played on the Linux side that echoes every byte: cat reads the far
// pty of COM<farNumber> and writes it straight back, with none of a Windows
// program's polling in between.
class LinuxEcho {
public:
    explicit LinuxEcho(int farNumber);
    ~LinuxEcho() { Stop(); }
    LinuxEcho(const LinuxEcho&) = delete;
    LinuxEcho& operator=(const LinuxEcho&) = delete;
    bool Start();
    void Stop();

private:
    std::string link_;
    int pid_ = 0;
};

// length pseudo-random bytes, the same for the same seed: data whose loss,
// doubling or reordering shows.
std::string Pattern(std::size_t length, unsigned seed);

// A pair of connected ptys, linked as $WINEPREFIX/dosdevices/com<near> and
// com<far>. Bytes written to one end arrive at the other.
class PtyPair {
public:
    PtyPair(int nearNumber, int farNumber);
    ~PtyPair();  // ends socat and removes both links
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Starts socat and waits until both links exist, up to timeoutMs, then
    // twice and four times as long in two more attempts. false (with
    // Error()) when all failed; no socat of theirs is left. Start again
    // after Vanish makes a fresh pair.
    bool Start(DWORD timeoutMs = 5000);
    // Ends socat and waits until it is gone: both ends disappear (reads at the
    // near end then fail with ERROR_BROKEN_PIPE, ClearCommError with
    // ERROR_NOT_READY). The links are removed too.
    bool Vanish(DWORD timeoutMs = 5000);

    std::string NearName() const;   // "COM12"
    std::string FarName() const;    // "COM112"
    std::string NearDevice() const; // "\\.\COM12"
    std::string FarDevice() const;
    // The Linux tty behind the near link (e.g. "/dev/pts/7"), "" when not running.
    std::string NearPty() const { return nearPty_; }
    const std::string& Error() const { return error_; }
    bool Running() const { return pid_ > 0; }

private:
    static constexpr int kStartAttempts = 3;
    std::string LinkPath(int number) const;

    int near_;
    int far_;
    int pid_ = 0;
    std::string nearPty_;
    std::string error_;
};

// The device side of a port: opens a COM port synchronously (read time-outs
// MAXDWORD/0/0, so a read returns at once with what is queued) and collects
// everything that arrives on a reader thread, with arrival times.
class FarEnd {
public:
    struct Arrival {
        double atMs;    // NowMs() when the read returned
        std::size_t endOffset;  // total bytes received once this block was added
    };

    FarEnd() = default;
    ~FarEnd() { Close(); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // device: "COM112" or "\\.\COM112". false (GetLastError in LastError()) on failure.
    bool Open(const std::string& device);
    void Close();
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    DWORD LastError() const { return lastError_; }

    // Writes all bytes (one WriteFile per call). Returns the count written.
    std::size_t Write(const void* data, std::size_t length);
    std::size_t Write(const std::string& text) { return Write(text.data(), text.size()); }

    // Everything received so far, in order.
    std::vector<std::uint8_t> Received() const;
    std::size_t ReceivedCount() const;
    std::vector<Arrival> Arrivals() const;
    // NowMs() of the block that brought the total to at least count bytes; < 0 if not yet.
    double TimeWhenReceived(std::size_t count) const;
    // Waits until at least count bytes have arrived; true when they have.
    bool WaitForBytes(std::size_t count, DWORD timeoutMs) const;
    // Forgets what was received (arrival offsets start again at 0).
    void ClearReceived();
    // GetCommModemStatus of this end: what the other end's DTR and RTS look
    // like from here (MS_DSR_ON and MS_RLSD_ON for DTR, MS_CTS_ON for RTS).
    // A pty has no modem lines: only runs that load the preload object that
    // makes ptys answer as UARTs (TEV_PTY_UART set: the suite's "events"
    // runs, and every run of the executables listed in
    // TEV_PTY_UART_EVERY_LOOP) have them; elsewhere this fails with
    // ERROR_INVALID_FUNCTION.
    bool ModemStatus(DWORD* status);
    // EscapeCommFunction of this end (SETDTR, CLRDTR, SETRTS, CLRRTS): the
    // other end sees this DTR as DSR and CD, this RTS as CTS. Only with the
    // preload object, as for ModemStatus.
    bool SetLine(DWORD function);
    // Bounds each of Write's writes to milliseconds (0: none, the default):
    // a device that streams into a port nobody reads then gives up instead
    // of blocking for good once the pair's buffers are full.
    bool BoundWrites(DWORD milliseconds);

private:
    void ReadLoop();
    static DWORD WINAPI RunReader(void* self);

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD lastError_ = 0;
    std::atomic<bool> stop_{false};
    // A Win32 thread: under Wine, joining a std::thread (winpthreads) failed
    // now and then with ESRCH in processes whose comm waits were served by
    // Wine's helper threads, though the thread handle was still valid.
    HANDLE reader_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::uint8_t> received_;
    std::vector<Arrival> arrivals_;
};

// Records what the DLL hands a host's callbacks. Each of the kSlots recorders
// has its own RecvProc and StateProc (plain C-convention functions), so a test
// can tell ports apart. Data bytes and event texts are copied during the call.
class CallbackRecorder {
public:
    static constexpr int kSlots = 8;

    struct Received {
        double atMs;
        DWORD threadId;
        SerialData record;               // as handed over (data points into the DLL)
        std::vector<std::uint8_t> bytes; // the record.length bytes at record.data
        bool zeroBehind;                 // record.data[record.length] was 0
    };
    struct State {
        double atMs;
        DWORD threadId;
        SerialData record;
        std::uint16_t code;              // StateEvent.code, 0 when data was null
        std::string text;                // StateEvent.text, copied
        const void* eventAddress;        // record.data
    };

    // The recorder of slot 0..kSlots-1.
    static CallbackRecorder& Slot(int index);

    RecvProc RecvCallback() const { return recv_; }
    StateProc StateCallback() const { return state_; }

    // Runs after each record is stored, on the callback's thread and with no
    // lock held: e.g. a RecvProc that disconnects its own port. Set it before
    // the callbacks can run, and clear it (empty function) afterwards.
    void SetReceiveHook(std::function<void(const SerialData&)> hook);
    void SetStateHook(std::function<void(const SerialData&)> hook);

    std::vector<Received> ReceivedRecords() const;
    std::vector<State> States() const;
    // All received bytes, in order of the records.
    std::vector<std::uint8_t> ReceivedBytes() const;
    std::size_t ReceivedByteCount() const;
    std::size_t CountStates(std::uint16_t code) const;
    bool WaitForReceivedBytes(std::size_t count, DWORD timeoutMs) const;
    bool WaitForStates(std::uint16_t code, std::size_t count, DWORD timeoutMs) const;
    // Callbacks that have been entered but have not returned.
    int CallsInProgress() const { return inProgress_.load(); }
    void Clear();

    // Used by the slot functions.
    void OnReceive(const SerialData& record);
    void OnState(const SerialData& record);
    CallbackRecorder(RecvProc recv, StateProc state) : recv_(recv), state_(state) {}

private:
    RecvProc recv_;
    StateProc state_;
    std::atomic<int> inProgress_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> received_;
    std::size_t receivedBytes_ = 0;
    std::vector<State> states_;
    std::function<void(const SerialData&)> receiveHook_;
    std::function<void(const SerialData&)> stateHook_;
};

// Runs fn on a thread of its own and waits up to timeoutMs for it to return.
// true when it returned in time. When it did not, the call is stuck (a hang
// of the library): the thread is left behind, and the caller should report
// it and end the process with AbandonProcess, since a stuck port also blocks
// clean-up.
bool CallWithin(DWORD timeoutMs, std::function<void()> fn);
// Prints why, ends the Linux processes the rig started, and ends the process
// at once with exit code 3.
[[noreturn]] void AbandonProcess(const std::string& why);

// Runs a library call that must return within timeoutMs and gives its result;
// when it hangs, ends the whole process naming what, since a stuck call would
// also block every clean-up after it.
template <typename Fn>
auto ReturnsWithin(const char* what, Fn fn, DWORD timeoutMs = 20000) -> decltype(fn()) {
    decltype(fn()) result{};
    if (!CallWithin(timeoutMs, [&] { result = fn(); })) {
        AbandonProcess(std::string(what) + " did not return within " +
                       std::to_string(timeoutMs / 1000) + " s");
    }
    return result;
}

// CPU time (user + kernel) this process has used, in milliseconds.
double ProcessCpuMs();
// Threads of this process now (Wine's own helper threads included).
int ProcessThreadCount();
// Waits until ProcessThreadCount() <= limit; returns the last count seen.
int WaitForThreadCountAtMost(int limit, DWORD timeoutMs);

}  // namespace tevrig
