// The seam between the library's logic and Windows. Every kernel32, user32 and
// advapi32 call the logic makes goes through one of these interfaces; the DLL
// binds them to the real API (win32_platform.cpp), unit tests bind fakes that
// script a device or a registry and fail chosen calls.
//
// The methods mirror the Win32 calls they stand for: same arguments, same
// results, and on failure the thread's last-error value holds the reason
// (read it with SystemApi::LastError right at the failing call).
#pragma once

#include "platform/receive_strategy.h"

#include <windows.h>
#include <setupapi.h>

#include <cstdint>

namespace tev::platform {

// Communication and file calls on a port handle (kernel32).
class CommApi {
public:
    virtual ~CommApi() = default;
    // CreateFileA with no security attributes and no template.
    virtual HANDLE OpenDevice(const char* path, DWORD access, DWORD shareMode, DWORD creation,
                              DWORD flagsAndAttributes) = 0;
    virtual BOOL ClosePort(HANDLE port) = 0;
    virtual BOOL SetCommMask(HANDLE port, DWORD mask) = 0;
    virtual BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) = 0;
    virtual BOOL PurgeComm(HANDLE port, DWORD flags) = 0;
    virtual BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) = 0;
    // Only the trace reads the time-outs back; a binding without it reports
    // what was set instead.
    virtual BOOL GetCommTimeouts(HANDLE /*port*/, COMMTIMEOUTS* /*timeouts*/) { return FALSE; }
    virtual BOOL GetCommState(HANDLE port, DCB* dcb) = 0;
    virtual BOOL SetCommState(HANDLE port, DCB* dcb) = 0;
    virtual BOOL WaitCommEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) = 0;
    virtual BOOL ReadFile(HANDLE port, void* buffer, DWORD size, DWORD* transferred,
                          OVERLAPPED* overlapped) = 0;
    virtual BOOL WriteFile(HANDLE port, const void* buffer, DWORD size, DWORD* transferred,
                           OVERLAPPED* overlapped) = 0;
    virtual BOOL GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred,
                                     BOOL wait) = 0;
    virtual BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) = 0;
    // EscapeCommFunction: SETDTR, CLRDTR, SETRTS, CLRRTS and the like.
    virtual BOOL EscapeCommFunction(HANDLE port, DWORD function) = 0;
    // GetCommModemStatus: MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON.
    virtual BOOL GetCommModemStatus(HANDLE port, DWORD* status) = 0;
    // CancelIo: ends the I/O the calling thread started on the port.
    virtual BOOL CancelIo(HANDLE port) = 0;
    // CancelIoEx: ends one operation started by any thread. Windows Vista and
    // later (and Wine) have it; elsewhere it fails with ERROR_CALL_NOT_IMPLEMENTED.
    virtual BOOL CancelIoEx(HANDLE port, OVERLAPPED* overlapped) = 0;
    // How receive workers wait for characters on this system (see
    // receive_strategy.h); the same answer for the whole life of the module.
    virtual ReceiveStrategy Receiving() { return ReceiveStrategy::CommEvents; }
    // Called by a thread woken by an operation's event before it looks at the
    // operation's status: a port this process emulates may complete the
    // operation there and then, on that thread, so that the device's own
    // readiness wakes the waiter with no second thread between them. A
    // system's driver completes its operations itself: nothing to do. Every
    // binding and wrapper must pass it on (a read left waiting for it would
    // never complete), hence no default.
    virtual void Progress(HANDLE port, OVERLAPPED* overlapped) = 0;
};

// Events, waits and sleeping (kernel32).
class SyncApi {
public:
    virtual ~SyncApi() = default;
    // CreateEventA, unnamed, default security. NULL on failure.
    virtual HANDLE CreateEventObject(BOOL manualReset, BOOL initialState) = 0;
    virtual BOOL SetEvent(HANDLE event) = 0;
    virtual BOOL ResetEvent(HANDLE event) = 0;
    // Closes an event or a thread handle.
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
    // WaitForMultipleObjects for any one of count handles.
    virtual DWORD WaitForAny(DWORD count, const HANDLE* handles, DWORD milliseconds) = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
};

using ThreadProc = DWORD (*)(void* argument);

