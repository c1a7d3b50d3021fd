// How the monitor prints a port's identity: one line a port for list and
// watch, every field with -v. Free of Windows calls, so that a table checks it.
#ifndef TEV_TOOLS_MONITOR_IDENTITY_TEXT_H
#define TEV_TOOLS_MONITOR_IDENTITY_TEXT_H

#include <tevserial.h>

#include <string>
#include <vector>

namespace monitor {

// The records of a GetPortIdentities block, read by stepping each record's
// own size (a later library's records may be longer; a shorter one is
// taken as far as it goes, the rest left zero).
std::vector<PortIdentity> ReadIdentities(const void* block, int count);

// The device as --device takes it: "0403:6001:A5XK3RJT", "0403:6001" for a
// USB device without a serial number, with " interface 2" for a composite
// device's interface; "-" for a port that is no USB device.
std::string DeviceText(const PortIdentity& port);

// "present" or "absent".
const char* PresenceText(const PortIdentity& port);

// The ports in columns, one line each, each starting with two spaces:
// name, presence, bus, device, friendly name.
std::vector<std::string> ListLines(const std::vector<PortIdentity>& ports);

// Every field of one port: its name and presence, then one indented line a
// field, "-" for what Windows has nothing for.
std::vector<std::string> FieldLines(const PortIdentity& port);

}  // namespace monitor

#endif
