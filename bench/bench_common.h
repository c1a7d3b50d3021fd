// Shared pieces of the benchmark programs: statistics, the row format that
// bench/run.sh turns into the table, CPU readings of this process and of the
// rig's wineserver, and a far end that waits instead of polling.
#pragma once

#include "rig/serial_rig.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// What a host's RecvProc (or a bare reader) saw: bytes so far and the time of
// the last block. lastAt is written before bytes, so a reader that sees the
// count grow also sees the time.
struct Sink {
    std::atomic<unsigned long> bytes{0};
    std::atomic<unsigned long> blocks{0};
    double lastAt = 0;
    HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);

    void Add(unsigned long count) {
        lastAt = tevrig::NowMs();
        blocks.fetch_add(1);
        bytes.fetch_add(count);
        ::SetEvent(event);
    }
    // Waits until more than `before` bytes have come; false on time-out.
    bool WaitBeyond(unsigned long before, DWORD timeoutMs) {
        double deadline = tevrig::NowMs() + timeoutMs;
        while (bytes.load() <= before) {
            double left = deadline - tevrig::NowMs();
            if (left <= 0) return false;
            ::WaitForSingleObject(event, static_cast<DWORD>(left) + 1);
        }
        return true;
    }
};

// Nearest-rank percentile; -1 for no samples.
inline double Percentile(std::vector<double> samples, double percent) {
    if (samples.empty()) return -1;
    std::sort(samples.begin(), samples.end());
    std::size_t rank = static_cast<std::size_t>(percent / 100.0 * samples.size() + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > samples.size()) rank = samples.size();
    return samples[rank - 1];
}

inline std::string Format(double value, int decimals = 2) {
    if (value < 0) return "n/a";
    char text[64];
    if (value >= 1e6) {
        std::snprintf(text, sizeof text, "%.2fM", value / 1e6);
    } else if (value >= 1e4) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    }
    return text;
}

inline std::string Ratio(double ours, double floor) {
    if (ours < 0 || floor <= 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ours / floor);
    return text;
}

// One line of the table. run.sh keeps the lines that start with "ROW\t".
inline void Row(const std::string& id, const std::string& what, const std::string& ours,
                const std::string& floor, const std::string& ratio, const std::string& verdict,
                const std::string& note) {
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", id.c_str(), what.c_str(), ours.c_str(),
                floor.c_str(), ratio.c_str(), verdict.empty() ? "-" : verdict.c_str(),
                note.c_str());
    std::fflush(stdout);
}

inline void Info(const std::string& text) {
    std::printf("  %s\n", text.c_str());
    std::fflush(stdout);
}

// utime + stime of a Linux process in ms, read from /proc as Z:\proc\<pid>\stat;
// all threads count, also the Unix-side ones Wine starts, and threads that
// have ended. -1 when unreadable. (Wine's server opens files for its clients,
// so Z:\proc\self is the wineserver, not this process.)
inline double LinuxCpuMs(const std::string& pid) {
    FILE* file = std::fopen(("Z:\\proc\\" + pid + "\\stat").c_str(), "rb");
    if (file == nullptr) return -1;
    char buffer[2048];
    std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[got] = 0;
    // Fields after the command name, which sits in parentheses.
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr) return -1;
    ++p;
    unsigned long long field[16] = {};
    // state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime(14) stime(15)
    char state = 0;
    if (std::sscanf(p, " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state,
                    &field[4], &field[5], &field[6], &field[7], &field[8], &field[9], &field[10],
                    &field[11], &field[12], &field[13], &field[14], &field[15]) != 13) {
        return -1;
    }
    const double ticksPerSecond = 100.0;  // USER_HZ on Linux
    return static_cast<double>(field[14] + field[15]) * 1000.0 / ticksPerSecond;
}

// The pid of the wineserver of this rig's prefix ("" when not found): the one
// whose working folder is the server folder Wine names after the prefix's
// device and inode (under /tmp/.wine-<uid> or a private /tmp/wine-* folder).
inline std::string RigWineserverPid() {
    tevrig::LinuxResult result = tevrig::RunLinux(
        "d=server-$(printf %x $(stat -L -c %d \"$WINEPREFIX\"))-"
        "$(printf %x $(stat -L -c %i \"$WINEPREFIX\"))\n"
        "for p in $(pgrep wineserver); do\n"
        "  [ \"$(basename \"$(readlink /proc/$p/cwd)\")\" = \"$d\" ] && echo $p\n"
        "done\ntrue");
    std::string pid;
    for (char c : result.output) {
        if (c < '0' || c > '9') break;
        pid += c;
    }
    return pid;
}

