// The LineSettings record the unit and the integration tests hand the
// library: this version's size, DTR and RTS off.
#pragma once

#include "tevserial.h"

namespace tevtest {

// bitsPerSecond 0: the speed of the port's baud code.
inline LineSettings Line(unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                         unsigned char flow = TEVSERIAL_FLOW_NONE, unsigned bitsPerSecond = 0) {
    LineSettings line{};
    line.size = sizeof line;
    line.bitsPerSecond = bitsPerSecond;
    line.dataBits = dataBits;
    line.parity = parity;
    line.stopBits = stopBits;
    line.flowControl = flow;
    return line;
}

}  // namespace tevtest
