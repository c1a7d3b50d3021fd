// The version query and a last-error value of its own. The version is set by
// the test or made to fail; a failing query sets the last-error value the way
// the system would, without going through SetLastError, so that a caller's
// own SetLastError calls can be told apart.
#pragma once

#include "platform/platform.h"

#include <vector>

namespace tev::fakes {

class FakeSystem final : public platform::SystemApi {
public:
    void SetVersion(DWORD platformId, DWORD major, DWORD minor);
    // GetVersionExA returns FALSE, leaves the record alone and sets error.
    void FailVersion(DWORD error = ERROR_INVALID_PARAMETER);

    BOOL GetVersionExA(OSVERSIONINFOA* info) override;
    DWORD LastError() override { return lastError_; }
    void SetLastError(DWORD error) override {
        lastError_ = error;
        setCalls_.push_back(error);
    }

    int VersionQueries() const { return versionQueries_; }
    // The size field of the last record GetVersionExA was given.
    DWORD LastRecordSize() const { return lastRecordSize_; }
    const std::vector<DWORD>& SetLastErrorCalls() const { return setCalls_; }
    // Sets the value without recording a call (a marker before the call).
    void PutLastError(DWORD error) { lastError_ = error; }

private:
    DWORD platformId_ = VER_PLATFORM_WIN32_NT;
    DWORD major_ = 5;
    DWORD minor_ = 1;
    bool failing_ = false;
    DWORD failError_ = ERROR_INVALID_PARAMETER;
    DWORD lastError_ = 0;
    int versionQueries_ = 0;
    DWORD lastRecordSize_ = 0;
    std::vector<DWORD> setCalls_;
};

}  // namespace tev::fakes
