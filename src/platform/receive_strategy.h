// How a receive worker waits for characters. The automatic choice suits the
// system the library runs on; TEVSERIAL_RECEIVE, read once when the module
// loads, overrides it, for a driver whose character waits are broken.
#pragma once

namespace tev::platform {

enum class ReceiveStrategy {
    // An overlapped WaitCommEvent(EV_RXCHAR), then a read of what is queued.
    CommEvents,
    // One overlapped read kept pending until characters arrive.
    PendingReads,
    // ClearCommError's queue count, looked at every few milliseconds.
    QueuePoll,
};

// The strategy the setting names: "events", "reads" or "poll", in any case,
// with blanks around it allowed (cmd's `set NAME=value ` keeps a trailing
// one). Anything else, and a null setting, gives the automatic choice:
// pending reads under Wine, whose character waits do not block on every
// line, and WaitCommEvent elsewhere.
ReceiveStrategy ChooseReceiveStrategy(const char* setting, bool underWine);

}  // namespace tev::platform
