// The monitor's command line: which lines are accepted, what they mean, and
// which are refused (the monitor then prints its usage and exits with 2).
#include "identity_text.h"
#include "options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using monitor::Action;
using monitor::DataFormat;
using monitor::Options;
using monitor::ParseArguments;
using Bytes = std::vector<unsigned char>;

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    // Extraction skips runs of blanks and never yields an empty word, which is why the empty
    // argument needs a marker of its own.
    for (std::string word; in >> word;) words.push_back(word == "''" ? std::string() : word);
    return words;
}

// One accepted line and a look at the options it gives. check is a plain function pointer, so the
// lambdas in the table must not capture anything. A check tests just the fields its line is about.
struct GoodLine {
    const char* line;
    void (*check)(const Options&);
};

// Each row is parsed from scratch, so the same line may stand here more than once with different
// checks. Backslashes are doubled for C++ alone: "W\\r" reaches the parser as W, a backslash and
// r, and the parser has to decode the escape.
const GoodLine kGoodLines[] = {
    {"list", [](const Options& o) { EXPECT_EQ(o.action, Action::List); }},
    {"trace C:\\traces\\scale.trace", [](const Options& o) {
         // With the file name alone, the remaining trace options keep their defaults: no port
         // filter text, a byte count of 0 and no following.
         EXPECT_EQ(o.action, Action::Trace);
         EXPECT_EQ(o.tracePath, "C:\\traces\\scale.trace");
         EXPECT_FALSE(o.follow);
         EXPECT_EQ(o.tracePort, "");
         EXPECT_EQ(o.traceBytes, 0u);
         EXPECT_FALSE(o.allEvents);
     }},
    {"trace t.trace --follow --port COM5 --bytes=32 --all-events --duration 2.5", [](const Options& o) {
         // Covers both ways to give a value, as the next word (--port COM5) and after an equals
         // sign (--bytes=32). --duration is accepted here because --follow is present; kBadLines
         // has the same option refused without it. 2.5 has an exact binary form, so comparing
         // doubles with EXPECT_EQ holds.
         EXPECT_TRUE(o.follow);
         EXPECT_EQ(o.tracePort, "COM5");
         EXPECT_EQ(o.traceBytes, 32u);
         EXPECT_TRUE(o.allEvents);
         EXPECT_EQ(o.durationS, 2.5);
     }},
    {"--help", [](const Options& o) { EXPECT_EQ(o.action, Action::Help); }},
    {"list -v", [](const Options& o) {
         EXPECT_EQ(o.action, Action::List);
         EXPECT_TRUE(o.verbose);
     }},
    {"list", [](const Options& o) { EXPECT_FALSE(o.verbose); }},
    {"watch", [](const Options& o) {
         EXPECT_EQ(o.action, Action::Watch);
         // 0.0 is what durationS holds when no --duration was given.
         EXPECT_EQ(o.durationS, 0.0);
     }},
    {"watch --duration 2.5 --verbose", [](const Options& o) {
         EXPECT_EQ(o.durationS, 2.5);
         EXPECT_TRUE(o.verbose);
     }},
    {"watch --duration=3", [](const Options& o) { EXPECT_EQ(o.durationS, 3.0); }},
    // A port named by its device is registered under the identity, in the
    // form the library compares (4 hex digits, capitals).
    {"open --device 403:6001 --baud 9600", [](const Options& o) {
         // The ids are padded to four digits, 403 becoming 0403, and with no port name on the line
         // the same text serves as portName.
         EXPECT_EQ(o.action, Action::Open);
         EXPECT_EQ(o.device, "0403:6001");
         EXPECT_EQ(o.portName, "0403:6001");
         EXPECT_EQ(o.baudCode, 7u);
     }},
    {"open --device=0403:6001:a5xk3rjt", [](const Options& o) {
         EXPECT_EQ(o.device, "0403:6001:a5xk3rjt") << "a serial number is kept as written";
     }},
    {"open SCALE --device 10c4:ea60:0001 --reconnect", [](const Options& o) {
         // A port name given beside --device stays the name, and the identity goes to device
         // alone. Hex letters in the ids become capitals, 10c4:ea60 turning into 10C4:EA60.
         EXPECT_EQ(o.portName, "SCALE");
         EXPECT_EQ(o.device, "10C4:EA60:0001");
         EXPECT_TRUE(o.reconnect);
     }},
    {"open --device USB\\VID_0403&PID_6001\\A5XK3RJT", [](const Options& o) {
         // An instance id is accepted as an alternative to VID:PID and comes through unchanged.
         EXPECT_EQ(o.device, "USB\\VID_0403&PID_6001\\A5XK3RJT");
     }},
    {"open COM3", [](const Options& o) { EXPECT_TRUE(o.device.empty()); }},
    {"open COM3", [](const Options& o) {
         // The full set of defaults for open. Code 7 is 9600 bit/s in the table that
         // BaudCodesMapToTheHeaderTable checks. A new option that changes what a bare "open COM3"
         // does should show up here.
         EXPECT_EQ(o.action, Action::Open);
         EXPECT_EQ(o.portName, "COM3");
         EXPECT_EQ(o.baudCode, 7u);
         EXPECT_EQ(o.replyTimeoutMs, 0u);
         EXPECT_EQ(o.retryCount, 0u);
         EXPECT_FALSE(o.hasFrame);
         EXPECT_EQ(o.intervalMs, 0u);
         EXPECT_EQ(o.durationS, 0.0);
         EXPECT_EQ(o.format, DataFormat::Both);
         EXPECT_TRUE(o.readInput);
         EXPECT_FALSE(o.allEvents);
     }},
    {"open \\\\.\\COM12 --baud 13", [](const Options& o) {
         EXPECT_EQ(o.portName, "\\\\.\\COM12");
         EXPECT_EQ(o.baudCode, 13u);
     }},
    // Network names go to the library as they are: the library parses them.
    {"open tcp://127.0.0.1:4001 --send W\\r", [](const Options& o) {
         EXPECT_EQ(o.portName, "tcp://127.0.0.1:4001");
         EXPECT_TRUE(o.hasFrame);
     }},
    {"open rfc2217://[::1]:2217 --line 7E1 --flow rtscts", [](const Options& o) {
         EXPECT_EQ(o.portName, "rfc2217://[::1]:2217");
         EXPECT_TRUE(o.ChoosesLine());
     }},
    {"open rfc2217://scalehouse.local:2217", [](const Options& o) {
         EXPECT_EQ(o.portName, "rfc2217://scalehouse.local:2217");
     }},
    // A rate is taken for its code; codes and rates never overlap.
    {"open COM1 --baud 9600", [](const Options& o) { EXPECT_EQ(o.baudCode, 7u); }},
    {"open COM1 --baud 256000", [](const Options& o) { EXPECT_EQ(o.baudCode, 16u); }},
    {"open COM1 --baud 1", [](const Options& o) { EXPECT_EQ(o.baudCode, 1u); }},
    {"open COM1 --baud=115200", [](const Options& o) { EXPECT_EQ(o.baudCode, 13u); }},
    {"open COM1 --timeout 65535 --retries 0", [](const Options& o) {
         // 65535 is the largest time-out taken; kBadLines has 65536 refused.
         EXPECT_EQ(o.replyTimeoutMs, 65535u);
         EXPECT_EQ(o.retryCount, 0u);
     }},
    {"open COM1 --timeout=500 --retries=3", [](const Options& o) {
         EXPECT_EQ(o.replyTimeoutMs, 500u);
         EXPECT_EQ(o.retryCount, 3u);
     }},
    {"open COM1 --send W\\r", [](const Options& o) {
         EXPECT_TRUE(o.hasFrame);
         // The two characters backslash and r have become the single byte 0x0D.
         EXPECT_EQ(o.frame, (Bytes{'W', '\r'}));
     }},
    {"open COM1 --send \\x02Q\\x03\\0\\\\\\n\\t", [](const Options& o) {
         // Seven bytes from seven items: \x02, Q, \x03, \0, \\, \n and \t. The zero byte in the
         // middle must not end the frame, so the frame cannot be handled as a C string.
         EXPECT_EQ(o.frame, (Bytes{0x02, 'Q', 0x03, 0x00, '\\', '\n', '\t'}));
     }},
    {"open COM1 --send-hex 570D", [](const Options& o) { EXPECT_EQ(o.frame, (Bytes{0x57, 0x0D})); }},
    {"open COM1 --send-hex 0x57,0x0d,ff", [](const Options& o) {
         // Commas and 0x prefixes are optional and may be mixed with bare digits, in either case.
         EXPECT_EQ(o.frame, (Bytes{0x57, 0x0D, 0xFF}));
     }},
    // An empty frame is a frame: SendData accepts length 0.
    {"open COM1 --send ''", [](const Options& o) {
         // hasFrame is kept apart from the frame's length, since an empty vector alone could not
         // tell "send nothing" from "no frame given".
         EXPECT_TRUE(o.hasFrame);
         EXPECT_TRUE(o.frame.empty());
     }},
    {"open COM1 --send W\\r --interval 250 --count 4 --delay 100 --command 0x41", [](const Options& o) {
         // The command byte may be written in hex. Interval, count and delay are accepted because
         // a frame is there; without one they are refused.
         EXPECT_EQ(o.intervalMs, 250u);
         EXPECT_EQ(o.sendCount, 4u);
         EXPECT_EQ(o.delayMs, 100u);
         EXPECT_EQ(o.command, 0x41);
     }},
    {"open COM1 --duration 2.5 --show hex --all-events --no-input", [](const Options& o) {
         EXPECT_EQ(o.durationS, 2.5);
         EXPECT_EQ(o.format, DataFormat::Hex);
         EXPECT_TRUE(o.allEvents);
         EXPECT_FALSE(o.readInput);
     }},
    {"open COM1 --show text", [](const Options& o) {
         EXPECT_EQ(o.format, DataFormat::Text);
         EXPECT_FALSE(o.ChoosesLine());
     }},
    {"open COM1 --command 255", [](const Options& o) { EXPECT_EQ(o.command, 255); }},
    // The line: left alone unless asked for.
    {"open COM1 --send W", [](const Options& o) { EXPECT_FALSE(o.ChoosesLine()); }},
    {"open COM1 --line 7E1 --flow rtscts --dtr on", [](const Options& o) {
         // The line is kept as codes, not as the numbers typed: parity 2 is E, and stopBits 0 is
         // one stop bit. For dtr and rts, 1 is on, 0 is off and -1 means the option was not given,
         // so rts stays -1 here.
         EXPECT_TRUE(o.ChoosesLine());
         EXPECT_TRUE(o.hasCharFormat);
         EXPECT_EQ(o.charFormat.dataBits, 7u);
         EXPECT_EQ(o.charFormat.parity, 2u);
         EXPECT_EQ(o.charFormat.stopBits, 0u);
         EXPECT_EQ(o.flow, 1u);
         EXPECT_EQ(o.dtr, 1);
         EXPECT_EQ(o.rts, -1);
         EXPECT_EQ(o.format, DataFormat::Both) << "the data format is another option's";
     }},
    {"open COM1 --show text --line 8o2 --rts=off --flow=xonxoff", [](const Options& o) {
         // Letters may be small: o gives parity 1. The digit 2 gives stopBits 2, and flow 3 is
         // xonxoff.
         EXPECT_EQ(o.format, DataFormat::Text);
         EXPECT_EQ(o.charFormat.parity, 1u);
         EXPECT_EQ(o.charFormat.stopBits, 2u);
         EXPECT_EQ(o.rts, 0);
         EXPECT_EQ(o.flow, 3u);
     }},
    // --format, the older spelling, still takes either, told apart by the value.
    {"open COM1 --format hex --format 7e2", [](const Options& o) {
         // The two uses of --format fill different fields, so the second does not undo the first.
         EXPECT_EQ(o.format, DataFormat::Hex);
         EXPECT_TRUE(o.hasCharFormat);
         EXPECT_EQ(o.charFormat.dataBits, 7u);
         EXPECT_EQ(o.charFormat.parity, 2u);
         EXPECT_EQ(o.charFormat.stopBits, 2u);
     }},
    {"open COM1 --format=5N1.5", [](const Options& o) {
         EXPECT_EQ(o.format, DataFormat::Both);
         // Stop bit code 1 stands for 1.5, so it must not be read as one stop bit.
         EXPECT_EQ(o.charFormat.stopBits, 1u);
     }},
    // A rate no code has is asked of the driver as it is.
    {"open COM1 --baud 9601", [](const Options& o) {
         // 9601 is in no row of the code table, so it lands in bitsPerSecond, and that alone is
         // enough to make ChoosesLine() true.
         EXPECT_EQ(o.bitsPerSecond, 9601u);
         EXPECT_TRUE(o.ChoosesLine());
     }},
    {"open COM1 --reconnect", [](const Options& o) {
         EXPECT_TRUE(o.reconnect);
         // 0 here means that no interval was given. That keeps 0 from being a usable value, and
         // --reconnect=0 is refused in kBadLines.
         EXPECT_EQ(o.reconnectMs, 0u);
         EXPECT_FALSE(o.ChoosesLine());
     }},
    {"open COM1 --reconnect=250", [](const Options& o) {
         EXPECT_TRUE(o.reconnect);
         EXPECT_EQ(o.reconnectMs, 250u);
     }},
    {"open COM1 --baud 31250 --baud 9600", [](const Options& o) {
         // The last --baud wins, and it has to clear what the first one left: 31250 has no code
         // and sets bitsPerSecond, which would otherwise still stand beside code 7. A repeated
         // --device or --send is refused instead.
         EXPECT_EQ(o.bitsPerSecond, 0u);
         EXPECT_EQ(o.baudCode, 7u);
     }},
};

