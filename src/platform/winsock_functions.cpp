/*
 * Loads ws2_32.dll at run time, fills a table of its functions and starts Winsock. Load returns
 * either a ready table or an error code; Winsock keeps the result in a static under a lock. The
 * pointer it returns stays valid for later callers, since a ready table is not replaced.
 */
#include "platform/winsock_functions.h"

#include <mutex>

namespace tev::platform {
namespace {

template <typename Function>
bool Find(HMODULE module, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return *function != nullptr;
}

struct Loaded {
    WinsockFunctions functions{};
    bool ready = false;
    DWORD error = 0;
};

Loaded Load() {
    Loaded loaded;
    HMODULE module = ::LoadLibraryA("ws2_32.dll");
    if (module == nullptr) {
        loaded.error = ::GetLastError();
        return loaded;
    }
    WinsockFunctions& f = loaded.functions;
    bool all = Find(module, "WSAStartup", &f.startup) && Find(module, "socket", &f.socket) &&
               Find(module, "connect", &f.connect) && Find(module, "recv", &f.recv) &&
               Find(module, "send", &f.send) && Find(module, "closesocket", &f.closesocket) &&
               Find(module, "setsockopt", &f.setsockopt) &&
               Find(module, "WSAGetLastError", &f.lastError) &&
               Find(module, "WSAEventSelect", &f.eventSelect) &&
               Find(module, "WSAEnumNetworkEvents", &f.enumNetworkEvents) &&
               Find(module, "WSAIoctl", &f.ioctl) && Find(module, "gethostbyname", &f.gethostbyname) &&
               Find(module, "inet_addr", &f.inetAddr);
    if (!all) {
        loaded.error = ERROR_PROC_NOT_FOUND;
        return loaded;
    }
    // Both or neither: a list from getaddrinfo must be freed by freeaddrinfo, so one without the
    // other is no use. Missing them does not fail the load.
    if (!Find(module, "getaddrinfo", &f.getaddrinfo) || !Find(module, "freeaddrinfo", &f.freeaddrinfo)) {
        f.getaddrinfo = nullptr;
        f.freeaddrinfo = nullptr;
    }
    WSADATA data;
    int started = f.startup(MAKEWORD(2, 2), &data);
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before it
    // has succeeded.
    if (started != 0) {
        loaded.error = static_cast<DWORD>(started);
        return loaded;
    }
    loaded.ready = true;
    return loaded;
}

}  // namespace

const WinsockFunctions* Winsock(DWORD* error) {
    // A failed load is tried again at the next opening: the DLL may be
    // installed, or memory found, by then.
    static std::mutex lock;
    static Loaded loaded;
    std::lock_guard<std::mutex> guard(lock);
    if (!loaded.ready) loaded = Load();
    // *error is written only on failure.
    if (!loaded.ready) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}

}  // namespace tev::platform
