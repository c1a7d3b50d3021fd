/*
 * Walks three levels of registry keys below a root (enumerator, device, instance) and appends an
 * entry for each ports or modem instance that has a COM name. The name comes from the instance or,
 * failing that, from its parameters subkey. A missing name skips the instance, while most other
 * errors end the walk. Entries appended before an error stay in the list and are counted in the
 * result.
 */
#include "discovery/port_sources.h"
#include "discovery/port_text.h"
#include "discovery/registry_steps.h"
#include "platform/owners.h"

namespace tev::discovery {
namespace {

constexpr char kPortsClassGuid[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

// Reads a short value into a fixed buffer; a value that does not fit counts as
// not read. Its length is 0 when nothing was read.
DWORD ReadShortValue(platform::RegistryApi& registry, HKEY key, const char* valueName, BYTE* buffer,
                     DWORD capacity) {
    // Passed in as the buffer's size and changed by the query to the size of the value.
    DWORD length = capacity;
    if (registry.RegQueryValueExA(key, valueName, buffer, &length) != ERROR_SUCCESS) return 0;
    return length < capacity ? length : capacity;
}

bool IsPortsOrModem(platform::RegistryApi& registry, HKEY instance) {
    // Six bytes hold "PORTS" or "MODEM" with the terminating zero. A longer class name does not
    // fit, so it counts as not read and the GUID decides.
    BYTE className[6];
    DWORD length = ReadShortValue(registry, instance, "CLASS", className, sizeof className);
    if (TextEqualsIgnoreCase(className, length, "PORTS") ||
        TextEqualsIgnoreCase(className, length, "MODEM")) {
        return true;
    }
    // The GUID text has 38 characters, braces included, and a terminating zero.
    BYTE classGuid[39];
    length = ReadShortValue(registry, instance, "CLASSGUID", classGuid, sizeof classGuid);
    return TextEqualsIgnoreCase(classGuid, length, kPortsClassGuid);
}

}  // namespace

PortListResult ListDeviceTreePorts(platform::Platform& platform, const char* rootPath,
                                   PortListBuilder& list) {
    platform::RegistryApi& registry = platform.registry;
    // Declared in this order so that they close in the reverse one.
    platform::OwnedRegKey root(registry);
    platform::OwnedRegKey enumerator(registry);
    platform::OwnedRegKey device(registry);
    platform::OwnedRegKey instance(registry);
    platform::OwnedRegKey parameters(registry);
    // Both buffers live outside the loops, so one pair serves the whole walk.
    ValueBuffer portName(platform.heap);
    ValueBuffer friendlyName(platform.heap);

    // Each way out passes the count so far along with the error, so a caller can get an error and
    // a count above zero together.
    auto stop = [&](LONG error) { return PortListResult{list.Count(), error}; };

    HKEY* slot = root.Receive();
    LONG status =
        registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, rootPath, KEY_ENUMERATE_SUB_KEYS, slot);
    if (status != ERROR_SUCCESS) {
        *slot = nullptr;
        return stop(status);
    }

    for (DWORD e = 0;; ++e) {
        status = OpenSubKeyByIndex(platform, root.Get(), e, KEY_ENUMERATE_SUB_KEYS, enumerator);
        // Running out of enumerators is the one successful end of the walk.
        if (status == ERROR_NO_MORE_ITEMS) return stop(ERROR_SUCCESS);
        if (status != ERROR_SUCCESS) return stop(status);

        for (DWORD d = 0;; ++d) {
            status =
                OpenSubKeyByIndex(platform, enumerator.Get(), d, KEY_ENUMERATE_SUB_KEYS, device);
            // Ends this level only; the loop above goes on with its next key.
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS) return stop(status);

            for (DWORD i = 0;; ++i) {
                status = OpenSubKeyByIndex(platform, device.Get(), i, KEY_READ, instance);
                if (status == ERROR_NO_MORE_ITEMS) break;
                if (status != ERROR_SUCCESS) return stop(status);

                // Tested first, so that the names of other kinds of device are not read at all.
                if (!IsPortsOrModem(registry, instance.Get())) continue;

                status = QueryStringValue(platform, instance.Get(), "PORTNAME", portName);
                // Only a missing value leads to the subkey; any other failure is left in status
                // and ends the walk below.
                if (status == ERROR_FILE_NOT_FOUND) {
                    HKEY* parametersSlot = parameters.Receive();
                    LONG opened = registry.RegOpenKeyExA(instance.Get(), "DEVICE PARAMETERS",
                                                         KEY_READ, parametersSlot);
                    // An instance whose parameters cannot be opened is skipped whatever the
                    // reason, unlike a failed open in the enumeration above, which ends the walk.
                    if (opened != ERROR_SUCCESS) {
                        *parametersSlot = nullptr;
                        continue;
                    }
                    status = QueryStringValue(platform, parameters.Get(), "PORTNAME", portName);
                }
                // Tests whichever read came last, the one on the instance or the one on its
                // parameters.
                if (status == ERROR_FILE_NOT_FOUND) continue;
                if (status != ERROR_SUCCESS) return stop(status);

                if (!HasComPrefix(portName.Data(), portName.length)) continue;

                status = QueryStringValue(platform, instance.Get(), "FRIENDLYNAME", friendlyName);
                const ValueBuffer* description = &friendlyName;
                if (status == ERROR_FILE_NOT_FOUND) {
                    // Without a friendly name the port name describes the port, so the entry still
                    // has a text to show.
                    description = &portName;
                } else if (status != ERROR_SUCCESS) {
                    return stop(status);
                }

                PortEntry entry = MakePortEntry(portName.Data(), portName.length,
                                                description->Data(), description->length);
                status = list.AppendPortEntry(entry);
                if (status != ERROR_SUCCESS) return stop(status);
            }
        }
    }
}

}  // namespace tev::discovery
