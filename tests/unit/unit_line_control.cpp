// A port's chosen line, its modem lines and its last error, over the scripted
// device. The modem lines are checked here and not through the rig: a pty has
// no modem lines, and under Wine EscapeCommFunction and GetCommModemStatus
// fail on one.
#include "fakes/connection_fixture.h"

#include "connection/device_claims.h"
#include "line_record.h"

#include <cstring>

namespace {

using tev::connection::SerialConnection;
using tev::fakes::CallbackSink;
using tev::fakes::ConnectionTest;
using tev::fakes::ScriptedPlatform;
using tev::fakes::TestInfo;
using tevtest::Line;

// Checks how a connection keeps its line settings and modem levels, hands them to the driver and
// reports why a call failed. A closed port only stores what it is given and the next opening
// applies it; an open port passes a change on at once and stores it only if the driver accepts.
// The scripted device records the DCBs, time-outs and escape codes it receives and can fail a
// named call, so the tests compare that record with the stored line. GetPortError holds the reason
// of the last failure until a success clears it.
LineSettings Stored(SerialConnection& connection) {
    LineSettings line{};
    line.size = sizeof line;
    EXPECT_EQ(connection.GetLineSettings(&line), 1);
    return line;
}

// Compares raw bytes, size field included, so a field added to the record is covered without a
// change here.
bool SameLine(const LineSettings& a, const LineSettings& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

using LineControl = ConnectionTest;

TEST_F(LineControl, AStoredLineReachesTheDriverAtTheNextOpen) {
    LineSettings line = Line(7, TEVSERIAL_PARITY_EVEN, TEVSERIAL_STOP_BITS_2, TEVSERIAL_FLOW_RTS_CTS);
    line.dtr = 1;
    EXPECT_EQ(connection->SetLineSettings(&line), 1);
    // The settings are only stored so far; the DCB checked below can come from nothing but the
    // opening.
    EXPECT_TRUE(p.comm.Calls().empty()) << "a closed port is not touched";
    EXPECT_TRUE(SameLine(Stored(*connection), line));

    OpenIdle();
    DCB dcb = p.comm.SetStates().back();
    EXPECT_EQ(dcb.BaudRate, 9600u) << "bitsPerSecond 0 keeps the baud code";
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.Parity, EVENPARITY);
    // Parity only names the scheme; the driver checks received characters only if fParity is set
    // too.
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<unsigned>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcb.fDtrControl, static_cast<unsigned>(DTR_CONTROL_ENABLE));
    // 12 bits at 9600 take 1.25 ms, twice that is 2.5 ms, and the result is 3. This 7-bit line
    // with parity and two stop bits has 11-bit characters, but the time-out counts 12, the length
    // with 8 data bits.
    EXPECT_EQ(p.comm.Timeouts().back().WriteTotalTimeoutMultiplier, 3u) << "twice a 12-bit character at 9600, in whole ms";
}

// A baud code outside the table is refused at Connect, unless the port's
// line has a speed of its own.
TEST_F(LineControl, ASpeedOfItsOwnOpensAPortWhoseBaudCodeHasNone) {
    SerialInfo info = TestInfo("COM3");
    info.baudCode = 0;
    Apply(info);
    EXPECT_EQ(connection->Open(), 0);
    EXPECT_EQ(connection->GetPortError(), ERROR_INVALID_PARAMETER);
    // The speed is looked up before the device is opened, so the refusal leaves no open handle
    // behind.
    EXPECT_TRUE(p.comm.Opens().empty());

    LineSettings line = Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_1, TEVSERIAL_FLOW_NONE, 31250);
    ASSERT_EQ(connection->SetLineSettings(&line), 1);
    ASSERT_EQ(connection->Open(), 1);
    EXPECT_EQ(p.comm.SetStates().back().BaudRate, 31250u);
    // The reason left by the first Open is cleared by the one that succeeds.
    EXPECT_EQ(connection->GetPortError(), 0);
}

