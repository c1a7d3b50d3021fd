// The process's port notices (SetPortChangeProc): one thread that waits for
// the registry's change notification on the serial-device map and tells the
// host which ports came and went since it last looked.
#pragma once

#include "tevserial.h"

#include "platform/platform.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tev::ports {

// What changed between two looks at the serial-device map: names compared
// regardless of case, each list in the order of the COM numbers.
struct PortChanges {
    std::vector<std::string> removed;
    std::vector<std::string> arrived;
};
PortChanges ComparePortNames(const std::vector<std::string>& before,
                             const std::vector<std::string>& after);

class PortChangeWatcher {
public:
    // Without a notification (Windows 9x, a map that cannot be opened) the
    // thread looks this often instead.
    static constexpr DWORD kFallbackLookMs = 1000;
    // Walks of the map that may disagree before a look gives up until the
    // next change.
    static constexpr int kLookAttempts = 8;

    explicit PortChangeWatcher(platform::Platform& platform) : platform_(platform) {}
    PortChangeWatcher(const PortChangeWatcher&) = delete;
    PortChangeWatcher& operator=(const PortChangeWatcher&) = delete;
    // Module unload: the thread has ended (it holds a reference on the
    // module) or is the one unloading it; nothing is waited for.
    ~PortChangeWatcher();

    int Set(PortChangeProc proc, void* context);

private:
    struct Run;
    struct RunStart;
    static DWORD ThreadProc(void* argument);
    void Loop(const std::shared_ptr<Run>& run);
    bool StableLook(std::vector<std::string>& names);
    void Announce(const std::shared_ptr<Run>& run, const PortChanges& changes);
    // Calls the host's proc if run is still the active one; false once it
    // is not.
    bool Call(const std::shared_ptr<Run>& run, int change, const PortIdentity& port);

    platform::Platform& platform_;
    std::mutex lock_;
    PortChangeProc proc_ = nullptr;
    void* context_ = nullptr;
    std::shared_ptr<Run> active_;
    // Threads told to stop that nobody waited for; closed once they ended.
    std::vector<std::shared_ptr<Run>> stopped_;
};

}  // namespace tev::ports
