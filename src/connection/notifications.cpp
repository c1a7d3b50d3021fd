#include "connection/serial_connection.h"
#include "connection/thread_role.h"

#include <algorithm>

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

// Events of one port reach the host one at a time, in the order they were
// raised. A host thread outside callbacks waits for the gate, so that its
// event has reached the host when SendData or Connect returns; any other
// thread would then wait for a thread that may be waiting for it, so it
// leaves its event to the gate's holder, who delivers it after its own. The
// holder's own thread nests: an event raised from inside the callback is
// delivered at once.
void SerialConnection::RaiseState(PortSession* session, std::uint16_t code, const char* text,
                                  const std::uint32_t* values) {
    std::shared_ptr<PortSession> owner = session != nullptr ? session->shared_from_this() : nullptr;
    auto dropped = [](const std::shared_ptr<PortSession>& of) { return of != nullptr && of->Closed(); };
    DWORD self = platform_.threads.CurrentThreadId();
    std::unique_lock<std::mutex> lock(notifyLock_);
    if (dropped(owner)) return;
    if (notifyHolder_ == self) {
        lock.unlock();
        DeliverState(code, text, values);
        return;
    }
    if (notifyHolder_ != 0) {
        if (!ThreadRole::MayWaitForOthers()) {
            QueuedEvent queued{std::move(owner), code, text, values != nullptr, {0, 0, 0, 0}};
            if (values != nullptr) std::copy(values, values + 4, queued.values);
            notifyQueue_.push_back(std::move(queued));
            return;
        }
        notifyFree_.wait(lock, [&] { return notifyHolder_ == 0; });
        if (dropped(owner)) return;
    }
    notifyHolder_ = self;
    lock.unlock();
    DeliverState(code, text, values);
    lock.lock();
    while (!notifyQueue_.empty()) {
        QueuedEvent next = std::move(notifyQueue_.front());
        notifyQueue_.pop_front();
        if (dropped(next.session)) continue;
        lock.unlock();
        DeliverState(next.code, next.text, next.hasValues ? next.values : nullptr);
        lock.lock();
    }
    notifyHolder_ = 0;
    notifyFree_.notify_all();
}

void SerialConnection::EndEvents(PortSession& session) {
    std::lock_guard<std::mutex> lock(notifyLock_);
    session.MarkClosed();
    notifyQueue_.erase(std::remove_if(notifyQueue_.begin(), notifyQueue_.end(),
                                      [&](const QueuedEvent& queued) {
                                          return queued.session.get() == &session;
                                      }),
                       notifyQueue_.end());
}

void SerialConnection::DeliverState(std::uint16_t code, const char* text,
                                    const std::uint32_t* values) {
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
        InsideCallback callback;
        settings.stateProc(record);
    }
}

}  // namespace tev::connection
