// The line a host chooses, as Linux sees the pty the library opened: each
// format and handshake that stty shows, applied at Connect and at once on an
// open port; a refused line changes nothing; a port that never chose one
// keeps the library's fixed line. And the reason a port will not open.
//
// A Linux pty takes every termios flag but two: it forces cs8 and -parenb
// whatever a program sets (pty_set_termios), so stty shows the parity chosen
// only as parodd/-parodd and never shows 5 to 7 data bits; the unit tests
// check that those reach the driver's DCB.
// COM numbers of this executable: 100, 101 (far ends 104, 105), 350 (far end
// 351); 103 is never linked.
#include "dll_suite.h"
#include "line_record.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tevrig::DllPort;
using tevtest::Line;

class LineSettingsOnAPty : public tevtest::DllSuite {};

// The words of `stty -a` for the tty behind the port's near end.
std::set<std::string> SttyWords(DllPort& port) {
    tevrig::LinuxResult result = tevrig::RunLinux("stty -a -F " + tevrig::ShellQuote(port.Pair().NearPty()));
    EXPECT_TRUE(result.finished && result.exitCode == 0) << result.output;
    std::string text = result.output;
    for (char& c : text) {
        if (c == ';' || c == '\n' || c == '\r') c = ' ';
    }
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.insert(word);
    return words;
}

std::string Missing(const std::set<std::string>& words, const std::vector<std::string>& wanted) {
    std::string missing;
    for (const std::string& word : wanted) {
        if (words.count(word) == 0) missing += " " + word;
    }
    return missing;
}

const std::vector<std::string> kFixedLine = {"cs8", "-parenb", "-cstopb", "-crtscts", "-ixon", "-ixoff"};

struct Row {
    const char* name;
    bool choose;  // false: the port never calls SetLineSettings
    LineSettings line;
    std::vector<std::string> words;
};

TEST_F(LineSettingsOnAPty, SttyShowsTheLineEachPortChoseAtConnect) {
    LineSettings fast = Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_1);
    fast.bitsPerSecond = 19200;
    LineSettings levels = Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_1);
    levels.dtr = 1;
    levels.rts = 1;
    const Row rows[] = {
        {"no line chosen", false, {}, kFixedLine},
        {"7O2", true, Line(7, TEVSERIAL_PARITY_ODD, TEVSERIAL_STOP_BITS_2), {"parodd", "cstopb"}},
        {"7E1", true, Line(7, TEVSERIAL_PARITY_EVEN, TEVSERIAL_STOP_BITS_1),
         {"-parodd", "-cstopb", "-crtscts", "-ixon", "-ixoff"}},
        {"8N2 with RTS/CTS", true,
         Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_2, TEVSERIAL_FLOW_RTS_CTS),
         {"cs8", "-parenb", "cstopb", "crtscts", "-ixon", "-ixoff"}},
        {"8N1 with XON/XOFF", true,
         Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_1, TEVSERIAL_FLOW_XON_XOFF),
         {"cs8", "-crtscts", "ixon", "ixoff"}},
        {"19200 bps, not the baud code's 9600", true, fast, {"19200", "cs8", "-parenb"}},
        {"DTR and RTS on", true, levels, kFixedLine},
    };
    DllPort port(Api(), 100, 104, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.choose) {
            ASSERT_EQ(1, Api().SetLineSettings(port.Info().portName, &row.line));
        }
        ASSERT_EQ(1, port.Connect()) << "error " << Api().GetPortError(port.Info().portName);
        EXPECT_EQ("", Missing(SttyWords(port), row.words));
        ASSERT_EQ(1, port.Disconnect());
    }
    // The stored line is beside SerialInfo, not in it.
    SerialInfo read{};
    Api().GetSerialInfo(port.Info().portName, 0, &read);
    EXPECT_EQ(read.baudCode, 7);
}

