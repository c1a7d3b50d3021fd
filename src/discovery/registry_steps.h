// The two registry steps the device-tree walk is built from, over heap buffers
// that grow to fit what the registry reports.
#pragma once

#include "platform/owners.h"
#include "platform/platform.h"

namespace tev::discovery {

// A heap buffer for one registry value, kept across queries.
struct ValueBuffer {
    explicit ValueBuffer(platform::HeapApi& heap) : block(heap) {}
    const BYTE* Data() const { return block.As<const BYTE>(); }

    platform::HeapBlock block;
    DWORD capacity = 0;
    DWORD length = 0;  // bytes the last successful query stored
};

// Capacity after ERROR_MORE_DATA: the proposed one, or, when that would not
// grow the buffer (a length the call did not update), twice the current one
// plus 2. 0 when the buffer cannot grow any further.
DWORD GrownCapacity(DWORD current, DWORD proposed);

// Opens the index-th subkey of parent into result (empty on failure).
// 0, ERROR_NO_MORE_ITEMS past the last subkey, ERROR_NOT_ENOUGH_MEMORY, or the
// error of the enumeration or of the open.
LONG OpenSubKeyByIndex(platform::Platform& platform, HKEY parent, DWORD index, REGSAM access,
                       platform::OwnedRegKey& result);

// Reads a value into buffer, taken as text whatever its type. 0,
// ERROR_FILE_NOT_FOUND when the value does not exist, ERROR_NOT_ENOUGH_MEMORY
// (buffer then empty), or the error of the query.
LONG QueryStringValue(platform::Platform& platform, HKEY key, const char* valueName,
                      ValueBuffer& buffer);

}  // namespace tev::discovery