TEST(MonitorOptions, GoodLinesMeanWhatTheySay) {
    for (const GoodLine& good : kGoodLines) {
        SCOPED_TRACE(good.line);
        const monitor::ParseResult result = ParseArguments(Split(good.line));
        // A refused line ends the whole test here, before its check can read options that no
        // successful parse has filled.
        ASSERT_TRUE(result.ok) << result.error;
        good.check(result.options);
    }
}

// One refused line and a piece of its message. The search is case-sensitive and takes the text
// anywhere in the message, so rewording an error is fine as long as this piece stays.
struct BadLine {
    const char* line;
    const char* errorMentions;  // a word the message must contain, to point the user at the fault
};

// Many rows sit just past a limit that kGoodLines accepts: baud code 17 after 16, time-out 65536
// after 65535, command 256 after 255. When a limit moves, the rows in both tables have to move
// with it.
const BadLine kBadLines[] = {
    {"", "no command"},
    {"trace", "trace file"},
    {"trace --follow", "trace file"},
    {"trace t.trace --baud 7", "--baud"},
    {"trace t.trace --follow=1", "takes no value"},
    {"trace t.trace --port", "missing value"},
    {"trace t.trace --bytes -1", "--bytes"},
    {"trace t.trace --duration 5", "needs --follow"},
    {"listen", "unknown command"},
    {"list COM1", "list"},
    {"list --duration 2", "list"},
    {"watch COM1", "watch"},
    {"watch --duration", "missing value for --duration"},
    {"watch --duration soon", "duration"},
    {"open --device", "missing value for --device"},
    {"open --device 0403", "VID:PID"},
    {"open --device 0403:", "hex digits"},
    {"open --device 04030:6001", "hex digits"},
    {"open --device 04g3:6001", "hex digits"},
    {"open --device 0403:6001:", "serial number"},
    {"open --device 0403:6001:A:B", "serial number"},
    {"open COM1 --device 0403:6001 --device 0403:6002", "once"},
    {"--help more", "help"},
    {"open", "port name or --device"},
    {"open --baud 7", "port name"},
    {"open COM1 --bogus", "--bogus"},
    {"open COM1 -b 7", "-b"},
    {"open COM1 --baud", "missing value for --baud"},
    {"open COM1 --timeout", "missing value for --timeout"},
    {"open COM1 --send", "missing value for --send"},
    {"open COM1 --baud 0", "baud"},
    {"open COM1 --baud 17", "baud"},
    {"open COM1 --baud 49", "baud"},
    {"open COM1 --baud 10000001", "baud"},
    {"open COM1 --baud fast", "baud"},
    {"open COM1 --timeout 65536", "time-out"},
    {"open COM1 --timeout -1", "time-out"},
    {"open COM1 --timeout 5x", "time-out"},
    {"open COM1 --retries 70000", "retry"},
    {"open COM1 --command 256", "command"},
    {"open COM1 --send W\\q", "escape"},
    {"open COM1 --send W\\", "backslash"},
    {"open COM1 --send \\x4", "\\x"},
    {"open COM1 --send \\xG0", "\\x"},
    {"open COM1 --send-hex 570", "odd"},
    {"open COM1 --send-hex 57zz", "hex digit"},
    {"open COM1 --send W --send-hex 57", "only one"},
    {"open COM1 --send W --send X", "only one"},
    {"open COM1 --interval 100", "need a frame"},
    {"open COM1 --count 2", "need a frame"},
    {"open COM1 --delay 2", "need a frame"},
    {"open COM1 --send W --interval 0", "interval"},
    {"open COM1 --send W --count 0", "count"},
    {"open COM1 --duration -1", "duration"},
    {"open COM1 --duration soon", "duration"},
    {"open COM1 --format json", "--format"},
    {"open COM1 --all-events=yes", "takes no value"},
    {"open COM1 --format 9N1", "--format"},
    {"open COM1 --line 7X1", "--line"},
    {"open COM1 --line 7E3", "--line"},
    // Each of the two options takes only its own values.
    {"open COM1 --line text", "--line"},
    {"open COM1 --show 7E1", "--show"},
    {"open COM1 --show", "missing value for --show"},
    {"open COM1 --flow hardware", "flow"},
    {"open COM1 --dtr 1", "--dtr"},
    {"open COM1 --rts", "missing value for --rts"},
    {"open COM1 --reconnect=0", "--reconnect"},
    {"open COM1 --reconnect=soon", "--reconnect"},
};

