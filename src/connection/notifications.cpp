#include "connection/serial_connection.h"
#include "connection/worker_identity.h"

#include <chrono>

namespace tev::connection {

WorkerIdentity& CallingThreadIdentity() {
    static thread_local WorkerIdentity identity;
    return identity;
}

const Worker* SerialConnection::CallingWorker() const {
    const WorkerIdentity& identity = CallingThreadIdentity();
    return identity.connection == this ? identity.worker : nullptr;
}

bool NotifyGate::Enter(DWORD threadId, const Worker* worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (depth_ > 0 && owner_ == threadId) {
        ++depth_;
        return true;
    }
    while (depth_ > 0) {
        if (worker != nullptr && worker->StoppedByOther()) return false;
        released_.wait_for(lock, std::chrono::milliseconds(5));
    }
    owner_ = threadId;
    depth_ = 1;
    return true;
}

void NotifyGate::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ == 0) {
        owner_ = 0;
        released_.notify_all();
    }
}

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

int SerialConnection::SetRecvProc(const SerialInfo& info) {
    return RegisterCallback(info, &SerialInfo::recvProc, &SerialInfo::recvValue);
}

int SerialConnection::SetStateProc(const SerialInfo& info) {
    return RegisterCallback(info, &SerialInfo::stateProc, &SerialInfo::stateValue);
}

// Events of one port reach the host one at a time. A worker of this port that
// is told to stop while it waits for the gate drops its event: the port is
// being closed, and the thread closing it may be the one inside the callback.
void SerialConnection::NotifyState(std::uint16_t code, const char* text) {
    const Worker* worker = CallingWorker();
    DWORD self = platform_.threads.CurrentThreadId();
    if (!notifyGate_.Enter(self, worker)) return;
    struct GateExit {
        NotifyGate& gate;
        ~GateExit() { gate.Leave(); }
    } gateExit{notifyGate_};

    stateEvent_.code = code;
    stateEvent_.text = text;
    RecordSettings settings = SnapshotRecordSettings();
    if (settings.notifyMode == 0 && settings.stateProc != nullptr) {
        SerialData record{};
        record.portNumber = settings.portNumber;
        record.portName = settings.portName->c_str();
        record.recordKind = 3;
        record.command = 4;
        record.infoWord1 = settings.infoWord1;
        record.infoWord2 = settings.infoWord2;
        record.length = sizeof(StateEvent);
        record.data = &stateEvent_;
        settings.stateProc(record);
    }
}

}  // namespace tev::connection
