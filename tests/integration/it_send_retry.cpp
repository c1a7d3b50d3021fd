// Sending, the reply timer and its re-sends, through the built DLL on rig pty
// pairs. Only the order of events and bounds far looser than the timer are
// asserted; how exact the timing is belongs to the benchmarks.
// COM numbers of this executable: 30..39 (far ends 130..139).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;
using tevrig::Pattern;

// Adds nothing to DllSuite; the tests reach the library through the inherited Api(). Each test
// opens a COM number of its own.
class SendRetry : public tevtest::DllSuite {};

// Milliseconds. Most waits and bounds below are multiples of it. It must stay within 65535,
// because ZeroCase{kTimeout, 0} narrows it to unsigned short, which compiles only while the
// constant fits.
constexpr DWORD kTimeout = 500;

// Gives text the element type that FarEnd::Received() is compared with, so a whole stream can be
// checked in one EXPECT_EQ.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Time of the first state event with this code, or < 0.
double FirstStateAt(const CallbackRecorder& recorder, std::uint16_t code) {
    // Takes the first match in the order the recorder lists its states. If nothing matches, the
    // caller's subtraction of its start time leaves a negative value, which fails the lower
    // bounds.
    for (const CallbackRecorder::State& state : recorder.States()) {
        if (state.code == code) return state.atMs;
    }
    return -1;
}

TEST_F(SendRetry, ASilentDeviceGetsThreeResendsThenRepeatedRetryOver) {
    DllPort port(Api(), 30, 130, 0);
    // Both settings go in before the port is added and opened, since an opening that finds either
    // at zero starts no retry worker.
    port.Info().replyTimeout = kTimeout;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    CallbackRecorder& recorder = port.Recorder();
    tevrig::FarEnd& device = port.Far();

    // Taken before the call, so the time spent inside SendData counts towards every measured
    // delay.
    double sentAt = tevrig::NowMs();
    ASSERT_EQ(1, port.Send(0x50, 1, "PING"));
    EXPECT_EQ(1u, recorder.CountStates(TEVSERIAL_EVENT_SEND_DATA)) << "raised before SendData returns";

    // 16 bytes are the 4 of "PING" sent four times. The last re-send is due after 1500 ms; the
    // wait allows 6000.
    ASSERT_TRUE(device.WaitForBytes(16, 4 * 3 * kTimeout)) << device.ReceivedCount() << " bytes";
    ASSERT_TRUE(recorder.WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, 1, 3 * kTimeout * 4));
    double firstOver = FirstStateAt(recorder, TEVSERIAL_EVENT_RETRY_OVER) - sentAt;
    ::Sleep(300);

    // A fourth re-send would be due at about the time of the first "Retry Over", so the 300 ms
    // pause above gives a surplus frame time to show up here.
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += "PING";
    EXPECT_EQ(Bytes(expected), device.Received()) << "the frame and three re-sends, nothing more";
    double previous = 0;
    for (int resend = 1; resend <= 3; ++resend) {
        // Re-send n is complete when byte 4 * (n + 1) is in. The first ends at byte 8, is due at
        // 500 ms and may come between 250 and 1500 ms; the third ends at byte 16, is due at 1500
        // ms and may come between 750 and 4500 ms.
        double at = device.TimeWhenReceived(4 * (resend + 1)) - sentAt;
        double due = resend * kTimeout;
        EXPECT_GT(at, 0.5 * due) << "re-send " << resend;
        EXPECT_LT(at, 3.0 * due) << "re-send " << resend;
        // The accepted ranges of neighbouring re-sends overlap, so the order needs this check of
        // its own.
        EXPECT_GT(at, previous) << "re-send " << resend;
        previous = at;
    }
    EXPECT_GT(firstOver, previous) << "\"Retry Over\" comes after the last re-send";
    // Due one time-out after the third re-send, at 2000 ms; anything between 1000 and 6000 ms
    // passes.
    EXPECT_GT(firstOver, 0.5 * 4 * kTimeout);
    EXPECT_LT(firstOver, 3.0 * 4 * kTimeout);
    // Little more than the 300 ms pause lies between seeing the first event and this count, so
    // three events mean that it repeats faster than once per reply time-out.
    EXPECT_GE(recorder.CountStates(TEVSERIAL_EVENT_RETRY_OVER), 3u) << "it repeats while unanswered";

    for (const CallbackRecorder::State& state : recorder.States()) {
        // Other events are skipped, and the break below leaves after the first "Retry Over": one
        // is enough for the text and the thread.
        if (state.code != TEVSERIAL_EVENT_RETRY_OVER) continue;
        EXPECT_EQ("Retry Over", state.text);
        EXPECT_NE(::GetCurrentThreadId(), state.threadId) << "raised on the retry worker";
        break;
    }
    EXPECT_TRUE(recorder.ReceivedRecords().empty());
    EXPECT_EQ(1, port.Disconnect());
}

