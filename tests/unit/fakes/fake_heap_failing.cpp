/*
 * Passes calls on to the heap of platform::Win32Platform() unless the switch is on; then
 * allocations and resizes return null with ERROR_NOT_ENOUGH_MEMORY. Free ignores the switch, so
 * blocks obtained earlier can still be released while allocation fails.
 */
#include "fake_heap_failing.h"

namespace tev::fakes {

void* FailingHeap::Allocate(std::size_t size, bool zeroed) {
    if (failing_.load()) {
        ++failed_;
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* block = platform::Win32Platform().heap.Allocate(size, zeroed);
    if (block != nullptr) {
        ++allocations_;
        ++live_;
    }
    return block;
}

void* FailingHeap::Reallocate(void* block, std::size_t size, bool zeroed) {
    if (failing_.load()) {
        ++failed_;
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return platform::Win32Platform().heap.Reallocate(block, size, zeroed);
}

void FailingHeap::Free(void* block) {
    if (block == nullptr) return;
    --live_;
    platform::Win32Platform().heap.Free(block);
}

}  // namespace tev::fakes
