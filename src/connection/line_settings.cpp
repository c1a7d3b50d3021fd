/*
 * Turns a port's speed, format and name into what the Windows comm calls take: a DCB, the
 * time-outs and a device path, and also into a key for telling whether two names mean one device.
 * The functions keep no changing state and call no driver; the caller applies the results. An
 * opening takes its path from DevicePathFor and claims the device under the DeviceIdentityOf of
 * that path, so different spellings of one port meet in the same claim.
 */
#include "connection/line_settings.h"

#include <cctype>

namespace tev::connection {

std::uint32_t BaudRateFromIndex(std::uint32_t code) {
    // Codes 14 to 16 are not in ascending order of speed; hosts rely on it.
    static const std::uint32_t kRates[] = {110,   300,   600,   1200,   2400,   4800,
                                           9600,  14400, 19200, 38400,  56000,  57600,
                                           115200, 230400, 128000, 256000};
    // Codes count from 1: 7 gives 9600 and 14 gives 230400, while 0 and 17 give 0, which an
    // opening refuses unless the format has its own speed.
    if (code < 1 || code > sizeof(kRates) / sizeof(kRates[0])) return 0;
    return kRates[code - 1];
}

void ApplyLineSettings(DCB& dcb, std::uint32_t bitsPerSecond, const LineFormat& format) {
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = bitsPerSecond;
    dcb.fBinary = 1;
    dcb.fParity = format.parity != NOPARITY ? 1 : 0;
    dcb.fOutxCtsFlow = format.flow == FlowControl::RtsCts ? 1 : 0;
    dcb.fOutxDsrFlow = format.flow == FlowControl::DtrDsr ? 1 : 0;
    // The handshake drives DTR itself, so dtrOn counts only without it; RTS below follows the same
    // rule.
    if (format.flow == FlowControl::DtrDsr) {
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    } else {
        dcb.fDtrControl = format.dtrOn ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    }
    bool xonXoff = format.flow == FlowControl::XonXoff;
    dcb.fOutX = xonXoff ? 1 : 0;
    dcb.fInX = xonXoff ? 1 : 0;
    if (xonXoff) {
        dcb.XonChar = kXonChar;
        dcb.XoffChar = kXoffChar;
        dcb.XonLim = kXonLimit;
        dcb.XoffLim = kXoffLimit;
    }
    dcb.fNull = 0;
    if (format.flow == FlowControl::RtsCts) {
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else {
        dcb.fRtsControl = format.rtsOn ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    dcb.ByteSize = format.dataBits;
    dcb.Parity = format.parity;
    dcb.StopBits = format.stopBits;
}

COMMTIMEOUTS PortTimeouts(std::uint32_t bitsPerSecond, std::uint32_t writeTimeoutMs) {
    COMMTIMEOUTS timeouts;
    // With both read totals 0, this makes a read return at once with the bytes already received,
    // even if there are none.
    timeouts.ReadIntervalTimeout = 0xFFFFFFFF;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    if (writeTimeoutMs != 0) {
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = writeTimeoutMs;
    } else {
        // Twice the time of the longest character (start, 8 data, parity, 2
        // stop bits) a byte, rounded up: a write that takes longer is held
        // up by the line, not by its length.
        const std::uint32_t kTwiceLongestCharacterBitMs = 2 * 12 * 1000;
        // At 9600 this is (24000 + 9599) / 9600 = 3 ms a byte, at 115200 it is 1. A speed of 0
        // must not reach the division.
        timeouts.WriteTotalTimeoutMultiplier =
            bitsPerSecond == 0 ? 0 : (kTwiceLongestCharacterBitMs + bitsPerSecond - 1) / bitsPerSecond;
        timeouts.WriteTotalTimeoutConstant = kDefaultWriteSlackMs;
    }
    return timeouts;
}

std::string DevicePathFor(const std::string& portName) {
    // Windows opens COM10 and above only by the prefixed form, which works for COM1 to COM9 too.
    // COM alone, or COM3 with a colon after it, passes unchanged.
    bool comWithNumber = portName.size() > 3 &&
                         std::toupper(static_cast<unsigned char>(portName[0])) == 'C' &&
                         std::toupper(static_cast<unsigned char>(portName[1])) == 'O' &&
                         std::toupper(static_cast<unsigned char>(portName[2])) == 'M';
    for (std::size_t i = 3; comWithNumber && i < portName.size(); ++i) {
        comWithNumber = portName[i] >= '0' && portName[i] <= '9';
    }
    return comWithNumber ? "\\\\.\\" + portName : portName;
}

std::string DeviceIdentityOf(const std::string& portName) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    std::string identity = portName;
    bool localDevice = identity.size() >= 4 && separator(identity[0]) && separator(identity[1]) &&
                       (identity[2] == '.' || identity[2] == '?') && separator(identity[3]);
    bool objectManager = identity.size() >= 4 && identity[0] == '\\' && identity[1] == '?' &&
                         identity[2] == '?' && identity[3] == '\\';
    // Both prefixes are four characters long, so \\.\COM3 becomes COM3.
    if (localDevice || objectManager) identity.erase(0, 4);
    // Windows drops trailing dots and spaces from the last part of a name,
    // as long as something of it is left.
    std::size_t lastPart = identity.find_last_of("\\/");
    // Keeps the last separator and one character after it: in a\b.. the separator is at index 1,
    // so 3 characters stay, a\b.
    std::size_t keep = lastPart == std::string::npos ? 1 : lastPart + 2;
    while (identity.size() > keep && (identity.back() == '.' || identity.back() == ' ')) {
        identity.pop_back();
    }
    for (char& c : identity) {
        // Only a to z are raised, whatever the locale, so com3 and COM3 give one identity.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return identity;
}

}  // namespace tev::connection
