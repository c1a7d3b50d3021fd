// RAII owners for what the logic acquires through the platform seam. Ports
// fail as INVALID_HANDLE_VALUE, events and threads as NULL, so they are
// separate types and cannot be mixed up. Releasing always leaves the owner
// empty, whether or not the close call succeeded.
#pragma once

#include "platform/platform.h"

#include <utility>

namespace tev::platform {

class OwnedPort {
public:
    OwnedPort() = default;
    OwnedPort(CommApi& comm, HANDLE port) : comm_(&comm), port_(port) {}
    OwnedPort(const OwnedPort&) = delete;
    OwnedPort& operator=(const OwnedPort&) = delete;
    OwnedPort(OwnedPort&& other) noexcept { *this = std::move(other); }
    OwnedPort& operator=(OwnedPort&& other) noexcept {
        if (this != &other) {
            Close();
            comm_ = other.comm_;
            port_ = std::exchange(other.port_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~OwnedPort() { Close(); }

    bool Valid() const { return port_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return port_; }
    // Result of the close call; FALSE also when nothing was held.
    BOOL Close() {
        if (!Valid()) return FALSE;
        HANDLE port = std::exchange(port_, INVALID_HANDLE_VALUE);
        return comm_->ClosePort(port);
    }

private:
    CommApi* comm_ = nullptr;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

// An event or thread handle.
class OwnedHandle {
public:
    OwnedHandle() = default;
    OwnedHandle(SyncApi& sync, HANDLE handle) : sync_(&sync), handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept { *this = std::move(other); }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            Close();
            sync_ = other.sync_;
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~OwnedHandle() { Close(); }

    bool Valid() const { return handle_ != nullptr; }
    HANDLE Get() const { return handle_; }
    BOOL Close() {
        if (!Valid()) return FALSE;
        HANDLE handle = std::exchange(handle_, nullptr);
        return sync_->CloseHandle(handle);
    }

private:
    SyncApi* sync_ = nullptr;
    HANDLE handle_ = nullptr;
};

class OwnedRegKey {
public:
    explicit OwnedRegKey(RegistryApi& registry) : registry_(&registry) {}
    OwnedRegKey(const OwnedRegKey&) = delete;
    OwnedRegKey& operator=(const OwnedRegKey&) = delete;
    ~OwnedRegKey() { Close(); }

    bool Valid() const { return key_ != nullptr; }
    HKEY Get() const { return key_; }
    // Where an open call writes the new key; closes what was held first.
    HKEY* Receive() {
        Close();
        return &key_;
    }
    void Close() {
        if (key_ != nullptr) registry_->RegCloseKey(std::exchange(key_, nullptr));
    }

private:
    RegistryApi* registry_;
    HKEY key_ = nullptr;
};

// A block of the process heap.
class HeapBlock {
public:
    explicit HeapBlock(HeapApi& heap) : heap_(&heap) {}
    HeapBlock(HeapApi& heap, void* block) : heap_(&heap), block_(block) {}
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    HeapBlock(HeapBlock&& other) noexcept
        : heap_(other.heap_), block_(std::exchange(other.block_, nullptr)) {}
    HeapBlock& operator=(HeapBlock&& other) noexcept {
        if (this != &other) {
            Reset();
            heap_ = other.heap_;
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ~HeapBlock() { Reset(); }

    void* Get() const { return block_; }
    template <typename T>
    T* As() const { return static_cast<T*>(block_); }
    // Frees what was held and allocates anew; false (and empty) on failure.
    bool Allocate(std::size_t size, bool zeroed = false) {
        Reset();
        block_ = heap_->Allocate(size, zeroed);
        return block_ != nullptr;
    }
    void Reset() {
        if (block_ != nullptr) heap_->Free(std::exchange(block_, nullptr));
    }

private:
    HeapApi* heap_;
    void* block_ = nullptr;
};

}  // namespace tev::platform
