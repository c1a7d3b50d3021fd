// The caller's result block, grown by exactly one PortEntry per entry stored.
#pragma once

#include "platform/platform.h"
#include "tevserial.h"

namespace tev::discovery {

class PortListBuilder {
public:
    // out: the caller's pointer variable, written only when an entry is stored.
    PortListBuilder(platform::HeapApi& heap, PortEntry** out) : heap_(heap), out_(out) {}
    PortListBuilder(const PortListBuilder&) = delete;
    PortListBuilder& operator=(const PortListBuilder&) = delete;

    // 0, or ERROR_NOT_ENOUGH_MEMORY when the block cannot be created or grown;
    // then the block, the caller's variable and the entries stored so far are
    // exactly as before.
    LONG AppendPortEntry(const PortEntry& entry);
    int Count() const { return count_; }

private:
    platform::HeapApi& heap_;
    PortEntry** out_;
    PortEntry* block_ = nullptr;
    int count_ = 0;
};

}  // namespace tev::discovery
