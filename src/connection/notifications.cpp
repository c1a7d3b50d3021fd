/*
 * Keeps the host's choice of callbacks and brings state events to it. RaiseState and NotifyState
 * tag an event with an opening and pass it to events_; DeliverState builds the host's record from
 * one and calls the stored procedure. Both callbacks share one notify mode, changed under
 * settingsLock_.
 */
#include "connection/serial_connection.h"
#include "connection/thread_role.h"
#include "trace/trace.h"

#include <limits>

namespace tev::connection {

// Notify mode 0 stores the procedure and switches both callbacks on; mode 1
// stores the value and switches both off; any other mode changes nothing.
int SerialConnection::RegisterCallback(const SerialInfo& info, RecvProc SerialInfo::*procedure,
                                       unsigned int SerialInfo::*value) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    if (info.notifyMode == 0) {
        settings_.notifyMode = 0;
        settings_.*procedure = info.*procedure;
        return 1;
    }
    if (info.notifyMode == 1) {
        settings_.notifyMode = 1;
        settings_.*value = info.*value;
        return 1;
    }
    return 0;
}

// Mode 1 leaves the stored procedure in place, so a later SetStateProc with mode 0 also brings
// back the receive procedure set earlier.
int SerialConnection::SetRecvProc(const SerialInfo& info) {
    return RegisterCallback(info, &SerialInfo::recvProc, &SerialInfo::recvValue);
}

int SerialConnection::SetStateProc(const SerialInfo& info) {
    return RegisterCallback(info, &SerialInfo::stateProc, &SerialInfo::stateValue);
}

void SerialConnection::RaiseState(PortSession& session, std::uint16_t code, const char* text,
                                  const std::uint32_t* values, bool lastWord) {
    // The opening comes from the session passed in, not the current one, so a late event of an old
    // worker keeps its own opening.
    events_.Raise(session.opening, code, text, values, platform_.threads.CurrentThreadId(),
                  ThreadRole::MayWaitForOthers(), lastWord);
}

// An event of no opening is never dropped: only tests raise one.
void SerialConnection::NotifyState(std::uint16_t code, const char* text) {
    std::shared_ptr<PortSession> session = CurrentSession();
    std::uint64_t opening =
        session != nullptr ? session->opening : std::numeric_limits<std::uint64_t>::max();
    events_.Raise(opening, code, text, nullptr, platform_.threads.CurrentThreadId(),
                  ThreadRole::MayWaitForOthers());
}

void SerialConnection::DeliverState(const StateEvent* record, const std::uint32_t* values) {
    RecordSettings settings = SnapshotRecordSettings();
    // Traced before the mode is checked, so events the host does not get are recorded too.
    trace::Event(*settings.portName, *record, values, settings.notifyMode != 0 ? "off" : settings.stateProc == nullptr ? "none" : "proc");
    if (settings.notifyMode != 0 || settings.stateProc == nullptr) return;
    SerialData data{};
    FillHostRecord(data, settings);
    data.command = 4;
    data.length = sizeof(StateEvent);
    // The host gets the caller's record itself, not a copy.
    data.data = const_cast<StateEvent*>(record);
    // A non-null values must hold four entries; a modem-line change passes {lines, changed, 0, 0}.
    if (values != nullptr) {
        data.infoValue1 = values[0];
        data.infoValue2 = values[1];
        data.infoValue3 = values[2];
        data.infoValue4 = values[3];
    }
    InsideCallback callback;
    settings.stateProc(data);
}

}  // namespace tev::connection
