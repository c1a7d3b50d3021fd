/*
 * Routes the comm calls by handle: one with both low bits set goes to a NetworkPort, any other to
 * the driver behind device_. OpenDevice sorts the name, connects, makes up a handle and files the
 * port under it in ports_; ClosePort takes it out again. In between, a call looks the port up
 * under lock_ and works on it with lock_ released, so a slow port does not hold up the others. The
 * shared_ptr from the lookup keeps the port alive if another thread closes it meanwhile.
 */
#include "platform/network_comm.h"

#include "platform/network_name.h"
#include "platform/network_port.h"

#include <new>

namespace tev::platform {
namespace {

BOOL Fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

// Far above the handles a process opens, and never INVALID_HANDLE_VALUE.
constexpr std::uintptr_t kFirstHandle = 0x40000000;

}  // namespace

// INVALID_HANDLE_VALUE has all bits set and so passes the NetworkHandle test; it is turned away by
// name. The pointer is copied while lock_ is held, since ClosePort may erase the entry right
// after.
std::shared_ptr<NetworkPort> NetworkComm::Find(HANDLE port) {
    if (!NetworkHandle(port) || port == INVALID_HANDLE_VALUE) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = ports_.find(port);
    return found != ports_.end() ? found->second : nullptr;
}

HANDLE NetworkComm::OpenDevice(const char* path, DWORD access, DWORD shareMode, DWORD creation,
                               DWORD flagsAndAttributes) {
    ParsedName parsed;
    try {
        // A null path has no "://" and so counts as a device; device_ still gets the null itself,
        // not the empty string.
        parsed = ParseNetworkName(path != nullptr ? path : "");
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (parsed.kind == NameKind::Device) {
        return device_.OpenDevice(path, access, shareMode, creation, flagsAndAttributes);
    }
    if (parsed.kind == NameKind::Refused) {
        ::SetLastError(parsed.error);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = 0;
    // Connected without lock_: this can take the whole connect time-out, and calls on other ports
    // need the lock.
    std::shared_ptr<NetworkPort> port = NetworkPort::Open(parsed.address, threads_, &error);
    if (port == nullptr) {
        ::SetLastError(error != 0 ? error : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(lock_);
    try {
        HANDLE handle;
        do {
            // next_ keeps 28 bits, so that shifted by two it stays below 0x40000000 and the handle
            // fits in 32 bits. The first open gives next_ = 1 and (0x40000000 + 4) | 3 =
            // 0x40000007. After a wrap the loop steps over handles still in ports_.
            next_ = (next_ + 1) & 0x0FFFFFFF;
            handle = reinterpret_cast<HANDLE>((kFirstHandle + (next_ << 2)) | 3);
        } while (handle == INVALID_HANDLE_VALUE || ports_.count(handle) != 0);
        ports_[handle] = port;
        return handle;
    } catch (const std::bad_alloc&) {
        // The port's thread holds a reference of its own, so dropping this one would leave it
        // running; Close makes it end.
        port->Close();
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

// The entry goes before the port is closed: of two threads closing one handle the second finds
// nothing and gets ERROR_INVALID_HANDLE, and Close runs once.
BOOL NetworkComm::ClosePort(HANDLE port) {
    if (!NetworkHandle(port)) return device_.ClosePort(port);
    std::shared_ptr<NetworkPort> network;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = ports_.find(port);
        if (found == ports_.end()) return Fail(ERROR_INVALID_HANDLE);
        network = found->second;
        ports_.erase(found);
    }
    network->Close();
    return TRUE;
}

// Each call: the network port's own answer, or the system's.
#define TEV_ROUTE(port, call, fallback)                            \
    do {                                                           \
        if (!NetworkHandle(port)) return fallback;                 \
        std::shared_ptr<NetworkPort> network = Find(port);         \
        if (network == nullptr) return Fail(ERROR_INVALID_HANDLE); \
        return network->call;                                      \
    } while (false)

// TEV_ROUTE returns on every path, and evaluates the device_ call only for a handle of the
// system's.
BOOL NetworkComm::SetCommMask(HANDLE port, DWORD mask) {
    TEV_ROUTE(port, SetMask(mask), device_.SetCommMask(port, mask));
}
BOOL NetworkComm::SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) {
    // The network port's queues are its own and need no sizing.
    if (!NetworkHandle(port)) return device_.SetupComm(port, inQueue, outQueue);
    return Find(port) != nullptr ? TRUE : Fail(ERROR_INVALID_HANDLE);
}
BOOL NetworkComm::PurgeComm(HANDLE port, DWORD flags) {
    TEV_ROUTE(port, Purge(flags), device_.PurgeComm(port, flags));
}
BOOL NetworkComm::SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    TEV_ROUTE(port, SetTimeouts(timeouts), device_.SetCommTimeouts(port, timeouts));
}
BOOL NetworkComm::GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    TEV_ROUTE(port, GetTimeouts(timeouts), device_.GetCommTimeouts(port, timeouts));
}
BOOL NetworkComm::GetCommState(HANDLE port, DCB* dcb) {
    TEV_ROUTE(port, GetState(dcb), device_.GetCommState(port, dcb));
}
BOOL NetworkComm::SetCommState(HANDLE port, DCB* dcb) {
    TEV_ROUTE(port, SetState(dcb), device_.SetCommState(port, dcb));
}
BOOL NetworkComm::WaitCommEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) {
    TEV_ROUTE(port, WaitEvent(mask, overlapped), device_.WaitCommEvent(port, mask, overlapped));
}
BOOL NetworkComm::ReadFile(HANDLE port, void* buffer, DWORD size, DWORD* transferred,
                           OVERLAPPED* overlapped) {
    TEV_ROUTE(port, Read(buffer, size, transferred, overlapped),
              device_.ReadFile(port, buffer, size, transferred, overlapped));
}
BOOL NetworkComm::WriteFile(HANDLE port, const void* buffer, DWORD size, DWORD* transferred,
                            OVERLAPPED* overlapped) {
    TEV_ROUTE(port, Write(buffer, size, transferred, overlapped),
              device_.WriteFile(port, buffer, size, transferred, overlapped));
}
BOOL NetworkComm::GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred,
                                      BOOL wait) {
    // Also once the port is closed: Close completed what it had.
    if (NetworkHandle(port)) {
        // A read whose event the socket signals completes when its waiter
        // receives for it: a wait here does so, as SettledWake does, so that
        // a wake with nothing to receive is no busy loop.
        if (wait && overlapped != nullptr && overlapped->hEvent != nullptr && !HasOverlappedIoCompleted(overlapped)) {
            // Null once the port is closed; then Close has completed the operation and Result
            // below can read it.
            std::shared_ptr<NetworkPort> network = Find(port);
            while (network != nullptr) {
                network->Progress(overlapped);
                if (HasOverlappedIoCompleted(overlapped)) break;
                ::ResetEvent(overlapped->hEvent);
                // Data or a completion that came just before the reset lost its signal. Progress
                // receives such data, and the check after it sees such a completion, because
                // Complete writes the status before it sets the event.
                network->Progress(overlapped);
                if (HasOverlappedIoCompleted(overlapped)) break;
                ::WaitForSingleObject(overlapped->hEvent, INFINITE);
            }
        }
        return NetworkPort::Result(overlapped, transferred, wait);
    }
    return device_.GetOverlappedResult(port, overlapped, transferred, wait);
}
BOOL NetworkComm::ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) {
    TEV_ROUTE(port, ClearError(errors, status), device_.ClearCommError(port, errors, status));
}
BOOL NetworkComm::EscapeCommFunction(HANDLE port, DWORD function) {
    TEV_ROUTE(port, Escape(function), device_.EscapeCommFunction(port, function));
}
BOOL NetworkComm::GetCommModemStatus(HANDLE port, DWORD* status) {
    TEV_ROUTE(port, ModemStatus(status), device_.GetCommModemStatus(port, status));
}
BOOL NetworkComm::CancelIo(HANDLE port) { TEV_ROUTE(port, CancelOwn(), device_.CancelIo(port)); }
BOOL NetworkComm::CancelIoEx(HANDLE port, OVERLAPPED* overlapped) {
    TEV_ROUTE(port, Cancel(overlapped), device_.CancelIoEx(port, overlapped));
}
// For a thread that waits on its read's own event: it receives here what the socket signalled. A
// handle closed meanwhile is ignored, as Close has already completed the read.
void NetworkComm::Progress(HANDLE port, OVERLAPPED* overlapped) {
    if (!NetworkHandle(port)) return device_.Progress(port, overlapped);
    std::shared_ptr<NetworkPort> network = Find(port);
    if (network != nullptr) network->Progress(overlapped);
}

#undef TEV_ROUTE

}  // namespace tev::platform
