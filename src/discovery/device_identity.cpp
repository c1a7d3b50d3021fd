/*
 * Splits a device instance id, "bus\hardware\instance", into fields of a PortIdentity, reads the
 * number out of a COM name, and matches a host's device pattern against an identity. The
 * hexadecimal ids are looked up in an upper-case copy of the hardware part. DevicePattern keeps
 * its texts in upper case and Matches raises the identity's side too, so letter case does not
 * matter. Parse has to succeed before Matches can return true.
 */
#include "discovery/device_identity.h"

#include <cctype>
#include <cstring>

namespace tev::discovery {
namespace {

std::string Upper(const std::string& text) {
    std::string result = text;
    // toupper is undefined for a negative value, which a plain char above 127 can be, hence the
    // cast.
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly `digits` hexadecimal digits at text[at]; -1 otherwise.
long HexAt(const std::string& text, std::size_t at, std::size_t digits) {
    // Tested before any character is read, so a caller may pass a position beyond the end of a
    // short text and gets -1.
    if (at + digits > text.size()) return -1;
    long value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int digit = HexDigit(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The value after a tag ("VID_") that starts the hardware id or follows one
// of its separators ('&' for USB, '+' for a bridge's own bus, '\'), so that a
// tag inside another word is not taken.
long TaggedHex(const std::string& upperHardware, const char* tag, std::size_t digits) {
    const std::size_t tagLength = std::strlen(tag);
    for (std::size_t at = upperHardware.find(tag); at != std::string::npos;
         at = upperHardware.find(tag, at + 1)) {
        // "XVID_0403" is passed over here because an 'X' stands before the tag; the search then
        // goes on one character later.
        if (at != 0 && upperHardware[at - 1] != '&' && upperHardware[at - 1] != '+') continue;
        std::size_t end = at + tagLength + digits;
        if (end != upperHardware.size() && upperHardware[end] != '&' && upperHardware[end] != '+')
            continue;
        long value = HexAt(upperHardware, at + tagLength, digits);
        if (value >= 0) return value;
    }
    return -1;
}

}  // namespace

void DescribeInstanceId(const std::string& instanceId, PortIdentity& identity) {
    std::size_t first = instanceId.find('\\');
    std::string bus = instanceId.substr(0, first);
    CopyText(identity.bus, bus);
    // Reset before the early returns below, so that an identity used before keeps no ids or serial
    // number of another device.
    identity.vendorId = 0;
    identity.productId = 0;
    identity.interfaceNumber = -1;
    identity.serialNumber[0] = '\0';
    identity.flags &= ~(TEVSERIAL_IDENTITY_USB | TEVSERIAL_IDENTITY_SERIAL |
                        TEVSERIAL_IDENTITY_INTERFACE);
    // Without a backslash the whole text was taken as the bus, and there is nothing more to read.
    if (first == std::string::npos) return;

    std::size_t second = instanceId.find('\\', first + 1);
    std::string hardware = instanceId.substr(first + 1, second == std::string::npos
                                                            ? std::string::npos
                                                            : second - first - 1);
    std::string instance = second == std::string::npos ? std::string() : instanceId.substr(second + 1);
    std::string upperHardware = Upper(hardware);

    long vendor = TaggedHex(upperHardware, "VID_", 4);
    long product = TaggedHex(upperHardware, "PID_", 4);
    // Both ids must be there; with only one of them the identity stays without the USB flag and
    // with both ids zero.
    if (vendor < 0 || product < 0) return;
    identity.vendorId = static_cast<unsigned short>(vendor);
    identity.productId = static_cast<unsigned short>(product);
    identity.flags |= TEVSERIAL_IDENTITY_USB;

    // "MI_00" gives 0, a valid interface, which is why -1 and not 0 stands for none.
    long interfaceNumber = TaggedHex(upperHardware, "MI_", 2);
    if (interfaceNumber >= 0) {
        identity.interfaceNumber = static_cast<short>(interfaceNumber);
        identity.flags |= TEVSERIAL_IDENTITY_INTERFACE;
    }

    std::string serial;
    if (Upper(bus) == "USB") {
        // Windows names an instance after its place on the bus, with '&',
        // when the device has no serial number, and always names the
        // interfaces of a composite device so.
        if (interfaceNumber < 0 && !instance.empty() && instance.find('&') == std::string::npos)
            serial = instance;
    } else {
        // A bridge's own bus ("FTDIBUS\VID_0403+PID_6001+A5XK3RJTA\0000")
        // carries the serial as the third '+' part of the hardware id.
        std::size_t plus = hardware.find('+');
        // In "VID_0403+PID_6001+A5XK3RJTA" the plus signs are at 8 and 17, so the serial starts at
        // 18. With fewer than two of them the result is npos and no serial is taken.
        plus = plus == std::string::npos ? plus : hardware.find('+', plus + 1);
        if (plus != std::string::npos) {
            // Cut from the hardware text as given, not from the upper-case copy, so the reported
            // serial keeps its letter case.
            serial = hardware.substr(plus + 1);
            if (serial.find('+') != std::string::npos || serial.find('&') != std::string::npos)
                serial.clear();
        }
    }
    if (!serial.empty()) {
        CopyText(identity.serialNumber, serial);
        identity.flags |= TEVSERIAL_IDENTITY_SERIAL;
    }
}

unsigned int ComNumber(const char* name) {
    if (name == nullptr) return 0;
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    // The tests stop at the first mismatch, a terminating zero included, so a name shorter than
    // three characters is not read past its end.
    if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'M') {
        return 0;
    }
    unsigned int number = 0;
    const char* digit = name + 3;
    if (*digit == '\0') return 0;
    for (; *digit != '\0'; ++digit) {
        // The bound is tested before the multiplication, so number reaches at most 100000 * 10 + 9
        // and cannot overflow. "COM12" goes 0, 1, 12; "COM1x" gives 0.
        if (*digit < '0' || *digit > '9' || number > 100000) return 0;
        number = number * 10 + static_cast<unsigned int>(*digit - '0');
    }
    return number;
}

// Takes either a full instance id, known by its backslash, or "VVVV:PPPP" in hexadecimal with an
// optional ":serial". The members are cleared first, so a failed parse also drops the pattern held
// before.
bool DevicePattern::Parse(const std::string& text) {
    *this = DevicePattern();
    if (text.find('\\') != std::string::npos) {
        std::size_t first = text.find('\\');
        // The first backslash needs text on both sides of it.
        if (first == 0 || first + 1 >= text.size()) return false;
        text_ = text;
        instanceId_ = Upper(text);
        return true;
    }
    long vendor = HexAt(text, 0, 4);
    long product = HexAt(text, 5, 4);
    // A product id read from position 5 proves at least nine characters, so text[4] exists by the
    // time it is tested.
    if (vendor < 0 || product < 0 || text[4] != ':') return false;
    std::string serial;
    if (text.size() > 9) {
        // "0403:6001" is nine characters long. A tenth must be ':' with a serial after it, so
        // "0403:6001:" is refused.
        if (text[9] != ':' || text.size() == 10) return false;
        serial = text.substr(10);
    }
    text_ = text;
    vendorId_ = static_cast<unsigned int>(vendor);
    productId_ = static_cast<unsigned int>(product);
    serial_ = Upper(serial);
    return true;
}

bool DevicePattern::Matches(const PortIdentity& identity) const {
    if (text_.empty()) return false;
    // An instance id decides alone; the ids and the serial are compared only for the other form.
    if (!instanceId_.empty()) return Upper(identity.instanceId) == instanceId_;
    if ((identity.flags & TEVSERIAL_IDENTITY_USB) == 0) return false;
    if (identity.vendorId != vendorId_ || identity.productId != productId_) return false;
    // Without a serial the pattern fits each device that has these two ids.
    if (serial_.empty()) return true;
    if ((identity.flags & TEVSERIAL_IDENTITY_SERIAL) == 0) return false;
    std::string serial = Upper(identity.serialNumber);
    if (serial == serial_) return true;
    // A bridge's own bus adds the channel letter to the adapter's serial.
    bool ownBus = Upper(identity.bus) != "USB";
    // On such a bus the pattern serial "A5XK3RJT" matches "A5XK3RJTA": one character longer, the
    // same beginning, and a last letter from A to D.
    return ownBus && serial.size() == serial_.size() + 1 && serial.compare(0, serial_.size(), serial_) == 0 &&
           serial.back() >= 'A' && serial.back() <= 'D';
}

}  // namespace tev::discovery
