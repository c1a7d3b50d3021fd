// A port that opens a device named by what it is (SetPortDevice): each
// opening looks the device up among the attached ports and opens the COM
// port it has at that moment, so a device that came back on another number
// is followed there.
#include "connection/serial_connection.h"

#include "discovery/device_identity.h"
#include "discovery/port_identities.h"

#include <cstring>

namespace tev::connection {

int SerialConnection::SetPortDevice(const char* device) {
    std::string text = device != nullptr ? device : "";
    if (!text.empty()) {
        discovery::DevicePattern pattern;
        if (!pattern.Parse(text)) return Refuse(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(deviceLock_);
    device_ = text;
    return 1;
}

int SerialConnection::GetOpenedPort(char* buffer, unsigned int size) const {
    if (buffer == nullptr) return 0;
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (openedPort_.empty() || size < openedPort_.size() + 1) return 0;
    std::memcpy(buffer, openedPort_.c_str(), openedPort_.size() + 1);
    return static_cast<int>(openedPort_.size());
}

DWORD SerialConnection::ResolveDeviceLocked(std::string& opening) {
    std::string device;
    {
        std::lock_guard<std::mutex> lock(deviceLock_);
        device = device_;
    }
    if (device.empty()) return ERROR_SUCCESS;
    discovery::DevicePattern pattern;
    if (!pattern.Parse(device)) return ERROR_INVALID_PARAMETER;

    std::vector<PortIdentity> ports;
    LONG listed = discovery::ListPortIdentities(platform_, ports);
    if (listed != ERROR_SUCCESS) return static_cast<DWORD>(listed);
    const PortIdentity* found = nullptr;
    for (const PortIdentity& port : ports) {
        if ((port.flags & TEVSERIAL_IDENTITY_PRESENT) == 0 || !pattern.Matches(port)) continue;
        // Two devices that both fit: opening either would be a guess.
        if (found != nullptr) return TEVSERIAL_ERROR_DEVICE_AMBIGUOUS;
        found = &port;
    }
    if (found == nullptr) return TEVSERIAL_ERROR_DEVICE_NOT_FOUND;
    opening = found->port;
    return ERROR_SUCCESS;
}

void SerialConnection::NoteOpenedLocked(const std::string& opening, Opened& opened) {
    std::lock_guard<std::mutex> lock(deviceLock_);
    opened.moved = !openedPort_.empty() && openedPort_ != opening;
    opened.comNumber = discovery::ComNumber(opening.c_str());
    openedPort_ = opening;
}

}  // namespace tev::connection
