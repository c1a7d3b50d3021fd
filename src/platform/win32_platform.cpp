/*
 * Binds the library's interfaces to Windows: ports, events, threads, a clock, the registry, the
 * last error, the process heap and device setup. Win32Platform builds one object of each kind on
 * its first call and hands them out together. Many methods pass their arguments straight on; logic
 * of their own is found in thread starts, which hold a reference on the pinned module, in the
 * clock with its fallbacks, and in functions looked up at run time. SetPinnedModule affects only
 * threads started after it.
 */
#include "platform/win32_platform.h"

#include "platform/kernel32_functions.h"
#include "platform/network_comm.h"
#include "platform/platform.h"
#include "platform/receive_strategy.h"
#include "platform/tick_count.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace tev::platform {
namespace {

std::atomic<HMODULE> g_pinnedModule{nullptr};

// Wine serves every pending WaitCommEvent with a helper thread that polls the
// line each millisecond, and on a pty (which has no modem lines) the wait ends
// by itself within 3 ms; its overlapped reads, on the other hand, stay pending
// at no cost until characters arrive.
bool UnderWine() {
    // Looked up, not loaded, so a process without ntdll.dll counts as not under Wine. Wine's ntdll
    // exports wine_get_version; the one in Windows does not.
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// TEVSERIAL_RECEIVE, read once as the module loads: a receive loop chosen in
// the field (a USB-serial driver whose character waits are broken) without a
// new build. Values longer than any strategy's name are not one.
ReceiveStrategy StrategyOfThisProcess() {
    char value[32];
    DWORD length = ::GetEnvironmentVariableA("TEVSERIAL_RECEIVE", value, sizeof value);
    // The length excludes the terminator when the value fits, but is the size needed, terminator
    // included, when not: 31 characters give 31 and are accepted, 32 give 33 and are dropped. An
    // empty value gives 0 and counts as unset.
    const char* setting = length > 0 && length < sizeof value ? value : nullptr;
    return ChooseReceiveStrategy(setting, UnderWine());
}

const ReceiveStrategy g_receiving = StrategyOfThisProcess();

// Every thread this library starts is a worker: it needs a few KB of its
// own, and the rest is for the host's callbacks that run on it. A 32-bit
// host's address space then holds far more open ports than with the
// executable's default reservation (often 1 MB).
constexpr SIZE_T kWorkerStackReservation = 256 * 1024;

// Leaves the last error as Windows set it. Buffers and OVERLAPPED blocks belong to the caller and
// must stay in place until the operation has completed, which may be after the call returned.
class Win32Comm final : public CommApi {
public:
    HANDLE OpenDevice(const char* path, DWORD access, DWORD shareMode, DWORD creation,
                      DWORD flagsAndAttributes) override {
        return ::CreateFileA(path, access, shareMode, nullptr, creation, flagsAndAttributes,
                             nullptr);
    }
    BOOL ClosePort(HANDLE port) override { return ::CloseHandle(port); }
    BOOL SetCommMask(HANDLE port, DWORD mask) override { return ::SetCommMask(port, mask); }
    BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) override {
        return ::SetupComm(port, inQueue, outQueue);
    }
    BOOL PurgeComm(HANDLE port, DWORD flags) override { return ::PurgeComm(port, flags); }
    BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override {
        return ::SetCommTimeouts(port, timeouts);
    }
    BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) override {
        return ::GetCommTimeouts(port, timeouts);
    }
    BOOL GetCommState(HANDLE port, DCB* dcb) override { return ::GetCommState(port, dcb); }
    BOOL SetCommState(HANDLE port, DCB* dcb) override { return ::SetCommState(port, dcb); }
    BOOL WaitCommEvent(HANDLE port, DWORD* mask, OVERLAPPED* overlapped) override {
        return ::WaitCommEvent(port, mask, overlapped);
    }
    BOOL ReadFile(HANDLE port, void* buffer, DWORD size, DWORD* transferred,
                  OVERLAPPED* overlapped) override {
        return ::ReadFile(port, buffer, size, transferred, overlapped);
    }
    BOOL WriteFile(HANDLE port, const void* buffer, DWORD size, DWORD* transferred,
                   OVERLAPPED* overlapped) override {
        return ::WriteFile(port, buffer, size, transferred, overlapped);
    }
    BOOL GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) override {
        return ::GetOverlappedResult(port, overlapped, transferred, wait);
    }
    BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) override {
        return ::ClearCommError(port, errors, status);
    }
    BOOL EscapeCommFunction(HANDLE port, DWORD function) override {
        return ::EscapeCommFunction(port, function);
    }
    BOOL GetCommModemStatus(HANDLE port, DWORD* status) override {
        return ::GetCommModemStatus(port, status);
    }
    BOOL CancelIo(HANDLE port) override { return ::CancelIo(port); }
    BOOL CancelIoEx(HANDLE port, OVERLAPPED* overlapped) override {
        using CancelFunction = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
        // CancelIoEx came with Vista, and a direct import would keep the module from loading on
        // older Windows. CancelIo, always there, reaches only operations the calling thread
        // started.
        static const CancelFunction cancel = FromKernel32<CancelFunction>("CancelIoEx");
        if (cancel == nullptr) {
            ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
            return FALSE;
        }
        return cancel(port, overlapped);
    }
    ReceiveStrategy Receiving() override { return g_receiving; }
    // The driver completes its own operations.
    void Progress(HANDLE, OVERLAPPED*) override {}
};

