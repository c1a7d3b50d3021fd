// Command line of tevserial-monitor: arguments in, options or an error out.
// Kept free of Windows calls so that it can be checked by a table.
#ifndef TEV_TOOLS_MONITOR_OPTIONS_H
#define TEV_TOOLS_MONITOR_OPTIONS_H

#include "line_text.h"

#include <string>
#include <vector>

namespace monitor {

enum class Action { Help, List, Watch, Open, Trace };
enum class DataFormat { Both, Text, Hex };

struct Options {
    Action action = Action::Help;
    std::string portName;          // the name the port is registered under
    std::string device;            // --device: the identity it opens; "" opens portName
    bool verbose = false;          // list -v: every field of each port
    unsigned baudCode = 7;         // 9600 bps
    unsigned bitsPerSecond = 0;    // a speed no baud code has; 0: the code's
    bool hasCharFormat = false;    // --format 7E1 and the like
    linetext::CharFormat charFormat;
    bool hasFlow = false;
    unsigned flow = 0;             // 0 none, 1 RTS/CTS, 2 DTR/DSR, 3 XON/XOFF
    int dtr = -1;                  // 1 on, 0 off, -1 not given
    int rts = -1;
    bool reconnect = false;        // open the port again when its device is back
    unsigned reconnectMs = 0;      // 0: the library's default
    unsigned replyTimeoutMs = 0;   // 0: no re-sends
    unsigned retryCount = 0;
    bool hasFrame = false;
    std::vector<unsigned char> frame;
    unsigned char command = 0;     // SerialData.command of every frame sent
    unsigned delayMs = 0;          // before the first send
    unsigned intervalMs = 0;       // 0: the frame is sent once (and on Enter)
    unsigned sendCount = 0;        // 0: no limit
    double durationS = 0.0;        // 0: until Ctrl-C (open and watch)
    DataFormat format = DataFormat::Both;
    bool allEvents = false;        // print every repeated "Retry Over"
    bool readInput = true;         // lines typed on stdin are sent

    // trace FILE
    std::string tracePath;
    bool follow = false;           // keep reading as the library writes
    std::string tracePort;         // only this port's records; "" all
    unsigned traceBytes = 0;       // bytes of a block shown; 0 all the trace holds

    // Whether the port's line differs from the library's fixed one.
    bool ChoosesLine() const {
        return bitsPerSecond != 0 || hasCharFormat || hasFlow || dtr != -1 || rts != -1;
    }
};

struct ParseResult {
    bool ok = false;
    Options options;
    std::string error;  // set when ok is false
};

// args are the arguments after the program name.
ParseResult ParseArguments(const std::vector<std::string>& args);

// Text with the escapes \r \n \t \0 \\ \" and \xNN into bytes.
bool DecodeEscapedText(const std::string& text, std::vector<unsigned char>* bytes,
                       std::string* error);

// Hex digits, optionally separated by spaces, commas, colons or "0x"
// prefixes ("57 0D", "570d", "0x57,0x0D") into bytes.
bool DecodeHexText(const std::string& text, std::vector<unsigned char>* bytes, std::string* error);

// A device as --device takes it: "VID:PID" or "VID:PID:SERIAL" with 1 to 4
// hex digits each (written back with 4, in capitals, as the library wants
// them), or a device instance id (it has a backslash), taken as it is.
bool ParseDevice(const std::string& text, std::string* device, std::string* error);

// Baud code for a code (1..16) or a rate in bits per second (9600); 0 if none.
unsigned BaudCodeFromText(const std::string& text);

// A speed in bits per second that no baud code has (50 to 10000000); 0 if
// the text is not one.
unsigned OtherRateFromText(const std::string& text);

// Bits per second of a baud code, 0 for codes outside 1..16.
unsigned BaudRateOfCode(unsigned code);

const char* UsageText();

}  // namespace monitor

#endif
