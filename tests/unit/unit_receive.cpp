#include "fakes/connection_fixture.h"

#include <atomic>
#include <thread>

namespace {

using tev::fakes::Bytes;
using tev::fakes::CallbackSink;
using tev::fakes::ConnectionTest;
using tev::fakes::IoKind;
using tev::fakes::IoOutcome;
using tev::fakes::TestInfo;
using tev::fakes::WaitUntil;

constexpr int kReceive = THREAD_PRIORITY_HIGHEST;

SerialData Frame(unsigned char command, unsigned short tag, const unsigned char* data,
                 unsigned short length) {
    SerialData frame{};
    frame.command = command;
    frame.frameTag = tag;
    frame.data = const_cast<unsigned char*>(data);
    frame.length = length;
    return frame;
}

std::vector<unsigned char> Joined(const std::vector<CallbackSink::Received>& records) {
    std::vector<unsigned char> all;
    for (const auto& r : records) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    return all;
}

class Receive : public ConnectionTest {
protected:
    void Deliver(const std::vector<unsigned char>& bytes) {
        std::size_t before = sink().ReceivedBytes();
        p.comm.PushBytes(bytes);
        ASSERT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == before + bytes.size(); }));
    }
    // Waits until the worker has taken everything queued and gone back to waiting.
    void Drain() {
        ASSERT_TRUE(WaitUntil([&] { return p.comm.Queued() == 0 && p.comm.WaitPending(); }));
    }
};

// Every block is at most the size of the driver queue, and a zero byte follows
// it, also when an earlier, longer block left data in the buffer.
TEST_F(Receive, DeliversBlocksOfAtMost8193BytesEachFollowedByAZero) {
    OpenIdle();
    for (std::size_t size : {std::size_t{1}, std::size_t{20}, std::size_t{8193},
                             std::size_t{20000}, std::size_t{5}}) {
        SCOPED_TRACE(size);
        sink().Reset(&p.log);
        std::vector<unsigned char> bytes = Bytes(size, static_cast<unsigned char>(size));
        Deliver(bytes);
        auto records = sink().ReceivedRecords();
        for (const auto& r : records) {
            EXPECT_GE(r.record.length, 1);
            EXPECT_LE(r.record.length, 8193);
            EXPECT_EQ(r.after, 0);
            EXPECT_EQ(r.record.data, records[0].record.data);
        }
        EXPECT_EQ(Joined(records), bytes);
        if (size == 8193) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].record.length, 8193);
        }
        if (size == 20000) {
            EXPECT_GE(records.size(), 3u);
        }
    }
    for (DWORD size : p.comm.ReadSizes()) EXPECT_LE(size, 8193u);
}