// Uses EXPECT throughout, so one wrong line does not hide the others; the trace names the line
// that failed.
TEST(MonitorOptions, BadLinesAreRefusedWithAReason) {
    for (const BadLine& bad : kBadLines) {
        SCOPED_TRACE(bad.line);
        const monitor::ParseResult result = ParseArguments(Split(bad.line));
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(bad.errorMentions), std::string::npos) << result.error;
    }
}

// Builds a record with just the given fields set. The ids stay 0 and the other texts empty until a
// test fills them. The texts are copied without a length check, so each must fit its field
// together with its terminator.
PortIdentity Identity(const char* port, unsigned flags, const char* bus, const char* friendly) {
    PortIdentity identity;
    std::memset(&identity, 0, sizeof identity);
    identity.size = sizeof identity;
    identity.flags = flags;
    // Zero is a valid USB interface number, so the cleared record needs a different value for
    // "none".
    identity.interfaceNumber = -1;
    std::strcpy(identity.port, port);
    std::strcpy(identity.bus, bus);
    std::strcpy(identity.friendlyName, friendly);
    return identity;
}

// Compares whole lines, so column widths count too. Each column is as wide as its longest entry
// plus two blanks: "2341:8036:HIDPC interface 2" has 27 characters, so the names start 29 after
// the ids do. A longer entry in one port shifts the expected text of all five.
TEST(IdentityText, OneLineAPortInColumns) {
    // The flags shared by the USB ports below; COM4 takes PRESENT out again to appear as absent.
    const unsigned usb = TEVSERIAL_IDENTITY_PRESENT | TEVSERIAL_IDENTITY_USB | TEVSERIAL_IDENTITY_DEVICE;
    std::vector<PortIdentity> ports;
    ports.push_back(Identity("COM1", TEVSERIAL_IDENTITY_PRESENT | TEVSERIAL_IDENTITY_DEVICE, "ACPI",
                             "Communications Port (COM1)"));
    ports.push_back(Identity("COM12", usb | TEVSERIAL_IDENTITY_SERIAL, "FTDIBUS", "USB Serial Port (COM12)"));
    // back() is the port just pushed, so these lines must stay between its push_back and the next
    // one.
    ports.back().vendorId = 0x403;
    ports.back().productId = 0x6001;
    std::strcpy(ports.back().serialNumber, "A5XK3RJT");
    // Unplugged, no serial number: the ids alone.
    ports.push_back(Identity("COM4", usb & ~TEVSERIAL_IDENTITY_PRESENT, "USB", "Prolific (COM4)"));
    ports.back().vendorId = 0x67b;
    ports.back().productId = 0x2303;
    std::strcpy(ports.back().serialNumber, "5&2a3c1f0&0&2");  // a location, which the flag disowns
    ports.push_back(Identity("COM5", usb | TEVSERIAL_IDENTITY_SERIAL | TEVSERIAL_IDENTITY_INTERFACE, "USB", "Arduino"));
    ports.back().vendorId = 0x2341;
    ports.back().productId = 0x8036;
    // Shown as "interface 2" behind the ids; this is the one port here with the INTERFACE flag.
    ports.back().interfaceNumber = 2;
    std::strcpy(ports.back().serialNumber, "HIDPC");
    // Only the device map knows it.
    ports.push_back(Identity("COM60", TEVSERIAL_IDENTITY_PRESENT, "", "COM60"));
    const std::vector<std::string> expected = {
        "  COM1   present  ACPI     -                            Communications Port (COM1)",
        "  COM12  present  FTDIBUS  0403:6001:A5XK3RJT           USB Serial Port (COM12)",
        "  COM4   absent   USB      067B:2303                    Prolific (COM4)",
        "  COM5   present  USB      2341:8036:HIDPC interface 2  Arduino",
        "  COM60  present  -        -                            COM60",
    };
    EXPECT_EQ(monitor::ListLines(ports), expected);
    // No ports means no lines at all, not even a heading.
    EXPECT_TRUE(monitor::ListLines({}).empty());
}

