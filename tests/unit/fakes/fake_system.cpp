/*
 * Answers the version query from values the test has set, or fails it on request; setting a
 * version ends a scripted failure.
 */
#include "fakes/fake_system.h"

namespace tev::fakes {

void FakeSystem::SetVersion(DWORD platformId, DWORD major, DWORD minor) {
    platformId_ = platformId;
    major_ = major;
    minor_ = minor;
    failing_ = false;
}

void FakeSystem::FailVersion(DWORD error) {
    failing_ = true;
    failError_ = error;
}

BOOL FakeSystem::GetVersionExA(OSVERSIONINFOA* info) {
    ++versionQueries_;
    lastRecordSize_ = info->dwOSVersionInfoSize;
    // A wrong size field fails as well, but a scripted error takes precedence. Either way the
    // record is left untouched.
    if (failing_ || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        lastError_ = failing_ ? failError_ : ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    info->dwPlatformId = platformId_;
    info->dwMajorVersion = major_;
    info->dwMinorVersion = minor_;
    info->dwBuildNumber = 1234;
    return TRUE;
}

}  // namespace tev::fakes