class Win32Sync final : public SyncApi {
public:
    HANDLE CreateEventObject(BOOL manualReset, BOOL initialState) override {
        return ::CreateEventA(nullptr, manualReset, initialState, nullptr);
    }
    BOOL SetEvent(HANDLE event) override { return ::SetEvent(event); }
    BOOL ResetEvent(HANDLE event) override { return ::ResetEvent(event); }
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        return ::WaitForSingleObject(handle, milliseconds);
    }
    // Returns WAIT_OBJECT_0 plus the index of the signalled handle. Of several signalled at once
    // the lowest index wins, so the order of handles is a priority.
    DWORD WaitForAny(DWORD count, const HANDLE* handles, DWORD milliseconds) override {
        return ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
    }
    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

// Handed from StartThread to the new thread. StartThread frees it if no thread comes about;
// otherwise ThreadTrampoline does. A null pinned means the thread holds no module reference.
struct ThreadStart {
    ThreadProc proc;
    void* argument;
    HMODULE pinned;
};

DWORD WINAPI ThreadTrampoline(void* raw) {
    // Copied to the stack and freed before proc runs, because nothing after
    // FreeLibraryAndExitThread would be executed.
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    DWORD code = start.proc(start.argument);
    // Dropping the reference and ending the thread must be one call into kernel32: after a plain
    // FreeLibrary the return could land in unmapped code.
    if (start.pinned != nullptr) ::FreeLibraryAndExitThread(start.pinned, code);
    return code;
}

// Takes a reference on the module that holds this code. XP and later find it
// by address; before XP it is loaded again by its own path, in full Unicode,
// since an ANSI path cannot name a folder outside the code page or one deeper
// than MAX_PATH. Null when no reference could be taken.
HMODULE PinModule(HMODULE module) {
    using HandleExFunction = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
    static const HandleExFunction handleEx =
        FromKernel32<HandleExFunction>("GetModuleHandleExW");
    if (handleEx != nullptr) {
        HMODULE pinned = nullptr;
        // An address inside the module identifies it, so this function's own serves and the module
        // argument goes unused on this path. The call raises the reference count, which the thread
        // lowers as it ends.
        if (!handleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                      reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&PinModule)), &pinned)) {
            return nullptr;
        }
        return pinned;
    }
    std::vector<wchar_t> path;
    try {
        // Room for the longest Unicode path, 32767 characters and a terminator. That is 64 KB, a
        // quarter of a worker's stack, hence the heap.
        path.resize(32768);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    // 0 is a failure, and a length equal to the buffer size means a cut path, which must not be
    // loaded.
    if (length == 0 || length >= path.size()) return nullptr;
    return ::LoadLibraryW(path.data());
}

