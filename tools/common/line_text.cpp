/*
 * Converts between the short texts of a command line and the numbers of a serial line, in both
 * directions. The parsers for formats and handshakes share two tables with the functions that give
 * the names back; the position of an entry in its table is its value, so reordering one changes
 * both directions. A parser writes its result only on success, and a value outside the tables is
 * named with a question mark.
 */
#include "line_text.h"

#include <cctype>

namespace linetext {
namespace {

const char kParityLetters[] = "NOEMS";
const char* const kFlowNames[] = {"none", "rtscts", "dtrdsr", "xonxoff"};

}  // namespace

bool ParseCharFormat(const std::string& text, CharFormat* format) {
    if (text.size() < 3 || text[0] < '5' || text[0] > '8') return false;
    // Filled in aside, so that a refused text leaves the caller's format as it was: "7E3" gets as
    // far as parity 2 before its stop bits fail.
    CharFormat parsed;
    parsed.dataBits = static_cast<unsigned>(text[0] - '0');
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    bool found = false;
    for (unsigned i = 0; kParityLetters[i] != '\0'; ++i) {
        if (kParityLetters[i] == letter) {
            parsed.parity = i;
            found = true;
        }
    }
    if (!found) return false;
    const std::string stop = text.substr(2);
    if (stop == "1") parsed.stopBits = 0;
    else if (stop == "1.5") parsed.stopBits = 1;
    else if (stop == "2") parsed.stopBits = 2;
    else return false;
    *format = parsed;
    return true;
}

std::string CharFormatName(const CharFormat& format) {
    static const char* const kStops[] = {"1", "1.5", "2"};
    std::string name(1, static_cast<char>('0' + format.dataBits));
    name += format.parity < 5 ? kParityLetters[format.parity] : '?';
    name += format.stopBits < 3 ? kStops[format.stopBits] : "?";
    return name;
}

bool ParseFlow(const std::string& text, unsigned* flow) {
    for (unsigned i = 0; i < sizeof kFlowNames / sizeof kFlowNames[0]; ++i) {
        if (text == kFlowNames[i]) {
            *flow = i;
            return true;
        }
    }
    return false;
}

const char* FlowName(unsigned flow) {
    return flow < sizeof kFlowNames / sizeof kFlowNames[0] ? kFlowNames[flow] : "?";
}

bool ParseOnOff(const std::string& text, bool* on) {
    if (text != "on" && text != "off") return false;
    *on = text == "on";
    return true;
}

}  // namespace linetext
