// Which registry source lists the serial ports, chosen by the running version
// of Windows.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace tev::discovery {

enum class OsVersionClass : std::uint16_t {
    OsWin9x = 0x0090,      // 95, 98, Me: device tree under "ENUM"
    OsNtBefore4 = 0x0139,  // NT 3.x: not supported
    OsNt4 = 0x0140,        // device map, strict
    OsNt50 = 0x2000,       // 2000: device tree
    OsNt51 = 0x0900,       // XP: device map, lenient
    OsNt52 = 0x2003,       // Server 2003, XP x64: device tree
    OsNt5Later = 0x2009,   // later 5.x: device tree
    OsNt6Later = 0x0600,   // Vista and later: device map, lenient
    OsOther = 0xFFFF,      // Win32s, CE, unknown: nothing listed
};

// Pure: platform id and version numbers as GetVersionExA reports them.
OsVersionClass ClassifyOsVersion(DWORD platformId, DWORD major, DWORD minor);

// Asks the system anew. A failed query leaves the record zero, which classifies
// as OsOther.
OsVersionClass GetOsVersionClass(platform::SystemApi& system);

}  // namespace tev::discovery