class Win32Threads final : public ThreadApi {
public:
    HANDLE StartThread(ThreadProc proc, void* argument, int priority, DWORD* threadId) override {
        auto* start = new (std::nothrow) ThreadStart{proc, argument, nullptr};
        if (start == nullptr) return nullptr;
        HMODULE module = g_pinnedModule.load();
        if (module != nullptr) {
            // The reference is taken before the thread exists. Taken by the thread itself it could
            // come too late, with the module gone before its first instruction.
            start->pinned = PinModule(module);
            if (start->pinned == nullptr) {
                DWORD error = ::GetLastError();
                delete start;
                ::SetLastError(error);
                return nullptr;
            }
        }
        DWORD id = 0;
        // The flag makes the size a reservation; without it Windows would read it as memory to
        // commit at the start. Suspended creation lets the priority be set before proc runs.
        HANDLE thread =
            ::CreateThread(nullptr, kWorkerStackReservation, ThreadTrampoline, start,
                           CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
        if (thread == nullptr) {
            DWORD error = ::GetLastError();
            if (start->pinned != nullptr) ::FreeLibrary(start->pinned);
            delete start;
            ::SetLastError(error);
            return nullptr;
        }
        ::SetThreadPriority(thread, priority);
        ::ResumeThread(thread);
        // Stored after the resume, so the new thread may already run before the caller's variable
        // holds its id.
        if (threadId != nullptr) *threadId = id;
        return thread;
    }
    DWORD CurrentThreadId() override { return ::GetCurrentThreadId(); }
    bool PumpOneMessage() override {
        MSG message;
        if (!::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return false;
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
        return true;
    }
    // WAIT_OBJECT_0 + count means a message is waiting. Messages an earlier PeekMessage has seen
    // do not end the wait, so the queue has to be emptied with PumpOneMessage first.
    DWORD WaitForAnyOrMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) override {
        return ::MsgWaitForMultipleObjects(count, handles, FALSE, milliseconds, QS_ALLINPUT);
    }
};

// Where the performance counter is missing: GetTickCount64 (Vista and
// later), else the 32-bit tick count carried past its wrap every 49.7 days.
std::int64_t TickMilliseconds() {
    using TickCount64 = ULONGLONG(WINAPI*)();
    static const TickCount64 tickCount64 = FromKernel32<TickCount64>("GetTickCount64");
    if (tickCount64 != nullptr) return static_cast<std::int64_t>(tickCount64());
    // Shared by all threads. A wrap shows only as a reading below this count, so at least one call
    // is needed in every 49.7 days.
    static std::atomic<std::uint64_t> last{0};
    std::uint64_t previous = last.load();
    std::uint64_t now;
    do {
        // After 0xFFFFFFF0 a reading of 0x10 gives 0x100000010, 32 ms later. When another thread
        // stores first, the exchange reloads previous and the tick count is read anew; an older
        // reading set against the newer count would pass for a wrap and jump 49.7 days ahead.
        now = ExtendTickCount(previous, ::GetTickCount());
    } while (now > previous && !last.compare_exchange_weak(previous, now));
    return static_cast<std::int64_t>(now > previous ? now : previous);
}

class Win32Clock final : public ClockApi {
public:
    std::int64_t MonotonicMilliseconds() override {
        LARGE_INTEGER frequency;
        LARGE_INTEGER counter;
        if (!::QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0 ||
            !::QueryPerformanceCounter(&counter)) {
            return TickMilliseconds();
        }
        std::int64_t f = frequency.QuadPart;
        std::int64_t c = counter.QuadPart;
        // c * 1000 in one step would overflow after about 35 days of a 3 GHz counter. Example: f =
        // 10,000,000 and c = 25,000,015,000 give 2500 * 1000 + 1 = 2,500,001, with half a
        // millisecond cut off.
        return (c / f) * 1000 + (c % f) * 1000 / f;
    }
};

class Win32Registry final : public RegistryApi {
public:
    LONG RegOpenKeyExA(HKEY parent, const char* subKey, REGSAM access, HKEY* result) override {
        return ::RegOpenKeyExA(parent, subKey, 0, access, result);
    }
    // nameLength and dataLength hold buffer sizes going in and lengths coming out, so they must be
    // set again before each index.
    LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, BYTE* data,
                       DWORD* dataLength) override {
        return ::RegEnumValueA(key, index, name, nameLength, nullptr, nullptr, data, dataLength);
    }
    LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength) override {
        return ::RegEnumKeyExA(key, index, name, nameLength, nullptr, nullptr, nullptr, nullptr);
    }
    LONG RegQueryValueExA(HKEY key, const char* valueName, BYTE* data,
                          DWORD* dataLength) override {
        return ::RegQueryValueExA(key, valueName, nullptr, nullptr, data, dataLength);
    }
    LONG RegCloseKey(HKEY key) override { return ::RegCloseKey(key); }
    // One call reports one change, so the watch has to be renewed each time. Closing the key
    // signals the event too.
    LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                 BOOL asynchronous) override {
        return ::RegNotifyChangeKeyValue(key, watchSubtree, filter, event, asynchronous);
    }
};

class Win32System final : public SystemApi {
public:
    BOOL GetVersionExA(OSVERSIONINFOA* info) override { return ::GetVersionExA(info); }
    DWORD LastError() override { return ::GetLastError(); }
    void SetLastError(DWORD error) override { ::SetLastError(error); }
};

