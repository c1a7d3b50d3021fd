/*
 * Gives the trace its files, clocks and environment from Windows, through one stateless object
 * that Win32TraceApi creates on first use. File calls block until done. Microseconds counts from
 * an arbitrary start, so only differences between its results mean something; UtcNow gives the
 * date.
 */
#include "platform/trace_api.h"

#include <cstdio>
#include <vector>

namespace tev::platform {
namespace {

class Win32Trace final : public TraceApi {
public:
    HANDLE CreateTraceFile(const char* path) override {
        // FILE_SHARE_DELETE is refused by Windows 9x; a follower there cannot
        // rename the file, which it has no reason to.
        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        OSVERSIONINFOA version{};
        version.dwOSVersionInfoSize = sizeof version;
        if (::GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
            share |= FILE_SHARE_DELETE;
        }
        return ::CreateFileA(path, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    BOOL WriteTraceFile(HANDLE file, const void* data, DWORD size, DWORD* written) override {
        return ::WriteFile(file, data, size, written, nullptr);
    }
    BOOL CloseTraceFile(HANDLE file) override { return ::CloseHandle(file); }
    BOOL ReplaceFile(const char* from, const char* to) override {
        ::DeleteFileA(to);
        // MoveFileA does not overwrite, so a target that could not be deleted makes the move fail;
        // one that was absent does no harm.
        return ::MoveFileA(from, to);
    }
    BOOL DeleteTraceFile(const char* path) override { return ::DeleteFileA(path); }
    DWORD LastError() override { return ::GetLastError(); }
    void SetLastError(DWORD error) override { ::SetLastError(error); }
    std::int64_t Microseconds() override {
        LARGE_INTEGER frequency{};
        LARGE_INTEGER now{};
        if (!::QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0 ||
            !::QueryPerformanceCounter(&now)) {
            return static_cast<std::int64_t>(::GetTickCount()) * 1000;
        }
        std::int64_t whole = now.QuadPart / frequency.QuadPart;
        std::int64_t rest = now.QuadPart % frequency.QuadPart;
        // Scaled in two parts, since multiplying the whole count would overflow within 11 days at
        // 10 MHz. At that rate 25,000,015 gives 2,000,000 + 500,001 = 2,500,001.
        return whole * 1000000 + rest * 1000000 / frequency.QuadPart;
    }
    std::string UtcNow() override {
        FILETIME file{};
        ::GetSystemTimeAsFileTime(&file);
        SYSTEMTIME time{};
        ::FileTimeToSystemTime(&file, &time);
        ULARGE_INTEGER ticks;
        ticks.LowPart = file.dwLowDateTime;
        ticks.HighPart = file.dwHighDateTime;
        // SYSTEMTIME stops at milliseconds. FILETIME counts 100 ns steps from a whole second, so a
        // fraction of .1234567 s gives 123456.
        unsigned micro = static_cast<unsigned>((ticks.QuadPart / 10) % 1000000);
        char text[40];
        std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ", time.wYear,
                      time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond, micro);
        return text;
    }
    bool Environment(const char* name, std::string* value) override {
        std::vector<char> buffer(1024);
        DWORD length = ::GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        // A value that does not fit returns its size with the terminator: 1024 characters give
        // 1025. If it grew again before the second read, or is empty, the result is false and
        // value stays untouched.
        if (length >= buffer.size()) {
            buffer.resize(length + 1);
            length = ::GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        }
        if (length == 0 || length >= buffer.size()) return false;
        value->assign(buffer.data(), length);
        return true;
    }
    DWORD ProcessId() override { return ::GetCurrentProcessId(); }
};

}  // namespace

TraceApi& Win32TraceApi() {
    static Win32Trace trace;
    return trace;
}

}  // namespace tev::platform
