// Callbacks of two ports that call into each other: a relay. The host thread
// sends on A and A's "SendData" StateProc closes B, while B's RecvProc (its
// device streams) forwards what it gets by sending on A. Each callback is
// allowed to call any export, so no ordering of the two may hang: the host
// thread inside A's event waits for B's receive thread to end, and that
// thread waits to raise A's "SendData". Every call runs under a watchdog; a
// hang ends the process with the round it happened in.
// COM numbers of this executable: 200, 201 (far ends 220, 221).
#include "dll_under_test.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

using tevrig::WaitFor;

using tevrig::DllPort;

// Streams into a port's far end until destroyed. While the port is closed the
// writes wait in the full pty until the next Connect purges it, so the end
// takes the pair away to release a write that waits.
class Streamer {
public:
    explicit Streamer(DllPort& port) : port_(port) {
        thread_ = std::thread([this] {
            const std::string chunk(32, 's');
            while (!stop_.load() && port_.Far().Write(chunk) == chunk.size()) ::Sleep(1);
        });
    }
    ~Streamer() {
        stop_.store(true);
        port_.Pair().Vanish();
        thread_.join();
    }

private:
    DllPort& port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CycleRelay, SendOnAWhoseEventClosesBWhileBsRecvProcSendsOnA) {
    constexpr int kRounds = 30;
    tevtest::DllUnderTest dll;
    ASSERT_TRUE(dll.Load());
    const tevtest::TevSerialApi& api = dll.Api();
    {
        DllPort a(api, 200, 220, 0);
        DllPort b(api, 201, 221, 1);
        ASSERT_TRUE(a.Add()) << a.Error();
        ASSERT_TRUE(b.Add()) << b.Error();
        { SCOPED_TRACE(""); }  // GoogleTest's watcher thread starts now
        const int threadsBefore = tevrig::ProcessThreadCount();

        Streamer stream(b);

        // The host's send runs on the watchdog's thread.
        std::atomic<DWORD> hostThread{0};
        std::atomic<bool> armed{false};
        std::atomic<int> closeResult{-1};
        std::atomic<int> relays{0};
        std::atomic<int> badRelayResults{0};
        // The relay takes a few milliseconds to process a block before it
        // forwards it, as a host's parser would.
        b.Recorder().SetReceiveHook([&](const SerialData&) {
            ::Sleep(4);
            int sent = a.Send('R', 0, "relay");
            if (sent != 0 && sent != 1) ++badRelayResults;
            ++relays;
        });
        a.Recorder().SetStateHook([&](const SerialData& record) {
            const auto* event = static_cast<const StateEvent*>(record.data);
            if (event->code != TEVSERIAL_EVENT_SEND_DATA || ::GetCurrentThreadId() != hostThread.load()) return;
            if (!armed.exchange(false)) return;
            closeResult.store(b.Disconnect());
        });
        ASSERT_EQ(1, a.Connect());

        int rounds = 0;
        double start = tevrig::NowMs();
        for (; rounds < kRounds; ++rounds) {
            SCOPED_TRACE("round " + std::to_string(rounds));
            ASSERT_EQ(1, tevrig::ReturnsWithin("Connect B", [&] { return b.Connect(); }));
            int relaysBefore = relays.load();
            ASSERT_TRUE(WaitFor([&] { return relays.load() >= relaysBefore + 2; }, 5000))
                << "B's RecvProc does not relay";
            closeResult.store(-1);
            armed.store(true);
            int sendResult = -1;
            if (!tevrig::CallWithin(15000, [&] {
                    hostThread.store(::GetCurrentThreadId());
                    sendResult = a.Send('H', 1, "host");
                })) {
                ADD_FAILURE() << "deadlock in round " << rounds;
                tevrig::AbandonProcess("SendData on A, whose \"SendData\" event closes B while B's "
                                       "RecvProc sends on A, did not return in round " +
                                       std::to_string(rounds) + " (" + std::to_string(relays.load()) +
                                       " relays so far)");
            }
            EXPECT_EQ(1, sendResult);
            int closed = closeResult.load();
            EXPECT_TRUE(closed == 0 || closed == 1) << "Disconnect(B) from A's event gave " << closed;
            // A relay that was on its way when B closed finishes once A's event is over.
            if (!WaitFor([&] { return b.Recorder().CallsInProgress() == 0 &&
                                      a.Recorder().CallsInProgress() == 0; },
                         15000)) {
                tevrig::AbandonProcess("B's RecvProc did not return after round " + std::to_string(rounds));
            }
            EXPECT_EQ(0, b.Connected());
        }
        std::printf("%d rounds, %d relays in %.0f ms\n", rounds, relays.load(), tevrig::NowMs() - start);
        EXPECT_EQ(0, badRelayResults.load());

        a.Recorder().SetStateHook(nullptr);
        b.Recorder().SetReceiveHook(nullptr);
        EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect A", [&] { return a.Disconnect(); }));
        EXPECT_EQ(0, a.Connected());
        EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo ALL", [&] {
                      return api.DeleteSerialInfo(tevtest::InfoFor("ALL"));
                  }));
        EXPECT_EQ(0, a.Delete());
        EXPECT_EQ(0, b.Delete());
        EXPECT_LE(tevrig::WaitForThreadCountAtMost(threadsBefore + 1, 5000), threadsBefore + 1)
            << "a worker outlived its port (the streaming thread is the one extra)";
    }
    tevrig::ReturnsWithin("FreeLibrary", [&] {
        dll.Unload();
        return 1;
    });
    EXPECT_TRUE(WaitFor([] { return !tevtest::DllUnderTest::IsLoaded(); }, 5000)) << "the module stayed loaded";
}

}  // namespace