class Win32Heap final : public HeapApi {
public:
    void* Allocate(std::size_t size, bool zeroed) override {
        return ::HeapAlloc(::GetProcessHeap(), zeroed ? HEAP_ZERO_MEMORY : 0, size);
    }
    // Unlike realloc this does not accept a null block. On failure null comes back and the old
    // block stays valid; zeroed clears only the part added.
    void* Reallocate(void* block, std::size_t size, bool zeroed) override {
        return ::HeapReAlloc(::GetProcessHeap(), zeroed ? HEAP_ZERO_MEMORY : 0, block, size);
    }
    void Free(void* block) override { ::HeapFree(::GetProcessHeap(), 0, block); }
};

}  // namespace

// setupapi.dll, loaded by the first listing of identities and kept: a module
// the host never asked for is never loaded.
class Win32DeviceSetup final : public DeviceSetupApi {
public:
    // Must have returned true before another method is called, as the function pointers are null
    // until Load has run. A failed load is not tried again.
    bool Available() override {
        std::call_once(loaded_, [this] { Load(); });
        return ready_;
    }
    HDEVINFO GetClassDevs(const GUID* classGuid, DWORD flags) override {
        return getClassDevs_(classGuid, nullptr, nullptr, flags);
    }
    BOOL EnumDeviceInfo(HDEVINFO list, DWORD index, SP_DEVINFO_DATA* device) override {
        return enumDeviceInfo_(list, index, device);
    }
    BOOL GetDeviceInstanceId(HDEVINFO list, SP_DEVINFO_DATA* device, char* id, DWORD size,
                             DWORD* required) override {
        return instanceId_(list, device, id, size, required);
    }
    BOOL GetDeviceRegistryProperty(HDEVINFO list, SP_DEVINFO_DATA* device, DWORD property, BYTE* buffer,
                                   DWORD size, DWORD* required) override {
        return property_(list, device, property, nullptr, buffer, size, required);
    }
    // Opens the device's hardware key, not its driver key. Failure is INVALID_HANDLE_VALUE rather
    // than null.
    HKEY OpenDeviceKey(HDEVINFO list, SP_DEVINFO_DATA* device, REGSAM access) override {
        return openDevRegKey_(list, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, access);
    }
    BOOL DestroyDeviceInfoList(HDEVINFO list) override { return destroy_(list); }

private:
    template <typename Function>
    bool Find(HMODULE module, const char* name, Function& function) {
        function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        return function != nullptr;
    }
    void Load() {
        HMODULE module = ::LoadLibraryA("setupapi.dll");
        if (module == nullptr) return;
        // The chain stops at the first missing name, so ready_ is true only when all six were
        // found; otherwise the library is released.
        ready_ = Find(module, "SetupDiGetClassDevsA", getClassDevs_) &&
                 Find(module, "SetupDiEnumDeviceInfo", enumDeviceInfo_) &&
                 Find(module, "SetupDiGetDeviceInstanceIdA", instanceId_) &&
                 Find(module, "SetupDiGetDeviceRegistryPropertyA", property_) &&
                 Find(module, "SetupDiOpenDevRegKey", openDevRegKey_) &&
                 Find(module, "SetupDiDestroyDeviceInfoList", destroy_);
        // Kept loaded while this module is: the functions are used again.
        if (!ready_) ::FreeLibrary(module);
    }

    std::once_flag loaded_;
    bool ready_ = false;
    HDEVINFO(WINAPI* getClassDevs_)(const GUID*, PCSTR, HWND, DWORD) = nullptr;
    BOOL(WINAPI* enumDeviceInfo_)(HDEVINFO, DWORD, PSP_DEVINFO_DATA) = nullptr;
    BOOL(WINAPI* instanceId_)(HDEVINFO, PSP_DEVINFO_DATA, PSTR, DWORD, PDWORD) = nullptr;
    BOOL(WINAPI* property_)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD) = nullptr;
    HKEY(WINAPI* openDevRegKey_)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, DWORD, DWORD, REGSAM) = nullptr;
    BOOL(WINAPI* destroy_)(HDEVINFO) = nullptr;
};

void SetPinnedModule(HMODULE module) { g_pinnedModule.store(module); }

Platform& Win32Platform() {
    static Win32Comm device;
    static Win32Sync sync;
    static Win32Threads threads;
    // device and threads must be built before comm, which takes both. The platform below is given
    // comm, not device, as its port interface.
    static NetworkComm comm(device, threads);
    static Win32Clock clock;
    static Win32Registry registry;
    static Win32System system;
    static Win32Heap heap;
    static Win32DeviceSetup setup;
    static Platform platform{comm, sync, threads, clock, registry, system, heap, &setup};
    return platform;
}

}  // namespace tev::platform
