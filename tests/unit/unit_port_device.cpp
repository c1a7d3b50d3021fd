// A port that opens its device by identity (SetPortDevice), over a scripted
// device and an in-memory device tree: what is opened, what is refused, and
// that nothing is opened when the device cannot be told apart.
#include "fakes/connection_fixture.h"
#include "fakes/fake_registry.h"
#include "fakes/fake_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tev::fakes {
namespace {

// Drives a SerialConnection that chooses its port by device identity instead of by name. Device()
// writes a device instance into the fake registry and, if it is attached, enters its COM name in
// the serial map. SetPortDevice takes a pattern, Open resolves it against both, and the tests read
// the outcome from the scripted comm's list of opens, GetOpenedPort and GetPortError. The fixture
// creates the map key and applies the port's info before a test begins.
constexpr const char* kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* kMap = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

class PortDevice : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        system.SetVersion(VER_PLATFORM_WIN32_NT, 10, 0);
        registry.AddKey(kMap);
        port = std::make_shared<connection::SerialConnection>(platform);
        port->ApplyInfo(TestInfo("scale"));
    }
    void TearDown() override {
        // The port goes first, while the fakes it calls are still in place.
        port->Close();
        port.reset();
        ConnectionTest::TearDown();
    }
    void Device(const std::string& instanceId, const std::string& com, bool attached) {
        std::string key = std::string(kEnum) + instanceId;
        registry.AddKey(key);
        registry.SetString(key, "ClassGUID", "{4D36E978-E325-11CE-BFC1-08002BE10318}");
        registry.AddKey(key + "\\Device Parameters");
        registry.SetString(key + "\\Device Parameters", "PortName", com);
        // The map entry is what marks a device as plugged in; its Enum key stays either way.
        if (attached) registry.SetString(kMap, "\\Device\\" + com, com);
    }
    std::string Opened() {
        char name[16] = {0};
        return port->GetOpenedPort(name, sizeof name) > 0 ? name : "";
    }

    // registry and system come before platform because members are built in declaration order and
    // platform takes both.
    FakeRegistry registry;
    FakeSystem system;
    platform::Platform platform{p.comm, p.sync, p.threads, p.clock, registry, system, p.heap};
    std::shared_ptr<connection::SerialConnection> port;
};

TEST_F(PortDevice, OpensTheComPortTheDeviceHasNow) {
    // Both devices share vendor and product, so only the serial A1 can lead to COM9.
    Device("USB\\VID_0403&PID_6001\\A1", "COM9", true);
    Device("USB\\VID_0403&PID_6001\\B2", "COM4", true);
    ASSERT_EQ(port->SetPortDevice("0403:6001:A1"), 1);
    ASSERT_EQ(port->Open(), 1);
    EXPECT_EQ(p.comm.Opens().back().path, "\\\\.\\COM9");
    EXPECT_EQ(Opened(), "COM9");
    port->Close();
    // Opening by name again.
    ASSERT_EQ(port->SetPortDevice(nullptr), 1);
    const std::size_t opens = p.comm.Opens().size();
    port->Open();
    ASSERT_EQ(p.comm.Opens().size(), opens + 1);
    EXPECT_EQ(p.comm.Opens().back().path, "scale");
}

TEST_F(PortDevice, NoneOrTwoMatchesOpenNothing) {
    Device("USB\\VID_0403&PID_6001\\A1", "COM9", false);  // unplugged
    ASSERT_EQ(port->SetPortDevice("0403:6001:A1"), 1);
    EXPECT_EQ(port->Open(), 0);
    EXPECT_EQ(port->GetPortError(), TEVSERIAL_ERROR_DEVICE_NOT_FOUND);

    Device("USB\\VID_0403&PID_6001\\5&1&0&1", "COM5", true);
    Device("USB\\VID_0403&PID_6001\\5&1&0&2", "COM6", true);
    // Without a serial the pattern fits COM5 and COM6 alike, and neither is preferred.
    ASSERT_EQ(port->SetPortDevice("0403:6001"), 1);
    EXPECT_EQ(port->Open(), 0);
    EXPECT_EQ(port->GetPortError(), TEVSERIAL_ERROR_DEVICE_AMBIGUOUS);
    EXPECT_TRUE(p.comm.Opens().empty());
    EXPECT_EQ(Opened(), "");
    EXPECT_EQ(registry.OpenKeys(), 0);
}

TEST_F(PortDevice, AMalformedDeviceIsRefusedAndTheOldOneKept) {
    Device("USB\\VID_0403&PID_6001\\A1", "COM9", true);
    ASSERT_EQ(port->SetPortDevice("0403:6001:A1"), 1);
    // The product has two digits instead of four, so the call returns 0.
    EXPECT_EQ(port->SetPortDevice("0403:60"), 0);
    EXPECT_EQ(port->GetPortError(), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(port->Open(), 1);
    EXPECT_EQ(Opened(), "COM9");
}

}  // namespace
}  // namespace tev::fakes