// The flags lack PRESENT and SERIAL, so the title says absent and the serial number shows a dash
// although its field is filled. The manufacturer shows a dash because its text is empty.
TEST(IdentityText, EveryFieldWithDashesForTheMissing) {
    PortIdentity port = Identity("COM7", TEVSERIAL_IDENTITY_USB | TEVSERIAL_IDENTITY_DEVICE, "USB", "CP210x (COM7)");
    port.vendorId = 0x10C4;
    port.productId = 0xEA60;
    std::strcpy(port.instanceId, "USB\\VID_10C4&PID_EA60\\6&1B2C3D4&0&3");
    std::strcpy(port.location, "Port_#0003.Hub_#0001");
    std::strcpy(port.serialNumber, "6&1B2C3D4&0&3");
    const std::vector<std::string> expected = {
        "COM7 (absent)",
        "    friendly name  CP210x (COM7)",
        "    manufacturer   -",
        "    bus            USB",
        "    instance id    USB\\VID_10C4&PID_EA60\\6&1B2C3D4&0&3",
        "    vendor id      10C4",
        "    product id     EA60",
        "    serial number  -",
        "    interface      -",
        "    location       Port_#0003.Hub_#0001",
    };
    EXPECT_EQ(monitor::FieldLines(port), expected);
}

