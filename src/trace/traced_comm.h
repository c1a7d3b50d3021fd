// The driver calls of every port, passed through to the real binding and,
// while the trace records the line, recorded as the driver took them: the
// DCB and time-outs are read back after each change, since a driver may
// round a speed or refuse a field without failing the call.
#pragma once

#include "platform/platform.h"

namespace tev::trace {

class TracedComm final : public platform::CommApi {
public:
    explicit TracedComm(platform::CommApi& inner) : inner_(inner) {}

    HANDLE OpenDevice(const char* path, DWORD access, DWORD shareMode, DWORD creation,
                      DWORD flagsAndAttributes) override {
        return inner_.OpenDevice(path, access, shareMode, creation, flagsAndAttributes);
    }
    BOOL ClosePort(HANDLE port) override;
    BOOL SetCommMask(HANDLE port, DWORD mask) override { return inner_.SetCommMask(port, mask); }
    BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) override {
        return inner_.SetupComm(port, inQueue, outQueue);
    }
    BOOL PurgeComm(HANDLE port, DWORD flags) override;
    BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override;
    BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override {
        return inner_.GetCommTimeouts(port, timeouts);
    }
    BOOL GetCommState(HANDLE port, DCB* dcb) override { return inner_.GetCommState(port, dcb); }
    BOOL SetCommState(HANDLE port, DCB* dcb) override;
    BOOL WaitCommEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) override {
        return inner_.WaitCommEvent(port, mask, overlapped);
    }
    BOOL ReadFile(HANDLE port, void* buffer, DWORD size, DWORD* transferred,
                  OVERLAPPED* overlapped) override {
        return inner_.ReadFile(port, buffer, size, transferred, overlapped);
    }
    BOOL WriteFile(HANDLE port, const void* buffer, DWORD size, DWORD* transferred,
                   OVERLAPPED* overlapped) override {
        return inner_.WriteFile(port, buffer, size, transferred, overlapped);
    }
    BOOL GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) override {
        return inner_.GetOverlappedResult(port, overlapped, transferred, wait);
    }
    BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) override;
    BOOL EscapeCommFunction(HANDLE port, DWORD function) override;
    BOOL GetCommModemStatus(HANDLE port, DWORD* status) override;
    BOOL CancelIo(HANDLE port) override { return inner_.CancelIo(port); }
    BOOL CancelIoEx(HANDLE port, OVERLAPPED* overlapped) override {
        return inner_.CancelIoEx(port, overlapped);
    }
    platform::ReceiveStrategy Receiving() override { return inner_.Receiving(); }
    void Progress(HANDLE port, OVERLAPPED* overlapped) override { inner_.Progress(port, overlapped); }

private:
    platform::CommApi& inner_;
};

}  // namespace tev::trace