TEST_F(SendRetry, AReplyAfterTheSecondResendStopsTheTimer) {
    DllPort port(Api(), 31, 131, 0);
    port.Info().replyTimeout = kTimeout;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    CallbackRecorder& recorder = port.Recorder();

    ASSERT_EQ(1, port.Send(0x51, 0x2222, "ASK"));
    // Three times the 3 bytes of "ASK". The second re-send is due after 1000 ms, which leaves
    // about 500 ms to get the answer in before the third.
    ASSERT_TRUE(port.Far().WaitForBytes(9, 3 * 2 * kTimeout)) << "frame and two re-sends";
    ASSERT_EQ(2u, port.Far().Write("OK"));
    ASSERT_TRUE(recorder.WaitForReceivedBytes(2, 2000));
    // A third re-send would be due one time-out after the second, "Retry Over" two.
    ::Sleep(3 * kTimeout);

    EXPECT_EQ(9u, port.Far().ReceivedCount()) << "no third re-send";
    EXPECT_EQ(0u, recorder.CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    std::vector<CallbackRecorder::Received> records = recorder.ReceivedRecords();
    // Guards the index below. The two reply bytes may come in one record or in two, so only the
    // first record is looked at.
    ASSERT_FALSE(records.empty());
    // The reply is matched to the frame still waiting, with the command and tag given to SendData,
    // although that frame has been re-sent twice by now.
    EXPECT_EQ(0x51, records[0].record.command);
    EXPECT_EQ(0x2222, records[0].record.frameTag);
    EXPECT_EQ(1, port.Disconnect());
}

TEST_F(SendRetry, RetryCountSetToZeroWhileWaitingStopsResendsAndRetryOver) {
    DllPort port(Api(), 32, 132, 0);
    port.Info().replyTimeout = kTimeout;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());

    ASSERT_EQ(1, port.Send(0x52, 0, "Q"));
    // One byte for the frame and one for its first re-send, so the count changes while the retry
    // worker is in the middle of its series.
    ASSERT_TRUE(port.Far().WaitForBytes(2, 3 * kTimeout)) << "the first re-send";
    // The change is made in a copy. port.Info() still says 3, so the 0 read back through it below
    // can only come from what the library has stored.
    SerialInfo change = port.Info();
    change.retryCount = 0;
    ASSERT_EQ(1, Api().SetRetryCount(change));
    EXPECT_EQ(0, Api().GetRetryCount(port.Info()));
    ::Sleep(3 * kTimeout);

    // The second and third re-sends would have been due one and two time-outs after the first,
    // both inside the pause above.
    EXPECT_EQ(2u, port.Far().ReceivedCount());
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    EXPECT_EQ(1, port.Disconnect());
}

// One pair of settings to open a port with; the test uses pairs in which exactly one of the two is
// zero.
struct ZeroCase {
    unsigned short replyTimeout;
    unsigned short retryCount;
};

