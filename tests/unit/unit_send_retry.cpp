#include "fakes/connection_fixture.h"

#include "connection/reply_timer.h"

#include <atomic>
#include <limits>
#include <thread>

namespace {

using tev::fakes::Bytes;
using tev::fakes::ConnectionTest;
using tev::fakes::IoKind;
using tev::fakes::IoOutcome;
using tev::fakes::TestInfo;
using tev::fakes::WaitUntil;

constexpr int kRetry = THREAD_PRIORITY_NORMAL;

SerialData Frame(unsigned char command, unsigned short tag, const std::vector<unsigned char>& data) {
    SerialData frame{};
    frame.command = command;
    frame.frameTag = tag;
    frame.data = const_cast<unsigned char*>(data.data());
    frame.length = static_cast<unsigned short>(data.size());
    return frame;
}

class SendTest : public ConnectionTest {
protected:
    // The retry worker sleeps until the deadline it computes from the
    // hand-moved clock; cut its waits short so that it looks at the clock
    // again every few milliseconds, as if the clock really moved.
    void SetUp() override {
        ConnectionTest::SetUp();
        p.threads.SetWaitCap(2);
    }
    int WriteCount() { return static_cast<int>(p.comm.Writes().size()); }
    std::vector<unsigned char> LastWrite() { return p.comm.Writes().back().bytes; }
    // The frame kept for re-sending, as a re-send writes it.
    std::vector<unsigned char> KeptFrame() {
        int before = WriteCount();
        connection->Resend();
        return WriteCount() == before + 1 ? LastWrite() : std::vector<unsigned char>{0xEE};
    }
    // Waits until the retry worker has made n more passes.
    void Passes(int n) {
        int base = p.threads.WaitCalls(kRetry);
        ASSERT_TRUE(p.threads.WaitForWaitCalls(kRetry, base + n, 5000));
    }
};

// ---------------------------------------------------------------------------
// Send.

TEST_F(SendTest, EveryWriteOutcomeKeepsTheFrameReportsItAndArmsTheTimer) {
    struct Case {
        const char* name;
        IoOutcome outcome;
        int result;
    };
    const Case cases[] = {
        {"at once", {IoKind::AtOnce}, 1},
        {"pending", {IoKind::Pending}, 1},
        {"incomplete repeated", {IoKind::Incomplete, 0, 4}, 1},
        {"short at once", {IoKind::ShortAtOnce}, 0},
        {"short after pending", {IoKind::ShortPending}, 0},
        {"fails", {IoKind::Fail, ERROR_GEN_FAILURE}, 0},
        {"fails after pending", {IoKind::PendingThenFail, ERROR_OPERATION_ABORTED}, 0},
    };
    OpenIdle();
    unsigned short tag = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = Bytes(10, static_cast<unsigned char>(tag));
        p.comm.QueueWrite(c.outcome);
        p.clock.Advance(1000);
        int events = sink().StateCount(TEVSERIAL_EVENT_SEND_DATA);
        int from = p.log.Size();

        EXPECT_EQ(connection->Send(Frame('A', ++tag, bytes)), c.result);
        EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), events + 1);
        EXPECT_EQ(LastWrite(), bytes);
        int write = p.log.IndexOf("WriteFile", from);
        EXPECT_GT(p.log.IndexOf("ClearCommError", write), write);
        EXPECT_GT(p.log.IndexOf("state:SendData", from), write);
        EXPECT_EQ(connection->SendLength(), 10u);
        EXPECT_EQ(connection->LastCommand(), 'A');
        EXPECT_EQ(connection->LastFrameTag(), tag);
        EXPECT_TRUE(connection->AwaitingReply());
        EXPECT_EQ(connection->RetryCounter(), 0);
        EXPECT_EQ(connection->LastActivityTime(), p.clock.Now());
        EXPECT_EQ(KeptFrame(), bytes);
    }
}

