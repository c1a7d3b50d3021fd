/*
 * Reads and changes a port's line, both the stored format and the settings of the open device. A
 * change takes the lifecycle lock first, then a use of the current session, and stores the new
 * value once the driver has taken it or when there was no usable session to give it to. The stored
 * format is guarded by settingsLock_, and an opening copies it from there. The readers take no
 * Hold, so they do not fail with ERROR_BUSY.
 */
#include "connection/line_settings.h"
#include "connection/serial_connection.h"
#include "connection/thread_role.h"

namespace tev::connection {
namespace {

// -1 leaves the line as it is, 0 turns it off, 1 turns it on.
bool LevelArgument(int value) { return value >= -1 && value <= 1; }

}  // namespace

// Returns 0 so that a caller can record the error and fail in one statement.
int SerialConnection::Refuse(DWORD error) {
    portError_.store(error);
    return 0;
}

int SerialConnection::Succeed() {
    portError_.store(0);
    return 1;
}

LineFormat SerialConnection::StoredLineFormat() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return lineFormat_;
}

int SerialConnection::GetLineSettings(LineSettings* record) const {
    // Only the returned 0 tells of a failure here: portError_ keeps its earlier value.
    if (record == nullptr || record->size != sizeof(LineSettings)) return 0;
    LineFormatToRecord(StoredLineFormat(), record);
    return 1;
}

int SerialConnection::SetLineSettings(const LineSettings* record) {
    LineFormat format;
    if (!LineFormatFromRecord(record, &format) || !ValidLineFormat(format)) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    // Held against Open and Close, so that the line stored and the line of
    // the open port stay one.
    Hold hold(*this, ThreadRole::MayWaitForOthers());
    if (!hold.Owns()) return Refuse(ERROR_BUSY);
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session != nullptr) {
        // The device comes first: a line the driver refuses leaves lineFormat_ as it was.
        DWORD error = ApplyLineToOpenPort(*session, format);
        if (error != 0) return Refuse(error);
    }
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        lineFormat_ = format;
    }
    return Succeed();
}

DWORD SerialConnection::ApplyLineToOpenPort(PortSession& session, const LineFormat& format) {
    PortSession::Use use(session);
    // Closing: the line is stored for the next opening.
    if (!use) return 0;
    platform::CommApi& comm = platform_.comm;
    HANDLE port = session.Handle();
    DCB before{};
    before.DCBlength = sizeof(DCB);
    if (!comm.GetCommState(port, &before)) return platform_.system.LastError();
    std::uint32_t baudCode;
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        baudCode = settings_.baudCode;
    }
    std::uint32_t rate = LineRate(format, baudCode);
    // Starts from the device's current DCB, so fields ApplyLineSettings does not set keep their
    // values.
    DCB wanted = before;
    ApplyLineSettings(wanted, rate, format);
    if (!comm.SetCommState(port, &wanted)) {
        // Read before the restoring call below, which may overwrite the last error.
        DWORD error = platform_.system.LastError();
        // A driver may have taken part of the DCB before it refused the rest.
        comm.SetCommState(port, &before);
        // The caller takes 0 as success, so a refusal without an error code gets one.
        return error != 0 ? error : ERROR_INVALID_PARAMETER;
    }
    COMMTIMEOUTS timeouts = TimeoutsFor(rate);
    comm.SetCommTimeouts(port, &timeouts);
    return 0;
}

int SerialConnection::SetModemLines(int dtr, int rts) {
    if (!LevelArgument(dtr) || !LevelArgument(rts)) return Refuse(ERROR_INVALID_PARAMETER);
    Hold hold(*this, ThreadRole::MayWaitForOthers());
    if (!hold.Owns()) return Refuse(ERROR_BUSY);
    // Read under the hold, which SetLineSettings also needs, so the handshake cannot change before
    // the levels are stored.
    LineFormat format = StoredLineFormat();
    // The handshake drives its own line; a level set by hand would fight it.
    if ((dtr != -1 && format.flow == FlowControl::DtrDsr) ||
        (rts != -1 && format.flow == FlowControl::RtsCts)) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    struct Change {
        int value;
        bool LineFormat::*level;
        DWORD on;
        DWORD off;
    };
    const Change changes[] = {{dtr, &LineFormat::dtrOn, SETDTR, CLRDTR},
                              {rts, &LineFormat::rtsOn, SETRTS, CLRRTS}};
    std::shared_ptr<PortSession> session = CurrentSession();
    for (const Change& change : changes) {
        if (change.value == -1) continue;
        // With no session, or one already closing, the level is only stored for the next opening.
        // DTR goes before RTS: when the driver refuses RTS, a DTR change from the same call stays
        // made and stored.
        if (session != nullptr) {
            PortSession::Use use(*session);
            if (use && !platform_.comm.EscapeCommFunction(session->Handle(),
                                                          change.value == 1 ? change.on : change.off)) {
                return Refuse(platform_.system.LastError());
            }
        }
        std::lock_guard<std::mutex> lock(settingsLock_);
        lineFormat_.*change.level = change.value == 1;
    }
    return Succeed();
}

int SerialConnection::GetModemStatus(unsigned int* status) {
    if (status == nullptr) return 0;
    std::shared_ptr<PortSession> session = CurrentSession();
    if (session == nullptr) return 0;
    PortSession::Use use(*session);
    if (!use) return 0;
    DWORD bits = 0;
    if (!platform_.comm.GetCommModemStatus(session->Handle(), &bits)) return 0;
    *status = bits & kModemLines;
    return 1;
}

}  // namespace tev::connection