TEST_F(LineControl, AnOpenPortTakesANewLineAtOnceWithTheTimeOutsOfItsSpeed) {
    OpenIdle();
    // Counted after the opening, which sets a state itself, so the one extra DCB belongs to the
    // new line.
    std::size_t states = p.comm.SetStates().size();
    LineSettings line = Line(8, TEVSERIAL_PARITY_ODD, TEVSERIAL_STOP_BITS_1, TEVSERIAL_FLOW_XON_XOFF,
                             31250);
    EXPECT_EQ(connection->SetLineSettings(&line), 1);
    ASSERT_EQ(p.comm.SetStates().size(), states + 1);
    DCB dcb = p.comm.SetStates().back();
    EXPECT_EQ(dcb.BaudRate, 31250u);
    EXPECT_EQ(dcb.Parity, ODDPARITY);
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 1u);
    // 12 bits at 31250 take 0.384 ms, doubled 0.768 ms. Cutting off the fraction would give a
    // multiplier of 0 and no time per byte at all.
    EXPECT_EQ(p.comm.Timeouts().back().WriteTotalTimeoutMultiplier, 1u) << "twice a 12-bit character at 31250, in whole ms";
    EXPECT_EQ(connection->GetConnected(), 1);
    EXPECT_EQ(connection->GetPortError(), 0);
}

