/*
 * Plays the device at the far end of a pty pair. Open starts a reader thread that polls the handle
 * and appends what it gets to received_, with a time stamp per read in arrivals_; the test's
 * thread sends with Write and looks at or waits for the received bytes. mutex_ guards both lists,
 * and arrived_ wakes waiters after each append. Close must join the reader before the handle goes,
 * since the reader uses it without a lock.
 */
#include "rig/serial_rig.h"

#include <algorithm>
#include <chrono>

namespace tevrig {

// Synchronous handle: on Wine, read time-outs MAXDWORD/0/0 then return at once
// with what is queued (an overlapped read would stay pending on an empty
// queue), so the reader polls with a short sleep.
HANDLE OpenDevicePort(const std::string& device, DWORD flagsAndAttributes, DWORD* error) {
    // Adds the device prefix unless it is there already; Win32 needs it to open ports above COM9,
    // such as COM12.
    std::string path = device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, flagsAndAttributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = ::GetLastError();
        return handle;
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    ::SetCommTimeouts(handle, &timeouts);
    return handle;
}

bool FarEnd::Open(const std::string& device) {
    Close();
    HANDLE handle = OpenDevicePort(device, FILE_ATTRIBUTE_NORMAL, &lastError_);
    if (handle == INVALID_HANDLE_VALUE) return false;
    handle_ = handle;
    ClearReceived();
    stop_.store(false);
    reader_ = ::CreateThread(nullptr, 0, &FarEnd::RunReader, this, 0, nullptr);
    // Without a reader the handle is given back, so that an open handle_ goes with a running
    // reader.
    if (reader_ == nullptr) {
        lastError_ = ::GetLastError();
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

void FarEnd::Close() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    stop_.store(true);
    if (reader_ != nullptr) {
        ::WaitForSingleObject(reader_, INFINITE);
        ::CloseHandle(reader_);
        reader_ = nullptr;
    }
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

bool FarEnd::ModemStatus(DWORD* status) {
    *status = 0;
    if (::GetCommModemStatus(handle_, status)) return true;
    lastError_ = ::GetLastError();
    return false;
}

bool FarEnd::BoundWrites(DWORD milliseconds) {
    COMMTIMEOUTS timeouts{};
    // SetCommTimeouts replaces the whole set, so the read setting is repeated; left at zero, the
    // reader's next ReadFile could block and Close would wait for it.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = milliseconds;
    if (::SetCommTimeouts(handle_, &timeouts)) return true;
    lastError_ = ::GetLastError();
    return false;
}

bool FarEnd::SetLine(DWORD function) {
    if (::EscapeCommFunction(handle_, function)) return true;
    lastError_ = ::GetLastError();
    return false;
}

DWORD WINAPI FarEnd::RunReader(void* self) {
    static_cast<FarEnd*>(self)->ReadLoop();
    return 0;
}

void FarEnd::ReadLoop() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_.load()) {
        DWORD got = 0;
        BOOL ok = ::ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
        if (ok && got > 0) {
            // Taken before the lock, so that waiting for mutex_ does not make the arrival look
            // later.
            double at = NowMs();
            std::lock_guard<std::mutex> lock(mutex_);
            received_.insert(received_.end(), buffer.begin(), buffer.begin() + got);
            // endOffset is the running total: reads of 10 and then 5 bytes store 10 and 15, so
            // TimeWhenReceived(12) gives the second read's time.
            arrivals_.push_back(Arrival{at, received_.size()});
            arrived_.notify_all();
            continue;
        }
        // Nothing queued, or the pair has vanished: look again shortly.
        ::Sleep(ok ? 1 : 10);
    }
}

std::size_t FarEnd::Write(const void* data, std::size_t length) {
    if (handle_ == INVALID_HANDLE_VALUE) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t total = 0;
    // A pty takes a few kilobytes at a time; go on until all are written.
    while (total < length) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - total, 1u << 20));
        if (!::WriteFile(handle_, bytes + total, chunk, &written, nullptr)) {
            lastError_ = ::GetLastError();
            break;
        }
        // A write that succeeds with 0 bytes would otherwise loop on; the caller sees a total
        // below length.
        if (written == 0) break;
        total += written;
    }
    return total;
}

std::vector<std::uint8_t> FarEnd::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::size_t FarEnd::ReceivedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

std::vector<FarEnd::Arrival> FarEnd::Arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

double FarEnd::TimeWhenReceived(std::size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Arrival& arrival : arrivals_) {
        if (arrival.endOffset >= count) return arrival.atMs;
    }
    // Fewer than count bytes have come since the last clear.
    return -1;
}

bool FarEnd::WaitForBytes(std::size_t count, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything since the last ClearReceived, so bytes already there satisfy it at once.
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return received_.size() >= count; });
}

void FarEnd::ClearReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both go under one lock, since the offsets in arrivals_ count from the start of received_.
    received_.clear();
    arrivals_.clear();
}

}  // namespace tevrig
