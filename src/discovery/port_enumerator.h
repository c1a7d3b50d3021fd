// Lists the machine's serial ports from the registry, choosing the source by
// the running version of Windows. Stateless: every call asks anew.
#pragma once

#include "tevserial.h"

#include "platform/platform.h"

namespace tev::discovery {

class PortEnumerator {
public:
    explicit PortEnumerator(platform::Platform& platform) : platform_(platform) {}

    // GetPortList's contract: *list receives a process-heap block of entries.
    int GetPortList(PortEntry** list, int unused);

private:
    platform::Platform& platform_;
};

}  // namespace tev::discovery
