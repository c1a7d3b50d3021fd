// The reply timer of one port, shared by the host's sends, the retry worker
// and the receive worker without a lock.
//
// A reply can arrive at any moment after a frame was written, also before the
// sender has raised "SendData" and armed the timer. The timer therefore
// counts the character arrivals: a sender notes the count before its write
// and arms only if no characters came since, so a reply that beat the arming
// still ends the frame's wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace tev::connection {

class ReplyTimer {
public:
    // Bit 0: a reply is awaited. Bits 1..63: characters arrivals so far.
    using Arrivals = std::uint64_t;

    explicit ReplyTimer(std::int32_t retries = 0) : retries_(retries) {}

    bool Awaiting() const { return (word_.load() & 1) != 0; }
    std::int64_t LastActivity() const { return lastActivity_.load(); }
    std::int32_t Retries() const { return retries_.load(); }

    // A frame is about to be written: nothing may be re-sent or reported for
    // the frame it replaces. Gives the arrivals so far, for Arm.
    Arrivals Disarm() {
        std::uint64_t word = word_.load();
        while (!word_.compare_exchange_weak(word, word & ~std::uint64_t{1})) {
        }
        return word >> 1;
    }
    // The arrivals so far, noted before a re-send's write.
    Arrivals Seen() const { return word_.load() >> 1; }
    // A frame went out at now: wait for a reply unless characters have
    // arrived since seen was taken.
    void Arm(Arrivals seen, std::int64_t now) {
        lastActivity_.store(now);
        std::uint64_t word = word_.load();
        while ((word >> 1) == seen && !word_.compare_exchange_weak(word, word | 1)) {
        }
    }
    // Characters have arrived: the device has answered.
    void CharactersArrived() {
        std::uint64_t word = word_.load();
        while (!word_.compare_exchange_weak(word, ((word >> 1) + 1) << 1)) {
        }
    }
    void Touch(std::int64_t now) { lastActivity_.store(now); }

    void ResetRetries() { retries_.store(0); }
    // Counts one re-send or "Retry Over" after seen; false when the count has
    // moved on meanwhile (a new frame reset it). Stops at the largest value
    // instead of wrapping, which would resume re-sends.
    bool CountRetry(std::int32_t seen) {
        std::int32_t next = seen == std::numeric_limits<std::int32_t>::max() ? seen : seen + 1;
        return retries_.compare_exchange_strong(seen, next);
    }

private:
    std::atomic<std::uint64_t> word_{0};
    std::atomic<std::int64_t> lastActivity_{0};  // monotonic milliseconds
    std::atomic<std::int32_t> retries_{0};
};

}  // namespace tev::connection
