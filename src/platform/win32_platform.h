#pragma once

#include <windows.h>

namespace tev::platform {

// Threads started through the real binding hold a reference on this module
// for as long as they run and drop it with FreeLibraryAndExitThread, so the
// module cannot be unmapped under a running worker. Without a module set
// (a test executable), threads are started unpinned.
void SetPinnedModule(HMODULE module);

}  // namespace tev::platform
