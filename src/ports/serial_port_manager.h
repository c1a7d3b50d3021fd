// The process-wide table of configured ports: numbered slots that own the
// connections, and an index from port name to slot.
//
// Lookups from any thread and table changes exclude each other through a
// reader/writer lock that is held only to find a connection and take a
// reference to it, or to change the table; never while a connection's
// operation or a host callback runs, so a callback may change the table.
#pragma once

#include "tevserial.h"

#include "connection/serial_connection.h"
#include "platform/platform.h"

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tev::ports {

class SerialPortManager {
public:
    explicit SerialPortManager(platform::Platform& platform);
    SerialPortManager(const SerialPortManager&) = delete;
    SerialPortManager& operator=(const SerialPortManager&) = delete;
    ~SerialPortManager();

    // 1, or 0 when memory ran out (then nothing was added).
    int AddSerialInfo(const SerialInfo& info);
    int DeleteSerialInfo(const SerialInfo& info);
    int GetSerialCount() const;
    // number < 0 means no number; an empty name means no name.
    int FindPortIndex(std::int16_t number, const std::string& name) const;

    // By-name dispatch: runs operation(connection) on the port registered as
    // name and returns its result, or 0 when there is no such port. The
    // connection is held for the call, so an operation whose callback deletes
    // the port does not free it underneath.
    template <typename Operation>
    int WithPort(const char* name, Operation&& operation) {
        std::shared_ptr<connection::SerialConnection> port = Find(name);
        return port != nullptr ? operation(*port) : 0;
    }

    // Module unload: closes every port without waiting on threads and drops
    // the table.
    void CloseAllForUnload();

private:
    using Connections = std::vector<std::shared_ptr<connection::SerialConnection>>;
    static std::string KeyOf(const char* name) { return name != nullptr ? name : ""; }
    std::shared_ptr<connection::SerialConnection> Find(const char* name) const;
    // Called with the table lock held.
    int IndexOf(std::int16_t number, const std::string& name) const;
    void CloseTogether(const Connections& ports);
    // Empties the table and gives its connections, in slot order.
    Connections TakeAll();

    platform::Platform& platform_;
    mutable std::shared_mutex tableLock_;
    Connections connections_;
    std::map<std::string, std::string> nameIndex_;
};

}  // namespace tev::ports
