/*
 * Keeps the claimed identities in one set behind a mutex and ties each entry to a movable owner,
 * which erases it on release or destruction.
 */
#include "connection/device_claims.h"

#include <utility>

namespace tev::connection {

DeviceClaims& DeviceClaims::Process() {
    static DeviceClaims claims;
    return claims;
}

bool DeviceClaims::Claim(const std::string& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimed_.insert(identity).second;
}

void DeviceClaims::Release(const std::string& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    claimed_.erase(identity);
}

DeviceClaim& DeviceClaim::operator=(DeviceClaim&& other) noexcept {
    if (this != &other) {
        Release();
        claims_ = std::exchange(other.claims_, nullptr);
        identity_ = std::move(other.identity_);
    }
    return *this;
}

bool DeviceClaim::Take(DeviceClaims& claims, const std::string& identity) {
    // The old claim goes first, so a failed Take leaves nothing held and retaking the same
    // identity does not collide with itself.
    Release();
    if (!claims.Claim(identity)) return false;
    claims_ = &claims;
    identity_ = identity;
    return true;
}

void DeviceClaim::Release() {
    if (claims_ != nullptr) std::exchange(claims_, nullptr)->Release(identity_);
}

}  // namespace tev::connection
