#include "connection/serial_connection.h"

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

int SerialConnection::SetRecvProc(const SerialInfo& info) {
    return RegisterCallback(info, &SerialInfo::recvProc, &SerialInfo::recvValue);
}

int SerialConnection::SetStateProc(const SerialInfo& info) {
    return RegisterCallback(info, &SerialInfo::stateProc, &SerialInfo::stateValue);
}

// Events of one port reach the host one at a time. The gate is refused only
// when its holder is waiting, through the library, for this thread: the
// holder is then blocked in a call from its own callback, as if it had made
// this event itself, and the event is delivered without the gate rather than
// dropped or left to wait for ever.
void SerialConnection::NotifyState(std::uint16_t code, const char* text) {
    NotifyState(code, text, nullptr);
}

void SerialConnection::NotifyState(std::uint16_t code, const char* text,
                                   const std::uint32_t* values) {
    OwnerLockScope gate(notifyGate_, Self());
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
        if (values != nullptr) {
            record.infoValue1 = values[0];
            record.infoValue2 = values[1];
            record.infoValue3 = values[2];
            record.infoValue4 = values[3];
        }
        settings.stateProc(record);
    }
}

}  // namespace tev::connection
