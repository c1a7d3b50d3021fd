// What a device instance id says about its device, and the names a host may
// give a port's device instead of its COM name. Pure text work: no registry,
// no Windows call, so every rule is a row of a table in the unit tests.
#pragma once

#include "tevserial.h"

#include <string>

namespace tev::discovery {

// The fields of a PortIdentity that the instance id alone decides: bus,
// vendorId, productId, interfaceNumber, serialNumber and the USB, SERIAL and
// INTERFACE bits. Fields it does not decide are left as they were.
void DescribeInstanceId(const std::string& instanceId, PortIdentity& identity);

// Copies text into a fixed field, cut to the field's size less one, terminated.
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, length);
    field[length] = '\0';
}

// The number of a "COMn" name (any case, an optional "\\.\" before it); 0
// for any other name.
unsigned int ComNumber(const char* name);

// A device as SetPortDevice names it.
class DevicePattern {
public:
    // false when text is none of the accepted forms (the pattern then matches
    // nothing).
    bool Parse(const std::string& text);
    bool Matches(const PortIdentity& identity) const;
    // Only an instance id or a serial number names one device; a bare
    // vendor and product id may match several attached at once.
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    std::string instanceId_;  // upper case; empty for the id form
    unsigned int vendorId_ = 0;
    unsigned int productId_ = 0;
    std::string serial_;  // upper case; empty when not given
};

}  // namespace tev::discovery