TEST_F(SendTest, OnAPortNotOpenChangesNothing) {
    OpenIdle();
    std::vector<unsigned char> first = Bytes(4);
    ASSERT_EQ(connection->Send(Frame('A', 7, first)), 1);
    ASSERT_EQ(connection->Close(), 1);
    int writes = WriteCount();
    int events = static_cast<int>(sink().States().size());
    std::int64_t activity = connection->LastActivityTime();
    p.clock.Advance(5000);

    EXPECT_EQ(connection->Send(Frame('B', 9, Bytes(20))), 0);
    EXPECT_EQ(WriteCount(), writes);
    EXPECT_EQ(static_cast<int>(sink().States().size()), events);
    EXPECT_EQ(connection->LastCommand(), 'A');
    EXPECT_EQ(connection->LastFrameTag(), 7);
    EXPECT_EQ(connection->SendLength(), 4u);
    EXPECT_EQ(connection->LastActivityTime(), activity);
    // A closed port awaits no reply: its device may be another at the next
    // opening.
    EXPECT_FALSE(connection->AwaitingReply());

    // The kept frame is still the first one after a reopen.
    ASSERT_EQ(connection->Open(), 1);
    EXPECT_EQ(connection->SendLength(), 4u);
    EXPECT_EQ(connection->LastCommand(), 'A');
}

TEST_F(SendTest, FrameLengthComesFromLongLengthOnlyForUpperCaseL) {
    struct Case {
        unsigned char command;
        unsigned short length;
        unsigned int longLength;
        std::size_t written;
    };
    OpenIdle();
    std::vector<unsigned char> data = Bytes(70000);
    for (const Case& c : {Case{'L', 0, 300, 300}, Case{'l', 0, 300, 0}, Case{'L', 5, 70000, 70000},
                          Case{'A', 12, 300, 12}, Case{'A', 0, 0, 0}}) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.command)) + std::to_string(c.longLength));
        SerialData frame{};
        frame.command = c.command;
        frame.length = c.length;
        frame.longLength = c.longLength;
        frame.data = data.data();
        int events = sink().StateCount(TEVSERIAL_EVENT_SEND_DATA);
        EXPECT_EQ(connection->Send(frame), 1);
        EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), events + 1);
        EXPECT_EQ(connection->SendLength(), c.written);
        EXPECT_TRUE(connection->AwaitingReply());
        std::vector<unsigned char> expected(data.begin(), data.begin() + c.written);
        EXPECT_EQ(LastWrite(), expected);
        EXPECT_EQ(KeptFrame(), expected);
    }
}

// Sends that cannot be made leave everything as the previous send left it.
TEST_F(SendTest, RefusedSendsLeaveThePreviousFrameAndTimer) {
    OpenIdle();
    std::vector<unsigned char> first = Bytes(6);
    ASSERT_EQ(connection->Send(Frame('A', 3, first)), 1);
    connection->Resend();
    connection->RetryStep();  // no retries configured: nothing
    std::int64_t activity = connection->LastActivityTime();
    p.clock.Advance(700);

    struct Case {
        const char* name;
        bool heapFails;
        bool nullData;
    };
    for (const Case& c : {Case{"copy cannot be allocated", true, false},
                          Case{"null data", false, true}}) {
        SCOPED_TRACE(c.name);
        int writes = WriteCount();
        int events = static_cast<int>(sink().States().size());
        p.heap.SetFailing(c.heapFails);
        std::vector<unsigned char> other = Bytes(9, 50);
        SerialData frame = Frame('B', 8, other);
        if (c.nullData) frame.data = nullptr;
        EXPECT_EQ(connection->Send(frame), 0);
        p.heap.SetFailing(false);
        EXPECT_EQ(WriteCount(), writes);
        EXPECT_EQ(static_cast<int>(sink().States().size()), events);
        EXPECT_EQ(connection->SendLength(), 6u);
        EXPECT_EQ(connection->LastCommand(), 'A');
        EXPECT_EQ(connection->LastFrameTag(), 3);
        EXPECT_EQ(connection->LastActivityTime(), activity);
        EXPECT_EQ(connection->RetryCounter(), 0);
        EXPECT_TRUE(connection->AwaitingReply());
    }
    EXPECT_EQ(KeptFrame(), first);
    EXPECT_EQ(p.heap.LiveBlocks(), 1);
}

