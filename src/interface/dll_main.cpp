#include "interface/library.h"

#include "platform/win32_platform.h"

#include <windows.h>

#include <new>

namespace tev::interface {
namespace {

// The module start-up this library was first built on expects an application
// object; it holds nothing and does nothing, and is kept so that load and
// unload keep their order: application object first in, last out.
struct ApplicationObject {};

ApplicationObject* g_application = nullptr;
ports::SerialPortManager* g_manager = nullptr;

}  // namespace

ports::SerialPortManager* Manager() { return g_manager; }

discovery::PortEnumerator& Enumerator() {
    static discovery::PortEnumerator enumerator(platform::Win32Platform());
    return enumerator;
}

ports::PortChangeWatcher& Watcher() {
    static ports::PortChangeWatcher watcher(platform::Win32Platform());
    return watcher;
}

}  // namespace tev::interface

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    using namespace tev::interface;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            tev::platform::SetPinnedModule(module);
            g_application = new (std::nothrow) ApplicationObject;
            g_manager = new (std::nothrow) tev::ports::SerialPortManager(tev::platform::Win32Platform());
            return g_application != nullptr && g_manager != nullptr;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved non-null) the other threads are gone,
            // possibly mid-call: touch nothing and let the system reclaim it.
            if (reserved == nullptr) {
                if (g_manager != nullptr) g_manager->CloseAllForUnload();
                delete g_manager;
                g_manager = nullptr;
                delete g_application;
                g_application = nullptr;
            }
            return TRUE;
        default:
            return TRUE;
    }
}
