// A monotonic clock that moves only when the test moves it.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace tev::fakes {

class FakeClock final : public platform::ClockApi {
public:
    explicit FakeClock(std::int64_t start = 1000000) : now_(start) {}
    std::int64_t MonotonicMilliseconds() override { return now_.load(); }

    std::int64_t Now() const { return now_.load(); }
    void Set(std::int64_t milliseconds) { now_.store(milliseconds); }
    void Advance(std::int64_t milliseconds) { now_.fetch_add(milliseconds); }

private:
    std::atomic<std::int64_t> now_;
};

}  // namespace tev::fakes