TEST_F(LineSettingsOnAPty, AnOpenPortTakesALineAtOnceAndKeepsItsLineWhenOneIsRefused) {
    DllPort port(Api(), 101, 105, 1);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    const char* name = port.Info().portName;
    EXPECT_EQ("", Missing(SttyWords(port), kFixedLine));

    LineSettings sevenOdd = Line(7, TEVSERIAL_PARITY_ODD, TEVSERIAL_STOP_BITS_2, TEVSERIAL_FLOW_RTS_CTS);
    ASSERT_EQ(1, Api().SetLineSettings(name, &sevenOdd));
    const std::vector<std::string> applied = {"parodd", "cstopb", "crtscts", "-ixon"};
    EXPECT_EQ("", Missing(SttyWords(port), applied));

    LineSettings refused[] = {Line(9, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_1),
                              Line(5, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_2),
                              Line(8, 7, TEVSERIAL_STOP_BITS_1)};
    refused[2].size = 12;
    for (const LineSettings& line : refused) {
        EXPECT_EQ(0, Api().SetLineSettings(name, &line));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, Api().GetPortError(name));
        EXPECT_EQ("", Missing(SttyWords(port), applied));
    }
    LineSettings stored{};
    stored.size = sizeof stored;
    ASSERT_EQ(1, Api().GetLineSettings(name, &stored));
    EXPECT_EQ(stored.dataBits, 7);
    EXPECT_EQ(stored.flowControl, TEVSERIAL_FLOW_RTS_CTS);

    // Data still flows both ways on the new line.
    ASSERT_EQ(1, port.Send(0, 1, "ping"));
    EXPECT_TRUE(port.Far().WaitForBytes(4, 3000));
    ASSERT_EQ(4u, port.Far().Write("pong"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(4, 3000));
    EXPECT_EQ(1, port.Disconnect());
}

TEST_F(LineSettingsOnAPty, APortThatWillNotOpenSaysWhy) {
    SerialInfo info = tevtest::InfoFor("COM103");
    info.baudCode = 7;
    ASSERT_EQ(1, Api().AddSerialInfo(info));
    EXPECT_EQ(0, Api().GetPortError("COM103"));
    ::SetLastError(0x2BADF00D);
    EXPECT_EQ(0, Api().Connect(info));
    EXPECT_EQ(0x2BADF00Du, ::GetLastError()) << "Connect leaves the thread's last-error value alone";
    int error = Api().GetPortError("COM103");
    EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    EXPECT_EQ(0, Api().GetPortError("COM109")) << "not registered";
    EXPECT_EQ(1, Api().DeleteSerialInfo(info));
}

// The modem lines the library sets, seen from the device's end of the
// cable: its DTR as the device's DSR and carrier, its RTS as the device's
// CTS. A pty has no modem lines, so this runs where the rig's preload object
// gives the pair some (the suite's events runs); elsewhere Wine refuses the
// calls on a pty and SetModemLines returns 0, which the test checks instead.
TEST_F(LineSettingsOnAPty, TheModemLinesTheLibrarySetsReachTheFarEnd) {
    DllPort port(Api(), 350, 351, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    const char* name = port.Info().portName;
    if (tevrig::Env("TEV_PTY_UART").empty()) {
        EXPECT_EQ(0, Api().SetModemLines(name, 1, 1));
        EXPECT_NE(0, Api().GetPortError(name));
        EXPECT_EQ(1, port.Disconnect());
        return;
    }
    struct Case {
        int dtr, rts;
        DWORD seen;  // the far end's modem status
    };
    const Case cases[] = {
        {0, 0, 0},  // as the library opens the port
        {1, 0, MS_DSR_ON | MS_RLSD_ON},
        {1, 1, MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON},
        {0, 1, MS_CTS_ON},
        {-1, 0, 0},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE("DTR " + std::to_string(c.dtr) + ", RTS " + std::to_string(c.rts));
        if (!first) {
            ASSERT_EQ(1, Api().SetModemLines(name, c.dtr, c.rts));
        }
        first = false;
        DWORD status = 0;
        ASSERT_TRUE(port.Far().ModemStatus(&status));
        EXPECT_EQ(c.seen, status & (MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON));
    }
    // Stored with the port: the next Connect raises them again.
    ASSERT_EQ(1, Api().SetModemLines(name, 1, 1));
    ASSERT_EQ(1, port.Disconnect());
    ASSERT_EQ(1, port.Connect());
    DWORD status = 0;
    ASSERT_TRUE(port.Far().ModemStatus(&status));
    EXPECT_EQ(static_cast<DWORD>(MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON), status & (MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON));
    EXPECT_EQ(1, port.Disconnect());
}

}  // namespace