// A re-send and a send never write at the same time, and a re-send never
// writes a frame that is being replaced: one that comes while a send is
// writing leaves the frame to that send, which arms the timer anew.
TEST_F(SendTest, ResendNeverInterleavesWithSend) {
    OpenIdle();
    const std::vector<unsigned char> first(10, 'a');
    const std::vector<unsigned char> second(3000, 'b');
    ASSERT_EQ(connection->Send(Frame('A', 1, first)), 1);
    ASSERT_TRUE(connection->AwaitingReply());

    p.comm.SetWriteDelayMs(100);
    std::thread sender([&] { connection->Send(Frame('A', 2, second)); });
    ASSERT_TRUE(WaitUntil([&] { return WriteCount() == 2; }));
    connection->Resend();
    sender.join();
    p.comm.SetWriteDelayMs(0);
    EXPECT_FALSE(p.comm.WritesOverlapped());
    ASSERT_EQ(WriteCount(), 2) << "no re-send of the frame being replaced";
    EXPECT_EQ(KeptFrame(), second);

    // Hammered from two threads: whole frames only, never two writes at once.
    p.comm.SetWriteDelayMs(1);
    std::thread hammer([&] {
        for (int i = 0; i < 100; ++i) connection->Send(Frame('A', 1, i % 2 ? first : second));
    });
    std::thread resender([&] {
        for (int i = 0; i < 100; ++i) connection->Resend();
    });
    hammer.join();
    resender.join();
    EXPECT_FALSE(p.comm.WritesOverlapped());
    for (const auto& write : p.comm.Writes()) {
        ASSERT_TRUE(write.bytes == first || write.bytes == second);
    }
    EXPECT_GE(WriteCount(), 103);
}

// A send racing Close either writes to the port that stays open for its
// whole write, or returns 0 with nothing written and no event; Close never
// closes the device under a write, and cancels one that does not end.
TEST_F(SendTest, ASendRacingCloseNeverWritesThroughAClosedPort) {
    OpenIdle();
    std::vector<unsigned char> frame = Bytes(6);
    p.comm.QueueWrite({IoKind::Stuck});
    std::atomic<int> result{-1};
    std::thread sender([&] { result.store(connection->Send(Frame('A', 1, frame))); });
    ASSERT_TRUE(WaitUntil([&] { return WriteCount() == 1; }));

    EXPECT_EQ(connection->Close(), 1);
    sender.join();
    EXPECT_EQ(result.load(), 0) << "the write was cut short";
    EXPECT_GE(p.log.IndexOf("CancelIoEx"), 0);
    EXPECT_GT(p.log.IndexOf("ClosePort"), p.log.IndexOf("CancelIoEx"));
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), 1) << "it did write to the open port";

    // A send that comes once Close has begun writes nothing and reports nothing.
    ASSERT_EQ(connection->Open(), 1);
    int events = sink().StateCount(TEVSERIAL_EVENT_SEND_DATA);
    p.sync.SetSleepCap(100);
    std::thread closer([&] { EXPECT_EQ(connection->Close(), 1); });
    ASSERT_TRUE(WaitUntil([&] { return connection->GetConnected() == 0; }));
    int writes = WriteCount();
    EXPECT_EQ(connection->Send(Frame('B', 2, frame)), 0);
    closer.join();
    EXPECT_EQ(WriteCount(), writes);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_SEND_DATA), events);
    EXPECT_EQ(connection->LastCommand(), 'A');
}

// The device answers while the host's "SendData" callback still runs, before
// the timer is armed: the answered frame is not re-sent.
TEST_F(SendTest, AReplyDuringTheSendDataCallbackEndsTheWait) {
    OpenIdle(500, 2);
    sink().SetStateHook([&](const SerialData&) {
        std::size_t before = sink().ReceivedBytes();
        p.comm.PushBytes({0x06});
        ASSERT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == before + 1; }));
    });
    ASSERT_EQ(connection->Send(Frame('A', 1, Bytes(3))), 1);
    sink().SetStateHook({});
    EXPECT_FALSE(connection->AwaitingReply());
    EXPECT_EQ(connection->RetryCounter(), 0);
    p.clock.Advance(5000);
    Passes(5);
    EXPECT_EQ(WriteCount(), 1);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER), 0);
}

