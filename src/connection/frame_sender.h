// The sending half of a port: the last frame (kept for re-sending), the lock
// that keeps writes apart, the reply timer, and the longest a write may take.
// Its data outlives openings: a frame is re-sent only within the opening that
// wrote it, since every opening disarms the timer first.
#pragma once

#include "connection/reply_timer.h"
#include "platform/owners.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tev::connection {

struct FrameSender {
    explicit FrameSender(platform::HeapApi& heap) : lastFrame(heap) {}

    // Held by a send or re-send from the write until the frame is replaced,
    // so writes never share the overlapped block and a re-send never reads a
    // frame being replaced. Its holder only waits for its own write, which
    // the write time-out bounds and a close cancels.
    mutable std::mutex writeLock;
    // Under writeLock.
    std::uint32_t length = 0;
    platform::HeapBlock lastFrame;

    std::atomic<std::uint32_t> lastFrameTag{0};
    std::atomic<unsigned char> lastCommand{0};
    ReplyTimer timer;
};

}  // namespace tev::connection
