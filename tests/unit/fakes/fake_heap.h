// The process heap, recording every call, with the n-th allocation or resize
// made to fail (as HeapAlloc and HeapReAlloc fail: NULL, the old block
// untouched). A failure sets the last-error value as the real heap may, so
// that callers that must not pass it on are caught. Blocks still live when
// the heap is destroyed are reported.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <map>
#include <vector>

namespace tev::fakes {

class FakeHeap final : public platform::HeapApi {
public:
    struct Call {
        enum Kind { kAllocate, kReallocate, kFree } kind;
        std::size_t size;
        bool zeroed;
        bool failed;
    };

    ~FakeHeap() override;

    // 1-based count over Allocate and Reallocate calls; 0: none fails.
    void FailCall(int n) { failAt_ = n; }
    // Every allocation and resize from the n-th on fails.
    void FailFrom(int n) { failFrom_ = n; }

    void* Allocate(std::size_t size, bool zeroed) override;
    void* Reallocate(void* block, std::size_t size, bool zeroed) override;
    void Free(void* block) override;

    const std::vector<Call>& Calls() const { return calls_; }
    int AllocationCalls() const { return allocationCalls_; }
    int LiveBlocks() const { return static_cast<int>(live_.size()); }
    // Size of a live block; 0 if the block is not live.
    std::size_t SizeOf(const void* block) const;

private:
    bool FailNext();

    int failAt_ = 0;
    int failFrom_ = 0;
    int allocationCalls_ = 0;
    std::vector<Call> calls_;
    std::map<const void*, std::size_t> live_;
};

}  // namespace tev::fakes
