// Pure functions from stored settings to what the driver is given.
#pragma once

#include "connection/line_format.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace tev::connection {

// Line-speed code 1..16 to bits per second; 0 for any other code.
std::uint32_t BaudRateFromIndex(std::uint32_t code);

// Changes exactly the DCB fields the library sets (length, rate, binary, and
// what the format decides: with the default format 8N1, no flow control, DTR
// and RTS off) and leaves every other field as read. XON/XOFF also sets its
// two characters and limits, since a driver's own values may be anything and
// make the handshake fail.
void ApplyLineSettings(DCB& dcb, std::uint32_t bitsPerSecond, const LineFormat& format = LineFormat{});

// What a write may take beyond twice its bytes' time on the line, unless the
// host bounds writes itself.
constexpr std::uint32_t kDefaultWriteSlackMs = 2000;

// Reads return at once with what is queued. A write may take writeTimeoutMs
// whatever its length or, with 0, twice its bytes' time at the rate plus
// kDefaultWriteSlackMs.
COMMTIMEOUTS PortTimeouts(std::uint32_t bitsPerSecond, std::uint32_t writeTimeoutMs = 0);

// The path CreateFileA is given for a port name. COM followed by digits (any
// case) gets the \\.\ prefix, without which Windows and Wine open only COM1 to
// COM9; any other name is passed unchanged.
std::string DevicePathFor(const std::string& portName);

// Which device a port name opens, as the system resolves names: the same text
// for "COM5", "com5", "\\.\COM5", "\??\COM5" and "COM5. ". Names of other
// devices are compared the same way (ASCII case folded; a leading \\.\,
// \\?\, \??\ or //./ dropped; trailing dots and spaces dropped).
std::string DeviceIdentityOf(const std::string& portName);

}  // namespace tev::connection
