// A port's line as the host chose it: speed, character format, handshake and
// the levels of DTR and RTS (ApplyLineSettings writes it into a DCB).
// A port whose host never chose one keeps the default, which gives exactly
// the line the library has always opened: 8N1, no flow control, DTR and RTS
// off, the speed of the baud code.
#pragma once

#include "tevserial.h"

#include <windows.h>

#include <cstdint>

namespace tev::connection {

enum class FlowControl : std::uint8_t { None = 0, RtsCts = 1, DtrDsr = 2, XonXoff = 3 };

struct LineFormat {
    // 0: the speed of the port's baud code.
    std::uint32_t bitsPerSecond = 0;
    std::uint8_t dataBits = 8;
    std::uint8_t parity = NOPARITY;     // NOPARITY .. SPACEPARITY
    std::uint8_t stopBits = ONESTOPBIT;  // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    FlowControl flow = FlowControl::None;
    bool dtrOn = false;
    bool rtsOn = false;

    bool operator==(const LineFormat& other) const {
        return bitsPerSecond == other.bitsPerSecond && dataBits == other.dataBits &&
               parity == other.parity && stopBits == other.stopBits && flow == other.flow &&
               dtrOn == other.dtrOn && rtsOn == other.rtsOn;
    }
    bool operator!=(const LineFormat& other) const { return !(*this == other); }
};

// Whether a driver could take the format at all: data bits 5 to 8, a known
// parity, stop bits and handshake, and none of the combinations Windows
// defines as invalid (5 data bits with 2 stop bits, 6 to 8 with 1.5).
bool ValidLineFormat(const LineFormat& format);

// The line a host's record asks for; false when the record is not one this
// version reads (null, or another size) or a DTR or RTS level other than 0
// and 1. The other values are checked by ValidLineFormat.
bool LineFormatFromRecord(const LineSettings* record, LineFormat* format);
// Fills a record of this version's size.
void LineFormatToRecord(const LineFormat& format, LineSettings* record);

// The line speed the format gives a port with this baud code.
std::uint32_t LineRate(const LineFormat& format, std::uint32_t baudCode);

// XON/XOFF: the usual characters (DC1, DC3); the handshake stops the device
// when fewer than kXoffLimit bytes of the input queue are free and starts it
// again once no more than kXonLimit bytes are queued.
constexpr char kXonChar = 0x11;
constexpr char kXoffChar = 0x13;
constexpr WORD kXoffLimit = 1024;
constexpr WORD kXonLimit = 1024;

}  // namespace tev::connection
