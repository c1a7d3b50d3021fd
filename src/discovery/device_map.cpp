/*
 * Lists the ports from the values under the device map key, where the data of a value is the
 * port's name. Each value is read into two heap buffers that grow until it fits, then appended to
 * the caller's list builder. The mode decides what an enumeration error does to the ports already
 * found.
 */
#include "discovery/port_sources.h"
#include "discovery/port_text.h"
#include "discovery/registry_steps.h"
#include "platform/owners.h"

namespace tev::discovery {

PortListResult ListDeviceMapPorts(platform::Platform& platform, PortListBuilder& list,
                                  DeviceMapMode mode) {
    platform::OwnedRegKey map(platform.registry);
    HKEY* slot = map.Receive();
    LONG status =
        platform.registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceMapPath, KEY_READ, slot);
    if (status != ERROR_SUCCESS) {
        *slot = nullptr;
        // No map at all: the machine has no serial ports.
        if (status == ERROR_FILE_NOT_FOUND) return {0, ERROR_SUCCESS};
        return {0, status};
    }

    platform::HeapBlock name(platform.heap);
    platform::HeapBlock data(platform.heap);
    for (DWORD index = 0;; ++index) {
        DWORD nameCapacity = 32;
        DWORD dataCapacity = 32;
        for (;;) {
            // A capacity of 0 marks a size that could not be grown any further.
            if (nameCapacity == 0 || dataCapacity == 0) return {0, ERROR_NOT_ENOUGH_MEMORY};
            if (!name.Allocate(nameCapacity) || !data.Allocate(dataCapacity)) {
                return {0, ERROR_NOT_ENOUGH_MEMORY};
            }
            DWORD nameLength = nameCapacity;
            DWORD dataLength = dataCapacity;
            status = platform.registry.RegEnumValueA(map.Get(), index, name.As<char>(), &nameLength,
                                                     data.As<BYTE>(), &dataLength);
            if (status != ERROR_MORE_DATA) {
                if (status == ERROR_SUCCESS) {
                    // The stored length never exceeds the buffer, whatever length was reported.
                    // The map holds no description, so the same text serves as name and
                    // description.
                    DWORD stored = dataLength < dataCapacity ? dataLength : dataCapacity;
                    PortEntry entry =
                        MakePortEntry(data.As<BYTE>(), stored, data.As<BYTE>(), stored);
                    LONG appended = list.AppendPortEntry(entry);
                    if (appended != ERROR_SUCCESS) return {0, appended};
                }
                break;
            }
            // The name length is left as it was when the name did not fit; the
            // data length is the size needed. Whichever did not fit must grow.
            DWORD proposedName = nameLength <= (MAXDWORD - 2) / 2 ? nameLength * 2 + 2 : 0;
            // A name length left at 32 proposes 66. If only the data was too long, a name length
            // of 10 proposes 22 and the capacity stays at 32.
            DWORD grownName = proposedName > nameCapacity ? proposedName : nameCapacity;
            DWORD grownData = dataLength > dataCapacity ? dataLength : dataCapacity;
            // With both sizes unchanged the same call would fail again without end, so a larger
            // name capacity is asked for.
            if (grownName == nameCapacity && grownData == dataCapacity) {
                grownName = GrownCapacity(nameCapacity, 0);
            }
            nameCapacity = grownName;
            dataCapacity = grownData;
        }
        if (status == ERROR_SUCCESS) continue;
        if (status == ERROR_NO_MORE_ITEMS) return {list.Count(), ERROR_SUCCESS};
        // Strict gives up the count and reports the error; the lenient mode treats the error as
        // the end of the list and keeps what it has.
        if (mode == DeviceMapMode::Strict) return {0, status};
        return {list.Count(), ERROR_SUCCESS};
    }
}

}  // namespace tev::discovery