// Worker threads and their message queues (kernel32, user32).
class ThreadApi {
public:
    virtual ~ThreadApi() = default;
    // Starts proc(argument) at the given priority (set before it first runs).
    // Returns a handle that can be waited for and must be closed through
    // SyncApi::CloseHandle, or NULL when the thread could not be started (then
    // proc never runs). *threadId receives the new thread's id.
    virtual HANDLE StartThread(ThreadProc proc, void* argument, int priority, DWORD* threadId) = 0;
    virtual DWORD CurrentThreadId() = 0;
    // Removes, translates and dispatches one waiting message, if any; true
    // when there was one.
    virtual bool PumpOneMessage() = 0;
    // MsgWaitForMultipleObjects for any one of count handles or new input in
    // the thread's message queue: WAIT_OBJECT_0 + index for a handle,
    // WAIT_OBJECT_0 + count for a message, WAIT_TIMEOUT, or WAIT_FAILED.
    virtual DWORD WaitForAnyOrMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) = 0;
};

// A clock that never goes back and is not moved by setting the wall clock.
class ClockApi {
public:
    virtual ~ClockApi() = default;
    virtual std::int64_t MonotonicMilliseconds() = 0;
};

// Read-only registry calls below a root key (advapi32).
class RegistryApi {
public:
    virtual ~RegistryApi() = default;
    virtual LONG RegOpenKeyExA(HKEY parent, const char* subKey, REGSAM access, HKEY* result) = 0;
    virtual LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, BYTE* data,
                               DWORD* dataLength) = 0;
    virtual LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength) = 0;
    virtual LONG RegQueryValueExA(HKEY key, const char* valueName, BYTE* data,
                                  DWORD* dataLength) = 0;
    virtual LONG RegCloseKey(HKEY key) = 0;
    // RegNotifyChangeKeyValue. Windows 9x has no notifications (nor do the
    // fakes unless a test asks for them): ERROR_CALL_NOT_IMPLEMENTED.
    virtual LONG RegNotifyChangeKeyValue(HKEY /*key*/, BOOL /*watchSubtree*/, DWORD /*filter*/,
                                         HANDLE /*event*/, BOOL /*asynchronous*/) {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
};

// Version query and the thread's last-error value (kernel32).
class SystemApi {
public:
    virtual ~SystemApi() = default;
    virtual BOOL GetVersionExA(OSVERSIONINFOA* info) = 0;
    virtual DWORD LastError() = 0;
    virtual void SetLastError(DWORD error) = 0;
};

// The process heap, so that blocks handed to the host can be released by it
// with HeapFree(GetProcessHeap(), 0, block).
class HeapApi {
public:
    virtual ~HeapApi() = default;
    // NULL on failure. zeroed: HEAP_ZERO_MEMORY.
    virtual void* Allocate(std::size_t size, bool zeroed) = 0;
    virtual void* Reallocate(void* block, std::size_t size, bool zeroed) = 0;
    virtual void Free(void* block) = 0;
};

// The device tree through SetupAPI (setupapi.dll), which the real binding
// loads on first use, so that the DLL's imports stay those of NT 4 and a
// host that lists no identities never loads it. ANSI calls throughout.
class DeviceSetupApi {
public:
    virtual ~DeviceSetupApi() = default;
    // false where the system has no SetupAPI (Windows 95, NT 4) or it cannot
    // be loaded: the caller walks the registry instead.
    virtual bool Available() = 0;
    // SetupDiGetClassDevsA(classGuid, NULL, NULL, flags): INVALID_HANDLE_VALUE on failure.
    virtual HDEVINFO GetClassDevs(const GUID* classGuid, DWORD flags) = 0;
    virtual BOOL EnumDeviceInfo(HDEVINFO list, DWORD index, SP_DEVINFO_DATA* device) = 0;
    virtual BOOL GetDeviceInstanceId(HDEVINFO list, SP_DEVINFO_DATA* device, char* id, DWORD size,
                                     DWORD* required) = 0;
    virtual BOOL GetDeviceRegistryProperty(HDEVINFO list, SP_DEVINFO_DATA* device, DWORD property,
                                           BYTE* buffer, DWORD size, DWORD* required) = 0;
    // SetupDiOpenDevRegKey(DICS_FLAG_GLOBAL, 0, DIREG_DEV): the device's
    // parameters; INVALID_HANDLE_VALUE on failure. Closed with RegCloseKey.
    virtual HKEY OpenDeviceKey(HDEVINFO list, SP_DEVINFO_DATA* device, REGSAM access) = 0;
    virtual BOOL DestroyDeviceInfoList(HDEVINFO list) = 0;
};

// The set of interfaces one piece of logic is built over.
struct Platform {
    CommApi& comm;
    SyncApi& sync;
    ThreadApi& threads;
    ClockApi& clock;
    RegistryApi& registry;
    SystemApi& system;
    HeapApi& heap;
    // Null: no SetupAPI (the unit tests' default), the registry is walked.
    DeviceSetupApi* setup = nullptr;
};

// The real binding, used by the DLL.
Platform& Win32Platform();

}  // namespace tev::platform
