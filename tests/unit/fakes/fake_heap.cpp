/*
 * Hands out real process-heap blocks while logging each call and keeping a map of live blocks with
 * their sizes. Allocate and Reallocate first ask FailNext whether the call is scripted to fail.
 * Reallocate and Free look the block up in the map, so a pointer it does not hold becomes a test
 * failure and is not passed to the real heap.
 */
#include "fakes/fake_heap.h"

#include <gtest/gtest.h>

namespace tev::fakes {

FakeHeap::~FakeHeap() {
    for (auto& [block, size] : live_) {
        ADD_FAILURE() << "heap block of " << size << " bytes never released";
        ::HeapFree(::GetProcessHeap(), 0, const_cast<void*>(block));
    }
}

bool FakeHeap::FailNext() {
    ++allocationCalls_;
    // The first call counts as 1. With failAt_ at 2 just the second call fails; with failFrom_ at
    // 2 the second and all later ones do.
    bool fail = allocationCalls_ == failAt_ || (failFrom_ > 0 && allocationCalls_ >= failFrom_);
    if (fail) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail;
}

void* FakeHeap::Allocate(std::size_t size, bool zeroed) {
    bool fail = FailNext();
    calls_.push_back(Call{Call::kAllocate, size, zeroed, fail});
    if (fail) return nullptr;
    void* block = ::HeapAlloc(::GetProcessHeap(), zeroed ? HEAP_ZERO_MEMORY : 0, size);
    if (block != nullptr) live_[block] = size;
    return block;
}

void* FakeHeap::Reallocate(void* block, std::size_t size, bool zeroed) {
    bool fail = FailNext();
    calls_.push_back(Call{Call::kReallocate, size, zeroed, fail});
    if (live_.find(block) == live_.end()) {
        ADD_FAILURE() << "resize of a block this heap does not hold";
        return nullptr;
    }
    if (fail) return nullptr;
    void* grown = ::HeapReAlloc(::GetProcessHeap(), zeroed ? HEAP_ZERO_MEMORY : 0, block, size);
    if (grown != nullptr) {
        // The block may have moved, so its old key goes before the new one is added.
        live_.erase(block);
        live_[grown] = size;
    }
    return grown;
}

void FakeHeap::Free(void* block) {
    calls_.push_back(Call{Call::kFree, 0, false, false});
    if (block == nullptr) return;
    auto it = live_.find(block);
    if (it == live_.end()) {
        ADD_FAILURE() << "release of a block this heap does not hold";
        return;
    }
    live_.erase(it);
    ::HeapFree(::GetProcessHeap(), 0, block);
}

std::size_t FakeHeap::SizeOf(const void* block) const {
    auto it = live_.find(block);
    return it != live_.end() ? it->second : 0;
}

}  // namespace tev::fakes
