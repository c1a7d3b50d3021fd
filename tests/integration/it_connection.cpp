// Opening, closing, receiving and the line settings, through the built DLL on
// pty pairs made by the rig. COM numbers of this executable: 12..19 (far ends
// 112..119).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;
using tevrig::Pattern;

// Adds nothing to DllSuite, so the tests here share one loaded DLL. Each test uses a COM number of
// its own, which keeps its device apart from the others.
class Connection : public tevtest::DllSuite {};

// COM12 takes the \\.\ prefix to open at all, so this also shows the library
// adds it.
TEST_F(Connection, ConnectRaisesOnConnectBeforeReturningAndAgainOnReconnect) {
    DllPort port(Api(), 12, 112, 0);
    // Distinct values that the state record must bring back below; the negative one also shows
    // that the sign survives.
    port.Info().portNumber = 31;
    port.Info().infoWord1 = 0x1234;
    port.Info().infoWord2 = -2;
    ASSERT_TRUE(port.Add()) << port.Error();
    CallbackRecorder& recorder = port.Recorder();

    ASSERT_EQ(1, port.Connect());
    // Read without any wait: the event must already be recorded when Connect returns, and the
    // thread check below shows it was raised on the calling thread.
    std::vector<CallbackRecorder::State> states = recorder.States();
    ASSERT_EQ(1u, states.size());
    const CallbackRecorder::State& first = states[0];
    EXPECT_EQ(TEVSERIAL_EVENT_ON_CONNECT, first.code);
    EXPECT_EQ("OnConnect", first.text);
    EXPECT_EQ(::GetCurrentThreadId(), first.threadId);
    EXPECT_EQ(3, first.record.recordKind);
    EXPECT_EQ(4, first.record.command);
    EXPECT_EQ(sizeof(StateEvent), first.record.length);  // 8 on x86, 16 on x64
    EXPECT_EQ(31, first.record.portNumber);
    EXPECT_EQ(0x1234, first.record.infoWord1);
    EXPECT_EQ(-2, first.record.infoWord2);
    ASSERT_NE(nullptr, first.record.portName);
    EXPECT_STREQ("COM12", first.record.portName);
    EXPECT_EQ(1, port.Connected());

    double start = tevrig::NowMs();
    ASSERT_EQ(1, port.Connect());
    // Connect on an open port includes the pause of a close, about 400 ms; the bound of 390 leaves
    // 10 ms for timer rounding.
    EXPECT_GE(tevrig::NowMs() - start, 390) << "a reconnect closes the port first";
    states = recorder.States();
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(TEVSERIAL_EVENT_ON_CONNECT, states[1].code);
    EXPECT_EQ("OnConnect", states[1].text);
    EXPECT_EQ(first.eventAddress, states[1].eventAddress);
    EXPECT_EQ(1, port.Connected());

    // The reopened port receives.
    ASSERT_EQ(3u, port.Far().Write("abc"));
    EXPECT_TRUE(recorder.WaitForReceivedBytes(3, 3000));
    EXPECT_EQ(1, port.Disconnect());
}

