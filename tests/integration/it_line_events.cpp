// A device that goes away and comes back under a running port, through the
// built DLL: the socat pair of the port is ended and started again. A port
// that watches it hears "Device Gone", then "Device Back" and "OnConnect",
// and data flows again with no host code; a port that asked for nothing
// hears nothing new; Disconnect stops the re-opening.
// COM numbers of this executable: 102 (far end 106), 107 (far end 108).
#include "dll_suite.h"
#include "line_record.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tevrig::DllPort;

class LineEvents : public tevtest::DllSuite {};

using tevtest::Watch;

std::vector<std::uint16_t> Codes(DllPort& port) {
    std::vector<std::uint16_t> codes;
    for (const auto& state : port.Recorder().States()) codes.push_back(state.code);
    return codes;
}

// Ends the pair under the port and makes it again, with the far end open.
void BringBack(DllPort& port) {
    port.Far().Close();
    ASSERT_TRUE(port.Pair().Start()) << port.Pair().Error();
    ASSERT_TRUE(port.Far().Open(port.Pair().FarDevice())) << port.Far().LastError();
}

TEST_F(LineEvents, AWatchedDeviceThatComesBackIsReopenedByItself) {
    DllPort port(Api(), 102, 106, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    const char* name = port.Info().portName;
    LineWatch watch = Watch(TEVSERIAL_WATCH_DEVICE, 1);
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1u, port.Far().Write("a"));
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(1, 3000));

    ASSERT_TRUE(port.Pair().Vanish());
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_DEVICE_GONE, 1, 5000));
    EXPECT_EQ(0, port.Connected());
    // Nothing to open for a while: the attempts fail quietly.
    ::Sleep(1200);
    EXPECT_EQ(1u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT));

    BringBack(port);
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_ON_CONNECT, 2, 5000));
    EXPECT_EQ(1, port.Connected());
    EXPECT_EQ(Codes(port), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_DEVICE_GONE,
                                                       TEVSERIAL_EVENT_DEVICE_BACK, TEVSERIAL_EVENT_ON_CONNECT}));
    auto states = port.Recorder().States();
    EXPECT_EQ(states[1].text, "Device Gone");
    EXPECT_EQ(states[2].text, "Device Back");
    EXPECT_EQ(states[1].eventAddress, states[0].eventAddress);

    ASSERT_EQ(2u, port.Far().Write("bc"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(3, 3000));
    ASSERT_EQ(1, port.Send(0, 2, "ping"));
    EXPECT_TRUE(port.Far().WaitForBytes(4, 3000));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000));
}

TEST_F(LineEvents, APortThatAskedForNothingHearsNothingNew) {
    DllPort port(Api(), 107, 108, 1);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    ASSERT_TRUE(port.Pair().Vanish());
    ::Sleep(1000);
    BringBack(port);
    ::Sleep(1200);
    EXPECT_EQ(Codes(port), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT}));
    tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000);
}

TEST_F(LineEvents, DisconnectStopsTheReopening) {
    DllPort port(Api(), 102, 106, 2);
    ASSERT_TRUE(port.Add()) << port.Error();
    const char* name = port.Info().portName;
    // Re-opening without the device events: only "OnConnect" would tell.
    LineWatch watch = Watch(0, 1, 100);
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    LineWatch read{};
    read.size = sizeof read;
    ASSERT_EQ(1, Api().GetLineWatch(name, &read));
    EXPECT_EQ(read.reconnect, 1u);
    EXPECT_EQ(read.reconnectMs, 100u);
    ASSERT_EQ(1, port.Connect());

    ASSERT_TRUE(port.Pair().Vanish());
    ASSERT_TRUE(tevrig::WaitFor([&] { return port.Connected() == 0; }, 5000));
    EXPECT_EQ(0, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000))
        << "the port was not open";
    BringBack(port);
    ::Sleep(1000);
    EXPECT_EQ(0, port.Connected());
    EXPECT_EQ(Codes(port), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT}));

    // The host's own Connect works as ever.
    ASSERT_EQ(1, port.Connect());
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000));
}

}  // namespace
