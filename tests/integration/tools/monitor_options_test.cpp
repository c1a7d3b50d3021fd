// The monitor's command line: which lines are accepted, what they mean, and
// which are refused (the monitor then prints its usage and exits with 2).
#include "options.h"

#include <gtest/gtest.h>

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
    for (std::string word; in >> word;) words.push_back(word == "''" ? std::string() : word);
    return words;
}

struct GoodLine {
    const char* line;
    void (*check)(const Options&);
};

const GoodLine kGoodLines[] = {
    {"list", [](const Options& o) { EXPECT_EQ(o.action, Action::List); }},
    {"trace C:\\traces\\scale.trace", [](const Options& o) {
         EXPECT_EQ(o.action, Action::Trace);
         EXPECT_EQ(o.tracePath, "C:\\traces\\scale.trace");
         EXPECT_FALSE(o.follow);
         EXPECT_EQ(o.tracePort, "");
         EXPECT_EQ(o.traceBytes, 0u);
         EXPECT_FALSE(o.allEvents);
     }},
    {"trace t.trace --follow --port COM5 --bytes=32 --all-events --duration 2.5", [](const Options& o) {
         EXPECT_TRUE(o.follow);
         EXPECT_EQ(o.tracePort, "COM5");
         EXPECT_EQ(o.traceBytes, 32u);
         EXPECT_TRUE(o.allEvents);
         EXPECT_EQ(o.durationS, 2.5);
     }},
    {"--help", [](const Options& o) { EXPECT_EQ(o.action, Action::Help); }},
    {"open COM3", [](const Options& o) {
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
    // A rate is taken for its code; codes and rates never overlap.
    {"open COM1 --baud 9600", [](const Options& o) { EXPECT_EQ(o.baudCode, 7u); }},
    {"open COM1 --baud 256000", [](const Options& o) { EXPECT_EQ(o.baudCode, 16u); }},
    {"open COM1 --baud 1", [](const Options& o) { EXPECT_EQ(o.baudCode, 1u); }},
    {"open COM1 --baud=115200", [](const Options& o) { EXPECT_EQ(o.baudCode, 13u); }},
    {"open COM1 --timeout 65535 --retries 0", [](const Options& o) {
         EXPECT_EQ(o.replyTimeoutMs, 65535u);
         EXPECT_EQ(o.retryCount, 0u);
     }},
    {"open COM1 --timeout=500 --retries=3", [](const Options& o) {
         EXPECT_EQ(o.replyTimeoutMs, 500u);
         EXPECT_EQ(o.retryCount, 3u);
     }},
    {"open COM1 --send W\\r", [](const Options& o) {
         EXPECT_TRUE(o.hasFrame);
         EXPECT_EQ(o.frame, (Bytes{'W', '\r'}));
     }},
    {"open COM1 --send \\x02Q\\x03\\0\\\\\\n\\t", [](const Options& o) {
         EXPECT_EQ(o.frame, (Bytes{0x02, 'Q', 0x03, 0x00, '\\', '\n', '\t'}));
     }},
    {"open COM1 --send-hex 570D", [](const Options& o) { EXPECT_EQ(o.frame, (Bytes{0x57, 0x0D})); }},
    {"open COM1 --send-hex 0x57,0x0d,ff", [](const Options& o) {
         EXPECT_EQ(o.frame, (Bytes{0x57, 0x0D, 0xFF}));
     }},
    // An empty frame is a frame: SendData accepts length 0.
    {"open COM1 --send ''", [](const Options& o) {
         EXPECT_TRUE(o.hasFrame);
         EXPECT_TRUE(o.frame.empty());
     }},
    {"open COM1 --send W\\r --interval 250 --count 4 --delay 100 --command 0x41", [](const Options& o) {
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
         EXPECT_EQ(o.format, DataFormat::Text);
         EXPECT_EQ(o.charFormat.parity, 1u);
         EXPECT_EQ(o.charFormat.stopBits, 2u);
         EXPECT_EQ(o.rts, 0);
         EXPECT_EQ(o.flow, 3u);
     }},
    // --format, the older spelling, still takes either, told apart by the value.
    {"open COM1 --format hex --format 7e2", [](const Options& o) {
         EXPECT_EQ(o.format, DataFormat::Hex);
         EXPECT_TRUE(o.hasCharFormat);
         EXPECT_EQ(o.charFormat.dataBits, 7u);
         EXPECT_EQ(o.charFormat.parity, 2u);
         EXPECT_EQ(o.charFormat.stopBits, 2u);
     }},
    {"open COM1 --format=5N1.5", [](const Options& o) {
         EXPECT_EQ(o.format, DataFormat::Both);
         EXPECT_EQ(o.charFormat.stopBits, 1u);
     }},
    // A rate no code has is asked of the driver as it is.
    {"open COM1 --baud 9601", [](const Options& o) {
         EXPECT_EQ(o.bitsPerSecond, 9601u);
         EXPECT_TRUE(o.ChoosesLine());
     }},
    {"open COM1 --reconnect", [](const Options& o) {
         EXPECT_TRUE(o.reconnect);
         EXPECT_EQ(o.reconnectMs, 0u);
         EXPECT_FALSE(o.ChoosesLine());
     }},
    {"open COM1 --reconnect=250", [](const Options& o) {
         EXPECT_TRUE(o.reconnect);
         EXPECT_EQ(o.reconnectMs, 250u);
     }},
    {"open COM1 --baud 31250 --baud 9600", [](const Options& o) {
         EXPECT_EQ(o.bitsPerSecond, 0u);
         EXPECT_EQ(o.baudCode, 7u);
     }},
};

TEST(MonitorOptions, GoodLinesMeanWhatTheySay) {
    for (const GoodLine& good : kGoodLines) {
        SCOPED_TRACE(good.line);
        const monitor::ParseResult result = ParseArguments(Split(good.line));
        ASSERT_TRUE(result.ok) << result.error;
        good.check(result.options);
    }
}

struct BadLine {
    const char* line;
    const char* errorMentions;  // a word the message must contain, to point the user at the fault
};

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
    {"--help more", "help"},
    {"open", "port name"},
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

TEST(MonitorOptions, BadLinesAreRefusedWithAReason) {
    for (const BadLine& bad : kBadLines) {
        SCOPED_TRACE(bad.line);
        const monitor::ParseResult result = ParseArguments(Split(bad.line));
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(bad.errorMentions), std::string::npos) << result.error;
    }
}

TEST(MonitorOptions, BaudCodesMapToTheHeaderTable) {
    const unsigned rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,   14400,
                              19200, 38400, 56000, 57600, 115200, 230400, 128000, 256000};
    for (unsigned code = 1; code <= 16; ++code) {
        EXPECT_EQ(monitor::BaudRateOfCode(code), rates[code - 1]) << code;
        EXPECT_EQ(monitor::BaudCodeFromText(std::to_string(rates[code - 1])), code) << code;
    }
    EXPECT_EQ(monitor::BaudRateOfCode(0), 0u);
    EXPECT_EQ(monitor::BaudRateOfCode(17), 0u);
}

TEST(LineText, FormatsAsPeopleWriteThem) {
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
        if (!row.ok) continue;
        EXPECT_EQ(format.dataBits, row.dataBits);
        EXPECT_EQ(format.parity, row.parity);
        EXPECT_EQ(format.stopBits, row.stopBits);
        linetext::CharFormat again;
        ASSERT_TRUE(linetext::ParseCharFormat(linetext::CharFormatName(format), &again));
        EXPECT_EQ(again.parity, format.parity);
        EXPECT_EQ(again.stopBits, format.stopBits);
    }
    unsigned flow = 9;
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_TRUE(linetext::ParseFlow(linetext::FlowName(i), &flow));
        EXPECT_EQ(flow, i);
    }
    EXPECT_FALSE(linetext::ParseFlow("RTSCTS", &flow));
}

}  // namespace
