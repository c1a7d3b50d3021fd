// Callbacks of two ports calling into each other: the interleavings that
// could leave two threads waiting for each other for ever. No thread inside
// a callback waits for another library thread, so each step must return;
// the pauses give the other thread time to be inside its own call.
// Each port has a scripted device of its own; the host's callbacks tell the
// ports apart by name.
#include "fakes/connection_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using tev::connection::SerialConnection;
using tev::fakes::CallbackSink;
using tev::fakes::ScriptedPlatform;
using tev::fakes::TestInfo;
using tev::fakes::WaitUntil;

constexpr int kReceive = THREAD_PRIORITY_HIGHEST;

bool Named(const SerialData& record, const char* name) {
    return record.portName != nullptr && std::strcmp(record.portName, name) == 0;
}

std::uint16_t CodeOf(const SerialData& record) {
    return static_cast<const StateEvent*>(record.data)->code;
}

class CrossPort : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackSink::Instance().Reset(&pa.log);
        a = std::make_shared<SerialConnection>(pa.platform);
        b = std::make_shared<SerialConnection>(pb.platform);
        a->ApplyInfo(TestInfo("COM3"));
        b->ApplyInfo(TestInfo("COM4"));
        ASSERT_EQ(a->Open(), 1);
        ASSERT_EQ(b->Open(), 1);
        ASSERT_TRUE(pa.comm.WaitForPendingWait(5000));
        ASSERT_TRUE(pb.comm.WaitForPendingWait(5000));
    }
    void TearDown() override {
        CallbackSink::Instance().Reset(nullptr);
        a->Close();
        b->Close();
        a.reset();
        b.reset();
        for (ScriptedPlatform* p : {&pa, &pb}) {
            EXPECT_TRUE(p->threads.WaitForEnd(kReceive, 5000));
            EXPECT_EQ(p->comm.CallsOnBadHandle(), 0);
            EXPECT_EQ(p->comm.LivePorts(), 0);
            EXPECT_EQ(p->sync.LiveEvents(), 0);
        }
    }
    // Runs step on a thread of its own and waits for it; a step that has not
    // returned after 10 s is a deadlock, and nothing after it could run.
    static void WithinTenSeconds(const char* what, std::function<void()> step) {
        std::atomic<bool> done{false};
        std::thread runner([&] {
            step();
            done.store(true);
        });
        if (!WaitUntil([&] { return done.load(); }, 10000)) {
            std::fprintf(stderr, "%s did not return: deadlock\n", what);
            std::fflush(stderr);
            std::_Exit(3);
        }
        runner.join();
    }
    static std::vector<unsigned char> Frame() { return {'R', 'E', 'L', 'A', 'Y'}; }
    static SerialData Record(const std::vector<unsigned char>& bytes) {
        SerialData record{};
        record.command = 'A';
        record.data = const_cast<unsigned char*>(bytes.data());
        record.length = static_cast<unsigned short>(bytes.size());
        return record;
    }

    ScriptedPlatform pa;
    ScriptedPlatform pb;
    std::shared_ptr<SerialConnection> a;
    std::shared_ptr<SerialConnection> b;
};

// The relay: a host thread sends on A, and A's "SendData" callback closes B,
// while B's RecvProc sends on A, in both orders.
TEST_F(CrossPort, RelayOfSendAndCloseAcrossTwoPortsEnds) {
    for (bool hostWaitsFirst : {true, false}) {
        SCOPED_TRACE(hostWaitsFirst ? "host waits for B's worker first" : "B's worker waits first");
        if (b->GetConnected() == 0) {
            ASSERT_EQ(b->Open(), 1);
            ASSERT_TRUE(pb.comm.WaitForPendingWait(5000));
        }
        std::atomic<DWORD> host{0};
        std::atomic<DWORD> bWorker{0};
        std::atomic<bool> hostInCallback{false};
        std::atomic<int> relayResult{-1};
        std::vector<unsigned char> frame = Frame();
        CallbackSink& sink = CallbackSink::Instance();
        sink.Reset(&pa.log);
        sink.SetStateHook([&](const SerialData& record) {
            if (!Named(record, "COM3") || CodeOf(record) != TEVSERIAL_EVENT_SEND_DATA) return;
            if (::GetCurrentThreadId() != host.load()) return;
            hostInCallback.store(true);
            if (!hostWaitsFirst) ::Sleep(50);
            b->Close();
        });
        sink.SetRecvHook([&](const SerialData& record) {
            if (!Named(record, "COM4")) return;
            bWorker.store(::GetCurrentThreadId());
            ASSERT_TRUE(WaitUntil([&] { return hostInCallback.load(); }));
            if (hostWaitsFirst) ::Sleep(50);
            relayResult.store(a->Send(Record(frame)));
        });

        pb.comm.PushBytes({0x42});
        WithinTenSeconds("the relay", [&] {
            host.store(::GetCurrentThreadId());
            EXPECT_EQ(a->Send(Record(frame)), 1);
        });
        ASSERT_TRUE(WaitUntil([&] { return relayResult.load() != -1; }));
        EXPECT_EQ(relayResult.load(), 1);
        EXPECT_TRUE(pb.threads.WaitForEnd(kReceive, 5000)) << "B's worker ended";
        EXPECT_EQ(b->GetConnected(), 0);
        EXPECT_EQ(a->GetConnected(), 1);
        // Both frames went out on A, and both were reported.
        EXPECT_EQ(pa.comm.Writes().size() % 2, 0u);
        EXPECT_EQ(sink.StateCount(TEVSERIAL_EVENT_SEND_DATA), 2);
        sink.SetStateHook({});
        sink.SetRecvHook({});
    }
}