TEST_F(Connection, TwentyBytesArriveWithAZeroBehindEachRecord) {
    DllPort port(Api(), 13, 113, 0);
    SerialInfo& info = port.Info();
    info.portNumber = 7;
    info.infoWord1 = 11;
    info.infoWord2 = 12;
    info.defaultCommand = 0x33;
    // Four different 32-bit values, two with the top bit set, so that swapped, shortened or
    // sign-changed fields would show.
    info.infoValue1 = 0x01020304;
    info.infoValue2 = 0x05060708;
    info.infoValue3 = 0xA0B0C0D0;
    info.infoValue4 = 0xFFFFFFFF;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());

    std::string reply = Pattern(20, 1);
    reply[5] = '\0';  // the data may hold zero bytes; length is what counts
    ASSERT_EQ(20u, port.Far().Write(reply));
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(20, 3000));
    ::Sleep(50);  // nothing more may follow

    // How the 20 bytes are split is left open: one record of 20 passes, and so do 12 and 8. That
    // is why the fields are checked on every record, while only the sum of the lengths is fixed.
    std::vector<CallbackRecorder::Received> records = port.Recorder().ReceivedRecords();
    ASSERT_FALSE(records.empty());
    std::size_t total = 0;
    for (const CallbackRecorder::Received& r : records) {
        SCOPED_TRACE("record at offset " + std::to_string(total));
        total += r.record.length;
        EXPECT_GE(r.record.length, 1);
        EXPECT_TRUE(r.zeroBehind);
        EXPECT_NE(::GetCurrentThreadId(), r.threadId) << "RecvProc runs on the receive worker";
        EXPECT_EQ(7, r.record.portNumber);
        EXPECT_EQ(0, r.record.reserved0);
        ASSERT_NE(nullptr, r.record.portName);
        EXPECT_STREQ("COM13", r.record.portName);
        EXPECT_EQ(3, r.record.recordKind);
        EXPECT_EQ(1, r.record.receivedFlag);
        EXPECT_EQ(0x33, r.record.command) << "no frame sent yet: the default command";
        EXPECT_EQ(0, r.record.reserved1);
        EXPECT_EQ(11, r.record.infoWord1);
        EXPECT_EQ(12, r.record.infoWord2);
        EXPECT_EQ(0, r.record.frameTag);
        EXPECT_EQ(0x01020304u, r.record.infoValue1);
        EXPECT_EQ(0x05060708u, r.record.infoValue2);
        EXPECT_EQ(0xA0B0C0D0u, r.record.infoValue3);
        EXPECT_EQ(0xFFFFFFFFu, r.record.infoValue4);
        EXPECT_EQ(0u, r.record.longLength);
        EXPECT_EQ(0u, r.record.reserved2);
    }
    EXPECT_EQ(20u, total);
    std::vector<std::uint8_t> got = port.Recorder().ReceivedBytes();
    // Both sides are built from a length, not a terminator, so the zero at index 5 is compared
    // like any other byte.
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.end()), got);
}

TEST_F(Connection, ABurstArrivesWholeInOrderInBlocksOfAtMost8193FromOneBuffer) {
    DllPort port(Api(), 14, 114, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());

    // Two blocks of at most 8193 bytes carry 16386, so 20000 bytes need a third one, which gives
    // the minimum record count checked below.
    std::string burst = Pattern(20000, 2);
    ASSERT_EQ(burst.size(), port.Far().Write(burst));
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(burst.size(), 10000))
        << port.Recorder().ReceivedByteCount() << " bytes arrived";
    ::Sleep(50);

    std::vector<CallbackRecorder::Received> records = port.Recorder().ReceivedRecords();
    ASSERT_GE(records.size(), 3u) << "20000 bytes take at least three blocks";
    std::set<const void*> buffers;
    std::set<DWORD> threads;
    for (const CallbackRecorder::Received& r : records) {
        EXPECT_LE(r.record.length, 8193);
        EXPECT_TRUE(r.zeroBehind);
        // Only the address is collected. With one buffer for all blocks, a later block overwrites
        // an earlier one, so the content is compared through ReceivedBytes and never read through
        // this pointer.
        buffers.insert(r.record.data);
        threads.insert(r.threadId);
    }
    EXPECT_EQ(1u, buffers.size()) << "consecutive records point at the same buffer";
    // A single thread delivers all blocks, so the callbacks of this port follow one another and
    // the order of the records is the order of arrival.
    EXPECT_EQ(1u, threads.size());
    std::vector<std::uint8_t> got = port.Recorder().ReceivedBytes();
    ASSERT_EQ(burst.size(), got.size());
    // The cast matters where char is signed: a byte of 200 would otherwise be compared with -56
    // and count as a difference.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), burst.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        << "bytes lost or reordered";
}

struct LineCase {
    unsigned char baudCode;
    const char* speed;  // as stty prints it
};

