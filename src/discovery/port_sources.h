// The two places in the registry that list serial ports. Each stores what it
// finds through a PortListBuilder and reports the error that ended it, if any;
// setting the thread's last-error value is left to the caller.
#pragma once

#include "discovery/port_list_builder.h"
#include "platform/platform.h"

namespace tev::discovery {

struct PortListResult {
    int count;   // what GetPortList returns
    LONG error;  // 0 on success, else the last-error value to set
};

enum class DeviceMapMode {
    Strict,   // an enumeration error fails the call
    Lenient,  // an enumeration error ends the list
};

inline constexpr const char kDeviceMapPath[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr const char kWin9xTreeRoot[] = "ENUM";
inline constexpr const char kNtTreeRoot[] = "SYSTEM\\CURRENTCONTROLSET\\ENUM";

// The values of the serial-device map, one entry per value, the data in both
// fields. A missing map is an empty list. count is 0 whenever error is set.
PortListResult ListDeviceMapPorts(platform::Platform& platform, PortListBuilder& list,
                                  DeviceMapMode mode);

// The instances of the ports and modem classes below rootPath whose port name
// begins with "COM". count is the number of entries stored, also on error.
PortListResult ListDeviceTreePorts(platform::Platform& platform, const char* rootPath,
                                   PortListBuilder& list);

}  // namespace tev::discovery
