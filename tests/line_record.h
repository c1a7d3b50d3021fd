// The LineSettings and LineWatch records the unit and the integration tests
// hand the library: this version's size, DTR and RTS off.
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

// reconnectMs 0: the library's default interval.
inline LineWatch Watch(unsigned events, unsigned reconnect = 0, unsigned reconnectMs = 0) {
    LineWatch watch{};
    watch.size = sizeof watch;
    watch.events = events;
    watch.reconnect = reconnect;
    watch.reconnectMs = reconnectMs;
    return watch;
}

}  // namespace tevtest
