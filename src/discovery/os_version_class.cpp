/*
 * Turns the platform id and version numbers of Windows into the class by which callers choose a
 * registry source. The query and the classification are separate, so the rules can be run on plain
 * numbers.
 */
#include "discovery/os_version_class.h"

#include <cstring>

namespace tev::discovery {

OsVersionClass ClassifyOsVersion(DWORD platformId, DWORD major, DWORD minor) {
    if (platformId == VER_PLATFORM_WIN32_WINDOWS) return OsVersionClass::OsWin9x;
    if (platformId != VER_PLATFORM_WIN32_NT) return OsVersionClass::OsOther;
    if (major <= 3) return OsVersionClass::OsNtBefore4;
    if (major == 4) return OsVersionClass::OsNt4;
    // Only version 5 is split by minor number, because its releases differ in the source to read.
    if (major == 5) {
        switch (minor) {
            case 0: return OsVersionClass::OsNt50;
            case 1: return OsVersionClass::OsNt51;
            case 2: return OsVersionClass::OsNt52;
            default: return OsVersionClass::OsNt5Later;
        }
    }
    // Every current Windows keeps its ports in the device map, as XP does.
    return OsVersionClass::OsNt6Later;
}

OsVersionClass GetOsVersionClass(platform::SystemApi& system) {
    OSVERSIONINFOA info;
    std::memset(&info, 0, sizeof info);
    // GetVersionExA requires the size to be set before the call and fails without it.
    info.dwOSVersionInfoSize = sizeof info;
    (void)system.GetVersionExA(&info);
    return ClassifyOsVersion(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion);
}

}  // namespace tev::discovery