// The failover: A's RecvProc closes B while B's RecvProc closes A. Each close
// waits for the other port's worker, which is inside its own callback,
// waiting in turn.
TEST_F(CrossPort, FailoverOfTwoPortsClosingEachOtherEnds) {
    std::atomic<DWORD> aWorker{0};
    std::atomic<DWORD> bWorker{0};
    std::atomic<int> closedB{-1};
    std::atomic<int> closedA{-1};
    CallbackSink& sink = CallbackSink::Instance();
    sink.SetRecvHook([&](const SerialData& record) {
        if (Named(record, "COM3")) {
            aWorker.store(::GetCurrentThreadId());
            ASSERT_TRUE(WaitUntil([&] { return bWorker.load() != 0; }));
            closedB.store(b->Close());
        } else if (Named(record, "COM4")) {
            bWorker.store(::GetCurrentThreadId());
            // A's worker is closing B, whose worker is this very thread.
            ::Sleep(50);
            closedA.store(a->Close());
        }
    });
    pb.comm.PushBytes({0x02});
    ASSERT_TRUE(WaitUntil([&] { return bWorker.load() != 0; }));
    pa.comm.PushBytes({0x01});

    ASSERT_TRUE(WaitUntil([&] { return closedA.load() != -1 && closedB.load() != -1; }, 10000))
        << "deadlock";
    EXPECT_EQ(closedA.load(), 1);
    EXPECT_EQ(closedB.load(), 1);
    EXPECT_TRUE(pa.threads.WaitForEnd(kReceive, 5000));
    EXPECT_TRUE(pb.threads.WaitForEnd(kReceive, 5000));
    EXPECT_EQ(a->GetConnected(), 0);
    EXPECT_EQ(b->GetConnected(), 0);
    sink.SetRecvHook({});

    // Both can be opened and closed again, by anyone.
    EXPECT_EQ(a->Open(), 1);
    EXPECT_EQ(b->Open(), 1);
    EXPECT_EQ(a->Close(), 1);
    EXPECT_EQ(b->Close(), 1);
}

// Two host threads, each inside a "SendData" callback of its own port and
// sending on the other's port: neither waits for the other's gate.
TEST_F(CrossPort, CallbacksOfTwoPortsSendingOnEachOtherEnd) {
    std::atomic<int> inside{0};
    std::atomic<bool> relayed3{false};
    std::atomic<bool> relayed4{false};
    std::vector<unsigned char> frame = Frame();
    CallbackSink& sink = CallbackSink::Instance();
    // Each port relays its first "SendData" only: the relayed frames' events
    // are queued behind the callback they were raised in, and its thread
    // delivers them when it returns.
    std::atomic<bool> started3{false};
    std::atomic<bool> started4{false};
    sink.SetStateHook([&](const SerialData& record) {
        if (CodeOf(record) != TEVSERIAL_EVENT_SEND_DATA) return;
        if ((Named(record, "COM3") ? started3 : started4).exchange(true)) return;
        ++inside;
        ASSERT_TRUE(WaitUntil([&] { return inside.load() == 2; }));
        if (Named(record, "COM3")) {
            EXPECT_EQ(b->Send(Record(frame)), 1);
            relayed3.store(true);
        } else {
            EXPECT_EQ(a->Send(Record(frame)), 1);
            relayed4.store(true);
        }
    });
    std::thread second([&] { b->Send(Record(frame)); });
    WithinTenSeconds("two crossing sends", [&] { a->Send(Record(frame)); });
    second.join();
    EXPECT_TRUE(relayed3.load());
    EXPECT_TRUE(relayed4.load());
    EXPECT_EQ(pa.comm.Writes().size(), 2u);
    EXPECT_EQ(pb.comm.Writes().size(), 2u);
    EXPECT_EQ(sink.StateCount(TEVSERIAL_EVENT_SEND_DATA), 4);
    sink.SetStateHook({});
}

}  // namespace
