// The process heap, with a switch that makes every allocation fail.
#pragma once

#include "platform/platform.h"

#include <atomic>

namespace tev::fakes {

class FailingHeap final : public platform::HeapApi {
public:
    void* Allocate(std::size_t size, bool zeroed) override;
    void* Reallocate(void* block, std::size_t size, bool zeroed) override;
    void Free(void* block) override;

    void SetFailing(bool failing) { failing_.store(failing); }
    int Allocations() const { return allocations_.load(); }
    int FailedAllocations() const { return failed_.load(); }
    int LiveBlocks() const { return live_.load(); }

private:
    // Atomic, like the counters below, so one thread can flip the switch or read a count while
    // others allocate.
    std::atomic<bool> failing_{false};
    // Successful Allocate calls; a resize that succeeds leaves it unchanged.
    std::atomic<int> allocations_{0};
    // Allocations and resizes refused by the switch.
    std::atomic<int> failed_{0};
    std::atomic<int> live_{0};
};

}  // namespace tev::fakes
