// Callbacks of two ports that close each other: a failover. A's RecvProc
// closes B while B's RecvProc closes A, both started by bytes the two devices
// write at the same moment. Each RecvProc is allowed to call Disconnect for
// any port, so the pair must not hang: each Disconnect waits for the other
// port's receive thread, which is inside a Disconnect of its own. Which of the
// two wins is not fixed (one Disconnect may return before the other port's
// callback has ended); only that every call returns, with 1 or 0, and that
// both ports end closed. Every wait runs under a watchdog; a hang ends the
// process with the round it happened in.
// COM numbers of this executable: 202, 203 (far ends 222, 223).
#include "dll_under_test.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using tevrig::WaitFor;

using tevrig::DllPort;

// What one port's RecvProc did in a round: it closes the other port once.
struct CloseOther {
    std::atomic<bool> fired{false};
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    void Reset() {
        fired.store(false);
        done.store(false);
        result.store(-1);
    }
    // Settled: it never ran, or it ran and returned.
    bool Settled() const { return !fired.load() || done.load(); }
};

TEST(CycleFailover, RecvProcsOfTwoPortsDisconnectEachOther) {
    constexpr int kRounds = 20;
    tevtest::DllUnderTest dll;
    ASSERT_TRUE(dll.Load());
    const tevtest::TevSerialApi& api = dll.Api();
    {
        DllPort a(api, 202, 222, 0);
        DllPort b(api, 203, 223, 1);
        ASSERT_TRUE(a.Add()) << a.Error();
        ASSERT_TRUE(b.Add()) << b.Error();
        { SCOPED_TRACE(""); }  // GoogleTest's watcher thread starts now
        const int threadsBefore = tevrig::ProcessThreadCount();

        CloseOther closeB;  // A's RecvProc
        CloseOther closeA;  // B's RecvProc
        auto arm = [](CloseOther& state, DllPort& other) {
            return [&state, &other](const SerialData&) {
                if (state.fired.exchange(true)) return;
                ::Sleep(5);  // the host reads the message before it decides to fail over
                state.result.store(other.Disconnect());
                state.done.store(true);
            };
        };
        a.Recorder().SetReceiveHook(arm(closeB, b));
        b.Recorder().SetReceiveHook(arm(closeA, a));

        // Both devices write at one signal.
        HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        int rounds = 0;
        double start = tevrig::NowMs();
        for (; rounds < kRounds; ++rounds) {
            SCOPED_TRACE("round " + std::to_string(rounds));
            ASSERT_EQ(1, tevrig::ReturnsWithin("Connect A", [&] { return a.Connect(); }));
            ASSERT_EQ(1, tevrig::ReturnsWithin("Connect B", [&] { return b.Connect(); }));
            closeA.Reset();
            closeB.Reset();
            ::ResetEvent(go);
            std::thread writeA([&] {
                ::WaitForSingleObject(go, INFINITE);
                a.Far().Write("a");
            });
            std::thread writeB([&] {
                ::WaitForSingleObject(go, INFINITE);
                b.Far().Write("b");
            });
            ::Sleep(5);
            ::SetEvent(go);
            writeA.join();
            writeB.join();

            bool settled = WaitFor(
                [&] {
                    return (closeA.fired.load() || closeB.fired.load()) && closeA.Settled() &&
                           closeB.Settled() && a.Recorder().CallsInProgress() == 0 &&
                           b.Recorder().CallsInProgress() == 0;
                },
                15000);
            if (!settled) {
                ADD_FAILURE() << "deadlock in round " << rounds;
                tevrig::AbandonProcess(
                    "RecvProc(A) closing B and RecvProc(B) closing A did not both return in round " +
                    std::to_string(rounds) + " (A's RecvProc " +
                    (closeB.fired.load() ? (closeB.done.load() ? "returned" : "is inside Disconnect(B)")
                                         : "did not run") +
                    ", B's RecvProc " +
                    (closeA.fired.load() ? (closeA.done.load() ? "returned" : "is inside Disconnect(A)")
                                         : "did not run") +
                    ")");
            }
            for (CloseOther* state : {&closeA, &closeB}) {
                if (!state->fired.load()) continue;
                int result = state->result.load();
                EXPECT_TRUE(result == 0 || result == 1) << "Disconnect from a RecvProc gave " << result;
            }
            // Whichever port is still open is closed by the host.
            for (DllPort* port : {&a, &b}) {
                int closed = tevrig::ReturnsWithin("Disconnect", [&] { return port->Disconnect(); });
                EXPECT_TRUE(closed == 0 || closed == 1);
                EXPECT_EQ(0, port->Connected());
            }
        }
        ::CloseHandle(go);
        std::printf("%d rounds in %.0f ms\n", rounds, tevrig::NowMs() - start);
        a.Recorder().SetReceiveHook(nullptr);
        b.Recorder().SetReceiveHook(nullptr);

        EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo ALL", [&] {
                      return api.DeleteSerialInfo(tevtest::InfoFor("ALL"));
                  }));
        EXPECT_EQ(0, a.Delete());
        EXPECT_EQ(0, b.Delete());
        EXPECT_LE(tevrig::WaitForThreadCountAtMost(threadsBefore, 5000), threadsBefore)
            << "a worker outlived its port";
    }
    tevrig::ReturnsWithin("FreeLibrary", [&] {
        dll.Unload();
        return 1;
    });
    EXPECT_TRUE(WaitFor([] { return !tevtest::DllUnderTest::IsLoaded(); }, 5000)) << "the module stayed loaded";
}

}  // namespace
