#include "connection/port_session.h"

#include <algorithm>
#include <chrono>

namespace tev::connection {
namespace {

// How often Stop cancels again: an operation tracked but not yet issued when
// it was first cancelled is caught by the next round.
constexpr auto kCancelRound = std::chrono::milliseconds(10);
// A driver that does not end a cancelled operation within this time keeps
// the handle open until the use leaves; Close does not wait longer for it.
constexpr auto kLongestCancel = std::chrono::milliseconds(2000);

}  // namespace

PortSession::PortSession(platform::Platform& platform, platform::OwnedPort port, DeviceClaim claim,
                         platform::OwnedHandle writeEvent)
    : platform_(platform),
      port_(std::move(port)),
      claim_(std::move(claim)),
      writeEvent_(std::move(writeEvent)) {
    writeOverlapped_.hEvent = writeEvent_.Get();
}

PortSession::~PortSession() = default;

PortSession::Use::Use(PortSession& session) : session_(session) {
    std::lock_guard<std::mutex> lock(session_.mutex_);
    held_ = !session_.stopping_.load() && session_.port_.Valid();
    if (held_) ++session_.uses_;
}

PortSession::Use::~Use() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(session_.mutex_);
    if (tracked_ != nullptr) {
        auto& inFlight = session_.inFlight_;
        inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), tracked_), inFlight.end());
    }
    if (--session_.uses_ == 0) {
        // Stop gave up waiting for this use: the handle closes now.
        if (session_.released_) {
            session_.port_.Close();
            session_.claim_.Release();
        }
        session_.left_.notify_all();
    }
}

void PortSession::Use::Track(OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(session_.mutex_);
    tracked_ = overlapped;
    session_.inFlight_.push_back(overlapped);
}

// Where CancelIoEx is missing (before Vista) the purge aborts the reads and
// writes in flight instead. It is not used where CancelIoEx works: Wine's
// purge also drops what completed writes left in the line's buffer.
void PortSession::CancelInFlight() {
    bool cancelled = true;
    for (OVERLAPPED* overlapped : inFlight_) {
        if (!platform_.comm.CancelIoEx(port_.Get(), overlapped) &&
            platform_.system.LastError() == ERROR_CALL_NOT_IMPLEMENTED) {
            cancelled = false;
        }
    }
    if (!cancelled) platform_.comm.PurgeComm(port_.Get(), PURGE_TXABORT | PURGE_RXABORT);
}

bool PortSession::Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return false;
    for (Worker* worker : {retryWorker.get(), receiveWorker.get()}) {
        if (worker == nullptr) continue;
        worker->running.store(0);
        platform_.sync.SetEvent(worker->stopEvent.Get());
    }
    if (!port_.Valid()) return true;
    platform::CommApi& comm = platform_.comm;
    // A pending WaitCommEvent ends when the mask changes (Wine does not
    // cancel it otherwise).
    comm.SetCommMask(port_.Get(), 0);
    CancelInFlight();
    auto deadline = std::chrono::steady_clock::now() + kLongestCancel;
    while (uses_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (left_.wait_for(lock, kCancelRound) == std::cv_status::timeout) CancelInFlight();
    }
    return true;
}

BOOL PortSession::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_ || !port_.Valid()) return FALSE;
    released_ = true;
    if (uses_ > 0) return FALSE;
    platform_.comm.PurgeComm(port_.Get(), kPurgeAll);
    BOOL closed = port_.Close();
    claim_.Release();
    return closed;
}

}  // namespace tev::connection