// However a read completes, its bytes are delivered; a failed read is
// cleared and the bytes still queued come with the next pass.
TEST_F(Receive, EveryReadOutcomeEndsWithTheBytesDelivered) {
    OpenIdle();
    const std::pair<const char*, IoOutcome> cases[] = {
        {"pending", {IoKind::Pending}},
        {"incomplete", {IoKind::Incomplete, 0, 3}},
        {"fails", {IoKind::Fail, ERROR_GEN_FAILURE}},
        {"pending then fails", {IoKind::PendingThenFail, ERROR_OPERATION_ABORTED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        int clears = p.comm.CallCount("ClearCommError");
        p.comm.QueueRead(c.second);
        Deliver(Bytes(5));
        if (c.second.kind == IoKind::Fail || c.second.kind == IoKind::PendingThenFail) {
            EXPECT_GT(p.comm.CallCount("ClearCommError"), clears + 1);
        }
        Drain();
    }
    EXPECT_EQ(Joined(sink().ReceivedRecords()).size(), 20u);
}

TEST_F(Receive, CharactersEndTheWaitForAReplyBeforeTheRead) {
    OpenIdle();
    unsigned char byte = 0x31;
    ASSERT_EQ(connection->Send(Frame('A', 1, &byte, 1)), 1);
    ASSERT_TRUE(connection->AwaitingReply());
    std::atomic<int> awaitingAtRead{-1};
    p.comm.SetReadHook([&] { awaitingAtRead.store(connection->AwaitingReply() ? 1 : 0); });
    p.clock.Set(5000);
    Deliver(Bytes(4));
    EXPECT_EQ(awaitingAtRead.load(), 0);
    EXPECT_EQ(connection->LastActivityTime(), 5000);

    // A character event that yields nothing to read ends the wait all the same.
    ASSERT_EQ(connection->Send(Frame('A', 1, &byte, 1)), 1);
    ASSERT_TRUE(connection->AwaitingReply());
    Drain();
    p.comm.SignalRxCharWithoutBytes();
    EXPECT_TRUE(WaitUntil([&] { return !connection->AwaitingReply(); }));
    EXPECT_EQ(sink().ReceivedRecords().size(), 1u);
}

TEST_F(Receive, RecordsCarryTheSettingsAndTheLastFrame) {
    OpenIdle();
    Deliver({'a', 'b', 'c'});
    auto records = sink().ReceivedRecords();
    ASSERT_EQ(records.size(), 1u);
    const SerialData& r = records[0].record;
    EXPECT_EQ(r.portNumber, 7);
    EXPECT_EQ(r.reserved0, 0);
    ASSERT_NE(r.portName, nullptr);
    EXPECT_STREQ(r.portName, "COM3");
    EXPECT_EQ(r.portName, connection->PortName()->c_str());
    EXPECT_EQ(r.recordKind, 3);
    EXPECT_EQ(r.receivedFlag, 1);
    EXPECT_EQ(r.command, 'D');
    EXPECT_EQ(r.reserved1, 0);
    EXPECT_EQ(r.infoWord1, 0x1111);
    EXPECT_EQ(r.infoWord2, 0x2222);
    EXPECT_EQ(r.frameTag, 0);
    EXPECT_EQ(r.length, 3);
    EXPECT_EQ(r.infoValue1, 0x10000001u);
    EXPECT_EQ(r.infoValue2, 0x20000002u);
    EXPECT_EQ(r.infoValue3, 0x30000003u);
    EXPECT_EQ(r.infoValue4, 0x40000004u);
    EXPECT_EQ(r.longLength, 0u);
    EXPECT_EQ(r.reserved2, 0u);
    EXPECT_EQ(records[0].thread, p.threads.LastThreadId(kReceive));

    // command and frameTag follow the last frame sent; command 0 falls back
    // to the default command.
    struct Step {
        unsigned char command;
        unsigned short tag;
        unsigned char expectedCommand;
    };
    unsigned char byte = 0;
    for (const Step& s : {Step{0x41, 7, 0x41}, Step{0, 9, 'D'}, Step{'L', 0xFFFF, 'L'}}) {
        SCOPED_TRACE(s.tag);
        ASSERT_EQ(connection->Send(Frame(s.command, s.tag, &byte, s.command == 'L' ? 0 : 1)), 1);
        sink().Reset(&p.log);
        Deliver({'x'});
        ASSERT_EQ(sink().ReceivedRecords().size(), 1u);
        EXPECT_EQ(sink().ReceivedRecords()[0].record.command, s.expectedCommand);
        EXPECT_EQ(sink().ReceivedRecords()[0].record.frameTag, s.tag);
    }

    // A name emptied while the port is open shows as a null name.
    Apply(TestInfo(""));
    sink().Reset(&p.log);
    Deliver({'y'});
    ASSERT_EQ(sink().ReceivedRecords().size(), 1u);
    EXPECT_EQ(sink().ReceivedRecords()[0].record.portName, nullptr);
}

// Blocks reach the RecvProc only in notify mode 0 with a procedure set; the
// device's answer ends the wait for a reply in every case.
TEST_F(Receive, DeliveredOnlyInModeZeroWithAProcedure) {
    struct Case {
        const char* name;
        unsigned char mode;
        bool withProc;
        bool delivered;
    };
    OpenIdle();
    unsigned char byte = 0;
    std::int64_t now = 10000;
    for (const Case& c : {Case{"mode 0", 0, true, true}, Case{"no procedure", 0, false, false},
                          Case{"mode 1", 1, true, false}, Case{"mode 2", 2, true, false}}) {
        SCOPED_TRACE(c.name);
        SerialInfo info = TestInfo("COM3");
        info.notifyMode = c.mode;
        if (!c.withProc) info.recvProc = nullptr;
        Apply(info);
        ASSERT_EQ(connection->Send(Frame('A', 1, &byte, 1)), 1);
        sink().Reset(&p.log);
        p.clock.Set(now += 1000);
        p.comm.PushBytes(Bytes(6));
        ASSERT_TRUE(WaitUntil([&] {
            return !connection->AwaitingReply() && connection->LastActivityTime() == now;
        }));
        Drain();
        EXPECT_EQ(sink().ReceivedBytes(), c.delivered ? 6u : 0u);
    }
}

// Waits that end with no event though nobody asked (Wine on a pty) neither
// end the worker nor make it spin.
TEST_F(Receive, UnrequestedEmptyWaitsNeitherEndNorSpin) {
    OpenIdle();
    p.comm.SetUnrequestedWaitEnds(true);
    int waits = p.comm.CallCount("WaitCommEvent");
    int clears = p.comm.CallCount("ClearCommError");
    ::Sleep(300);
    EXPECT_LE(p.comm.CallCount("WaitCommEvent") - waits, 10);
    // Polling the queue every few milliseconds is fine; a loop without a
    // pause would make thousands of calls in this time.
    EXPECT_LE(p.comm.CallCount("ClearCommError") - clears, 300);
    EXPECT_EQ(p.threads.Running(), 1);

    Deliver(Bytes(30));
    Deliver(Bytes(9000));
    EXPECT_EQ(connection->Close(), 1);
    EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
}

// Without an event for its waits the worker looks at the queue instead.
TEST_F(Receive, DeliversWhenItsWaitEventCannotBeCreated) {
    // Events in order: read, write, the worker's stop and wake events, its
    // wait event.
    p.sync.FailEventCreation(5);
    ASSERT_EQ(connection->Open(), 1);
    ASSERT_TRUE(WaitUntil([&] { return p.sync.EventCreations().size() == 5; }));
    Deliver(Bytes(12));
}

// The device going away closes the port: the worker that sees it releases
// the device and ends, nothing is raised, and calls no longer touch it.
TEST_F(Receive, DeviceGoneClosesThePort) {
    for (bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "polling" : "waiting");
        OpenIdle(500, 2);
        if (polling) p.comm.SetUnrequestedWaitEnds(true);
        ::Sleep(20);
        int events = sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT) +
                     sink().StateCount(TEVSERIAL_EVENT_SEND_DATA) +
                     sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER);
        p.comm.PullDevice();
        ASSERT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
        ASSERT_TRUE(p.threads.WaitForEnd(THREAD_PRIORITY_NORMAL, 5000)) << "the retry worker ended";
        EXPECT_EQ(connection->GetConnected(), 0);
        EXPECT_FALSE(connection->HasReceiveWorker());
        EXPECT_EQ(p.comm.LivePorts(), 0);
        std::size_t atEnd = p.comm.Calls().size();
        ::Sleep(100);
        EXPECT_EQ(p.comm.Calls().size(), atEnd);
        std::vector<unsigned char> frame = {'W', '\r'};
        SerialData record{};
        record.data = frame.data();
        record.length = 2;
        EXPECT_EQ(connection->Send(record), 0);
        EXPECT_EQ(connection->Close(), 0);
        EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT) +
                      sink().StateCount(TEVSERIAL_EVENT_SEND_DATA) +
                      sink().StateCount(TEVSERIAL_EVENT_RETRY_OVER),
                  events);
        p.comm.SetUnrequestedWaitEnds(false);
    }
}

}  // namespace

