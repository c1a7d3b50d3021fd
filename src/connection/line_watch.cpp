#include "connection/serial_connection.h"
#include "connection/thread_role.h"

namespace tev::connection {
namespace {

constexpr DWORD kAllWatches =
    TEVSERIAL_WATCH_DEVICE | TEVSERIAL_WATCH_LINE_ERRORS | TEVSERIAL_WATCH_MODEM_LINES;
constexpr DWORD kDefaultReconnectMs = 500;
constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;

}  // namespace

// Every watch takes effect at once: the receive worker of an open port is
// woken and asks the driver for the events the watch now needs.
int SerialConnection::SetLineWatch(const LineWatch* record) {
    if (record == nullptr || record->size != sizeof(LineWatch)) return 0;
    if ((record->events & ~kAllWatches) != 0 || record->reconnect > 1) return 0;
    watchEvents_.store(record->events);
    reconnectMs_.store(record->reconnectMs);
    reconnect_.store(record->reconnect == 1);
    if (record->reconnect == 0) reconnector_.Stop(ThreadRole::MayWaitForOthers());
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session != nullptr) WakeWorker(session->receiveWorker.get());
    return 1;
}

int SerialConnection::GetLineWatch(LineWatch* record) const {
    if (record == nullptr || record->size != sizeof(LineWatch)) return 0;
    record->events = watchEvents_.load();
    record->reconnect = reconnect_.load() ? 1 : 0;
    record->reconnectMs = reconnectMs_.load();
    return 1;
}

DWORD SerialConnection::WatchedCommEvents() const {
    DWORD events = 0;
    if (Watching(TEVSERIAL_WATCH_LINE_ERRORS)) events |= EV_ERR | EV_BREAK;
    if (Watching(TEVSERIAL_WATCH_MODEM_LINES)) events |= kModemEvents;
    return events;
}

void SerialConnection::BeginLineWatch(PortSession& session) {
    if (!Watching(TEVSERIAL_WATCH_MODEM_LINES)) return;
    DWORD lines = 0;
    if (ReadModemLines(session, &lines)) {
        session.line.modemLines = lines;
        session.line.modemLinesKnown = true;
    }
}

void SerialConnection::LookForLineErrors(PortSession& session) {
    {
        PortSession::Use use(session);
        if (!use) return;
        ClearErrors(session);
    }
    ReportLineErrors(session);
}

void SerialConnection::ReportLineErrors(PortSession& session) {
    LineState& line = session.line;
    DWORD errors = line.keptErrors.exchange(0);
    if (errors == 0 || !Watching(TEVSERIAL_WATCH_LINE_ERRORS)) return;
    // Overrun of the device and of the driver's input queue lose bytes alike.
    const DWORD kinds[] = {CE_FRAME, CE_RXPARITY, CE_OVERRUN | CE_RXOVER, CE_BREAK};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        if ((errors & kinds[i]) != 0) {
            line.errors[i].fetch_add(1);
            any = true;
        }
    }
    if (!any) return;
    const std::uint32_t counts[4] = {line.errors[0].load(), line.errors[1].load(),
                                     line.errors[2].load(), line.errors[3].load()};
    RaiseState(session, TEVSERIAL_EVENT_LINE_ERROR, "Line Error", counts);
}

bool SerialConnection::ReadModemLines(PortSession& session, DWORD* lines) {
    PortSession::Use use(session);
    if (!use || !platform_.comm.GetCommModemStatus(session.Handle(), lines)) return false;
    *lines &= kModemLines;
    return true;
}

bool SerialConnection::ModemLinesChanged(PortSession& session, DWORD* lines) {
    if (!Watching(TEVSERIAL_WATCH_MODEM_LINES) || !ReadModemLines(session, lines)) return false;
    return !session.line.modemLinesKnown || *lines != session.line.modemLines;
}

void SerialConnection::NoteModemLines(PortSession& session, DWORD lines, DWORD mask) {
    if (!Watching(TEVSERIAL_WATCH_MODEM_LINES)) return;
    LineState& line = session.line;
    // A watch switched on while the port was open: the lines as they are
    // now are where changes count from.
    if (!line.modemLinesKnown) {
        line.modemLines = lines;
        line.modemLinesKnown = true;
        if ((mask & EV_RING) == 0) return;
    }
    DWORD changed = lines ^ line.modemLines;
    // A ring is a pulse that may be over before the status is read.
    if ((mask & EV_RING) != 0) changed |= MS_RING_ON;
    line.modemLines = lines;
    if (changed == 0) return;
    const std::uint32_t values[4] = {lines, changed, 0, 0};
    RaiseState(session, TEVSERIAL_EVENT_MODEM_LINES, "Modem Lines", values);
}

void SerialConnection::LookAtModemLines(PortSession& session) {
    DWORD lines = 0;
    if (ModemLinesChanged(session, &lines)) NoteModemLines(session, lines, 0);
}

void SerialConnection::AfterGone(const std::shared_ptr<PortSession>& session, std::uint64_t stops) {
    if (reconnect_.load()) {
        std::shared_ptr<Worker> worker = CreateWorker(false);
        if (worker != nullptr &&
            StartWorker(session, worker, &SerialConnection::ReconnectLoop, THREAD_PRIORITY_NORMAL) &&
            !reconnector_.Adopt(worker, stops)) {
            // A Disconnect, Connect or SetLineWatch since the device went
            // asked for no re-opening.
            worker->running.store(0);
            platform_.sync.SetEvent(worker->stopEvent.Get());
        }
    }
    if (Watching(TEVSERIAL_WATCH_DEVICE)) {
        RaiseState(*session, TEVSERIAL_EVENT_DEVICE_GONE, "Device Gone", nullptr, true);
    }
}

// session: the opening whose device went; nothing here touches it.
void SerialConnection::ReconnectLoop(PortSession& /*session*/, Worker& worker) {
    while (worker.Running()) {
        DWORD interval = reconnectMs_.load();
        if (StopWithin(worker, interval != 0 ? interval : kDefaultReconnectMs)) break;
        Hold hold(*this, false);
        // Taken: another thread moves the port; its move decides, and the
        // next turn looks again.
        if (!hold.Owns()) continue;
        if (!worker.Running() || state_ != PortState::Gone) break;
        Opened opened = OpenLocked(true);
        if (opened.result == 1) reconnector_.Finished(worker);
        hold.Release();
        if (opened.result == 1) {
            AnnounceOpening(opened, true);
            break;
        }
    }
}

}  // namespace tev::connection
