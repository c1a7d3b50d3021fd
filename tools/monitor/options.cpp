/*
 * Turns the words of the command line into a ParseResult: either options with ok set, or an error
 * text and nothing else of use. ParseArguments chooses by the first word, handles help, list,
 * watch and open itself, and passes trace on to ParseTrace. Both walk the words once from left to
 * right, giving values to small helpers that report failure by returning false or 0, which the
 * caller turns into a message through Fail. Rules that span several options are checked after the
 * walk, so the order of options does not matter to them. Nothing is kept between calls; the baud
 * table is constant.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>

namespace monitor {

namespace {

// The position is the code minus one: code 1 is 110, code 7 is 9600, code 16 is 256000. The table
// is not sorted by rate (230400 is code 14, 128000 is code 15), so sorting it or inserting a rate
// in the middle would change what existing codes mean.
const unsigned kBaudRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,   14400,
                               19200, 38400, 56000, 57600, 115200, 230400, 128000, 256000};

// Both cases of letter are accepted. The -1 for any other character lets callers test a character
// and get its value in one call.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole unsigned number in decimal, or hex with 0x, not above max.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
    // strtoul itself would accept a sign, and turn "-1" into a huge positive number instead of
    // failing, so signs are refused before it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // More than two characters are required, so a bare "0x" is read as decimal, stops at the x and
    // is refused below.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* start = text.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    // The base is given explicitly rather than left to strtoul, so a leading zero does not mean
    // octal: "010" is ten.
    const unsigned long parsed = std::strtoul(start, &end, hex ? 16 : 10);
    // Refuses text without digits and text with something after them, such as "9600bps". A number
    // too big for unsigned long comes back as ULONG_MAX, which is above every max passed in this
    // file, so overflow is caught by the same comparison.
    if (end == start || *end != '\0' || parsed > max) return false;
    *value = parsed;
    return true;
}

// Takes fractions such as "1.5" and accepts zero. On failure *value is left as it was, so callers
// can pass the option field directly.
bool ParseSeconds(const std::string& text, double* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod also reads "nan" and "inf". Writing the test as !(parsed >= 0) refuses NaN, for which
    // every comparison is false, and the upper limit refuses infinity.
    if (end == text.c_str() || *end != '\0' || !(parsed >= 0) || parsed > 1e7) return false;
    *value = parsed;
    return true;
}

// Builds a fresh result, so options gathered before the error are dropped and ok is not set.
ParseResult Fail(const std::string& error) {
    ParseResult result;
    result.error = error;
    return result;
}

// trace FILE [--follow] [--port NAME] [--bytes N] [--all-events] [--duration S]
ParseResult ParseTrace(const std::vector<std::string>& args) {
    ParseResult result;
    Options& options = result.options;
    options.action = Action::Trace;
    // args[0] is the word trace itself, and the file has to come straight after it. A leading dash
    // is taken as an option in the wrong place, not as a file name.
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') return Fail("trace needs a trace file");
    options.tracePath = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = name.find('=');
        // Splits --name=value at the first equals sign, so the value may contain more of them.
        // Words without the two dashes stay whole and are refused as unknown below.
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        if (name == "--follow" || name == "--all-events") {
            if (hasValue) return Fail(name + " takes no value");
            (name == "--follow" ? options.follow : options.allEvents) = true;
            continue;
        }
        // The name is checked before a value is fetched, so a misspelt last option is reported as
        // unknown and not as missing its value. It also means the final else below can only be
        // --duration.
        if (name != "--port" && name != "--bytes" && name != "--duration") {
            return Fail("unknown option " + name + " for trace");
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return Fail("missing value for " + name);
            // The next word is taken whatever it looks like, even with a leading dash, and
            // advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        }
        unsigned long number = 0;
        if (name == "--port") {
            if (value.empty()) return Fail("--port needs a port name");
            options.tracePort = value;
        } else if (name == "--bytes") {
            // Zero is accepted here. The limit of 1000000000 keeps the number within a 32-bit
            // unsigned for the cast.
            if (!ParseNumber(value, 1000000000UL, &number)) return Fail("bad byte count for --bytes: " + value);
            options.traceBytes = static_cast<unsigned>(number);
        } else if (!ParseSeconds(value, &options.durationS)) {
            return Fail("bad duration in seconds: " + value);
        }
    }
    // Checked after the loop so that --follow may come after --duration. A duration of 0 passes
    // without --follow.
    if (options.durationS > 0 && !options.follow) return Fail("--duration with trace needs --follow");
    result.ok = true;
    return result;
}

}  // namespace

// The inverse of the table search in BaudCodeFromText. Codes outside 1..16 give 0, which is not a
// rate in the table.
unsigned BaudRateOfCode(unsigned code) {
    return code >= 1 && code <= 16 ? kBaudRates[code - 1] : 0;
}

// One text serves for both codes and rates: "7" and "9600" both give 7, while "31250" gives 0. The
// two cannot clash, because the lowest rate in the table, 110, is above the highest code, 16.
unsigned BaudCodeFromText(const std::string& text) {
    unsigned long value = 0;
    if (!ParseNumber(text, 10000000, &value)) return 0;
    if (value >= 1 && value <= 16) return static_cast<unsigned>(value);
    for (unsigned code = 1; code <= 16; ++code) {
        if (kBaudRates[code - 1] == value) return code;
    }
    return 0;
}

// Returns a rate only when no baud code covers it: "31250" gives 31250, but "9600" gives 0 because
// it has code 7. Numbers from 17 to 49 are neither a code nor an accepted rate, so both functions
// return 0 for them.
unsigned OtherRateFromText(const std::string& text) {
    unsigned long value = 0;
    if (!ParseNumber(text, 10000000, &value) || value < 50 || BaudCodeFromText(text) != 0) return 0;
    return static_cast<unsigned>(value);
}

// Empty text succeeds with no bytes. On failure *bytes holds what was decoded before the bad
// escape, so it is usable only when the result is true.
bool DecodeEscapedText(const std::string& text, std::vector<unsigned char>* bytes,
                       std::string* error) {
    bytes->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            bytes->push_back(static_cast<unsigned char>(c));
            continue;
        }
        // Steps onto the character after the backslash; reaching the end here means there is none,
        // and text[i] below must not be used.
        if (++i == text.size()) {
            *error = "a backslash ends the text";
            return false;
        }
        switch (text[i]) {
            case 'r': bytes->push_back('\r'); break;
            case 'n': bytes->push_back('\n'); break;
            case 't': bytes->push_back('\t'); break;
            // A single zero byte, not the start of an octal number: \012 gives a zero byte
            // followed by the characters 1 and 2.
            case '0': bytes->push_back('\0'); break;
            case '\\': bytes->push_back('\\'); break;
            case '"': bytes->push_back('"'); break;
            case 'x': {
                // Each digit is checked against the end of the text, so a cut-off escape such as
                // \x4 yields -1 and fails below instead of reading past the end.
                const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    *error = "\\x needs two hex digits";
                    return false;
                }
                bytes->push_back(static_cast<unsigned char>(high * 16 + low));
                // i stands on the x; this moves it to the second digit and the loop steps past
                // that. Exactly two digits are used, so \x414 is the byte 0x41 followed by the
                // character 4.
                i += 2;
                break;
            }
            default:
                *error = std::string("unknown escape \\") + text[i];
                return false;
        }
    }
    return true;
}

// Reads digits in pairs, with high holding the first digit of an unfinished byte and -1 between
// bytes. "57 0D", "570D" and "0x57,0x0D" all give the bytes 0x57 and 0x0D.
bool DecodeHexText(const std::string& text, std::vector<unsigned char>* bytes, std::string* error) {
    bytes->clear();
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Separators are skipped only between bytes. In "5 7" the space arrives while high is 5,
        // so it falls through to the digit test and is reported as an odd number of digits.
        if (high < 0 && (c == ' ' || c == ',' || c == ':' || c == '\t')) continue;
        // This has to come before the digit test, or the 0 of a 0x prefix would be taken as the
        // first half of a byte.
        if (high < 0 && c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) {
            *error = high < 0 ? std::string("not a hex digit: ") + c : "odd number of hex digits";
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            // For "57" this is 5 * 16 + 7 = 87, that is 0x57.
            bytes->push_back(static_cast<unsigned char>(high * 16 + digit));
            high = -1;
        }
    }
    // The text ended with half a byte pending, as in "57 0".
    if (high >= 0) {
        *error = "odd number of hex digits";
        return false;
    }
    return true;
}

// Brings ids to one spelling, four upper-case hex digits: "403:6001" becomes "0403:6001". *device
// is written only on success.
bool ParseDevice(const std::string& text, std::string* device, std::string* error) {
    // A backslash marks a device instance id, which is passed on unchanged. It is tested first, so
    // colons inside such an id are not taken as separators.
    if (text.find('\\') != std::string::npos) {
        *device = text;
        return true;
    }
    const size_t first = text.find(':');
    // Without a first colon there is no second either; adding 1 to npos would wrap to 0 and start
    // the search over.
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (first == std::string::npos) {
        *error = "give VID:PID or VID:PID:SERIAL in hex (e.g. 0403:6001), or a device instance id: " + text;
        return false;
    }
    std::string out;
    const std::string ids[2] = {text.substr(0, first),
                                text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                  : second - first - 1)};
    for (const std::string& id : ids) {
        bool hex = !id.empty() && id.size() <= 4;
        // HexDigit is checked for every character because strtoul below would stop quietly at the
        // first bad one.
        for (char c : id) hex = hex && HexDigit(c) >= 0;
        if (!hex) {
            *error = "a vendor or product id is 1 to 4 hex digits, not \"" + id + "\"";
            return false;
        }
        char padded[8];
        // The id is known to be 1 to 4 hex digits, so the value is at most FFFF and fits the
        // buffer with its ending zero.
        std::snprintf(padded, sizeof padded, "%04X", static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 16)));
        out += out.empty() ? padded : std::string(":") + padded;
    }
    if (second != std::string::npos) {
        const std::string serial = text.substr(second + 1);
        // A third colon lands in the serial and is refused here, as is an empty serial after a
        // trailing colon. The serial keeps its case, unlike the ids.
        if (serial.empty() || serial.find_first_of(" \t:") != std::string::npos) {
            *error = "a serial number after the second colon, without spaces or colons: " + text;
            return false;
        }
        out += ":" + serial;
    }
    *device = out;
    return true;
}

// Expects the words after the program name, so args[0] is the command.
ParseResult ParseArguments(const std::vector<std::string>& args) {
    if (args.empty()) return Fail("no command given");
    ParseResult result;
    Options& options = result.options;
    const std::string& action = args[0];
    if (action == "--help" || action == "-h" || action == "help") {
        if (args.size() > 1) return Fail("help takes no arguments");
        options.action = Action::Help;
        result.ok = true;
        return result;
    }
    if (action == "list" || action == "watch") {
        options.action = action == "list" ? Action::List : Action::Watch;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "-v" || args[i] == "--verbose") {
                options.verbose = true;
            } else if (action == "watch" && (args[i] == "--duration" || args[i].compare(0, 11, "--duration=") == 0)) {
                std::string value;
                // The bare word --duration is 10 characters long, so anything longer has the
                // equals sign and its value starts at 11. An empty value after the sign is refused
                // by ParseSeconds.
                if (args[i].size() > 10) {
                    value = args[i].substr(11);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return Fail("missing value for --duration");
                }
                if (!ParseSeconds(value, &options.durationS)) return Fail("bad duration in seconds: " + value);
            } else {
                return Fail(action + " takes only -v" + (action == "watch" ? " and --duration" : "") +
                            ", not " + args[i]);
            }
        }
        result.ok = true;
        return result;
    }
    if (action == "trace") return ParseTrace(args);
    if (action != "open") return Fail("unknown command " + action);
    options.action = Action::Open;
    // The name may be left out when --device names the port instead.
    size_t first = 1;
    // A second word that starts with a dash is left for the option loop, and portName stays empty
    // until the check after it.
    if (args.size() >= 2 && !args[1].empty() && args[1][0] != '-') {
        options.portName = args[1];
        first = 2;
    }

    // These record that an option was given at all, which its value cannot show: --delay 0 still
    // counts as given and needs a frame.
    bool sawSend = false, sawInterval = false, sawCount = false, sawDelay = false;
    for (size_t i = first; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        // --reconnect takes a time only in the form --reconnect=MS. The bare word is handled here
        // and does not consume the next word, so in "--reconnect 1000" the 1000 is refused as an
        // unknown option.
        if (name == "--all-events" || name == "--no-input" || (name == "--reconnect" && !hasValue)) {
            if (hasValue) return Fail(name + " takes no value");
            if (name == "--all-events") options.allEvents = true;
            else if (name == "--reconnect") options.reconnect = true;
            else options.readInput = false;
            continue;
        }
        // A new option that takes a value has to be added both here and in the chain below; a name
        // listed only here would have its value read and ignored.
        const bool known = name == "--baud" || name == "--timeout" || name == "--retries" ||
                           name == "--send" || name == "--send-hex" || name == "--command" ||
                           name == "--delay" || name == "--interval" || name == "--count" ||
                           name == "--duration" || name == "--format" || name == "--show" ||
                           name == "--line" || name == "--flow" ||
                           name == "--dtr" || name == "--rts" || name == "--reconnect" ||
                           name == "--device";
        if (!known) return Fail("unknown option " + name);
        if (!hasValue) {
            if (i + 1 >= args.size()) return Fail("missing value for " + name);
            value = args[++i];
        }
        unsigned long number = 0;
        std::string why;
        if (name == "--baud") {
            const unsigned code = BaudCodeFromText(value);
            // A rate with a code clears bitsPerSecond, so a later --baud 9600 replaces an earlier
            // --baud 31250. A rate without a code goes into bitsPerSecond and leaves baudCode
            // untouched.
            options.bitsPerSecond = code == 0 ? OtherRateFromText(value) : 0;
            if (code == 0 && options.bitsPerSecond == 0) return Fail("bad baud code or rate: " + value);
            if (code != 0) options.baudCode = code;
        } else if (name == "--timeout") {
            if (!ParseNumber(value, 65535, &number)) return Fail("bad reply time-out (0..65535 ms): " + value);
            options.replyTimeoutMs = static_cast<unsigned>(number);
        } else if (name == "--retries") {
            if (!ParseNumber(value, 65535, &number)) return Fail("bad retry count (0..65535): " + value);
            options.retryCount = static_cast<unsigned>(number);
        } else if (name == "--send" || name == "--send-hex") {
            // Both options fill the same frame, and decoding starts by clearing it, so a second
            // one would replace the first.
            if (sawSend) return Fail("only one of --send and --send-hex, once");
            sawSend = true;
            const bool ok = name == "--send" ? DecodeEscapedText(value, &options.frame, &why)
                                             : DecodeHexText(value, &options.frame, &why);
            if (!ok) return Fail("bad frame for " + name + ": " + why);
            // Kept apart from the frame's length, since an empty --send text decodes to a frame of
            // no bytes.
            options.hasFrame = true;
        } else if (name == "--command") {
            if (!ParseNumber(value, 255, &number)) return Fail("bad command byte (0..255): " + value);
            options.command = static_cast<unsigned char>(number);
        } else if (name == "--delay") {
            // The limit is 24 hours in milliseconds, shared with --interval and --reconnect. Zero
            // is allowed here but not for those two.
            if (!ParseNumber(value, 86400000, &number)) return Fail("bad delay in ms: " + value);
            options.delayMs = static_cast<unsigned>(number);
            sawDelay = true;
        } else if (name == "--interval") {
            if (!ParseNumber(value, 86400000, &number) || number == 0) return Fail("bad interval in ms: " + value);
            options.intervalMs = static_cast<unsigned>(number);
            sawInterval = true;
        } else if (name == "--count") {
            // The limit stays below 4294967295, the largest 32-bit unsigned, so the cast loses
            // nothing.
            if (!ParseNumber(value, 4000000000UL, &number) || number == 0) return Fail("bad send count: " + value);
            options.sendCount = static_cast<unsigned>(number);
            sawCount = true;
        } else if (name == "--duration") {
            if (!ParseSeconds(value, &options.durationS)) return Fail("bad duration in seconds: " + value);
        } else if (name == "--show" || name == "--line" || name == "--format") {
            // --format, the older spelling, takes either; the value tells which.
            const bool shown = value == "both" || value == "text" || value == "hex";
            // "--format text" is taken here and "--format 7E1" goes on to the next branch. --line
            // skips this test and --show skips the next, so "--show 7E1" ends in the --show
            // message.
            if (name != "--line" && shown) {
                options.format = value == "both" ? DataFormat::Both : value == "text" ? DataFormat::Text : DataFormat::Hex;
            } else if (name != "--show" && linetext::ParseCharFormat(value, &options.charFormat)) {
                options.hasCharFormat = true;
            } else if (name == "--show") {
                return Fail("bad --show (both, text or hex): " + value);
            } else if (name == "--line") {
                return Fail("bad --line (data bits 5..8, parity N O E M S, stop bits 1, 1.5 or 2, e.g. 7E1): " + value);
            } else {
                return Fail("bad --format (both, text, hex, or a line such as 7E1 or 8N2): " + value);
            }
        } else if (name == "--flow") {
            if (!linetext::ParseFlow(value, &options.flow)) {
                return Fail("bad flow control (none, rtscts, dtrdsr or xonxoff): " + value);
            }
            options.hasFlow = true;
        } else if (name == "--reconnect") {
            if (!ParseNumber(value, 86400000, &number) || number == 0) {
                return Fail("bad time between attempts for --reconnect in ms: " + value);
            }
            options.reconnect = true;
            options.reconnectMs = static_cast<unsigned>(number);
        } else if (name == "--device") {
            // An empty device can stand for "not given yet" because ParseDevice does not succeed
            // with an empty result.
            if (!options.device.empty()) return Fail("--device is given once");
            if (!ParseDevice(value, &options.device, &why)) return Fail("bad --device: " + why);
        } else if (name == "--dtr" || name == "--rts") {
            bool on = false;
            if (!linetext::ParseOnOff(value, &on)) return Fail("bad level for " + name + " (on or off): " + value);
            (name == "--dtr" ? options.dtr : options.rts) = on ? 1 : 0;
        }
    }
    // Done after the loop because --device may stand anywhere among the options. When both are
    // given, the name from the command line is kept.
    if (options.portName.empty()) {
        if (options.device.empty()) return Fail("open needs a port name or --device");
        // Registered under the identity itself: every line it prints names the device.
        options.portName = options.device;
    }
    if ((sawInterval || sawCount || sawDelay) && !options.hasFrame) {
        return Fail("--delay, --interval and --count need a frame (--send or --send-hex)");
    }
    result.ok = true;
    return result;
}

// The ranges, names and defaults in this text are written by hand and not taken from the parser,
// so a change to an option or limit above has to be repeated here. The result is a string literal,
// which the caller must not free.
const char* UsageText() {
    return "usage: tevserial-monitor list [-v]\n"
           "       tevserial-monitor watch [-v] [--duration S]\n"
           "       tevserial-monitor open NAME [options]\n"
           "       tevserial-monitor open --device VID:PID[:SERIAL] [options]\n"
           "       tevserial-monitor trace FILE [--follow] [--port NAME] [--bytes N]\n"
           "\n"
           "list              print the serial ports of this machine, attached or not, one\n"
           "                  line each: name, present or absent, the USB device as\n"
           "                  --device takes it (VID:PID:SERIAL) or the bus, friendly name\n"
           "  -v              every field of each port: manufacturer, bus, instance id,\n"
           "                  vendor and product id, serial number, interface, location\n"
           "watch             print each port as it appears or goes away, until Ctrl-C or\n"
           "                  --duration S seconds (-v: every field of each)\n"
           "open NAME         connect to port NAME, print every state event and every\n"
           "                  received block until Ctrl-C or --duration. NAME is a COM\n"
           "                  port (COM3) or a serial device server on the network:\n"
           "                  tcp://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (RFC 2217,\n"
           "                  which also carries the line settings and modem lines);\n"
           "                  HOST is a name, an IPv4 address or [an IPv6 address]\n"
           "  --device ID     open the COM port that this device has now, found by its\n"
           "                  USB ids in hex, VID:PID or VID:PID:SERIAL (e.g. 0403:6001 or\n"
           "                  0403:6001:A5XK3RJT), or by its device instance id; with\n"
           "                  --reconnect the port follows the device to a new COM number.\n"
           "                  NAME may then be left out: the port is named after ID\n"
           "  --baud CODE     baud code 1..16 or a rate such as 9600 (default 7, 9600 bps);\n"
           "                  any other rate (e.g. 31250) is asked of the driver as it is\n"
           "  --timeout MS    reply time-out before a re-send, 0..65535 (default 0: none)\n"
           "  --retries N     re-sends before \"Retry Over\", 0..65535 (default 0: none)\n"
           "  --send TEXT     frame to send, with escapes \\r \\n \\t \\0 \\\\ \\\" \\xNN\n"
           "  --send-hex HEX  frame to send as hex bytes, e.g. \"57 0D\"\n"
           "  --command BYTE  command byte of every frame sent (default 0)\n"
           "  --delay MS      wait this long after connecting before the first send\n"
           "  --interval MS   send the frame again every MS ms (default: once)\n"
           "  --count N       stop sending after N frames\n"
           "  --duration S    disconnect after S seconds (default: at Ctrl-C)\n"
           "  --line F        the line's character format: data bits 5..8, parity\n"
           "                  N O E M S, stop bits 1, 1.5 or 2, e.g. 7E1 (default 8N1)\n"
           "  --show F        how received data is printed: both, text or hex (default both)\n"
           "  --format F      the older spelling of both: --show for both, text or hex,\n"
           "                  --line for anything else\n"
           "  --flow F        handshake: none (default), rtscts, dtrdsr or xonxoff\n"
           "  --dtr on|off    DTR level (default off)\n"
           "  --rts on|off    RTS level (default off)\n"
           "                  (--line, --flow, --dtr, --rts and a rate without a baud code\n"
           "                  set the line: a COM port or rfc2217:// carries them to the\n"
           "                  device; over tcp:// the device server's own settings apply)\n"
           "  --reconnect     when the device goes away, open the port again as soon as\n"
           "                  it is back (every 500 ms; --reconnect=MS for another time)\n"
           "  --all-events    print every repeated \"Retry Over\" instead of a count\n"
           "  --no-input      do not read stdin (otherwise an empty line sends the frame\n"
           "                  again and any other line is sent as a frame, with escapes)\n"
           "\n"
           "trace FILE        print a trace the library wrote (TEVSERIAL_TRACE=FILE):\n"
           "                  times from the first record, --> bytes out, <-- bytes in\n"
           "  --follow        keep printing as the trace grows, into the next file\n"
           "                  when it rolls over, until Ctrl-C (or --duration S)\n"
           "  --port NAME     only the records of port NAME\n"
           "  --bytes N       show at most N bytes of each block (default: all)\n"
           "  --all-events    print every repeated \"Retry Over\" instead of a count\n";
}

}  // namespace monitor