// Records are stepped by their own size: a longer record of a later library
// is read as far as this one knows, a field filled to its end without a
// terminator is cut at the field, and a record too short to be one ends the list.
TEST(IdentityText, RecordsAreSteppedByTheirOwnSize) {
    // 40 bytes more than this build's record, to play a library whose record has grown. Stepping
    // by sizeof(PortIdentity) would land inside the first record's tail and miss COM4.
    const size_t longer = sizeof(PortIdentity) + 40;
    std::vector<unsigned char> block(longer * 3, 0);
    PortIdentity first = Identity("COM3", TEVSERIAL_IDENTITY_PRESENT, "PCI", "one");
    first.size = static_cast<unsigned>(longer);
    // Fills the field to its last byte, leaving no terminator, so code that prints it must stop at
    // the field's size.
    std::memset(first.bus, 'B', sizeof first.bus);
    PortIdentity second = Identity("COM4", 0, "ACPI", "two");
    second.size = static_cast<unsigned>(longer);
    std::memcpy(block.data(), &first, sizeof first);
    std::memcpy(block.data() + longer, &second, sizeof second);
    // The block is zeroed, so setting the lowest byte makes the whole size 4. This relies on size
    // being the first member and on little-endian byte order.
    block[2 * longer] = 4;  // size 4: no record
    // Three records are announced but two come back, as the third is too short to step over.
    const std::vector<PortIdentity> ports = monitor::ReadIdentities(block.data(), 3);
    // Must be an ASSERT, since ports[1] is read below.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_STREQ(ports[1].port, "COM4");
    EXPECT_STREQ(ports[1].friendlyName, "two");
    // Index 3 is the bus line, after the title, the friendly name and the manufacturer.
    EXPECT_EQ(monitor::FieldLines(ports[0])[3], "    bus            " + std::string(sizeof first.bus, 'B'));
    // A null block gives an empty list even when the count says otherwise.
    EXPECT_TRUE(monitor::ReadIdentities(nullptr, 5).empty());
}

