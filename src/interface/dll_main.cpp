#include "interface/library.h"

#include "platform/trace_api.h"
#include "platform/win32_platform.h"
#include "trace/traced_comm.h"
#include "trace/tracer.h"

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
trace::Tracer* g_tracer = nullptr;

// The ports see the driver through the trace's pass-through, which records
// the line's settings as the driver took them while the trace is on.
platform::Platform& TracedPlatform() {
    platform::Platform& real = platform::Win32Platform();
    static trace::TracedComm comm(real.comm);
    static platform::Platform traced{comm,     real.sync,   real.threads, real.clock,
                                     real.registry, real.system, real.heap};
    return traced;
}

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
            g_manager = new (std::nothrow) tev::ports::SerialPortManager(TracedPlatform());
            g_tracer = new (std::nothrow) tev::trace::Tracer(tev::platform::Win32TraceApi(),
                                                             tev::platform::Win32Platform().threads,
                                                             tev::platform::Win32Platform().sync);
            if (g_tracer != nullptr) {
                tev::trace::SetActive(g_tracer);
                // Creating the file is all that happens under the loader
                // lock; the writer starts with the first record after it.
                g_tracer->StartFromEnvironment();
            }
            return g_application != nullptr && g_manager != nullptr && g_tracer != nullptr;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved non-null) the other threads are gone,
            // possibly mid-call: touch nothing but the trace, and let the
            // system reclaim the rest.
            if (reserved != nullptr) {
                // What the last tenth of a second queued, if no dead thread
                // holds the trace's locks.
                if (g_tracer != nullptr) g_tracer->Unload(true);
            } else {
                // The writer holds the module while it runs, so it has ended
                // here; what the closes below record is written by Unload.
                if (g_tracer != nullptr) g_tracer->HoldWriter();
                if (g_manager != nullptr) g_manager->CloseAllForUnload();
                if (g_tracer != nullptr) {
                    g_tracer->Unload(false);
                    tev::trace::SetActive(nullptr);
                    delete g_tracer;
                    g_tracer = nullptr;
                }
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
