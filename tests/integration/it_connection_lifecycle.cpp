// Ports that go away under the library, and callbacks that close, delete or
// reopen their own port, through the built DLL on rig pty pairs.
// COM numbers of this executable: 20..29 (far ends 120..129).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

class ConnectionLifecycle : public tevtest::DllSuite {};

enum class Teardown { DisconnectThenDelete, DeleteOnly };

// The far end vanishing (socat ended) fails the receive worker's reads and
// queue checks: the worker closes the port and ends instead of spinning on
// the errors, and the host can still delete the port.
TEST_F(ConnectionLifecycle, FarEndVanishingEndsTheReceiveWorkerWithoutSpinning) {
    for (Teardown teardown : {Teardown::DisconnectThenDelete, Teardown::DeleteOnly}) {
        SCOPED_TRACE(teardown == Teardown::DisconnectThenDelete ? "Disconnect, then DeleteSerialInfo"
                                                                : "DeleteSerialInfo only");
        DllPort port(Api(), 20, 120, 0);
        ASSERT_TRUE(port.Add()) << port.Error();
        int before = tevrig::ProcessThreadCount();
        ASSERT_EQ(1, port.Connect());
        ASSERT_EQ(1u, port.Far().Write("x"));
        ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(1, 3000)) << "the worker runs";

        ASSERT_TRUE(port.Pair().Vanish());
        EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 3000), before)
            << "the receive worker did not end";
        double cpuBefore = tevrig::ProcessCpuMs();
        double wallBefore = tevrig::NowMs();
        ::Sleep(1500);
        double cpu = tevrig::ProcessCpuMs() - cpuBefore;
        double wall = tevrig::NowMs() - wallBefore;
        // A spinning worker takes a whole core; an idle process a few percent.
        EXPECT_LT(cpu, 0.25 * wall) << cpu << " ms of CPU in " << wall << " ms";
        EXPECT_EQ(0, port.Connected()) << "a device that went away closes its port";

        if (teardown == Teardown::DisconnectThenDelete) {
            EXPECT_EQ(0, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000));
            EXPECT_EQ(0, port.Connected());
        }
        EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo", [&] { return port.Delete(); }, 6000));
        EXPECT_EQ(0, Api().GetSerialCount());
    }
}

enum class OwnCall { Disconnect, Delete, Connect };

struct OwnCallCase {
    OwnCall call;
    const char* name;
};

// A RecvProc calling into its own port runs on the receive worker that the
// call has to stop: the call must return, the worker end after the callback,
// and the library stay usable.
TEST_F(ConnectionLifecycle, RecvProcThatClosesDeletesOrReopensItsOwnPortReturns) {
    const OwnCallCase cases[] = {{OwnCall::Disconnect, "Disconnect"},
                                 {OwnCall::Delete, "DeleteSerialInfo"},
                                 {OwnCall::Connect, "Connect"}};
    for (const OwnCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        DllPort port(Api(), 21, 121, 0);
        ASSERT_TRUE(port.Add()) << port.Error();
        CallbackRecorder& recorder = port.Recorder();
        int before = tevrig::ProcessThreadCount();
        ASSERT_EQ(1, port.Connect());

        auto result = std::make_shared<std::atomic<int>>(-1);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto fired = std::make_shared<std::atomic<bool>>(false);
        const tevtest::TevSerialApi& api = Api();
        SerialInfo info = port.Info();
        recorder.SetReceiveHook([=, &api](const SerialData&) {
            if (fired->exchange(true)) return;
            switch (c.call) {
                case OwnCall::Disconnect: result->store(api.Disconnect(info)); break;
                case OwnCall::Delete: result->store(api.DeleteSerialInfo(info)); break;
                case OwnCall::Connect: result->store(api.Connect(info)); break;
            }
            done->store(true);
        });
        ASSERT_EQ(1u, port.Far().Write("x"));
        double deadline = tevrig::NowMs() + 6000;
        while ((!done->load() || recorder.CallsInProgress() != 0) && tevrig::NowMs() < deadline) {
            ::Sleep(5);
        }
        if (!done->load() || recorder.CallsInProgress() != 0) {
            ADD_FAILURE() << c.name << " inside the RecvProc did not return";
            tevrig::AbandonProcess(std::string(c.name) + " from a RecvProc hangs");
        }
        EXPECT_EQ(1, result->load());
        recorder.SetReceiveHook(nullptr);

        switch (c.call) {
            case OwnCall::Disconnect:
                EXPECT_EQ(0, port.Connected());
                EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 3000), before);
                ASSERT_EQ(1, port.Connect());
                break;
            case OwnCall::Delete:
                EXPECT_EQ(0, Api().GetSerialCount());
                EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 3000), before);
                ASSERT_EQ(1, Api().AddSerialInfo(port.Info()));
                ASSERT_EQ(1, port.Connect());
                break;
            case OwnCall::Connect:
                EXPECT_EQ(1, port.Connected());
                EXPECT_EQ(2u, recorder.CountStates(TEVSERIAL_EVENT_ON_CONNECT));
                break;
        }
        // Data flows on the port as it is now.
        std::size_t had = recorder.ReceivedByteCount();
        ASSERT_EQ(2u, port.Far().Write("yz"));
        EXPECT_TRUE(recorder.WaitForReceivedBytes(had + 2, 3000));
        EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000));
        EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 3000), before);
    }
}

}  // namespace
