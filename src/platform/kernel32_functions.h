// Functions that only some Windows versions have are looked up at run time,
// so that the DLL still loads where they are missing (an import the loader
// cannot resolve keeps the whole module from loading).
#pragma once

#include <windows.h>

namespace tev::platform {

// The kernel32 function of that name, or null where the system lacks it.
template <typename Function>
Function FromKernel32(const char* name) {
    HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    return kernel32 != nullptr
               ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)))
               : nullptr;
}

}  // namespace tev::platform