// The retry worker sleeps for ever while no reply is awaited, is woken by a
// send, and then sleeps until the frame's time-out has passed.
TEST_F(SendTest, TheRetryWorkerSleepsUntilItsDeadline) {
    p.threads.SetWaitCap(INFINITE);
    OpenIdle(700, 2);
    ASSERT_TRUE(WaitUntil([&] { return p.threads.WaitCalls(kRetry) >= 1; }));
    EXPECT_EQ(p.threads.LastWaitAsked(kRetry), INFINITE);
    int waits = p.threads.WaitCalls(kRetry);
    ::Sleep(50);
    EXPECT_EQ(p.threads.WaitCalls(kRetry), waits) << "no pass while idle";

    ASSERT_EQ(connection->Send(Frame('A', 1, Bytes(3))), 1);
    ASSERT_TRUE(WaitUntil([&] { return p.threads.WaitCalls(kRetry) > waits; }));
    EXPECT_EQ(p.threads.LastWaitAsked(kRetry), 700u);

    // A stored setting wakes it too; nothing is awaited once the device answers.
    p.comm.PushBytes({0x06});
    ASSERT_TRUE(WaitUntil([&] { return !connection->AwaitingReply(); }));
    waits = p.threads.WaitCalls(kRetry);
    connection->SetRetryCount(3);
    ASSERT_TRUE(WaitUntil([&] { return p.threads.WaitCalls(kRetry) > waits; }));
    EXPECT_EQ(p.threads.LastWaitAsked(kRetry), INFINITE);
    EXPECT_EQ(WriteCount(), 1);
}

TEST(ReplyTimer, ArrivalsBetweenDisarmAndArmLeaveItIdle) {
    tev::connection::ReplyTimer timer;
    auto seen = timer.Disarm();
    timer.Arm(seen, 10);
    EXPECT_TRUE(timer.Awaiting());
    EXPECT_EQ(timer.LastActivity(), 10);

    seen = timer.Disarm();
    EXPECT_FALSE(timer.Awaiting()) << "nothing fires while a frame is written";
    timer.CharactersArrived();
    timer.Arm(seen, 20);
    EXPECT_FALSE(timer.Awaiting()) << "the reply came before the timer was armed";
    EXPECT_EQ(timer.LastActivity(), 20);

    // A re-send notes the arrivals before its write, as a send does.
    seen = timer.Disarm();
    timer.Arm(seen, 30);
    seen = timer.Seen();
    timer.CharactersArrived();
    timer.Arm(seen, 40);
    EXPECT_FALSE(timer.Awaiting());
}

// The count of re-sends and reports stops at its largest value: wrapping to
// a negative count would start the re-sends again.
TEST(ReplyTimer, RetryCountStopsAtItsLargestValue) {
    tev::connection::ReplyTimer timer;
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    EXPECT_TRUE(timer.CountRetry(0));
    EXPECT_EQ(timer.Retries(), 1);
    EXPECT_FALSE(timer.CountRetry(0)) << "moved on meanwhile";
    while (timer.Retries() < 5) timer.CountRetry(timer.Retries());
    timer.ResetRetries();
    EXPECT_FALSE(timer.CountRetry(5)) << "a new frame reset it";
    EXPECT_EQ(timer.Retries(), 0);

    tev::connection::ReplyTimer nearTheTop(kMax - 1);
    EXPECT_TRUE(nearTheTop.CountRetry(kMax - 1));
    EXPECT_EQ(nearTheTop.Retries(), kMax);
    EXPECT_TRUE(nearTheTop.CountRetry(kMax)) << "still counted, so still reported";
    EXPECT_EQ(nearTheTop.Retries(), kMax);
}

// ---------------------------------------------------------------------------
// The reply timer, moved by hand: the worker compares only the monotonic
// clock, so setting the wall clock back can neither stall nor fire it.

