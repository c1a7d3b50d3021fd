// Line formats as people write them ("7E1", "8N1", "5N1.5") and handshake
// names, for the command lines of the monitor and the scale simulator. Pure,
// so that both can be checked by a table. The values are those of the
// Windows DCB (and of LineSettings in tevserial.h).
#ifndef TEV_TOOLS_LINE_TEXT_H
#define TEV_TOOLS_LINE_TEXT_H

#include <string>

namespace linetext {

struct CharFormat {
    unsigned dataBits = 8;
    unsigned parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    unsigned stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

// Data bits 5..8, a parity letter (N, O, E, M, S, either case) and stop bits
// 1, 1.5 or 2. false for anything else.
bool ParseCharFormat(const std::string& text, CharFormat* format);
// The same text back, e.g. "7E1".
std::string CharFormatName(const CharFormat& format);

// none, rtscts, dtrdsr, xonxoff: 0..3. false for anything else.
bool ParseFlow(const std::string& text, unsigned* flow);
const char* FlowName(unsigned flow);

// on or off.
bool ParseOnOff(const std::string& text, bool* on);

}  // namespace linetext

#endif
