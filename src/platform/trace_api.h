// What the trace needs of Windows besides threads and events: a file to
// append to and roll over, a clock fine enough for microseconds, the wall
// clock for the start of a file, and the process's environment. Behind a
// seam so that tests can give the writer a slow, full or missing disk.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tev::platform {

class TraceApi {
public:
    virtual ~TraceApi() = default;
    // CreateFileA for writing, replacing what is there, shared with readers
    // (a monitor that follows the file) and with renames and deletes by
    // them. INVALID_HANDLE_VALUE on failure (last error set).
    virtual HANDLE CreateTraceFile(const char* path) = 0;
    virtual BOOL WriteTraceFile(HANDLE file, const void* data, DWORD size, DWORD* written) = 0;
    virtual BOOL CloseTraceFile(HANDLE file) = 0;
    // MoveFileA, after DeleteFileA of the target (MoveFileExA is missing on
    // Windows 9x). FALSE when the move failed.
    virtual BOOL ReplaceFile(const char* from, const char* to) = 0;
    virtual BOOL DeleteTraceFile(const char* path) = 0;
    virtual DWORD LastError() = 0;
    virtual void SetLastError(DWORD error) = 0;
    // Microseconds of a monotonic clock shared by every thread.
    virtual std::int64_t Microseconds() = 0;
    // The wall clock now, as "2026-12-25T15:05:08.123456Z".
    virtual std::string UtcNow() = 0;
    // GetEnvironmentVariableA; false when the variable is not set.
    virtual bool Environment(const char* name, std::string* value) = 0;
    virtual DWORD ProcessId() = 0;
};

// The real binding.
TraceApi& Win32TraceApi();

}  // namespace tev::platform
