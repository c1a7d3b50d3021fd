#include "connection/serial_connection.h"
#include "connection/thread_role.h"

namespace tev::connection {
namespace {

constexpr DWORD kAllWatches =
    TEVSERIAL_WATCH_DEVICE | TEVSERIAL_WATCH_LINE_ERRORS | TEVSERIAL_WATCH_MODEM_LINES;
constexpr DWORD kDefaultReconnectMs = 500;
constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;

}  // namespace

int SerialConnection::SetLineWatch(const LineWatch* record) {
    if (record == nullptr || record->size != sizeof(LineWatch)) return 0;
    if ((record->events & ~kAllWatches) != 0 || record->reconnect > 1) return 0;
    watchEvents_.store(record->events);
    reconnectMs_.store(record->reconnectMs);
    reconnect_.store(record->reconnect == 1);
    if (record->reconnect == 0) StopReconnecting();
    return 1;
}

int SerialConnection::GetLineWatch(LineWatch* record) const {
    if (record == nullptr || record->size != sizeof(LineWatch)) return 0;
    record->events = watchEvents_.load();
    record->reconnect = reconnect_.load() ? 1 : 0;
    record->reconnectMs = reconnectMs_.load();
    return 1;
}

bool SerialConnection::HasReconnectWorker() const {
    std::shared_ptr<Worker> worker = std::atomic_load(&reconnectWorker_);
    return worker != nullptr && worker->Running();
}

DWORD SerialConnection::WatchedCommEvents() const {
    DWORD events = 0;
    if (Watching(TEVSERIAL_WATCH_LINE_ERRORS)) events |= EV_ERR | EV_BREAK;
    if (Watching(TEVSERIAL_WATCH_MODEM_LINES)) events |= kModemEvents;
    return events;
}

void SerialConnection::BeginLineWatch(PortSession& session) {
    for (auto& count : lineErrors_) count.store(0);
    keptLineErrors_.store(0);
    modemLines_ = 0;
    if (!Watching(TEVSERIAL_WATCH_MODEM_LINES)) return;
    PortSession::Use use(session);
    DWORD lines = 0;
    if (use && platform_.comm.GetCommModemStatus(session.Handle(), &lines)) modemLines_ = lines & kModemLines;
}

void SerialConnection::KeepLineErrors(DWORD errors) {
    if (errors != 0 && Watching(TEVSERIAL_WATCH_LINE_ERRORS)) keptLineErrors_.fetch_or(errors);
}

void SerialConnection::LookForLineErrors(PortSession& session) {
    {
        PortSession::Use use(session);
        if (!use) return;
        ClearErrors(session.Handle());
    }
    ReportLineErrors(session);
}

void SerialConnection::ReportLineErrors(PortSession& session) {
    if (!Watching(TEVSERIAL_WATCH_LINE_ERRORS)) return;
    DWORD errors = keptLineErrors_.exchange(0);
    // Overrun of the device and of the driver's input queue lose bytes alike.
    const DWORD kinds[] = {CE_FRAME, CE_RXPARITY, CE_OVERRUN | CE_RXOVER, CE_BREAK};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        if ((errors & kinds[i]) != 0) {
            lineErrors_[i].fetch_add(1);
            any = true;
        }
    }
    if (!any) return;
    const std::uint32_t counts[4] = {lineErrors_[0].load(), lineErrors_[1].load(),
                                     lineErrors_[2].load(), lineErrors_[3].load()};
    RaiseState(&session, TEVSERIAL_EVENT_LINE_ERROR, "Line Error", counts);
}

void SerialConnection::NoteCommEvents(PortSession& session, DWORD mask) {
    if ((mask & kModemEvents) == 0 || !Watching(TEVSERIAL_WATCH_MODEM_LINES)) return;
    DWORD lines = 0;
    {
        PortSession::Use use(session);
        if (!use || !platform_.comm.GetCommModemStatus(session.Handle(), &lines)) return;
    }
    lines &= kModemLines;
    DWORD changed = lines ^ modemLines_;
    // A ring is a pulse that may be over before the status is read.
    if ((mask & EV_RING) != 0) changed |= MS_RING_ON;
    modemLines_ = lines;
    if (changed == 0) return;
    const std::uint32_t values[4] = {lines, changed, 0, 0};
    RaiseState(&session, TEVSERIAL_EVENT_MODEM_LINES, "Modem Lines", values);
}

void SerialConnection::ReportDeviceGone(const std::shared_ptr<PortSession>& session,
                                        std::uint64_t stops) {
    if (reconnect_.load()) {
        std::lock_guard<std::mutex> lock(reconnectLock_);
        // A Disconnect, Connect or SetLineWatch since the device was found
        // gone has asked for no re-opening.
        std::shared_ptr<Worker> current = std::atomic_load(&reconnectWorker_);
        if (reconnectStops_.load() == stops && (current == nullptr || !current->Running())) {
            std::shared_ptr<Worker> worker = CreateWorker(false);
            if (worker != nullptr &&
                StartWorker(session, worker, &SerialConnection::ReconnectLoop, THREAD_PRIORITY_NORMAL)) {
                std::atomic_store(&reconnectWorker_, worker);
            }
        }
    }
    // Not tied to the session that went: its events are over.
    if (Watching(TEVSERIAL_WATCH_DEVICE)) RaiseState(nullptr, TEVSERIAL_EVENT_DEVICE_GONE, "Device Gone");
}

// A worker never waits for another library thread, nor does a thread inside
// a callback: they only tell the re-opening to stop, and it ends by itself
// at its next look.
void SerialConnection::StopReconnecting() {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> lock(reconnectLock_);
        reconnectStops_.fetch_add(1);
        worker = std::atomic_exchange(&reconnectWorker_, std::shared_ptr<Worker>());
    }
    if (worker == nullptr) return;
    worker->running.store(0);
    platform_.sync.SetEvent(worker->stopEvent.Get());
    if (ThreadRole::MayWaitForOthers() && worker->thread.Valid()) {
        platform_.sync.WaitForSingleObject(worker->thread.Get(), INFINITE);
    }
}

bool SerialConnection::CallerIsReconnectWorker() const {
    DWORD thread = reconnectThread_.load();
    return thread != 0 && thread == platform_.threads.CurrentThreadId();
}

void SerialConnection::RaiseBackIfReturning() {
    if (!CallerIsReconnectWorker()) return;
    // Its work is done: a device that goes away again starts a new one.
    std::shared_ptr<Worker> worker = std::atomic_load(&reconnectWorker_);
    if (worker != nullptr) worker->running.store(0);
    if (Watching(TEVSERIAL_WATCH_DEVICE)) RaiseState(nullptr, TEVSERIAL_EVENT_DEVICE_BACK, "Device Back");
}

// The session is the one whose device went; nothing here touches it.
void SerialConnection::ReconnectLoop(PortSession& /*session*/, Worker& worker) {
    reconnectThread_.store(platform_.threads.CurrentThreadId());
    while (worker.Running()) {
        DWORD interval = reconnectMs_.load();
        if (StopWithin(worker, interval != 0 ? interval : kDefaultReconnectMs)) break;
        // A Connect of the host's own has opened it meanwhile.
        if (connected_.load() != 0 || Open() == 1) break;
    }
    DWORD self = platform_.threads.CurrentThreadId();
    reconnectThread_.compare_exchange_strong(self, 0);
}

}  // namespace tev::connection
