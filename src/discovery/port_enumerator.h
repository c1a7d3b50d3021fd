// Lists the machine's serial ports from the registry, choosing the source by
// the running version of Windows. Stateless: every call asks anew.
#pragma once

#include "tevserial.h"

#include "platform/platform.h"

namespace tev::discovery {

class PortEnumerator {
public:
    explicit PortEnumerator(platform::Platform& platform) : platform_(platform) {}

    // GetPortList's contract: *list receives a process-heap block of entries,
    // and is written only when an entry is stored. The thread's last-error
    // value is set only when the call fails; a successful call leaves it as
    // it was, whatever the registry and heap calls did to it.
    int GetPortList(PortEntry** list, int unused);

private:
    platform::Platform& platform_;
};

}  // namespace tev::discovery
