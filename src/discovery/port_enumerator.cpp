/*
 * Asks for the version of Windows, lets the source that fits it fill a list builder, and turns the
 * result into a count and a last-error value. The builder writes through the caller's pointer, so
 * no entries are held here.
 */
#include "discovery/port_enumerator.h"

#include "discovery/os_version_class.h"
#include "discovery/port_list_builder.h"
#include "discovery/port_sources.h"

namespace tev::discovery {

int PortEnumerator::GetPortList(PortEntry** list, int /*unused*/) {
    platform::SystemApi& system = platform_.system;
    if (list == nullptr) {
        system.SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Saved before the version, registry and heap calls, which may change it.
    const DWORD lastErrorBefore = system.LastError();

    PortListBuilder builder(platform_.heap, list);
    PortListResult result{0, ERROR_SUCCESS};
    switch (GetOsVersionClass(system)) {
        case OsVersionClass::OsWin9x:
            result = ListDeviceTreePorts(platform_, kWin9xTreeRoot, builder);
            break;
        case OsVersionClass::OsNtBefore4: result = {0, ERROR_OLD_WIN_VERSION}; break;
        case OsVersionClass::OsNt4:
            result = ListDeviceMapPorts(platform_, builder, DeviceMapMode::Strict);
            break;
        case OsVersionClass::OsNt50:
        case OsVersionClass::OsNt52:
        case OsVersionClass::OsNt5Later:
            result = ListDeviceTreePorts(platform_, kNtTreeRoot, builder);
            break;
        case OsVersionClass::OsNt51:
        case OsVersionClass::OsNt6Later:
            result = ListDeviceMapPorts(platform_, builder, DeviceMapMode::Lenient);
            break;
        // An unknown system gives an empty list and no error, whereas NT before 4 fails with
        // ERROR_OLD_WIN_VERSION.
        case OsVersionClass::OsOther: break;
    }

    if (result.error != ERROR_SUCCESS) {
        system.SetLastError(static_cast<DWORD>(result.error));
    } else if (system.LastError() != lastErrorBefore) {
        system.SetLastError(lastErrorBefore);
    }
    // May be above zero even after an error, since the device tree walk counts the entries stored
    // before it stopped.
    return result.count;
}

}  // namespace tev::discovery
