#include "ports/serial_port_manager.h"

#include <cstdlib>
#include <new>

namespace tev::ports {
namespace {

const char kDeleteAllName[] = "ALL";

}  // namespace

SerialPortManager::SerialPortManager(platform::Platform& platform) : platform_(platform) {}

// Ports still registered are closed by CloseAllForUnload, which the module
// calls before this; whatever is left is only released here.
SerialPortManager::~SerialPortManager() = default;

int SerialPortManager::FindPortIndex(std::int16_t number, const std::string& name) const {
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
    int index = FindPortIndex(-1, KeyOf(name));
    if (index < 0 || index >= GetSerialCount()) return nullptr;
    return connections_[static_cast<std::size_t>(index)];
}

int SerialPortManager::AddSerialInfo(const SerialInfo& info) {
    try {
        std::string key = KeyOf(info.portName);
        auto port = std::make_shared<connection::SerialConnection>(platform_);
        port->ApplyInfo(info);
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

int SerialPortManager::DeleteSerialInfo(const SerialInfo& info) {
    std::string key = KeyOf(info.portName);
    if (connections_.empty()) return 0;

    if (key == kDeleteAllName) {
        std::size_t count = connections_.size();
        for (std::size_t i = 0; i < count && i < connections_.size(); ++i) {
            std::shared_ptr<connection::SerialConnection> port = std::move(connections_[i]);
            if (port != nullptr) port->Close();
        }
        Clear();
        return 1;
    }

    int index = FindPortIndex(-1, key);
    if (index < 0 || index >= GetSerialCount()) return 0;
    std::shared_ptr<connection::SerialConnection> port =
        std::move(connections_[static_cast<std::size_t>(index)]);
    nameIndex_.erase(key);
    if (port != nullptr) port->Close();
    port.reset();

    bool allEmpty = true;
    for (const auto& slot : connections_) allEmpty = allEmpty && slot == nullptr;
    if (allEmpty) Clear();
    return 1;
}

void SerialPortManager::Clear() {
    connections_.clear();
    nameIndex_.clear();
}

void SerialPortManager::CloseAllForUnload() {
    for (auto& port : connections_) {
        if (port != nullptr) port->CloseForUnload();
    }
    Clear();
}

}  // namespace tev::ports