// This Wine process's Linux pid, which bench/run.sh hands over as
// TEV_UNIX_PID (the shell's $$ before it execs Wine); "" when not given or
// when that pid is not alive.
inline std::string SelfUnixPid() {
    std::string pid = tevrig::Env("TEV_UNIX_PID");
    if (pid.empty() || LinuxCpuMs(pid) < 0) return std::string();
    return pid;
}

// Time on the CPU from a /proc schedstat file (its first field, in ns), in
// ms; -1 when unreadable.
inline double SchedstatMs(const std::string& windowsPath) {
    FILE* file = std::fopen(windowsPath.c_str(), "rb");
    if (file == nullptr) return -1;
    char buffer[128];
    std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[got] = 0;
    unsigned long long ns = 0;
    if (std::sscanf(buffer, "%llu", &ns) != 1) return -1;
    return static_cast<double>(ns) / 1e6;
}

// The CPU time of a process's threads alive now, summed from their schedstat
// files: to the nanosecond, where /proc/<pid>/stat counts 10 ms ticks, but
// without threads that have ended. The wineserver is a single thread, so
// for it this is the whole. -1 when unreadable.
inline double LinuxThreadsRuntimeMs(const std::string& pid) {
    std::string tasks = "Z:\\proc\\" + pid + "\\task\\";
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((tasks + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    double total = 0;
    int threads = 0;
    do {
        if (found.cFileName[0] == '.') continue;
        double ms = SchedstatMs(tasks + found.cFileName + "\\schedstat");
        if (ms < 0) continue;
        total += ms;
        ++threads;
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return threads > 0 ? total : -1;
}

// CPU use over a window: this process (from /proc, falling back to
// GetProcessTimes) and the rig's wineserver. Each is read twice: in 10 ms
// ticks from /proc/<pid>/stat, which counts every thread, and to the
// nanosecond from the threads' schedstat files. The fine reading is used
// when it agrees with the ticks (a thread that ended in the window would
// make it fall short).
class CpuWindow {
public:
    explicit CpuWindow(const std::string& serverPid) : serverPid_(serverPid), selfPid_(SelfUnixPid()) {}
    void Start() {
        wall0_ = tevrig::NowMs();
        self0_ = SelfMs();
        selfFine0_ = selfPid_.empty() ? -1 : LinuxThreadsRuntimeMs(selfPid_);
        times0_ = tevrig::ProcessCpuMs();
        server0_ = serverPid_.empty() ? -1 : LinuxCpuMs(serverPid_);
        serverFine0_ = serverPid_.empty() ? -1 : LinuxThreadsRuntimeMs(serverPid_);
    }
    void Stop() {
        double serverFine = serverPid_.empty() ? -1 : LinuxThreadsRuntimeMs(serverPid_);
        double server = serverPid_.empty() ? -1 : LinuxCpuMs(serverPid_);
        times_ = tevrig::ProcessCpuMs() - times0_;
        double selfFine = selfPid_.empty() ? -1 : LinuxThreadsRuntimeMs(selfPid_);
        self_ = SelfMs() - self0_;
        wall_ = tevrig::NowMs() - wall0_;
        server_ = (server < 0 || server0_ < 0) ? -1 : server - server0_;
        selfFine_ = Agreeing(selfFine, selfFine0_, self_);
        serverFine_ = Agreeing(serverFine, serverFine0_, server_);
    }
    double WallMs() const { return wall_; }
    // Percent of one core, in ticks.
    double SelfPercent() const { return wall_ > 0 ? 100.0 * self_ / wall_ : -1; }
    // /proc counts in ticks of 10 ms: the smallest share of a core it can show.
    double SelfResolutionPercent() const { return wall_ > 0 ? 100.0 * 10.0 / wall_ : -1; }
    // The same from GetProcessTimes, as Wine reports it.
    double TimesPercent() const { return wall_ > 0 ? 100.0 * times_ / wall_ : -1; }
    double ServerPercent() const { return (wall_ > 0 && server_ >= 0) ? 100.0 * server_ / wall_ : -1; }
    // The fine readings where they agree with the ticks, else the ticks.
    double SelfFinePercent() const { return selfFine_ >= 0 ? 100.0 * selfFine_ / wall_ : SelfPercent(); }
    double ServerFinePercent() const { return serverFine_ >= 0 ? 100.0 * serverFine_ / wall_ : ServerPercent(); }
    // Readings that fell back to ticks (0, 1 or 2).
    int TickFallbacks() const { return (selfFine_ < 0 ? 1 : 0) + (!serverPid_.empty() && serverFine_ < 0 ? 1 : 0); }

private:
    double SelfMs() const {
        double ms = selfPid_.empty() ? -1 : LinuxCpuMs(selfPid_);
        return ms >= 0 ? ms : tevrig::ProcessCpuMs();
    }
    // The fine difference, or -1 when unreadable or further from the tick
    // difference than the ticks can be off: utime and stime are cut to whole
    // ticks one by one, so each reading of their sum is up to 20 ms short.
    static double Agreeing(double fine, double fine0, double ticks) {
        if (fine < 0 || fine0 < 0 || ticks < 0) return -1;
        double difference = fine - fine0;
        return std::fabs(difference - ticks) <= 25.0 ? difference : -1;
    }
    std::string serverPid_;
    std::string selfPid_;
    double wall0_ = 0, self0_ = 0, server0_ = 0, selfFine0_ = -1, serverFine0_ = -1;
    double wall_ = 0, self_ = 0, server_ = 0, selfFine_ = -1, serverFine_ = -1;
    double times0_ = 0, times_ = 0;
};

// The device side of a port, as the rig's FarEnd, but its reader keeps one
// overlapped ReadFile pending instead of polling with Sleep(1): with read
// time-outs MAXDWORD/0/0 Wine leaves such a read pending on an empty queue and
// completes it with what has arrived. Arrival times then trail the write by
// a fraction of a millisecond, without a poll period, and an idle far end
// wakes nobody during a measurement. It keeps counts and times, not bytes.
class WaitingFarEnd {
public:
    struct Arrival {
        double atMs;
        std::size_t endOffset;  // total bytes once this block was added
    };

    WaitingFarEnd() = default;
    ~WaitingFarEnd() { Close(); }
    WaitingFarEnd(const WaitingFarEnd&) = delete;
    WaitingFarEnd& operator=(const WaitingFarEnd&) = delete;

    bool Open(const std::string& device) {
        Close();
        HANDLE handle =
            tevrig::OpenDevicePort(device, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, &lastError_);
        if (handle == INVALID_HANDLE_VALUE) return false;
        handle_ = handle;
        stopEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        writeEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ClearReceived();
        stopping_.store(false);
        reader_ = std::thread([this] { ReadLoop(); });
        return true;
    }

    void Close() {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        stopping_.store(true);
        ::SetEvent(stopEvent_);
        if (reader_.joinable()) reader_.join();
        ::CloseHandle(handle_);
        ::CloseHandle(stopEvent_);
        ::CloseHandle(writeEvent_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    DWORD LastError() const { return lastError_; }

    // Writes all bytes, a mebibyte per overlapped WriteFile at most; one
    // writing thread at a time.
    std::size_t Write(const void* data, std::size_t length) {
        if (handle_ == INVALID_HANDLE_VALUE) return 0;
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::size_t total = 0;
        while (total < length) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = writeEvent_;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - total, 1u << 20));
            DWORD written = 0;
            if (!::WriteFile(handle_, bytes + total, chunk, &written, &overlapped)) {
                if (::GetLastError() != ERROR_IO_PENDING ||
                    !::GetOverlappedResult(handle_, &overlapped, &written, TRUE)) {
                    lastError_ = ::GetLastError();
                    break;
                }
            }
            if (written == 0) break;
            total += written;
        }
        return total;
    }

    std::size_t ReceivedCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<Arrival> Arrivals() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    // NowMs() of the block that brought the total to at least count bytes; < 0 if not yet.
    double TimeWhenReceived(std::size_t count) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Arrival& arrival : arrivals_) {
            if (arrival.endOffset >= count) return arrival.atMs;
        }
        return -1;
    }
    bool WaitForBytes(std::size_t count, DWORD timeoutMs) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_ >= count; });
    }
    void ClearReceived() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ = 0;
        arrivals_.clear();
    }