TEST_F(SendTest, WaitingResendsAtEachTimeOutThenRetryOverOnEveryPass) {
    OpenIdle(500, 2);
    std::vector<unsigned char> frame = Bytes(8);
    ASSERT_EQ(connection->Send(Frame('A', 1, frame)), 1);
    const std::int64_t sent = p.clock.Now();

    for (int resend = 1; resend <= 2; ++resend) {
        SCOPED_TRACE(resend);
        p.clock.Set(sent + 500 * resend - 1);
        Passes(3);
        EXPECT_EQ(WriteCount(), resend);
        p.clock.Advance(1);
        ASSERT_TRUE(WaitUntil([&] { return WriteCount() == resend + 1; }));
        EXPECT_EQ(LastWrite(), frame);
        ASSERT_TRUE(WaitUntil([&] { return connection->RetryCounter() == resend; }));
        EXPECT_EQ(connection->LastActivityTime(), sent + 500 * resend);
        EXPECT_EQ(p.comm.Writes().back().thread, p.threads.LastThreadId(kRetry));
    }
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER), 0);

    // Exhausted: "Retry Over" on every pass, no further write.
    p.clock.Set(sent + 1500);
    ASSERT_TRUE(WaitUntil([&] { return sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER) >= 1; }));
    int overs = sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER);
    Passes(5);
    EXPECT_GE(sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER), overs + 3);
    EXPECT_EQ(WriteCount(), 3);
    EXPECT_TRUE(connection->AwaitingReply());
    EXPECT_EQ(connection->LastActivityTime(), sent + 1000);
    for (const auto& state : sink().States()) {
        if (state.atEntry.code == TEVSERIAL_EVENT_RETRY_OVER) {
            EXPECT_STREQ(state.textAtEntry.c_str(), "Retry Over");
            EXPECT_EQ(state.thread, p.threads.LastThreadId(kRetry));
        }
    }
    EXPECT_GE(connection->RetryCounter(), 2 + overs);
}

TEST_F(SendTest, RetryCountChangesReachTheRunningTimer) {
    OpenIdle(500, 1);
    ASSERT_EQ(connection->Send(Frame('A', 1, Bytes(3))), 1);
    p.clock.Advance(500);
    ASSERT_TRUE(WaitUntil([&] { return WriteCount() == 2; }));
    p.clock.Advance(500);
    ASSERT_TRUE(WaitUntil([&] { return sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER) >= 2; }));

    // Raised above the counter: re-sends resume.
    connection->SetRetryCount(1000);
    ASSERT_TRUE(WaitUntil([&] { return WriteCount() == 3; }));
    Passes(3);
    int overs = sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER);

    // Zero: neither re-sends nor "Retry Over", while the worker goes on.
    connection->SetRetryCount(0);
    p.clock.Advance(100000);
    Passes(5);
    EXPECT_EQ(WriteCount(), 3);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER), overs);
    EXPECT_TRUE(connection->HasRetryWorker());
    EXPECT_EQ(p.threads.Running(), 2);

    connection->SetRetryCount(1000);
    EXPECT_TRUE(WaitUntil([&] { return WriteCount() == 4; }));
}

TEST_F(SendTest, CharactersStopTheTimerAndANewSendRestartsIt) {
    OpenIdle(500, 1);
    ASSERT_EQ(connection->Send(Frame('A', 1, Bytes(3))), 1);
    p.clock.Advance(500);
    ASSERT_TRUE(WaitUntil([&] { return WriteCount() == 2; }));
    p.clock.Advance(500);
    ASSERT_TRUE(WaitUntil([&] { return sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER) >= 1; }));

    // A new send: Waiting with the counter at 0 and a full time-out ahead.
    std::vector<unsigned char> second = Bytes(5, 77);
    ASSERT_EQ(connection->Send(Frame('B', 2, second)), 1);
    EXPECT_EQ(connection->RetryCounter(), 0);
    Passes(2);
    int overs = sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER);
    p.clock.Advance(499);
    Passes(3);
    EXPECT_EQ(WriteCount(), 3);
    p.clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return WriteCount() == 4; }));
    EXPECT_EQ(LastWrite(), second);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER), overs);
    ASSERT_TRUE(WaitUntil([&] { return connection->RetryCounter() == 1; }));

    // The device answers: Idle, the counter kept, nothing more.
    p.comm.PushBytes({0x06});
    ASSERT_TRUE(WaitUntil([&] { return !connection->AwaitingReply(); }));
    p.clock.Advance(100000);
    Passes(5);
    EXPECT_EQ(WriteCount(), 4);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER), overs);
    EXPECT_EQ(connection->RetryCounter(), 1);
}

