// The comm calls of the DLL: COM ports go to the system's driver, network
// port names (network_name.h) to a NetworkPort, whose handles are values no
// kernel handle takes (the two low bits set). A COM port's call pays a test
// of those two bits for it.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tev::platform {

class NetworkPort;

class NetworkComm final : public CommApi {
public:
    NetworkComm(CommApi& device, ThreadApi& threads) : device_(device), threads_(threads) {}

    HANDLE OpenDevice(const char* path, DWORD access, DWORD shareMode, DWORD creation,
                      DWORD flagsAndAttributes) override;
    BOOL ClosePort(HANDLE port) override;
    BOOL SetCommMask(HANDLE port, DWORD mask) override;
    BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) override;
    BOOL PurgeComm(HANDLE port, DWORD flags) override;
    BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override;
    BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override;
    BOOL GetCommState(HANDLE port, DCB* dcb) override;
    BOOL SetCommState(HANDLE port, DCB* dcb) override;
    BOOL WaitCommEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) override;
    BOOL ReadFile(HANDLE port, void* buffer, DWORD size, DWORD* transferred,
                  OVERLAPPED* overlapped) override;
    BOOL WriteFile(HANDLE port, const void* buffer, DWORD size, DWORD* transferred,
                   OVERLAPPED* overlapped) override;
    BOOL GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) override;
    BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) override;
    BOOL EscapeCommFunction(HANDLE port, DWORD function) override;
    BOOL GetCommModemStatus(HANDLE port, DWORD* status) override;
    BOOL CancelIo(HANDLE port) override;
    BOOL CancelIoEx(HANDLE port, OVERLAPPED* overlapped) override;
    ReceiveStrategy Receiving() override { return device_.Receiving(); }
    void Progress(HANDLE port, OVERLAPPED* overlapped) override;

private:
    static bool NetworkHandle(HANDLE port) { return (reinterpret_cast<std::uintptr_t>(port) & 3) == 3; }
    // Null for a handle of the system's, and for a network handle closed.
    std::shared_ptr<NetworkPort> Find(HANDLE port);

    CommApi& device_;
    ThreadApi& threads_;
    std::mutex lock_;
    std::map<HANDLE, std::shared_ptr<NetworkPort>> ports_;
    std::uintptr_t next_ = 0;
};

}  // namespace tev::platform
