// The trace: a bounded queue of finished lines and the thread that writes
// them to a file that rolls over at a size. Recording threads only format a
// line and queue it; the disk is touched by the writer, by Start (creating
// the file) and by Stop (what was still queued).
#pragma once

#include "tevserial.h"

#include "platform/platform.h"
#include "platform/trace_api.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tev::trace {

struct Options {
    unsigned record = TEVSERIAL_TRACE_ALL;
    unsigned dataBytes = 0;                       // 0: all
    std::uint64_t fileBytes = 16ull * 1024 * 1024;
    unsigned files = 2;
};

// What TEVSERIAL_TRACE_RECORD's words ask for; all when none is known.
unsigned RecordBitsFrom(const std::string& words);
std::string RecordWords(unsigned bits);

class Tracer {
public:
    // queueLimit: lines held while the writer is behind; more are dropped.
    Tracer(platform::TraceApi& api, platform::ThreadApi& threads, platform::SyncApi& sync,
           std::size_t queueLimit = 8192, DWORD writerPassMs = 50);
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    // Stops the trace and waits for the writer: for tests; the library's
    // own tracer lives as long as the process.
    ~Tracer();

    // Switches on to path (after switching off a trace that is on). False
    // when the file could not be created: off, with the error kept.
    bool Start(const std::string& path, const Options& options);
    // Writes what is queued and a last record, then closes the file.
    void Stop();
    // TEVSERIAL_TRACE and the variables beside it; nothing when it is unset.
    void StartFromEnvironment();
    void Fill(TraceState* state);

    // For the records.
    std::int64_t Now() { return api_.Microseconds() - origin_.load(std::memory_order_relaxed); }
    DWORD ThreadId() { return threads_.CurrentThreadId(); }
    std::size_t DataBytes() const { return dataBytes_.load(std::memory_order_relaxed); }
    // bytes, when a record has any, go in at bytesAt (see Line::Bytes).
    void Submit(std::string&& line, std::size_t lostAt, std::string&& bytes = std::string(),
                std::size_t bytesAt = 0);
    platform::TraceApi& Api() { return api_; }

    // Which port a device handle belongs to, for the driver's records.
    struct HandleState {
        HANDLE handle = INVALID_HANDLE_VALUE;
        std::string port;
        std::uint32_t errors[4] = {0, 0, 0, 0};
        DWORD modem = 0;
        bool modemKnown = false;
    };
    void Adopt(HANDLE handle, const std::string& port);
    void Forget(HANDLE handle);
    // Runs look(state) under the lock of the handle table; a handle not
    // known gets a state with port "".
    template <typename Look>
    void WithHandle(HANDLE handle, Look&& look) {
        std::lock_guard<std::mutex> lock(handlesLock_);
        for (HandleState& state : handles_) {
            if (state.handle == handle) {
                look(state);
                return;
            }
        }
        HandleState unknown;
        look(unknown);
    }

    // Module unload: the writer has ended (it holds the module while it
    // runs), so what is queued is written here, and no thread is started.
    // At process exit other threads may have died holding a lock: then
    // only what can be had without waiting is written.
    void Unload(bool processExit);
    // From here on records wait in the queue for Unload: no writer starts.
    void HoldWriter();

    // One pass of the writer, for tests that drive it themselves.
    std::size_t WriteQueued();

private:
    struct Queued {
        std::string line;
        std::size_t lostAt;
        std::uint32_t lost;
        std::string bytes;
        std::size_t bytesAt;
    };

    static DWORD WriterProc(void* argument);
    void WriterLoop();
    void StartWriter();
    bool OpenFile(DWORD* error);
    // at: the record's time; -1 for now.
    void WriteHeader(const char* op, std::int64_t at = -1);
    // File lock held. False when the write failed: the trace is then off.
    bool WriteOut(const std::string& text);
    // at: the time of the record that goes first in the new file, which the
    // new file's first record takes so that times never go back.
    bool RollOver(std::int64_t at);
    void StopLocked(const char* why);
    void Drain(std::vector<Queued>& lines);
    std::string PathNumber(unsigned n) const;

    platform::TraceApi& api_;
    platform::ThreadApi& threads_;
    platform::SyncApi& sync_;
    const std::size_t queueLimit_;
    const DWORD writerPassMs_;
    std::atomic<std::int64_t> origin_{0};
    std::atomic<std::size_t> dataBytes_{0};

    // Lock order: fileLock_, then queueLock_.
    std::mutex fileLock_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::string path_;
    Options options_;
    std::uint64_t fileBytes_ = 0;
    unsigned fileNumber_ = 0;
    std::atomic<DWORD> error_{0};
    std::atomic<std::uint32_t> written_{0};

    std::mutex queueLock_;
    std::deque<Queued> queue_;
    bool accepting_ = false;
    // What GetTraceState tells, kept here so that it never waits for the
    // file lock, which a writer on a slow disk may hold for long.
    std::string shownPath_;
    unsigned shownRecord_ = 0;
    std::uint32_t lost_ = 0;
    std::uint32_t dropped_ = 0;
    bool writerRunning_ = false;
    bool threadsAllowed_ = true;
    bool quit_ = false;
    HANDLE writer_ = nullptr;
    HANDLE wake_ = nullptr;

    std::mutex handlesLock_;
    std::vector<HandleState> handles_;
};

// The tracer the hooks record to; null before load and in unit tests that
// set none.
Tracer* Active();
void SetActive(Tracer* tracer);

}  // namespace tev::trace