TEST(ReplyTimeOut, ResendComesExactlyWhenTheTimeOutHasPassed) {
    for (unsigned short timeout : {1, 60000, 65535}) {
        SCOPED_TRACE(timeout);
        tev::fakes::ScriptedPlatform p;
        tev::fakes::CallbackSink::Instance().Reset(nullptr);
        auto connection = std::make_shared<tev::connection::SerialConnection>(p.platform);
        SerialInfo info = TestInfo("COM3");
        info.replyTimeout = timeout;
        info.retryCount = 1;
        connection->ApplyInfo(info);
        p.threads.SetWaitCap(2);
        ASSERT_EQ(connection->Open(), 1);
        std::vector<unsigned char> frame = Bytes(2);
        ASSERT_EQ(connection->Send(Frame('A', 1, frame)), 1);
        p.clock.Advance(timeout - 1);
        int base = p.threads.WaitCalls(kRetry);
        ASSERT_TRUE(p.threads.WaitForWaitCalls(kRetry, base + 3, 5000));
        EXPECT_EQ(p.comm.Writes().size(), 1u);
        p.clock.Advance(1);
        EXPECT_TRUE(WaitUntil([&] { return p.comm.Writes().size() == 2; }));
        connection->Close();
    }
}

// Every way a port closes ends its retry worker and disarms the timer: a
// retry step finds nothing to do on a closed port, opens nothing, and the
// frame of the earlier opening is never re-sent after a reopen.
TEST_F(SendTest, RetryStepNeverReopensAClosedPortNorResendsItsFrame) {
    OpenIdle(500, 3);
    std::vector<unsigned char> frame = Bytes(4);
    ASSERT_EQ(connection->Send(Frame('A', 1, frame)), 1);
    ASSERT_EQ(connection->Close(), 1);
    int onConnects = sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT);

    connection->RetryStep();
    connection->Resend();
    EXPECT_EQ(connection->GetConnected(), 0);
    EXPECT_EQ(p.comm.Opens().size(), 1u);
    EXPECT_EQ(connection->RetryCounter(), 0);
    EXPECT_EQ(WriteCount(), 1);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT), onConnects);

    ASSERT_EQ(connection->Open(), 1);
    p.clock.Advance(5000);
    Passes(5);
    EXPECT_EQ(WriteCount(), 1);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER), 0);
}

}  // namespace

namespace {

// An answer that arrives while the receive worker is away in host code
// other than the RecvProc (here a StateProc that sends a frame) waits in the
// driver: it still counts as the answer, and the frame is not re-sent.
TEST_F(SendTest, AnAnswerWaitingWhileTheReceiveWorkerIsInAStateProcIsNotResent) {
    Watch(TEVSERIAL_WATCH_MODEM_LINES);
    OpenIdle(500, 3);
    std::atomic<int> writesWhileAway{-1};
    std::atomic<bool> awaitingWhileAway{true};
    std::vector<unsigned char> frame = Bytes(3);
    sink().SetStateHook([&](const SerialData& record) {
        if (static_cast<const StateEvent*>(record.data)->code != TEVSERIAL_EVENT_MODEM_LINES) return;
        connection->Send(Frame('A', 1, frame));
        p.comm.PushBytes({0x06});
        p.clock.Advance(500);
        int base = p.threads.WaitCalls(kRetry);
        p.threads.WaitForWaitCalls(kRetry, base + 5, 5000);
        writesWhileAway.store(WriteCount());
        awaitingWhileAway.store(connection->AwaitingReply());
    });
    p.comm.ChangeModemStatus(MS_CTS_ON);
    ASSERT_TRUE(WaitUntil([&] { return writesWhileAway.load() != -1; }));
    EXPECT_EQ(writesWhileAway.load(), 1) << "the answer waiting in the driver ended the wait";
    EXPECT_FALSE(awaitingWhileAway.load());
    ASSERT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 1; }));
    sink().SetStateHook(nullptr);
}

}  // namespace