namespace {

// Bytes that arrive while the RecvProc runs are read without a wait, and the
// driver keeps their EV_RXCHAR in its history: the next wait completes at
// once with nothing to read. A frame sent from the RecvProc in between must
// still wait for its reply.
TEST_F(Receive, AStaleCharacterEventDoesNotEndTheWaitForAReply) {
    OpenIdle(500, 2);
    unsigned char byte = 0x31;
    std::atomic<int> blocks{0};
    sink().SetRecvHook([&](const SerialData&) {
        int block = ++blocks;
        if (block == 1) p.comm.PushBytes({'b'});  // arrives while no wait is pending
        if (block == 2) connection->Send(Frame('A', 1, &byte, 1));
    });
    p.comm.PushBytes({'a'});
    ASSERT_TRUE(WaitUntil([&] { return blocks.load() == 2; }));
    sink().SetRecvHook({});
    // The worker goes back to a wait that stays pending: the stale one is behind it.
    ASSERT_TRUE(WaitUntil([&] { return p.comm.WaitPending(); }));
    ::Sleep(20);
    EXPECT_TRUE(connection->AwaitingReply()) << "the frame sent from the RecvProc is still unanswered";

    // A real reply still ends it.
    Deliver({0x06});
    EXPECT_FALSE(connection->AwaitingReply());
}

// The Wine line: the worker keeps one read pending and waits for it.
class PendingReads : public Receive {
protected:
    void SetUp() override {
        Receive::SetUp();
        p.comm.SetWineLine(true);
    }
};

TEST_F(PendingReads, AReadCompletingWithBytesIsOneBlock) {
    OpenIdle();
    EXPECT_EQ(p.comm.CallCount("WaitCommEvent"), 0);
    EXPECT_EQ(p.comm.ReadSizes().back(), 8193u);
    for (std::size_t size : {std::size_t{1}, std::size_t{300}, std::size_t{8193}}) {
        SCOPED_TRACE(size);
        sink().Reset(&p.log);
        std::vector<unsigned char> bytes = Bytes(size, static_cast<unsigned char>(size));
        Deliver(bytes);
        auto records = sink().ReceivedRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].bytes, bytes);
        EXPECT_EQ(records[0].after, 0);
        EXPECT_EQ(records[0].record.length, size);
    }
    // More than one block's worth queued at once comes in blocks of at most 8193.
    sink().Reset(&p.log);
    std::vector<unsigned char> many = Bytes(20000, 9);
    Deliver(many);
    EXPECT_EQ(Joined(sink().ReceivedRecords()), many);
    for (const auto& r : sink().ReceivedRecords()) EXPECT_LE(r.record.length, 8193);
}

