/*
 * Supplies a platform whose calls, apart from Progress, are written to a shared list, reported as
 * test failures and answered with a failing or zero result. Each Null struct implements one
 * interface and passes the call's name to Unexpected. NullPlatform::Parts owns the list and the
 * structs, and NullPlatform builds the Platform from them, so Calls shows the calls of all
 * interfaces in one sequence.
 */
#include "fakes/null_platform.h"

#include <gtest/gtest.h>

namespace tevtest {
namespace {

using CallLog = std::vector<std::string>;

// ADD_FAILURE marks the test as failed but does not stop it. The code under test runs on, so each
// caller of this still has to return a value that code can handle.
void Unexpected(CallLog& calls, const char* name) {
    calls.push_back(name);
    ADD_FAILURE() << "unexpected platform call: " << name;
}

struct NullComm : tev::platform::CommApi {
    explicit NullComm(CallLog& c) : calls(c) {}
    HANDLE OpenDevice(const char*, DWORD, DWORD, DWORD, DWORD) override {
        Unexpected(calls, "OpenDevice");
        // CreateFile reports failure with this value, not with null, so a check written for the
        // real call takes its error path.
        return INVALID_HANDLE_VALUE;
    }
    BOOL ClosePort(HANDLE) override { return Fail("ClosePort"); }
    BOOL SetCommMask(HANDLE, DWORD) override { return Fail("SetCommMask"); }
    BOOL SetupComm(HANDLE, DWORD, DWORD) override { return Fail("SetupComm"); }
    BOOL PurgeComm(HANDLE, DWORD) override { return Fail("PurgeComm"); }
    BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS*) override { return Fail("SetCommTimeouts"); }
    BOOL GetCommState(HANDLE, DCB*) override { return Fail("GetCommState"); }
    BOOL SetCommState(HANDLE, DCB*) override { return Fail("SetCommState"); }
    BOOL WaitCommEvent(HANDLE, DWORD*, OVERLAPPED*) override { return Fail("WaitCommEvent"); }
    BOOL ReadFile(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*) override { return Fail("ReadFile"); }
    BOOL WriteFile(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*) override {
        return Fail("WriteFile");
    }
    BOOL GetOverlappedResult(HANDLE, OVERLAPPED*, DWORD*, BOOL) override {
        return Fail("GetOverlappedResult");
    }
    BOOL ClearCommError(HANDLE, DWORD*, COMSTAT*) override { return Fail("ClearCommError"); }
    BOOL EscapeCommFunction(HANDLE, DWORD) override { return Fail("EscapeCommFunction"); }
    BOOL GetCommModemStatus(HANDLE, DWORD*) override { return Fail("GetCommModemStatus"); }
    BOOL CancelIo(HANDLE) override { return Fail("CancelIo"); }
    BOOL CancelIoEx(HANDLE, OVERLAPPED*) override { return Fail("CancelIoEx"); }
    // Let through without a trace: it adds nothing to Calls and does not fail the test.
    void Progress(HANDLE, OVERLAPPED*) override {}
    // Shared by the methods whose Win32 counterparts report failure as FALSE. Output arguments are
    // not touched, so a caller must not read them after the failure.
    BOOL Fail(const char* name) {
        Unexpected(calls, name);
        return FALSE;
    }
    CallLog& calls;
};

struct NullSync : tev::platform::SyncApi {
    explicit NullSync(CallLog& c) : calls(c) {}
    HANDLE CreateEventObject(BOOL, BOOL) override {
        Unexpected(calls, "CreateEventObject");
        // Null is how CreateEvent reports failure, unlike the INVALID_HANDLE_VALUE of OpenDevice.
        return nullptr;
    }
    BOOL SetEvent(HANDLE) override { return Fail("SetEvent"); }
    BOOL ResetEvent(HANDLE) override { return Fail("ResetEvent"); }
    BOOL CloseHandle(HANDLE) override { return Fail("CloseHandle"); }
    DWORD WaitForSingleObject(HANDLE, DWORD) override {
        Unexpected(calls, "WaitForSingleObject");
        // Neither a signalled object nor a time-out, so a waiting caller cannot take it for
        // progress.
        return WAIT_FAILED;
    }
    DWORD WaitForAny(DWORD, const HANDLE*, DWORD) override {
        Unexpected(calls, "WaitForAny");
        return WAIT_FAILED;
    }
    void Sleep(DWORD) override { Unexpected(calls, "Sleep"); }
    BOOL Fail(const char* name) {
        Unexpected(calls, name);
        return FALSE;
    }
    CallLog& calls;
};

struct NullThreads : tev::platform::ThreadApi {
    explicit NullThreads(CallLog& c) : calls(c) {}
    HANDLE StartThread(tev::platform::ThreadProc, void*, int, DWORD*) override {
        Unexpected(calls, "StartThread");
        return nullptr;
    }
    DWORD CurrentThreadId() override {
        Unexpected(calls, "CurrentThreadId");
        // Windows gives no thread the id 0, so this matches no real thread.
        return 0;
    }
    bool PumpOneMessage() override {
        Unexpected(calls, "PumpOneMessage");
        return false;
    }
    DWORD WaitForAnyOrMessage(DWORD, const HANDLE*, DWORD) override {
        Unexpected(calls, "WaitForAnyOrMessage");
        return WAIT_FAILED;
    }
    CallLog& calls;
};

struct NullClock : tev::platform::ClockApi {
    explicit NullClock(CallLog& c) : calls(c) {}
    std::int64_t MonotonicMilliseconds() override {
        Unexpected(calls, "MonotonicMilliseconds");
        // The time stands still at 0, so a loop that waits for this clock to pass a later deadline
        // would not end by it.
        return 0;
    }
    CallLog& calls;
};

struct NullRegistry : tev::platform::RegistryApi {
    explicit NullRegistry(CallLog& c) : calls(c) {}
    LONG RegOpenKeyExA(HKEY, const char*, REGSAM, HKEY*) override { return Fail("RegOpenKeyExA"); }
    LONG RegEnumValueA(HKEY, DWORD, char*, DWORD*, BYTE*, DWORD*) override {
        return Fail("RegEnumValueA");
    }
    LONG RegEnumKeyExA(HKEY, DWORD, char*, DWORD*) override { return Fail("RegEnumKeyExA"); }
    LONG RegQueryValueExA(HKEY, const char*, BYTE*, DWORD*) override {
        return Fail("RegQueryValueExA");
    }
    LONG RegCloseKey(HKEY) override { return Fail("RegCloseKey"); }
    // Registry calls return the error code itself, and 0 means ERROR_SUCCESS. Returning FALSE as
    // the other structs do would therefore read as success.
    LONG Fail(const char* name) {
        Unexpected(calls, name);
        return ERROR_ACCESS_DENIED;
    }
    CallLog& calls;
};

struct NullSystem : tev::platform::SystemApi {
    explicit NullSystem(CallLog& c) : calls(c) {}
    BOOL GetVersionExA(OSVERSIONINFOA*) override {
        Unexpected(calls, "GetVersionExA");
        return FALSE;
    }
    DWORD LastError() override {
        Unexpected(calls, "LastError");
        return 0;
    }
    void SetLastError(DWORD) override { Unexpected(calls, "SetLastError"); }
    CallLog& calls;
};

struct NullHeap : tev::platform::HeapApi {
    explicit NullHeap(CallLog& c) : calls(c) {}
    void* Allocate(std::size_t, bool) override {
        // The heap methods are listed as HeapAllocate, HeapReallocate and HeapFree, not under
        // their method names; a test that compares Calls must use these.
        Unexpected(calls, "HeapAllocate");
        return nullptr;
    }
    void* Reallocate(void*, std::size_t, bool) override {
        Unexpected(calls, "HeapReallocate");
        return nullptr;
    }
    void Free(void*) override { Unexpected(calls, "HeapFree"); }
    CallLog& calls;
};

}  // namespace

// The list is declared first because members are built in order and destroyed in reverse. It thus
// exists before the structs that refer to it and outlives them.
struct NullPlatform::Parts {
    CallLog calls;
    NullComm comm{calls};
    NullSync sync{calls};
    NullThreads threads{calls};
    NullClock clock{calls};
    NullRegistry registry{calls};
    NullSystem system{calls};
    NullHeap heap{calls};
};

// parts_ is declared before platform_ in the class and so is set first; platform_ is built from
// the objects it points to. Swapping the two declarations would read an unset pointer.
NullPlatform::NullPlatform()
    : parts_(new Parts),
      platform_{parts_->comm,   parts_->sync,   parts_->threads, parts_->clock,
                parts_->registry, parts_->system, parts_->heap} {}

// Frees the objects behind the platform, so what Get returned must not be used after this. Copying
// is deleted because two owners would free the same Parts.
NullPlatform::~NullPlatform() { delete parts_; }

// A reference to the live list, not a snapshot: it grows with later calls and ends with this
// object.
const std::vector<std::string>& NullPlatform::Calls() const { return parts_->calls; }

}  // namespace tevtest
