// The objects that live as long as the module is loaded.
#pragma once

#include "discovery/port_enumerator.h"
#include "ports/port_change_watcher.h"
#include "ports/serial_port_manager.h"

namespace tev::interface {

// Null before load completes and after unload has begun.
ports::SerialPortManager* Manager();
discovery::PortEnumerator& Enumerator();
ports::PortChangeWatcher& Watcher();

}  // namespace tev::interface