// The retry worker is started only by an opening that finds both settings
// non-zero; setting them later changes nothing until the port is reopened.
TEST_F(SendRetry, APortOpenedWithoutTimeoutOrRetriesNeverResendsUntilReopened) {
    for (const ZeroCase& c : {ZeroCase{kTimeout, 0}, ZeroCase{0, 3}}) {
        SCOPED_TRACE("replyTimeout " + std::to_string(c.replyTimeout) + ", retryCount " +
                     std::to_string(c.retryCount));
        DllPort port(Api(), 33, 133, 0);
        port.Info().replyTimeout = c.replyTimeout;
        port.Info().retryCount = c.retryCount;
        ASSERT_TRUE(port.Add()) << port.Error();
        // Counted after Add and before Connect, so the difference is what the opening itself
        // started.
        int before = tevrig::ProcessThreadCount();
        ASSERT_EQ(1, port.Connect());
        // Windows waits for comm events without a thread; Wine serves a
        // pending WaitCommEvent (the events loop) with a helper thread of its
        // own for as long as it waits. A retry worker would come on top.
        const int waitHelpers = tevrig::Env("TEVSERIAL_RECEIVE") == "events" ? 1 : 0;
        // With 10 threads before, 11 may remain, or 12 with the events loop. The count is given up
        // to a second to settle before it is compared.
        EXPECT_LE(tevrig::WaitForThreadCountAtMost(before + 1 + waitHelpers, 1000), before + 1 + waitHelpers)
            << "the receive worker only";

        // Both settings become non-zero on the open port. The getters below report the new values,
        // yet "Z" must still go out only once.
        SerialInfo both = port.Info();
        both.replyTimeout = kTimeout;
        both.retryCount = 3;
        ASSERT_EQ(1, Api().SetTimeOut(both));
        ASSERT_EQ(1, Api().SetRetryCount(both));
        EXPECT_EQ(static_cast<int>(kTimeout), Api().GetTimeOut(port.Info()));
        EXPECT_EQ(3, Api().GetRetryCount(port.Info()));
        ASSERT_EQ(1, port.Send(0x53, 0, "Z"));
        ::Sleep(3 * kTimeout);
        EXPECT_EQ(1u, port.Far().ReceivedCount()) << "re-sent without a retry worker";
        EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));

        // Reopened with both set: the frame of the earlier opening is not
        // sent again, the next one is re-sent.
        ASSERT_EQ(1, port.Connect());
        ::Sleep(3 * kTimeout);
        // Still the single "Z" after three time-outs: reopening starts a retry worker but drops
        // the wait for the earlier frame.
        EXPECT_EQ(1u, port.Far().ReceivedCount()) << "a frame of the closed connection was re-sent";
        ASSERT_EQ(1, port.Send(0x53, 0, "Y"));
        // The three bytes are "Z", "Y" and the first re-send of "Y", which is due after 500 ms.
        EXPECT_TRUE(port.Far().WaitForBytes(3, 4 * kTimeout)) << "no re-send after reopening";
        EXPECT_EQ(1, port.Disconnect());
    }
}

TEST_F(SendRetry, ASeventyThousandByteFrameArrivesWholeAndSoDoesItsResend) {
    DllPort port(Api(), 34, 134, 0);
    port.Info().replyTimeout = kTimeout;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());

    // More than 65535 bytes, so a length cut to 16 bits would show: only 70000 - 65536 = 4464
    // bytes would go out.
    const std::string frame = Pattern(70000, 3);
    ASSERT_EQ(1, port.Send('L', 0x4C4C, frame));
    ASSERT_TRUE(port.Far().WaitForBytes(2 * frame.size(), 8000)) << port.Far().ReceivedCount();
    std::vector<std::uint8_t> got = port.Far().Received();
    // Must stop the test on a mismatch, because the second std::equal reads 70000 bytes from the
    // middle of got and would run past the end of a shorter one.
    ASSERT_EQ(2 * frame.size(), got.size());
    std::vector<std::uint8_t> expected = Bytes(frame);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << "the frame";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + frame.size()))
        << "its re-send";
    EXPECT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, 1, 4 * kTimeout));
    // Checked once "Retry Over" has come, when the single allowed re-send is used up: the total
    // must still be 140000 bytes.
    EXPECT_EQ(2 * frame.size(), port.Far().ReceivedCount());
    EXPECT_EQ(1, port.Disconnect());
}