// What the library applied, seen from the Linux side of the pty.
TEST_F(Connection, LineSettingsAreEightNoneOneWithoutFlowControl) {
    // None of these speeds is the 1200 set below, so a Connect that left the speed alone would
    // fail in every case.
    const LineCase cases[] = {{7, "speed 9600 baud"}, {1, "speed 110 baud"},
                              {13, "speed 115200 baud"}, {14, "speed 230400 baud"}};
    for (const LineCase& c : cases) {
        SCOPED_TRACE("baudCode " + std::to_string(c.baudCode));
        DllPort port(Api(), 15, 115, 0);
        port.Info().baudCode = c.baudCode;
        ASSERT_TRUE(port.Add()) << port.Error();
        // Settings an open might inherit: two stop bits, flow control, another
        // speed. (A pty here refuses cs7 and parenb, so those cannot be dirtied.)
        tevrig::LinuxResult dirty = tevrig::RunLinux(
            "stty -F " + port.Pair().NearPty() + " cstopb crtscts ixon ixoff 1200");
        ASSERT_EQ(0, dirty.exitCode) << dirty.output;
        ASSERT_EQ(1, port.Connect());

        // Taken while the port is still open, so it shows the settings in force during the
        // connection.
        tevrig::LinuxResult stty = tevrig::RunLinux("stty -a -F " + port.Pair().NearPty());
        ASSERT_EQ(0, stty.exitCode) << stty.output;
        std::istringstream words(stty.output);
        std::set<std::string> flags;
        for (std::string word; words >> word;) {
            // stty ends some entries with a semicolon, so "baud;" is stored as "baud". Whole words
            // are kept because the flags differ only by a leading minus: "cstopb" must not pass
            // for "-cstopb".
            if (!word.empty() && word.back() == ';') word.pop_back();
            flags.insert(word);
        }
        for (const char* flag : {"cs8", "-parenb", "-cstopb", "-crtscts", "-ixon", "-ixoff"}) {
            EXPECT_EQ(1u, flags.count(flag)) << flag << " missing in\n" << stty.output;
        }
        // The speed is a phrase of several words, so it is looked up in the raw text rather than
        // in the set. The trailing "baud" keeps 110 from matching a longer number.
        EXPECT_NE(std::string::npos, stty.output.find(c.speed)) << stty.output;
        EXPECT_EQ(1, port.Disconnect());
    }
}

TEST_F(Connection, DisconnectTakesAtLeast400msAndEndsBothWorkers) {
    DllPort port(Api(), 16, 116, 0);
    port.Info().replyTimeout = 500;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    // Counted after Add and before Connect, so the difference is what Connect starts. DllSuite has
    // already started GoogleTest's watcher thread, which would otherwise spoil this baseline.
    int before = tevrig::ProcessThreadCount();

    ASSERT_EQ(1, port.Connect());
    EXPECT_GE(tevrig::ProcessThreadCount(), before + 2) << "receive and retry workers";

    double start = tevrig::NowMs();
    EXPECT_EQ(1, port.Disconnect());
    double took = tevrig::NowMs() - start;
    EXPECT_GE(took, 390);
    // The upper bound catches a close that hangs on a worker; it is wide so that a slow machine
    // still passes.
    EXPECT_LT(took, 4000);
    EXPECT_EQ(0, port.Connected());
    // The thread count may drop a little after Disconnect returns, so up to 3 seconds are allowed
    // for it to get back to the baseline.
    EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 3000), before) << "a worker outlived Disconnect";

    start = tevrig::NowMs();
    EXPECT_EQ(0, port.Disconnect()) << "not open any more";
    // The pause belongs to closing an open port; a call that finds nothing open returns 0 at once.
    EXPECT_LT(tevrig::NowMs() - start, 100) << "no pause on a closed port";

    // The port is still usable.
    ASSERT_EQ(1, port.Connect());
    // The recorder is not cleared in between, so this is one event from each of the two successful
    // connects.
    EXPECT_EQ(2u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT));
    ASSERT_EQ(2u, port.Far().Write("hi"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(2, 3000));
    EXPECT_EQ(1, port.Disconnect());
    // Checked against the same baseline after a second round, so workers left behind by a
    // reconnect would show up here.
    EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 3000), before);
}

