/*
 * Keeps the host's settings of one port and gives them back, whole or by single field. ApplyInfo
 * replaces the record and the name together under settingsLock_, and the readers copy out under
 * the same lock, so none sees half of a change. ApplyInfo and the two setters wake the retry
 * worker after the change. SnapshotRecordSettings and FillHostRecord carry the stored values into
 * the start of a record for the host.
 */
#include "connection/serial_connection.h"

#include <cstring>

namespace tev::connection {
namespace {

// What a null userText reads back as: hosts read the field as text.
const char kEmptyText[] = "";

// Keeps the low 16 bits, so a larger value wraps instead of being capped: 70000 becomes 4464.
std::uint16_t Low16(std::uint32_t value) { return static_cast<std::uint16_t>(value & 0xFFFF); }

}  // namespace

// The name starts as an empty string, not a null pointer, so ReadInfo may dereference it before
// the first ApplyInfo.
SerialConnection::SerialConnection(platform::Platform& platform, DeviceClaims& claims)
    : platform_(platform),
      claims_(claims),
      sender_(platform.heap),
      portName_(std::make_shared<const std::string>()),
      reconnector_(platform),
      events_([this](const StateEvent* record, const std::uint32_t* values) {
          DeliverState(record, values);
      }) {}

// record.portName borrows the text owned by settings.portName: settings must outlive the use of
// record, and its name must not be null, as it is in a default-made RecordSettings.
void FillHostRecord(SerialData& record, const RecordSettings& settings) {
    record.portNumber = settings.portNumber;
    record.portName = settings.portName->c_str();
    record.recordKind = 3;
    record.infoWord1 = settings.infoWord1;
    record.infoWord2 = settings.infoWord2;
}

// Close has ended the workers already: each holds a reference to the
// connection, so the last one may run this destructor, and none is left to
// wait for.
SerialConnection::~SerialConnection() = default;

int SerialConnection::ApplyInfo(const SerialInfo& info) {
    // Copied before the lock is taken: the host's buffer is not needed afterwards, and a failed
    // allocation leaves the old settings whole.
    auto name = std::make_shared<const std::string>(info.portName != nullptr ? info.portName : "");
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        settings_ = info;
        portName_ = std::move(name);
    }
    // Outside the lock, so that a woken worker reading the settings does not run into it.
    WakeRetryWorker();
    return 1;
}

int SerialConnection::ReadInfo(SerialInfo* out) const {
    if (out == nullptr) return 0;
    std::lock_guard<std::mutex> lock(settingsLock_);
    out->portNumber = settings_.portNumber;
    // Taken from the port's own copy, since settings_.portName still holds the host's pointer,
    // whose text may be gone. The next ApplyInfo replaces the string this points into.
    out->portName = portName_->c_str();
    out->userWord = settings_.userWord;
    out->infoWord1 = settings_.infoWord1;
    out->infoWord2 = settings_.infoWord2;
    out->replyTimeout = settings_.replyTimeout;
    out->retryCount = settings_.retryCount;
    out->userByte1 = settings_.userByte1;
    out->notifyMode = settings_.notifyMode;
    out->baudCode = settings_.baudCode;
    out->defaultCommand = settings_.defaultCommand;
    out->recvValue = settings_.recvValue;
    out->stateValue = settings_.stateValue;
    out->userByte2 = settings_.userByte2;
    out->userText = settings_.userText != nullptr ? settings_.userText : kEmptyText;
    out->recvProc = settings_.recvProc;
    out->stateProc = settings_.stateProc;
    out->infoValue1 = settings_.infoValue1;
    out->infoValue2 = settings_.infoValue2;
    out->infoValue3 = settings_.infoValue3;
    out->infoValue4 = settings_.infoValue4;
    return 0;
}

int SerialConnection::GetTimeOut() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return settings_.replyTimeout;
}

int SerialConnection::SetTimeOut(std::uint32_t value) {
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        settings_.replyTimeout = Low16(value);
    }
    WakeRetryWorker();
    return 1;
}

int SerialConnection::GetRetryCount() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return settings_.retryCount;
}

int SerialConnection::SetRetryCount(std::uint32_t value) {
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        settings_.retryCount = Low16(value);
    }
    WakeRetryWorker();
    return 1;
}

RecordSettings SerialConnection::SnapshotRecordSettings() const {
    RecordSettings snapshot;
    std::lock_guard<std::mutex> lock(settingsLock_);
    snapshot.portNumber = settings_.portNumber;
    snapshot.infoWord1 = settings_.infoWord1;
    snapshot.infoWord2 = settings_.infoWord2;
    snapshot.notifyMode = settings_.notifyMode;
    snapshot.defaultCommand = settings_.defaultCommand;
    snapshot.recvProc = settings_.recvProc;
    snapshot.stateProc = settings_.stateProc;
    snapshot.infoValue[0] = settings_.infoValue1;
    snapshot.infoValue[1] = settings_.infoValue2;
    snapshot.infoValue[2] = settings_.infoValue3;
    snapshot.infoValue[3] = settings_.infoValue4;
    snapshot.portName = portName_;
    return snapshot;
}

std::shared_ptr<const std::string> SerialConnection::PortName() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
    return portName_;
}

}  // namespace tev::connection
