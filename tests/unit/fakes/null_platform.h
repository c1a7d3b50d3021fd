// A platform no call may reach: every method records a test failure naming
// itself and fails the way the Win32 call would. For logic that must not touch
// a device, the registry or the heap (the port table, the settings).
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>

namespace tevtest {

class NullPlatform {
public:
    NullPlatform();
    NullPlatform(const NullPlatform&) = delete;
    NullPlatform& operator=(const NullPlatform&) = delete;
    ~NullPlatform();

    tev::platform::Platform& Get() { return platform_; }
    // Names of the calls that were made, in order.
    const std::vector<std::string>& Calls() const;

    struct Parts;

private:
    Parts* parts_;
    tev::platform::Platform platform_;
};

}  // namespace tevtest