TEST_F(Connection, ConnectToAMissingDeviceFailsQuietlyAndWorksOnceItExists) {
    DllPort port(Api(), 17, 117, 0);
    // Registered without a device behind the name.
    ASSERT_EQ(1, Api().AddSerialInfo(port.Info()));
    // The name is registered but has no device yet, so the lookup succeeds and it is the open that
    // fails.
    EXPECT_EQ(0, port.Connect());
    EXPECT_EQ(0, port.Connected());
    EXPECT_EQ(0, port.Disconnect());
    EXPECT_TRUE(port.Recorder().States().empty()) << "a failed Connect raises no event";

    // The device appears while the entry stays registered. No second AddSerialInfo is needed,
    // because each Connect tries to open the device anew.
    ASSERT_TRUE(port.Pair().Start()) << port.Pair().Error();
    EXPECT_EQ(1, port.Connect());
    EXPECT_EQ(1, port.Connected());
    // Counts both attempts: the failed one added nothing, the successful one added one.
    EXPECT_EQ(1u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT));
    EXPECT_EQ(1, port.Disconnect());
    EXPECT_EQ(1, Api().DeleteSerialInfo(port.Info()));
}

// The empty name is never found, so such a port is reachable only by "ALL".
TEST_F(Connection, ConnectWithAnEmptyNameFails) {
    DllPort port(Api(), 18, 118, 0);
    port.SetName("");
    ASSERT_EQ(1, Api().AddSerialInfo(port.Info()));
    EXPECT_EQ(0, port.Connect());
    EXPECT_EQ(0, port.Connected());
    EXPECT_TRUE(port.Recorder().States().empty());
    // Deleting by the empty name finds nothing and returns 0, although the entry exists. "ALL"
    // does not go by the port's name, so it removes the entry and the count falls to 0.
    EXPECT_EQ(0, Api().DeleteSerialInfo(port.Info()));
    EXPECT_EQ(1, Api().DeleteSerialInfo(tevtest::InfoFor("ALL")));
    EXPECT_EQ(0, Api().GetSerialCount());
}

// baudCode 0 would ask the driver for 0 bits per second, which Wine takes as
// B0, a hang-up of the line, while reporting success. Connect refuses it
// before it opens the device: the line keeps its speed, and the device is
// free for the next Connect.
TEST_F(Connection, BaudCodeZeroIsRefusedAndTheLineIsNotHungUp) {
    DllPort port(Api(), 19, 119, 0);
    port.Info().baudCode = 0;
    ASSERT_TRUE(port.Add()) << port.Error();
    // The refusal comes from Connect, not from registration: Add has accepted the record with code
    // 0.
    EXPECT_EQ(0, port.Connect());
    EXPECT_EQ(0, port.Connected());
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT));
    tevrig::LinuxResult stty = tevrig::RunLinux("stty -a -F " + port.Pair().NearPty());
    EXPECT_EQ(std::string::npos, stty.output.find("speed 0 baud")) << stty.output;

    // Only the copy gets code 7, and port.Info() keeps 0. The 9600 baud seen below therefore comes
    // from the settings that SetSerialInfo stored under the port's name.
    SerialInfo normal = port.Info();
    normal.baudCode = 7;
    ASSERT_EQ(1, Api().SetSerialInfo(port.Info().portName, 0, normal));
    EXPECT_EQ(1, port.Connect()) << "the device is free";
    // Read again before Disconnect, so that the speed is the one of the open port.
    stty = tevrig::RunLinux("stty -a -F " + port.Pair().NearPty());
    EXPECT_NE(std::string::npos, stty.output.find("speed 9600 baud")) << stty.output;
    EXPECT_EQ(1, port.Disconnect());
}

}  // namespace
