#include "ports/serial_port_manager.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace tev::ports {
namespace {

const char kDeleteAllName[] = "ALL";

}  // namespace

SerialPortManager::SerialPortManager(platform::Platform& platform) : platform_(platform) {}

// Ports still registered are closed by CloseAllForUnload, which the module
// calls before this; whatever is left is only released here.
SerialPortManager::~SerialPortManager() = default;

int SerialPortManager::GetSerialCount() const {
    std::shared_lock<std::shared_mutex> lock(tableLock_);
    return static_cast<int>(connections_.size());
}

int SerialPortManager::FindPortIndex(std::int16_t number, const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(tableLock_);
    return IndexOf(number, name);
}

int SerialPortManager::IndexOf(std::int16_t number, const std::string& name) const {
    bool hasNumber = number >= 0;
    bool hasName = !name.empty();
    if (hasNumber && !hasName) return number;
    if (!hasName) return -1;
    auto found = nameIndex_.find(name);
    if (found == nameIndex_.end()) return -1;
    int index = static_cast<int>(std::strtol(found->second.c_str(), nullptr, 10));
    if (hasNumber && index != number) return -1;
    return index;
}

std::shared_ptr<connection::SerialConnection> SerialPortManager::Find(const char* name) const {
    std::string key = KeyOf(name);
    std::shared_lock<std::shared_mutex> lock(tableLock_);
    int index = IndexOf(-1, key);
    if (index < 0 || index >= static_cast<int>(connections_.size())) return nullptr;
    return connections_[static_cast<std::size_t>(index)];
}

int SerialPortManager::AddSerialInfo(const SerialInfo& info) {
    try {
        std::string key = KeyOf(info.portName);
        auto port = std::make_shared<connection::SerialConnection>(platform_);
        port->ApplyInfo(info);
        std::unique_lock<std::shared_mutex> lock(tableLock_);
        std::string slot = std::to_string(connections_.size());
        connections_.reserve(connections_.size() + 1);
        // A name added again moves to the new slot; the old slot keeps its
        // connection, unreachable by name.
        nameIndex_[key] = slot;
        connections_.push_back(std::move(port));
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// The connections leave the table before they are closed, outside the lock:
// closing waits for the port's threads, whose callbacks may use the table.
int SerialPortManager::DeleteSerialInfo(const SerialInfo& info) {
    std::string key = KeyOf(info.portName);
    if (key == kDeleteAllName) {
        Connections ports = TakeAll();
        if (ports.empty()) return 0;
        CloseTogether(ports);
        return 1;
    }

    std::shared_ptr<connection::SerialConnection> port;
    {
        std::unique_lock<std::shared_mutex> lock(tableLock_);
        int index = IndexOf(-1, key);
        if (index < 0 || index >= static_cast<int>(connections_.size())) return 0;
        port = std::move(connections_[static_cast<std::size_t>(index)]);
        nameIndex_.erase(key);
        bool allEmpty = true;
        for (const auto& slot : connections_) allEmpty = allEmpty && slot == nullptr;
        if (allEmpty) {
            connections_.clear();
            nameIndex_.clear();
        }
    }
    if (port != nullptr) port->Close();
    return 1;
}

// Every port is stopped and cancelled first, then all pause once and are
// released and joined: closing many ports takes the time of one.
void SerialPortManager::CloseTogether(const Connections& ports) {
    std::vector<connection::SerialConnection::Closing> closings;
    closings.reserve(ports.size());
    bool anyOpen = false;
    for (const auto& port : ports) {
        closings.push_back(port != nullptr ? port->BeginClose()
                                           : connection::SerialConnection::Closing{});
        anyOpen = anyOpen || closings.back().Started();
    }
    if (anyOpen) {
        platform_.sync.Sleep(connection::SerialConnection::kClosePauseMs);
        platform_.sync.Sleep(connection::SerialConnection::kClosePauseMs);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (closings[i].Started()) ports[i]->FinishClose(closings[i]);
    }
}

SerialPortManager::Connections SerialPortManager::TakeAll() {
    std::unique_lock<std::shared_mutex> lock(tableLock_);
    Connections ports = std::move(connections_);
    connections_.clear();
    nameIndex_.clear();
    return ports;
}

void SerialPortManager::CloseAllForUnload() {
    for (const auto& port : TakeAll()) {
        if (port != nullptr) port->CloseForUnload();
    }
}

}  // namespace tev::ports
