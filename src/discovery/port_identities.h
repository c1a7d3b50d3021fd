// Every serial port with what it is: the device tree's instances of the ports
// and modem classes that have a COM name, joined to the serial-device map,
// which says which of them are attached now, and which also lists the ports
// the tree does not have.
#pragma once

#include "tevserial.h"

#include "platform/platform.h"

#include <string>
#include <vector>

namespace tev::discovery {

// Fills ports (emptied first), ordered by COM number, then name. 0, or
// ERROR_NOT_ENOUGH_MEMORY, or the error that kept the device map from being
// read (a missing map or tree is no error: no ports). Keys of the tree that
// cannot be opened or read are passed over, as a device the caller may not
// see.
LONG ListPortIdentities(platform::Platform& platform, std::vector<PortIdentity>& ports);

// The names the serial-device map lists now (its values' data), in its order.
LONG ListDeviceMapNames(platform::Platform& platform, std::vector<std::string>& names);

// GetPortIdentities' contract: the records in one process-heap block, *list
// written only when there is one; the thread's last-error value set only on
// failure.
int GetPortIdentities(platform::Platform& platform, PortIdentity** list);

}  // namespace tev::discovery
