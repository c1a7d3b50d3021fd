/*
 * Turns a block of port records into structs, and those into lines of text. ReadIdentities copies
 * the records out of the block, so the rest works on plain copies. ListLines and FieldLines lay
 * the same records out as columns or one field a line, with shared helpers for fixed-size fields,
 * dashes and hex ids. The flags of a record decide whether its ids, serial number and interface
 * are shown.
 */
#include "identity_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace monitor {

namespace {

// A field as text: the library terminates every field, but a record from
// elsewhere is read no further than the field's size.
template <size_t N>
std::string Field(const char (&text)[N]) {
    const void* end = std::memchr(text, '\0', N);
    return std::string(text, end != nullptr ? static_cast<const char*>(end) - text : N);
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// The mask keeps the result at four digits, so it fits the buffer for whatever value comes in.
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return text;
}

std::string Padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::vector<PortIdentity> ReadIdentities(const void* block, int count) {
    std::vector<PortIdentity> ports;
    const unsigned char* at = static_cast<const unsigned char*>(block);
    for (int i = 0; i < count && at != nullptr; ++i) {
        unsigned int size = 0;
        // Copied rather than read through a cast, so a record needs no particular alignment.
        std::memcpy(&size, at, sizeof size);
        // A size too small to hold even the flags is no record: stop there.
        if (size < 8) break;
        PortIdentity port;
        std::memset(&port, 0, sizeof port);
        // The smaller size wins: a longer record loses its tail here, a shorter one keeps the
        // zeros of the memset.
        std::memcpy(&port, at, std::min<size_t>(size, sizeof port));
        ports.push_back(port);
        // Steps by the record's own size, not by sizeof port, or a longer record would put the
        // next read in its middle.
        at += size;
    }
    return ports;
}

std::string DeviceText(const PortIdentity& port) {
    if ((port.flags & TEVSERIAL_IDENTITY_USB) == 0) return "-";
    std::string text = Hex4(port.vendorId) + ":" + Hex4(port.productId);
    if ((port.flags & TEVSERIAL_IDENTITY_SERIAL) != 0) text += ":" + Field(port.serialNumber);
    if ((port.flags & TEVSERIAL_IDENTITY_INTERFACE) != 0) {
        text += " interface " + std::to_string(port.interfaceNumber);
    }
    return text;
}

const char* PresenceText(const PortIdentity& port) {
    return (port.flags & TEVSERIAL_IDENTITY_PRESENT) != 0 ? "present" : "absent";
}

std::vector<std::string> ListLines(const std::vector<PortIdentity>& ports) {
    // The widest entry of a column has to be known before the first line is built, hence two
    // passes. COM3 and COM12 give a name width of 5, so COM3 gets one blank of padding.
    size_t nameWidth = 0, busWidth = 1, deviceWidth = 1;
    for (const PortIdentity& port : ports) {
        nameWidth = std::max(nameWidth, Field(port.port).size());
        busWidth = std::max(busWidth, OrDash(Field(port.bus)).size());
        deviceWidth = std::max(deviceWidth, DeviceText(port).size());
    }
    std::vector<std::string> lines;
    for (const PortIdentity& port : ports) {
        lines.push_back("  " + Padded(Field(port.port), nameWidth) + "  " + Padded(PresenceText(port), 7) + "  " +
                        Padded(OrDash(Field(port.bus)), busWidth) + "  " + Padded(DeviceText(port), deviceWidth) +
                        "  " + Field(port.friendlyName));
    }
    return lines;
}

std::vector<std::string> FieldLines(const PortIdentity& port) {
    const bool usb = (port.flags & TEVSERIAL_IDENTITY_USB) != 0;
    const bool serial = (port.flags & TEVSERIAL_IDENTITY_SERIAL) != 0;
    const bool composite = (port.flags & TEVSERIAL_IDENTITY_INTERFACE) != 0;
    return {
        Field(port.port) + " (" + PresenceText(port) + ")",
        "    friendly name  " + OrDash(Field(port.friendlyName)),
        "    manufacturer   " + OrDash(Field(port.manufacturer)),
        "    bus            " + OrDash(Field(port.bus)),
        "    instance id    " + OrDash(Field(port.instanceId)),
        "    vendor id      " + (usb ? Hex4(port.vendorId) : std::string("-")),
        "    product id     " + (usb ? Hex4(port.productId) : std::string("-")),
        "    serial number  " + (serial ? OrDash(Field(port.serialNumber)) : std::string("-")),
        "    interface      " + (composite ? std::to_string(port.interfaceNumber) : std::string("-")),
        "    location       " + OrDash(Field(port.location)),
    };
}

}  // namespace monitor
