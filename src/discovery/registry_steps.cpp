/*
 * Both steps ask the registry with a 128-byte buffer and ask again with a larger one while it
 * answers ERROR_MORE_DATA. GrownCapacity makes each retry strictly larger or ends the loop with 0,
 * so neither can spin at one size.
 */
#include "discovery/registry_steps.h"

namespace tev::discovery {
namespace {

constexpr DWORD kFirstCapacity = 128;

bool Reallocate(ValueBuffer& buffer, DWORD capacity) {
    buffer.length = 0;
    buffer.capacity = 0;
    if (capacity == 0 || !buffer.block.Allocate(capacity)) return false;
    buffer.capacity = capacity;
    return true;
}

}  // namespace

DWORD GrownCapacity(DWORD current, DWORD proposed) {
    if (proposed > current) return proposed;
    // The largest current that passes is 2147483646, giving 4294967294; one more would wrap
    // around.
    if (current > (MAXDWORD - 2) / 2) return 0;
    return current * 2 + 2;
}

LONG OpenSubKeyByIndex(platform::Platform& platform, HKEY parent, DWORD index, REGSAM access,
                       platform::OwnedRegKey& result) {
    result.Close();
    platform::HeapBlock name(platform.heap);
    DWORD capacity = kFirstCapacity;
    if (!name.Allocate(capacity)) return ERROR_NOT_ENOUGH_MEMORY;
    for (;;) {
        DWORD length = capacity;
        LONG status = platform.registry.RegEnumKeyExA(parent, index, name.As<char>(), &length);
        if (status == ERROR_MORE_DATA) {
            // If the call left length at 128, this proposes 258; a length too large to double
            // proposes 0, and GrownCapacity then doubles the capacity instead.
            DWORD proposed = length <= (MAXDWORD - 2) / 2 ? length * 2 + 2 : 0;
            capacity = GrownCapacity(capacity, proposed);
            if (capacity == 0 || !name.Allocate(capacity)) return ERROR_NOT_ENOUGH_MEMORY;
            continue;
        }
        if (status != ERROR_SUCCESS) return status;
        // The clamp keeps this write inside the block even when the reported length reaches
        // capacity.
        name.As<char>()[length < capacity ? length : capacity - 1] = '\0';
        HKEY* slot = result.Receive();
        status = platform.registry.RegOpenKeyExA(parent, name.As<char>(), access, slot);
        if (status != ERROR_SUCCESS) *slot = nullptr;
        return status;
    }
}

LONG QueryStringValue(platform::Platform& platform, HKEY key, const char* valueName,
                      ValueBuffer& buffer) {
    if (!Reallocate(buffer, kFirstCapacity)) return ERROR_NOT_ENOUGH_MEMORY;
    for (;;) {
        DWORD length = buffer.capacity;
        LONG status = platform.registry.RegQueryValueExA(
            key, valueName, static_cast<BYTE*>(buffer.block.Get()), &length);
        if (status == ERROR_MORE_DATA) {
            if (!Reallocate(buffer, GrownCapacity(buffer.capacity, length))) {
                // For a capacity of 0 Reallocate returns before touching the block, so the old one
                // is released here.
                buffer.block.Reset();
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            continue;
        }
        if (status == ERROR_SUCCESS)
            buffer.length = length < buffer.capacity ? length : buffer.capacity;
        return status;
    }
}

}  // namespace tev::discovery