TEST_F(LineControl, ARefusedLineLeavesThePortAndTheStoredLineAsTheyWere) {
    LineSettings first = Line(7, TEVSERIAL_PARITY_EVEN, TEVSERIAL_STOP_BITS_1);
    ASSERT_EQ(connection->SetLineSettings(&first), 1);
    OpenIdle();
    // The DCB of the opening is the reference for both cases, as neither may leave the driver with
    // anything else.
    DCB applied = p.comm.SetStates().back();

    struct Case {
        const char* name;
        const char* failingCall;
        DWORD error;
    };
    // The two calls fail at different steps: GetCommState while the current state is being read,
    // SetCommState when the new one is handed over.
    const Case cases[] = {{"SetCommState refused", "SetCommState", ERROR_INVALID_PARAMETER},
                          {"GetCommState failed", "GetCommState", ERROR_NOT_READY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.comm.FailNext(c.failingCall, c.error);
        // Differs from the first line in data bits, parity, stop bits and speed, so a field that
        // slipped through would show in the byte comparisons below.
        LineSettings second = Line(8, TEVSERIAL_PARITY_NONE, TEVSERIAL_STOP_BITS_2, TEVSERIAL_FLOW_NONE,
                                   1000000);
        EXPECT_EQ(connection->SetLineSettings(&second), 0);
        EXPECT_EQ(connection->GetPortError(), static_cast<int>(c.error));
        EXPECT_TRUE(SameLine(Stored(*connection), first));
        // What the driver was last given is the line the port had.
        EXPECT_EQ(0, std::memcmp(&p.comm.SetStates().back(), &applied, sizeof applied));
        EXPECT_EQ(connection->GetConnected(), 1);
    }
}

TEST_F(LineControl, ValuesNoDriverTakesAreRefusedBeforeTheDevice) {
    LineSettings wrongSize = Line(7, 0, 0);
    wrongSize.size = sizeof wrongSize + 4;
    LineSettings levelTwo = Line(8, 0, 0);
    levelTwo.rts = 2;
    // In order: too many and too few data bits, an unknown parity, an unknown stop-bit code, 5
    // data bits with 2 stop bits, 8 data bits with 1.5 stop bits, an unknown flow control, a wrong
    // record size and a level that is neither 0 nor 1. The two stop-bit pairs hold valid values
    // that Windows does not allow together.
    const LineSettings refused[] = {Line(9, 0, 0), Line(4, 0, 0), Line(8, 5, 0), Line(8, 0, 3),
                                    Line(5, 0, TEVSERIAL_STOP_BITS_2), Line(8, 0, TEVSERIAL_STOP_BITS_1_5),
                                    Line(8, 0, 0, 4), wrongSize, levelTwo};
    OpenIdle();
    // Taken after the opening, so that CallsSince counts only what the refused lines cause.
    int calls = static_cast<int>(p.comm.Calls().size());
    LineSettings before = Stored(*connection);
    for (const LineSettings& line : refused) {
        EXPECT_EQ(connection->SetLineSettings(&line), 0);
        EXPECT_EQ(connection->GetPortError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(connection->SetLineSettings(nullptr), 0);
    EXPECT_EQ(p.comm.CallsSince(calls), 0);
    EXPECT_TRUE(SameLine(Stored(*connection), before));

    LineSettings out{};
    // One byte short is enough to be refused. A valid line has 5 to 8 data bits, so the 0 checked
    // below proves that the record was not filled.
    out.size = sizeof out - 1;
    EXPECT_EQ(connection->GetLineSettings(&out), 0);
    EXPECT_EQ(out.dataBits, 0) << "nothing is written into a record of another size";
    EXPECT_EQ(connection->GetLineSettings(nullptr), 0);
}

TEST_F(LineControl, ModemLinesAreSetAtOnceOnAnOpenPortAndKeptForTheNext) {
    // A level of 1 raises the line, 0 drops it and -1 leaves it as it is.
    EXPECT_EQ(connection->SetModemLines(1, -1), 1);
    EXPECT_TRUE(p.comm.Calls().empty());
    OpenIdle();
    EXPECT_TRUE(p.comm.DtrOn()) << "the stored level is raised by the opening";
    EXPECT_FALSE(p.comm.RtsOn());

    EXPECT_EQ(connection->SetModemLines(0, 1), 1);
    // This is the full list since the start, so the opening raised DTR without an escape call. One
    // call with two levels sends DTR first, then RTS.
    EXPECT_EQ(p.comm.Escapes(), (std::vector<DWORD>{CLRDTR, SETRTS}));
    EXPECT_EQ(Stored(*connection).dtr, 0);
    EXPECT_EQ(Stored(*connection).rts, 1);
    // Nothing to change counts as success and does not reach the driver.
    EXPECT_EQ(connection->SetModemLines(-1, -1), 1);
    EXPECT_EQ(p.comm.Escapes().size(), 2u);

    // A driver that refuses: the level stays as stored, the reason is kept.
    p.comm.FailNext("EscapeCommFunction", ERROR_NOT_SUPPORTED);
    EXPECT_EQ(connection->SetModemLines(1, -1), 0);
    EXPECT_EQ(connection->GetPortError(), ERROR_NOT_SUPPORTED);
    // The level is stored only after the driver has taken it, so the record still shows the 0 set
    // earlier.
    EXPECT_EQ(Stored(*connection).dtr, 0);

    for (auto levels : {std::pair<int, int>{2, 0}, {0, -2}}) {
        EXPECT_EQ(connection->SetModemLines(levels.first, levels.second), 0);
        EXPECT_EQ(connection->GetPortError(), ERROR_INVALID_PARAMETER);
    }
    // The pair {0, -2} starts with a valid level, yet no CLRDTR was added: both levels are checked
    // before either is sent.
    EXPECT_EQ(p.comm.Escapes().size(), 2u);
}

TEST_F(LineControl, TheHandshakesOwnLineCannotBeSetByHand) {
    LineSettings rtsCts = Line(8, 0, 0, TEVSERIAL_FLOW_RTS_CTS);
    LineSettings dtrDsr = Line(8, 0, 0, TEVSERIAL_FLOW_DTR_DSR);
    ASSERT_EQ(connection->SetLineSettings(&rtsCts), 1);
    OpenIdle();
    // Under RTS/CTS flow control the driver moves RTS itself, so a level set by hand is refused
    // while DTR stays free.
    EXPECT_EQ(connection->SetModemLines(-1, 1), 0);
    EXPECT_EQ(connection->GetPortError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(connection->SetModemLines(1, -1), 1);
    // Changing the handshake on the open port swaps the two lines at once: DTR is now refused and
    // RTS is free.
    ASSERT_EQ(connection->SetLineSettings(&dtrDsr), 1);
    EXPECT_EQ(connection->SetModemLines(0, -1), 0);
    EXPECT_EQ(connection->SetModemLines(-1, 1), 1);
    // Only the two accepted calls reached the driver.
    EXPECT_EQ(p.comm.Escapes(), (std::vector<DWORD>{SETDTR, SETRTS}));
}

TEST_F(LineControl, ModemStatusOnlyFromAnOpenPortAndOnlyTheFourLines) {
    unsigned int status = 0xABCD;
    // A closed port has no status to give, and the caller's variable keeps its value.
    EXPECT_EQ(connection->GetModemStatus(&status), 0);
    EXPECT_EQ(status, 0xABCDu);
    OpenIdle();
    // The extra bit 0x0100 is none of the four modem lines and has to be masked out of the result.
    p.comm.SetModemStatus(MS_CTS_ON | MS_RLSD_ON | 0x0100);
    EXPECT_EQ(connection->GetModemStatus(&status), 1);
    EXPECT_EQ(status, static_cast<unsigned>(TEVSERIAL_MODEM_CTS | TEVSERIAL_MODEM_DCD));
    p.comm.FailNext("GetCommModemStatus", ERROR_NOT_SUPPORTED);
    // The successful call overwrote the variable, so it is set again to show that a failed one
    // does not write.
    status = 0xABCD;
    EXPECT_EQ(connection->GetModemStatus(&status), 0);
    EXPECT_EQ(status, 0xABCDu);
    EXPECT_EQ(connection->GetModemStatus(nullptr), 0);
}

// Each way an opening can fail leaves its own reason; an opening that
// succeeds clears it.
TEST(PortError, EachFailedOpenLeavesItsReasonAndASuccessClearsIt) {
    struct Case {
        const char* name;
        const char* portName;
        std::function<void(ScriptedPlatform&)> script;
        DWORD error;
    };
    const Case cases[] = {
        {"empty name", "", [](ScriptedPlatform&) {}, ERROR_INVALID_NAME},
        {"no such port", "COM3",
         [](ScriptedPlatform& p) { p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND); },
         ERROR_FILE_NOT_FOUND},
        {"held by another program", "COM3",
         [](ScriptedPlatform& p) { p.comm.FailNext("OpenDevice", ERROR_ACCESS_DENIED); },
         ERROR_ACCESS_DENIED},
        {"line refused", "COM3",
         [](ScriptedPlatform& p) { p.comm.FailNext("SetCommState", ERROR_INVALID_PARAMETER); },
         ERROR_INVALID_PARAMETER},
        {"no event", "COM3",
         [](ScriptedPlatform& p) { p.sync.FailEventCreation(2); }, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform p;
        // The sink is shared by the whole process and keeps a pointer to this case's log, so it is
        // detached at the end of the loop body, before the platform is destroyed.
        CallbackSink::Instance().Reset(&p.log);
        auto connection = std::make_shared<SerialConnection>(p.platform);
        connection->ApplyInfo(TestInfo(c.portName));
        EXPECT_EQ(connection->GetPortError(), 0);
        // Scripted after ApplyInfo, so the failure is waiting for the Open below.
        c.script(p);
        ::SetLastError(0);
        // The thread's last-error value was just set to 0, so the reason cannot be a leftover of
        // the case before.
        EXPECT_EQ(connection->Open(), 0);
        EXPECT_EQ(connection->GetPortError(), static_cast<int>(c.error));
        // A scripted failure hits one call only, so a second Open succeeds. The empty name would
        // fail again and is left out.
        if (*c.portName != '\0') {
            EXPECT_EQ(connection->Open(), 1);
            EXPECT_EQ(connection->GetPortError(), 0);
            EXPECT_EQ(connection->Close(), 1);
        }
        CallbackSink::Instance().Reset(nullptr);
    }
}

TEST(PortError, ADeviceAnotherPortOfTheProcessHoldsIsAccessDenied) {
    ScriptedPlatform p;
    // Both connections share this one set of claims, which is how the second learns that the
    // device is taken.
    tev::connection::DeviceClaims claims;
    auto first = std::make_shared<SerialConnection>(p.platform, claims);
    auto second = std::make_shared<SerialConnection>(p.platform, claims);
    SerialInfo info = TestInfo("COM3");
    // This test attaches no log to the callback sink, so the connections run without callbacks.
    info.recvProc = nullptr;
    info.stateProc = nullptr;
    first->ApplyInfo(info);
    // Device names ignore case, so "com3" has to meet the claim on "COM3".
    info.portName = "com3";
    second->ApplyInfo(info);
    ASSERT_EQ(first->Open(), 1);
    EXPECT_EQ(second->Open(), 0);
    // No device call is scripted to fail, so the refusal comes from the claim. The reason is the
    // same one Windows gives for a port held by another program.
    EXPECT_EQ(second->GetPortError(), ERROR_ACCESS_DENIED);
    // Each connection keeps its own reason; the failure of the second does not show on the first.
    EXPECT_EQ(first->GetPortError(), 0);
    EXPECT_EQ(first->Close(), 1);
}

}  // namespace
