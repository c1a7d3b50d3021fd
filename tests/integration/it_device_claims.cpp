// One device reached under two names, or by two handles. Windows refuses a
// second open of a COM port; Wine does not (share mode 0 is not enforced for
// ttys), so here the library itself must refuse to open a device it already
// holds open, comparing names as the system resolves them (letter case, the
// "\\.\" prefix). And a handle of some other code that reads the same device must
// not keep Disconnect from returning.
// COM numbers of this executable: 208, 209 (far ends 228, 229).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

class DeviceClaims : public tevtest::DllSuite {
protected:
    void TearDown() override {
        if (dll_->Module() != nullptr) {
            tevrig::ReturnsWithin("DeleteSerialInfo ALL",
                                  [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); });
        }
    }
};

// A registration of another name for the port's device, with recorder slot 1.
SerialInfo AliasOf(DllPort& port, const char* name) {
    CallbackRecorder& recorder = CallbackRecorder::Slot(1);
    recorder.Clear();
    SerialInfo alias = port.Info();
    alias.portName = name;
    alias.recvProc = recorder.RecvCallback();
    alias.stateProc = recorder.StateCallback();
    return alias;
}

TEST_F(DeviceClaims, ADeviceOpenUnderOneNameIsNotOpenedAgainUnderAnother) {
    for (const std::string& alias : {std::string("\\\\.\\COM208"), std::string("com208"),
                                    std::string("\\\\.\\com208")}) {
        SCOPED_TRACE(alias);
        DllPort port(Api(), 208, 228, 0);
        ASSERT_TRUE(port.Add()) << port.Error();
        CallbackRecorder& second = CallbackRecorder::Slot(1);
        SerialInfo info = AliasOf(port, alias.c_str());
        ASSERT_EQ(1, Api().AddSerialInfo(info));
        ASSERT_EQ(1, port.Connect());

        EXPECT_EQ(0, tevrig::ReturnsWithin("Connect", [&] { return Api().Connect(info); }))
            << "the device is already open as COM208";
        EXPECT_EQ(0, Api().GetConnected(info));
        EXPECT_EQ(0u, second.CountStates(TEVSERIAL_EVENT_ON_CONNECT));
        ASSERT_EQ(6u, port.Far().Write("abcdef"));
        EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(6, 3000))
            << port.Recorder().ReceivedByteCount() << " of 6 bytes reached the port that holds the device";
        ::Sleep(100);
        EXPECT_EQ(0u, second.ReceivedByteCount()) << "a second handle read the device";

        // Once the first name lets go, the second opens.
        EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
        EXPECT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return Api().Connect(info); }));
        EXPECT_EQ(1u, second.CountStates(TEVSERIAL_EVENT_ON_CONNECT));
        ASSERT_EQ(3u, port.Far().Write("xyz"));
        EXPECT_TRUE(second.WaitForReceivedBytes(3, 3000)) << "the port opened under the second name";
        tevrig::ReturnsWithin("Disconnect", [&] { return Api().Disconnect(info); });
        EXPECT_EQ(1, Api().DeleteSerialInfo(info));
    }
}

// Adding a name again leaves its old connection open in a slot no name
// reaches; that connection still holds the device until "ALL" closes it.
TEST_F(DeviceClaims, ANameAddedAgainCannotOpenTheDeviceItsOldConnectionHolds) {
    DllPort port(Api(), 209, 229, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    CallbackRecorder& first = port.Recorder();
    CallbackRecorder& second = CallbackRecorder::Slot(1);
    ASSERT_EQ(1, port.Connect());
    const int threadsWhileOpen = tevrig::ProcessThreadCount();

    SerialInfo again = AliasOf(port, port.Info().portName);
    ASSERT_EQ(1, Api().AddSerialInfo(again));
    EXPECT_EQ(2, Api().GetSerialCount());
    EXPECT_EQ(0, Api().GetConnected(again)) << "the name now reaches the new, closed slot";
    EXPECT_EQ(0, tevrig::ReturnsWithin("Connect", [&] { return Api().Connect(again); }))
        << "the old connection still holds the device";
    EXPECT_EQ(0u, second.CountStates(TEVSERIAL_EVENT_ON_CONNECT));
    ASSERT_EQ(4u, port.Far().Write("old?"));
    EXPECT_TRUE(first.WaitForReceivedBytes(4, 3000)) << "the old connection stopped reading";
    ::Sleep(100);
    EXPECT_EQ(0u, second.ReceivedByteCount());

    EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo ALL",
                                       [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); }));
    EXPECT_EQ(0, Api().GetSerialCount());
    EXPECT_LE(tevrig::WaitForThreadCountAtMost(threadsWhileOpen - 1, 3000), threadsWhileOpen - 1)
        << "the old connection's receive thread outlived \"ALL\"";
    std::size_t had = first.ReceivedByteCount();
    ASSERT_EQ(4u, port.Far().Write("gone"));
    ::Sleep(200);
    EXPECT_EQ(had, first.ReceivedByteCount()) << "the old connection still reads after \"ALL\"";

    // The device is free again.
    ASSERT_EQ(1, Api().AddSerialInfo(again));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return Api().Connect(again); }));
    ASSERT_EQ(3u, port.Far().Write("new"));
    EXPECT_TRUE(second.WaitForReceivedBytes(3, 3000));
    tevrig::ReturnsWithin("Disconnect", [&] { return Api().Disconnect(again); });
}

// Other code opens the same device and reads it (nothing stops it under
// Wine), so bytes the library saw queued may be gone when it reads them. Its
// Disconnect must still end the receive thread at once. Each round is a new
// chance for the last byte to be taken between the library's look at the
// queue and its read. Last in this file: a hang ends the process.
TEST_F(DeviceClaims, DisconnectReturnsWhileAnotherHandleStealsTheBytes) {
    constexpr int kRounds = 4;
    constexpr int kBytes = 250;
    DllPort port(Api(), 208, 228, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        port.Recorder().Clear();
        ASSERT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }));
        tevrig::FarEnd thief;
        ASSERT_TRUE(thief.Open(port.Pair().NearDevice())) << "error " << thief.LastError();

        // Single bytes a few milliseconds apart: each is a race between the
        // other handle's reads and the library's.
        for (int i = 0; i < kBytes; ++i) {
            port.Far().Write("s");
            ::Sleep(2);
        }
        ::Sleep(200);  // the line falls silent
        std::size_t library = port.Recorder().ReceivedByteCount();
        std::size_t stolen = thief.ReceivedCount();
        EXPECT_EQ(static_cast<std::size_t>(kBytes), library + stolen) << "bytes lost between the two readers";

        double start = tevrig::NowMs();
        int closed = -1;
        if (!tevrig::CallWithin(20000, [&] { closed = port.Disconnect(); })) {
            ADD_FAILURE() << "Disconnect did not return within 20 s";
            tevrig::AbandonProcess("Disconnect hangs while another handle reads the port's device (round " +
                                   std::to_string(round) + ")");
        }
        double took = tevrig::NowMs() - start;
        std::printf("round %d: the library got %zu bytes, the other handle %zu; Disconnect took %.0f ms\n",
                    round, library, stolen, took);
        EXPECT_EQ(1, closed);
        EXPECT_LT(took, 4000);
    }
}

}  // namespace