// A wake of the pending read's event that is not its completion (Wine then
// reports the last read's count with success) delivers nothing, and the
// read that is still pending brings the next bytes whole.
TEST_F(PendingReads, AWakeThatIsNotTheReadsCompletionDeliversNothing) {
    OpenIdle();
    std::vector<unsigned char> first = Bytes(108, 1);
    Deliver(first);
    for (int i = 0; i < 5; ++i) {
        p.comm.WakePendingRead();
        ::Sleep(5);
    }
    std::vector<unsigned char> second = Bytes(108, 2);
    Deliver(second);
    auto records = sink().ReceivedRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, first);
    EXPECT_EQ(records[1].bytes, second);
    EXPECT_EQ(p.comm.CallCount("ReadFile") >= 3, true);
    EXPECT_EQ(connection->Close(), 1);
}

// While the line is silent the worker sits in its wait: no call at all.
TEST_F(PendingReads, ASilentLineCostsNoCalls) {
    OpenIdle(500, 3);
    ASSERT_TRUE(WaitUntil([&] { return p.threads.WaitCalls(THREAD_PRIORITY_NORMAL) >= 1; }));
    int calls = static_cast<int>(p.comm.Calls().size());
    int receiveWaits = p.threads.WaitCalls(kReceive);
    int retryWaits = p.threads.WaitCalls(THREAD_PRIORITY_NORMAL);
    ::Sleep(200);
    EXPECT_EQ(static_cast<int>(p.comm.Calls().size()), calls);
    EXPECT_EQ(p.threads.WaitCalls(kReceive), receiveWaits);
    EXPECT_EQ(p.threads.WaitCalls(THREAD_PRIORITY_NORMAL), retryWaits);
    EXPECT_EQ(p.threads.LastWaitAsked(kReceive), INFINITE);
    EXPECT_EQ(p.threads.LastWaitAsked(THREAD_PRIORITY_NORMAL), INFINITE);
}

// Close wakes the worker, which cancels its own read and ends; nothing is
// left pending on the handle that Close then closes.
TEST_F(PendingReads, CloseCancelsThePendingRead) {
    OpenIdle();
    DWORD worker = p.threads.LastThreadId(kReceive);
    ASSERT_TRUE(p.comm.ReadPending());
    EXPECT_EQ(connection->Close(), 1);
    EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
    auto calls = p.comm.Calls();
    int cancel = -1;
    int closed = -1;
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        if (calls[i].name == "CancelIo" && calls[i].thread == worker) cancel = i;
        if (calls[i].name == "ClosePort") closed = i;
    }
    ASSERT_GE(cancel, 0) << "cancelled by the thread that issued it";
    EXPECT_LT(cancel, closed);
    EXPECT_FALSE(p.comm.ReadPending());
}

// A far end that vanishes fails the pending read: the worker closes the
// port and ends; once the device is back the port opens afresh.
TEST_F(PendingReads, AFailedReadOfAVanishedDeviceClosesThePort) {
    OpenIdle();
    p.comm.PullDevice();
    ASSERT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
    EXPECT_EQ(connection->GetConnected(), 0);
    EXPECT_EQ(p.comm.LivePorts(), 0);
    EXPECT_EQ(connection->Close(), 0);
    OpenIdle();
    Deliver(Bytes(3));
    EXPECT_EQ(connection->Close(), 1);
}