// One step of a sequence on a single connection: an optional frame, then a one-byte reply and the
// command and tag its record must carry.
struct ReplyCase {
    const char* what;
    bool send;              // send a frame first
    unsigned char command;  // of that frame
    unsigned short frameTag;
    std::string frame;
    unsigned char expectedCommand;
    unsigned short expectedTag;
};

// Received records carry the command and tag of the last frame sent, the
// default command while that command is 0; each send raises one "SendData".
TEST_F(SendRetry, ReceivedRecordsCarryTheCommandAndTagOfTheLastFrame) {
    DllPort port(Api(), 35, 135, 0);
    port.Info().defaultCommand = 0x33;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    CallbackRecorder& recorder = port.Recorder();
    tevrig::FarEnd& device = port.Far();

    // The order matters, as each row starts from what the row before left. Command 0 after 0x41
    // must give the default 0x33 and not the earlier 0x41, while its tag 9 is kept. Tag 0 after
    // 0x1111 must come back as 0: a zero tag has no fallback.
    const ReplyCase cases[] = {
        {"before any frame", false, 0, 0, "", 0x33, 0},
        {"frame 0x41 tag 7", true, 0x41, 7, "F1", 0x41, 7},
        {"frame with command 0", true, 0, 9, "F2", 0x33, 9},
        {"long frame", true, 'L', 0x1111, Pattern(300, 4), 'L', 0x1111},
        {"frame 0x42 tag 0", true, 0x42, 0, "F3", 0x42, 0},
    };
    // Running totals, because neither the recorder nor the far end is cleared between rows.
    // farBytes goes 2, 4, 304, 306.
    std::size_t sends = 0;
    std::size_t farBytes = 0;
    std::size_t received = 0;
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.send) {
            ASSERT_EQ(1, port.Send(c.command, c.frameTag, c.frame));
            ++sends;
            EXPECT_EQ(sends, recorder.CountStates(TEVSERIAL_EVENT_SEND_DATA));
            std::vector<CallbackRecorder::State> states = recorder.States();
            // The event is raised on the thread that called SendData, unlike "Retry Over", which
            // comes from the retry worker.
            EXPECT_EQ(::GetCurrentThreadId(), states.back().threadId);
            EXPECT_EQ("SendData", states.back().text);
            farBytes += c.frame.size();
            ASSERT_TRUE(device.WaitForBytes(farBytes, 3000));
            std::vector<std::uint8_t> got = device.Received();
            // Compares only the tail of the stream, the part this row added. The wait above makes
            // sure that at least that many bytes are there.
            EXPECT_EQ(Bytes(c.frame), std::vector<std::uint8_t>(got.end() - c.frame.size(), got.end()));
        }
        ASSERT_EQ(1u, device.Write("r"));
        ++received;
        ASSERT_TRUE(recorder.WaitForReceivedBytes(received, 3000));
        // Replies are single bytes and each is waited for before the next is written, so the last
        // record belongs to this row.
        CallbackRecorder::Received last = recorder.ReceivedRecords().back();
        EXPECT_EQ(c.expectedCommand, last.record.command);
        EXPECT_EQ(c.expectedTag, last.record.frameTag);
    }
    EXPECT_EQ(farBytes, device.ReceivedCount());
    EXPECT_EQ(1, port.Disconnect());
}

