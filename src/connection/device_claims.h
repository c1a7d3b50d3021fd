// The devices this library holds open in the process. Windows refuses a
// second open of a serial port; Wine does not, and two connections of one
// device would then race for its bytes. Opening claims the device first.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace tev::connection {

class DeviceClaims {
public:
    // The one set of the process.
    static DeviceClaims& Process();

    // false when the device is claimed already.
    bool Claim(const std::string& identity);
    void Release(const std::string& identity);

private:
    mutable std::mutex mutex_;
    std::set<std::string> claimed_;
};

// One claim, released when it goes out of scope.
class DeviceClaim {
public:
    DeviceClaim() = default;
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;
    DeviceClaim(DeviceClaim&& other) noexcept { *this = std::move(other); }
    DeviceClaim& operator=(DeviceClaim&& other) noexcept;
    ~DeviceClaim() { Release(); }

    // Claims identity in claims; false (holding nothing) when it is taken.
    bool Take(DeviceClaims& claims, const std::string& identity);
    void Release();
    bool Held() const { return claims_ != nullptr; }

private:
    DeviceClaims* claims_ = nullptr;
    std::string identity_;
};

}  // namespace tev::connection