TEST(MonitorOptions, BaudCodesMapToTheHeaderTable) {
    // The position is the code less one: 9600 at index 6 is code 7. The order is that of the
    // codes, not of the rates: 230400 is code 14 and 128000 is code 15, so sorting the list would
    // break it.
    const unsigned rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,   14400,
                              19200, 38400, 56000, 57600, 115200, 230400, 128000, 256000};
    for (unsigned code = 1; code <= 16; ++code) {
        EXPECT_EQ(monitor::BaudRateOfCode(code), rates[code - 1]) << code;
        // Checks the way back as well, so a rate's text must find the code it came from.
        EXPECT_EQ(monitor::BaudCodeFromText(std::to_string(rates[code - 1])), code) << code;
    }
    // The codes on either side of 1 to 16 give the rate 0.
    EXPECT_EQ(monitor::BaudRateOfCode(0), 0u);
    EXPECT_EQ(monitor::BaudRateOfCode(17), 0u);
}

TEST(LineText, FormatsAsPeopleWriteThem) {
    // Parity runs N, O, E, M, S as 0 to 4, and stop bits 1, 1.5, 2 as 0 to 2. Rows with ok false
    // carry zeros that are never compared.
    struct Row {
        const char* text;
        bool ok;
        unsigned dataBits, parity, stopBits;
    };
    const Row rows[] = {
        {"8N1", true, 8, 0, 0},  {"7E1", true, 7, 2, 0},   {"7o2", true, 7, 1, 2},
        {"5M1.5", true, 5, 3, 1}, {"6s1", true, 6, 4, 0},  {"4N1", false, 0, 0, 0},
        {"9N1", false, 0, 0, 0}, {"8X1", false, 0, 0, 0},  {"8N3", false, 0, 0, 0},
        {"8N", false, 0, 0, 0},  {"8N1.0", false, 0, 0, 0}, {"", false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        linetext::CharFormat format;
        ASSERT_EQ(linetext::ParseCharFormat(row.text, &format), row.ok);
        // After a refusal there is no format to compare, so the row is done.
        if (!row.ok) continue;
        EXPECT_EQ(format.dataBits, row.dataBits);
        EXPECT_EQ(format.parity, row.parity);
        EXPECT_EQ(format.stopBits, row.stopBits);
        linetext::CharFormat again;
        // Goes from text to codes to text and back to codes. The codes are compared and not the
        // text, because small letters such as the o in "7o2" are accepted and the name need not
        // repeat them.
        ASSERT_TRUE(linetext::ParseCharFormat(linetext::CharFormatName(format), &again));
        EXPECT_EQ(again.parity, format.parity);
        EXPECT_EQ(again.stopBits, format.stopBits);
    }
    // Starts outside the codes 0 to 3, so a ParseFlow that reports success without storing
    // anything fails already at the first pass.
    unsigned flow = 9;
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_TRUE(linetext::ParseFlow(linetext::FlowName(i), &flow));
        EXPECT_EQ(flow, i);
    }
    // Flow names must match in case, unlike the parity letters above.
    EXPECT_FALSE(linetext::ParseFlow("RTSCTS", &flow));
}

}  // namespace
