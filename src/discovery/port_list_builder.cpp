#include "discovery/port_list_builder.h"

#include <cstdint>
#include <cstring>

namespace tev::discovery {

LONG PortListBuilder::AppendPortEntry(const PortEntry& entry) {
    PortEntry* grown = nullptr;
    if (count_ == 0) {
        grown = static_cast<PortEntry*>(heap_.Allocate(sizeof(PortEntry), true));
    } else {
        if (static_cast<std::size_t>(count_) >= SIZE_MAX / sizeof(PortEntry) - 1) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // A failed HeapReAlloc leaves the old block in place, so the entries
        // already handed to the caller stay valid.
        grown = static_cast<PortEntry*>(heap_.Reallocate(
            block_, (static_cast<std::size_t>(count_) + 1) * sizeof(PortEntry), true));
    }
    if (grown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    block_ = grown;
    *out_ = block_;
    std::memcpy(&block_[count_], &entry, sizeof(PortEntry));
    ++count_;
    return ERROR_SUCCESS;
}

}  // namespace tev::discovery