private:
    void Add(DWORD got) {
        double at = tevrig::NowMs();
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += got;
        arrivals_.push_back(Arrival{at, received_});
        arrived_.notify_all();
    }

    void ReadLoop() {
        ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        OVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::vector<unsigned char> buffer(65536);
        const HANDLE waits[2] = {overlapped.hEvent, stopEvent_};
        while (!stopping_.load()) {
            DWORD got = 0;
            if (!::ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &overlapped)) {
                if (::GetLastError() != ERROR_IO_PENDING) {
                    // The pair has vanished: wait for the stop.
                    ::WaitForSingleObject(stopEvent_, INFINITE);
                    break;
                }
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    // The read must be over before its OVERLAPPED goes.
                    ::CancelIo(handle_);
                    if (::GetOverlappedResult(handle_, &overlapped, &got, TRUE) && got > 0) Add(got);
                    break;
                }
                if (!::GetOverlappedResult(handle_, &overlapped, &got, FALSE)) got = 0;
            }
            if (got > 0) Add(got);
        }
        ::CloseHandle(overlapped.hEvent);
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE stopEvent_ = nullptr;
    std::atomic<bool> stopping_{false};
    HANDLE writeEvent_ = nullptr;
    DWORD lastError_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::size_t received_ = 0;
    std::vector<Arrival> arrivals_;
};

}  // namespace bench
