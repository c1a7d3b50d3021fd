// The 32-bit tick count wraps every 49.7 days; a clock built on it must carry
// past the wrap, or a deadline taken before it would seem weeks away.
#pragma once

#include <cstdint>

namespace tev::platform {

// The 64-bit count that the 32-bit reading now gives after previous (an
// earlier result of this function, 0 at first): the same high part, or the
// next one when now is below the low part of previous.
constexpr std::uint64_t ExtendTickCount(std::uint64_t previous, std::uint32_t now) {
    std::uint64_t extended = (previous & ~std::uint64_t{0xFFFFFFFF}) | now;
    return extended < previous ? extended + (std::uint64_t{1} << 32) : extended;
}

}  // namespace tev::platform