// Only upper-case 'L' makes longLength the frame length.
TEST_F(SendRetry, LowerCaseLSendsLengthNotLongLength) {
    DllPort port(Api(), 36, 136, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    std::string bytes = Pattern(300, 5);
    SerialData frame{};
    frame.portName = port.Info().portName;
    // With 'l' the length of 0 counts, so this call succeeds without writing; with 'L' below, the
    // 300 of longLength wins over the length of 5.
    frame.command = 'l';
    frame.length = 0;
    frame.longLength = 300;
    frame.data = &bytes[0];
    EXPECT_EQ(1, Api().SendData(frame));
    frame.command = 'L';
    frame.length = 5;
    frame.longLength = 300;
    EXPECT_EQ(1, Api().SendData(frame));
    ASSERT_TRUE(port.Far().WaitForBytes(300, 3000));
    ::Sleep(100);
    // Exactly one copy of the pattern. Had 'l' used longLength there would be 600 bytes; had 'L'
    // used length, the wait for 300 would have failed.
    EXPECT_EQ(Bytes(bytes), port.Far().Received());
    EXPECT_EQ(1, port.Disconnect());
}

TEST_F(SendRetry, SendDataOnAClosedPortOrWithoutBytesWritesNothingAndRaisesNothing) {
    DllPort port(Api(), 37, 137, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    CallbackRecorder& recorder = port.Recorder();
    tevrig::FarEnd& device = port.Far();

    EXPECT_EQ(0, port.Send(0x41, 5, "closed")) << "registered, not open";
    SerialData unknown{};
    unknown.portName = "COM99";
    unknown.length = 1;
    unknown.data = const_cast<char*>("x");
    EXPECT_EQ(0, Api().SendData(unknown)) << "not registered";
    EXPECT_TRUE(recorder.States().empty());

    ASSERT_EQ(1, port.Connect());
    // Leaves command 0x41 and tag 5 as the last frame. They outlive the Disconnect, and the
    // refused send of 0x42 with tag 9 must not replace them, which the reply after reopening
    // shows.
    ASSERT_EQ(1, port.Send(0x41, 5, "A"));
    ASSERT_TRUE(device.WaitForBytes(1, 3000));
    ASSERT_EQ(1, port.Disconnect());
    recorder.Clear();
    EXPECT_EQ(0, port.Send(0x42, 9, "B"));
    EXPECT_TRUE(recorder.States().empty());
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1u, device.Write("r"));
    ASSERT_TRUE(recorder.WaitForReceivedBytes(1, 3000));
    EXPECT_EQ(0x41, recorder.ReceivedRecords().back().record.command)
        << "a send on the closed port changed the last frame";
    EXPECT_EQ(5, recorder.ReceivedRecords().back().record.frameTag);

    recorder.Clear();
    // An empty frame counts as sent: it returns 1 and raises its event, though no byte reaches the
    // device.
    EXPECT_EQ(1, port.Send(0x43, 1, "")) << "a frame of 0 bytes";
    EXPECT_EQ(1u, recorder.CountStates(TEVSERIAL_EVENT_SEND_DATA));

    // A null data pointer is refused when the length in force is not 0, first through length, then
    // under 'L' through longLength. Neither call raises an event, so the count stays at the 1 of
    // the empty frame.
    SerialData missing{};
    missing.portName = port.Info().portName;
    missing.command = 0x44;
    missing.length = 5;
    EXPECT_EQ(0, Api().SendData(missing)) << "length 5, data null";
    missing.command = 'L';
    missing.length = 0;
    missing.longLength = 10;
    EXPECT_EQ(0, Api().SendData(missing)) << "longLength 10, data null";
    EXPECT_EQ(1u, recorder.CountStates(TEVSERIAL_EVENT_SEND_DATA));
    ::Sleep(100);
    EXPECT_EQ(1u, device.ReceivedCount()) << "only the first frame's byte";
    EXPECT_EQ(1, port.Disconnect());
}

// The two ways used here to keep received data from the host's callback.
enum class Silence { NotifyModeOne, NullRecvProc };

// Bytes that reach no callback still answer the frame: no re-send follows.
TEST_F(SendRetry, DroppedDataStillEndsTheReplyWait) {
    for (Silence silence : {Silence::NotifyModeOne, Silence::NullRecvProc}) {
        SCOPED_TRACE(silence == Silence::NotifyModeOne ? "notify mode 1" : "null RecvProc");
        DllPort port(Api(), 38, 138, 0);
        port.Info().replyTimeout = kTimeout;
        port.Info().retryCount = 3;
        ASSERT_TRUE(port.Add()) << port.Error();
        ASSERT_EQ(1, port.Connect());
        SerialInfo mode = port.Info();
        if (silence == Silence::NotifyModeOne) {
            mode.notifyMode = 1;
            mode.recvValue = 0x1234;
        } else {
            mode.notifyMode = 0;
            mode.recvProc = nullptr;
        }
        // Applied to the port while it is open, so the receive path must take up the new setting
        // without a reopen.
        ASSERT_EQ(1, Api().SetRecvProc(mode));
        port.Recorder().Clear();

        ASSERT_EQ(1, port.Send(0x55, 3, "ASK"));
        ASSERT_TRUE(port.Far().WaitForBytes(3, 2000));
        // Has to arrive within 500 ms of the send to end the wait before the first re-send. If it
        // did not count as an answer, the far end would hold more than 3 bytes after the pause.
        ASSERT_EQ(3u, port.Far().Write("ANS"));
        ::Sleep(3 * kTimeout);

        EXPECT_EQ(3u, port.Far().ReceivedCount()) << "re-sent although the device answered";
        EXPECT_TRUE(port.Recorder().ReceivedRecords().empty());
        EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
        // Mode 1 silences both callbacks; a null RecvProc only the receiving one.
        EXPECT_EQ(silence == Silence::NotifyModeOne ? 0u : 1u,
                  port.Recorder().CountStates(TEVSERIAL_EVENT_SEND_DATA));
        EXPECT_EQ(1, port.Disconnect());
    }
}

// A frame the line does not take (the far end never reads, so once the pty's
// buffers are full the write stays pending) ends at the port's write
// time-out: SendData returns 0, the port stays open, and Disconnect still
// takes its two pauses and no more.
TEST_F(SendRetry, AWriteTheLineDoesNotTakeEndsAtTheHostsWriteTimeOut) {
    tevrig::PtyPair pair(39, 139);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    DWORD error = 0;
    HANDLE device = tevrig::OpenDevicePort(pair.FarDevice(), 0, &error);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << error;
    SerialInfo info = tevtest::InfoFor("COM39");
    info.baudCode = 13;  // 115200: by default a 4 MB write may take more than an hour
    ASSERT_EQ(1, Api().AddSerialInfo(info));
    constexpr DWORD kWriteTimeout = 300;
    // Set by port name, once the port is registered and before it is opened.
    ASSERT_EQ(1, Api().SetWriteTimeout("COM39", kWriteTimeout));
    EXPECT_EQ(static_cast<int>(kWriteTimeout), Api().GetWriteTimeout("COM39"));
    ASSERT_EQ(1, Api().Connect(info));

    // 4194304 bytes, far beyond what the pty pair buffers, so the write cannot finish while nobody
    // reads.
    const std::string big(4 * 1024 * 1024, 'x');
    SerialData frame{};
    frame.portName = "COM39";
    frame.command = 'L';
    frame.longLength = static_cast<unsigned int>(big.size());
    frame.data = const_cast<char*>(big.data());
    double start = tevrig::NowMs();
    EXPECT_EQ(0, Api().SendData(frame)) << "the write was cut short";
    double took = tevrig::NowMs() - start;
    // Accepts 150 to 3000 ms for a time-out of 300. The lower bound shows that the call waited for
    // the line and did not fail at once.
    EXPECT_GT(took, 0.5 * kWriteTimeout);
    EXPECT_LT(took, 10.0 * kWriteTimeout);
    EXPECT_EQ(1, Api().GetConnected(info));

    start = tevrig::NowMs();
    EXPECT_EQ(1, Api().Disconnect(info));
    EXPECT_LT(tevrig::NowMs() - start, 4000.0);
    ::CloseHandle(device);
    EXPECT_EQ(1, Api().DeleteSerialInfo(info));
}

}  // namespace