// A read that fails for another reason, or completes empty, is not a busy
// loop: the worker looks again after a pause and still delivers.
TEST_F(PendingReads, OtherFailuresBackOffAndGoOn) {
    OpenIdle();
    for (IoOutcome outcome : {IoOutcome{IoKind::Fail, ERROR_GEN_FAILURE},
                              IoOutcome{IoKind::PendingThenFail, ERROR_GEN_FAILURE}}) {
        for (int i = 0; i < 20; ++i) p.comm.QueueRead(outcome);
    }
    p.comm.PushBytes(Bytes(1));  // completes the pending read; the failures follow
    ::Sleep(100);
    EXPECT_LE(p.comm.CallCount("ReadFile"), 40) << "a pause between failures";
    Deliver(Bytes(5));
    EXPECT_EQ(connection->Close(), 1);
}

// The RecvProc closing its own port: the worker returns from the callback
// and ends without issuing another read.
TEST_F(PendingReads, ACallbackClosingItsOwnPortEndsTheWorker) {
    OpenIdle();
    std::atomic<int> closed{-1};
    sink().SetRecvHook([&](const SerialData&) { closed.store(connection->Close()); });
    p.comm.PushBytes(Bytes(3));
    ASSERT_TRUE(WaitUntil([&] { return closed.load() != -1; }));
    sink().SetRecvHook({});
    EXPECT_EQ(closed.load(), 1);
    ASSERT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
    EXPECT_FALSE(p.comm.ReadPending());
    EXPECT_EQ(connection->GetConnected(), 0);
}

}  // namespace

namespace {

// A read of what the queue held that then stays pending (under Wine, when
// another handle of the device took the bytes first) does not hold up Close:
// the worker cancels it and ends.
TEST_F(Receive, CloseEndsAReadOfQueuedBytesThatStaysPending) {
    OpenIdle();
    p.comm.QueueRead({IoKind::Stuck});
    p.comm.PushBytes(Bytes(3));
    ASSERT_TRUE(WaitUntil([&] { return p.comm.ReadPending(); }));
    std::atomic<int> closed{-1};
    std::thread closer([&] { closed.store(connection->Close()); });
    bool returned = WaitUntil([&] { return closed.load() != -1; });
    EXPECT_TRUE(returned) << "Close waits for the stuck read";
    if (!returned) p.comm.PullDevice();  // ends the read, so that the test can end
    closer.join();
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
    EXPECT_FALSE(p.comm.ReadPending());
}

// Chosen from the start (a driver whose waits are broken), the worker never
// waits for comm events: it looks at the queue count every few milliseconds,
// delivers what arrives in blocks of at most 8193 bytes, and ends on Close.
TEST_F(Receive, QueuePollingChosenFromTheStartNeverWaitsForEvents) {
    p.comm.SetReceiving(tev::platform::ReceiveStrategy::QueuePoll);
    OpenIdle();
    int clears = p.comm.CallCount("ClearCommError");
    ::Sleep(300);
    // Every 8 ms is about 40 looks; a loop without a pause would make thousands.
    EXPECT_LE(p.comm.CallCount("ClearCommError") - clears, 300);
    EXPECT_GE(p.comm.CallCount("ClearCommError") - clears, 3);
    Deliver(Bytes(30));
    std::vector<unsigned char> many = Bytes(20000, 7);
    sink().Reset(&p.log);
    Deliver(many);
    EXPECT_EQ(Joined(sink().ReceivedRecords()), many);
    for (const auto& r : sink().ReceivedRecords()) EXPECT_LE(r.record.length, 8193);
    EXPECT_EQ(p.comm.CallCount("WaitCommEvent"), 0);
    EXPECT_EQ(connection->Close(), 1);
    EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
}

// Each strategy the seam names runs its own loop, also against the line's
// automatic choice: waits for comm events, or one read kept pending.
TEST_F(Receive, TheSeamsStrategyPicksTheLoop) {
    struct Case {
        const char* name;
        bool wineLine;
        tev::platform::ReceiveStrategy strategy;
        bool waits, pendingRead;
    };
    const Case cases[] = {
        {"events on a Wine line", true, tev::platform::ReceiveStrategy::CommEvents, true, false},
        {"reads on a Wine line", true, tev::platform::ReceiveStrategy::PendingReads, false, true},
        {"poll on a Wine line", true, tev::platform::ReceiveStrategy::QueuePoll, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.comm.SetWineLine(c.wineLine);
        p.comm.SetReceiving(c.strategy);
        int waitsBefore = p.comm.CallCount("WaitCommEvent");
        OpenIdle();
        EXPECT_EQ(p.comm.WaitPending(), c.waits);
        EXPECT_EQ(p.comm.ReadPending(), c.pendingRead);
        Deliver(Bytes(11));
        EXPECT_EQ(p.comm.CallCount("WaitCommEvent") > waitsBefore, c.waits);
        EXPECT_EQ(connection->Close(), 1);
        EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
    }
}

}  // namespace
