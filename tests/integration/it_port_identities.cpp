// Port identities through the built DLL, over the device tree and the
// serial-device map of the Wine prefix, written here as Windows writes them
// for the usual devices: a USB bridge named by its serial number, one
// without a serial number, an interface of a composite device, a Bluetooth
// port, a motherboard port and an unplugged adapter (its key stays, the map
// no longer lists it). Opening by identity (found, not found, ambiguous),
// a device followed to a new COM number by the re-opening, and the notices
// of ports coming and going.
// COM numbers of this executable: 500..510 (far ends 600, 601).
#include "dll_suite.h"
#include "line_record.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tevrig::DllPort;

constexpr const char* kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* kMap = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kPortsClass = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

struct Fixture {
    const char* instanceId;
    const char* port;
    const char* friendly;
    const char* mfg;
    const char* location;
    bool attached;
};

const Fixture kFixtures[] = {
    {"USB\\VID_0403&PID_6001\\TEVA500", "COM500", "USB Serial Port (COM500)", "FTDI", "Port_#0001.Hub_#0005", true},
    {"USB\\VID_1A86&PID_7523\\5&7E5&0&2", "COM502", "USB-SERIAL CH340 (COM502)", "wch.cn", "Port_#0002.Hub_#0005", true},
    {"USB\\VID_2341&PID_8036&MI_00\\6&7E5&0&0000", "COM503", "Arduino Leonardo (COM503)", "Arduino LLC", "0000.0014.0000.002.000.000.000.000.000", true},
    {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&7E5&0&000000000000_00000000", "COM504",
     "Standard Serial over Bluetooth link (COM504)", "Microsoft", "", true},
    {"ACPI\\PNP0501\\TEV505", "COM505", "Communications Port (COM505)", "(Standard port types)", "", true},
    {"USB\\VID_067B&PID_2303\\TEVF506", "COM506", "Prolific USB-to-Serial Comm Port (COM506)", "Prolific", "Port_#0003.Hub_#0005", false},
    // A second adapter of the same make as COM502, for the ambiguous pattern.
    {"USB\\VID_1A86&PID_7523\\5&7E5&0&3", "COM507", "USB-SERIAL CH340 (COM507)", "wch.cn", "Port_#0004.Hub_#0005", true},
};

void SetText(HKEY key, const char* name, const std::string& text) {
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                              static_cast<DWORD>(text.size() + 1)));
}

void WriteKey(const std::string& path, const std::vector<std::pair<const char*, std::string>>& values) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, &key, nullptr))
        << path;
    for (const auto& value : values) SetText(key, value.first, value.second);
    ::RegCloseKey(key);
}

// Deletes a key and everything below it, and the parents it leaves empty up
// to the Enum key.
void DeleteTree(const std::string& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    char child[512];
    for (;;) {
        DWORD length = sizeof child;
        if (::RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        DeleteTree(path + "\\" + child);
    }
    ::RegCloseKey(key);
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

void SetMapValue(int number, const char* port) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMap, 0, nullptr, REG_OPTION_VOLATILE,
                                               KEY_ALL_ACCESS, nullptr, &key, nullptr));
    std::string name = "\\Device\\TevIdentity" + std::to_string(number);
    if (port != nullptr) {
        SetText(key, name.c_str(), port);
    } else {
        ::RegDeleteValueA(key, name.c_str());
    }
    ::RegCloseKey(key);
}

void SetPortName(const Fixture& fixture, const std::string& port, const std::string& friendly) {
    std::string path = std::string(kEnum) + fixture.instanceId;
    WriteKey(path, {{"FriendlyName", friendly}});
    WriteKey(path + "\\Device Parameters", {{"PortName", port}});
}

class PortIdentities : public tevtest::DllSuite {
protected:
    void SetUp() override {
        tevtest::DllSuite::SetUp();
        for (const Fixture& fixture : kFixtures) {
            std::string path = std::string(kEnum) + fixture.instanceId;
            WriteKey(path, {{"ClassGUID", kPortsClass}, {"Class", "Ports"}, {"FriendlyName", fixture.friendly},
                            {"Mfg", fixture.mfg}, {"LocationInformation", fixture.location}});
            WriteKey(path + "\\Device Parameters", {{"PortName", fixture.port}});
            if (fixture.attached) SetMapValue(std::atoi(fixture.port + 3), fixture.port);
        }
    }
    void TearDown() override {
        for (const Fixture& fixture : kFixtures) {
            std::string path = std::string(kEnum) + fixture.instanceId;
            DeleteTree(path);
            // The device and bus keys, when nothing else is left in them.
            std::string device = path.substr(0, path.rfind('\\'));
            ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, device.c_str());
        }
        for (int number = 500; number <= 510; ++number) SetMapValue(number, nullptr);
    }

    std::vector<PortIdentity> Ours() {
        PortIdentity* list = nullptr;
        int count = Api().GetPortIdentities(&list, 0);
        std::vector<PortIdentity> ours;
        for (int i = 0; i < count; ++i) {
            unsigned number = std::strtoul(list[i].port + 3, nullptr, 10);
            if (std::strncmp(list[i].port, "COM", 3) == 0 && number >= 500 && number <= 510) ours.push_back(list[i]);
        }
        if (list != nullptr) ::HeapFree(::GetProcessHeap(), 0, list);
        return ours;
    }
};

// A tree the account can read is walked in the registry: setupapi.dll is
// not loaded for it.
TEST_F(PortIdentities, AReadableTreeLoadsNoSetupApi) {
    PortIdentity* list = nullptr;
    ASSERT_GT(Api().GetPortIdentities(&list, 0), 0);
    ::HeapFree(::GetProcessHeap(), 0, list);
    EXPECT_EQ(nullptr, ::GetModuleHandleA("setupapi.dll"));
}

TEST_F(PortIdentities, EveryKindOfDeviceWithItsFieldsAndPresence) {
    std::vector<PortIdentity> ports = Ours();
    ASSERT_EQ(ports.size(), 7u);
    const unsigned device = TEVSERIAL_IDENTITY_DEVICE;
    const unsigned present = TEVSERIAL_IDENTITY_PRESENT;
    struct Expected {
        const char* port;
        unsigned flags;
        const char* bus;
        unsigned short vendor, product;
        const char* serial;
        short interfaceNumber;
    };
    const Expected expected[] = {
        {"COM500", device | present | TEVSERIAL_IDENTITY_USB | TEVSERIAL_IDENTITY_SERIAL, "USB", 0x0403, 0x6001, "TEVA500", -1},
        {"COM502", device | present | TEVSERIAL_IDENTITY_USB, "USB", 0x1A86, 0x7523, "", -1},
        {"COM503", device | present | TEVSERIAL_IDENTITY_USB | TEVSERIAL_IDENTITY_INTERFACE, "USB", 0x2341, 0x8036, "", 0},
        {"COM504", device | present, "BTHENUM", 0, 0, "", -1},
        {"COM505", device | present, "ACPI", 0, 0, "", -1},
        {"COM506", device | TEVSERIAL_IDENTITY_USB | TEVSERIAL_IDENTITY_SERIAL, "USB", 0x067B, 0x2303, "TEVF506", -1},
        {"COM507", device | present | TEVSERIAL_IDENTITY_USB, "USB", 0x1A86, 0x7523, "", -1},
    };
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortIdentity& port = ports[i];
        const Expected& want = expected[i];
        const Fixture& fixture = kFixtures[i];
        SCOPED_TRACE(want.port);
        EXPECT_EQ(port.size, sizeof(PortIdentity));
        EXPECT_STREQ(port.port, want.port);
        EXPECT_EQ(port.flags, want.flags);
        EXPECT_STREQ(port.bus, want.bus);
        EXPECT_EQ(port.vendorId, want.vendor);
        EXPECT_EQ(port.productId, want.product);
        EXPECT_STREQ(port.serialNumber, want.serial);
        EXPECT_EQ(port.interfaceNumber, want.interfaceNumber);
        EXPECT_STREQ(port.instanceId, fixture.instanceId);
        EXPECT_STREQ(port.friendlyName, fixture.friendly);
        EXPECT_STREQ(port.manufacturer, fixture.mfg);
        EXPECT_STREQ(port.location, fixture.location);
    }
}

TEST_F(PortIdentities, OpeningByIdentityFoundNotFoundAndAmbiguous) {
    DllPort port(Api(), 500, 600, 0);
    port.SetName("scale");
    ASSERT_TRUE(port.Add()) << port.Error();
    char opened[32] = "untouched";
    EXPECT_EQ(0, Api().GetOpenedPort("scale", opened, sizeof opened));

    // No device of that serial, an unplugged one, two that fit.
    const std::pair<const char*, int> refused[] = {
        {"0403:6001:NOSUCH", TEVSERIAL_ERROR_DEVICE_NOT_FOUND},
        {"067B:2303", TEVSERIAL_ERROR_DEVICE_NOT_FOUND},
        {"1A86:7523", TEVSERIAL_ERROR_DEVICE_AMBIGUOUS},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.first);
        ASSERT_EQ(1, Api().SetPortDevice("scale", row.first));
        EXPECT_EQ(0, port.Connect());
        EXPECT_EQ(row.second, Api().GetPortError("scale"));
        EXPECT_EQ(0, port.Connected());
    }
    EXPECT_EQ(0, Api().SetPortDevice("scale", "COM500"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Api().GetPortError("scale"));
    EXPECT_EQ(0, Api().SetPortDevice("nobody", "0403:6001"));

    for (const char* device : {"0403:6001:teva500", "USB\\VID_0403&PID_6001\\TEVA500", "0403:6001"}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(1, Api().SetPortDevice("scale", device));
        ASSERT_EQ(1, port.Connect());
        EXPECT_EQ(0, Api().GetPortError("scale"));
        EXPECT_EQ(6, Api().GetOpenedPort("scale", opened, sizeof opened));
        EXPECT_STREQ(opened, "COM500");
        EXPECT_EQ(0, Api().GetOpenedPort("scale", opened, 6));  // no room for the terminator
        ASSERT_EQ(1u, port.Far().Write("w"));
        ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(1, 3000));
        // The records carry the name the port was registered under.
        EXPECT_STREQ(port.Recorder().States().back().record.portName, "scale");
        port.Recorder().Clear();
        EXPECT_EQ(1, port.Disconnect());
    }
}

TEST_F(PortIdentities, ADeviceIsFollowedToItsNewComNumber) {
    DllPort port(Api(), 500, 600, 1);
    port.SetName("0403:6001:TEVA500");
    ASSERT_TRUE(port.Add()) << port.Error();
    const char* name = port.Info().portName;
    ASSERT_EQ(1, Api().SetPortDevice(name, name));
    LineWatch watch = tevtest::Watch(TEVSERIAL_WATCH_DEVICE, 1, 100);
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    ASSERT_EQ(1, port.Connect());

    // Unplugged, and plugged into another socket: Windows gives it COM501.
    ASSERT_TRUE(port.Pair().Vanish());
    SetMapValue(500, nullptr);
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_DEVICE_GONE, 1, 5000));
    SetPortName(kFixtures[0], "COM501", "USB Serial Port (COM501)");
    tevrig::PtyPair moved(501, 601);
    ASSERT_TRUE(moved.Start()) << moved.Error();
    tevrig::FarEnd movedEnd;
    ASSERT_TRUE(movedEnd.Open(moved.FarDevice())) << movedEnd.LastError();
    SetMapValue(501, "COM501");

    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_ON_CONNECT, 2, 5000));
    auto states = port.Recorder().States();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[2].code, TEVSERIAL_EVENT_DEVICE_BACK);
    EXPECT_EQ(states[2].record.infoValue1, 501u);
    EXPECT_EQ(states[2].record.infoValue2, 1u);
    char opened[32] = {0};
    EXPECT_EQ(6, Api().GetOpenedPort(name, opened, sizeof opened));
    EXPECT_STREQ(opened, "COM501");

    ASSERT_EQ(2u, movedEnd.Write("hi"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(2, 3000));
    ASSERT_EQ(1, port.Send(0, 2, "ping"));
    EXPECT_TRUE(movedEnd.WaitForBytes(4, 3000));
    EXPECT_EQ(1, port.Disconnect());
    movedEnd.Close();
}

// Stops the notices however the test ends: a proc left set would be called
// with a context that is gone.
struct NoticesStopped {
    const tevtest::TevSerialApi& api;
    ~NoticesStopped() { api.SetPortChangeProc(nullptr, nullptr); }
};

struct Notices {
    struct Notice {
        int change;
        PortIdentity port;
        double atMs;
        DWORD threadId;
    };
    std::mutex lock;
    std::vector<Notice> seen;
    static void __cdecl Proc(int change, const PortIdentity* port, void* context) {
        auto* self = static_cast<Notices*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen.push_back({change, *port, tevrig::NowMs(), ::GetCurrentThreadId()});
    }
    std::vector<Notice> Seen() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    // Notices of the COM ports of this executable only: other programs'
    // ports may come and go in the same prefix.
    std::vector<Notice> Ours() {
        std::vector<Notice> ours;
        for (const Notice& notice : Seen()) {
            if (std::strncmp(notice.port.port, "COM5", 4) == 0 && std::strlen(notice.port.port) == 6)
                ours.push_back(notice);
        }
        return ours;
    }
};

TEST_F(PortIdentities, PortsComingAndGoingAreEachNoticedOnce) {
    Notices notices;
    NoticesStopped stopped{Api()};
    ASSERT_EQ(1, Api().SetPortChangeProc(&Notices::Proc, &notices));
    ::Sleep(300);
    EXPECT_TRUE(notices.Ours().empty());  // the ports attached already are not announced

    // The unplugged adapter comes back, and a port the tree does not know.
    double pluggedAt = tevrig::NowMs();
    SetMapValue(506, "COM506");
    SetMapValue(509, "COM509");
    ASSERT_TRUE(tevrig::WaitFor([&] { return notices.Ours().size() >= 2; }, 5000));
    SetMapValue(505, nullptr);
    ASSERT_TRUE(tevrig::WaitFor([&] { return notices.Ours().size() >= 3; }, 5000));
    ::Sleep(500);
    auto seen = notices.Ours();
    std::string listed;
    for (const auto& notice : seen) listed += std::to_string(notice.change) + ":" + notice.port.port + " ";
    ASSERT_EQ(seen.size(), 3u) << listed;
    EXPECT_EQ(seen[0].change, TEVSERIAL_PORT_ARRIVED);
    EXPECT_STREQ(seen[0].port.port, "COM506");
    EXPECT_STREQ(seen[0].port.instanceId, kFixtures[5].instanceId);
    EXPECT_EQ(seen[0].port.flags & TEVSERIAL_IDENTITY_PRESENT, TEVSERIAL_IDENTITY_PRESENT);
    EXPECT_EQ(seen[1].change, TEVSERIAL_PORT_ARRIVED);
    EXPECT_STREQ(seen[1].port.port, "COM509");
    EXPECT_EQ(seen[1].port.flags, TEVSERIAL_IDENTITY_PRESENT);
    EXPECT_EQ(seen[2].change, TEVSERIAL_PORT_REMOVED);
    EXPECT_STREQ(seen[2].port.port, "COM505");
    EXPECT_STREQ(seen[2].port.instanceId, kFixtures[4].instanceId);
    EXPECT_EQ(seen[2].port.flags & TEVSERIAL_IDENTITY_PRESENT, 0u);
    // Measured under Wine: a few milliseconds; the bound is far looser.
    std::printf("first notice %.1f ms after the map changed\n", seen[0].atMs - pluggedAt);
    EXPECT_LT(seen[0].atMs - pluggedAt, 2000.0);
    EXPECT_NE(seen[0].threadId, ::GetCurrentThreadId());

    // Stopped: nothing more, and no call starts after the stop returned.
    ASSERT_EQ(1, Api().SetPortChangeProc(nullptr, nullptr));
    SetMapValue(508, "COM508");
    ::Sleep(500);
    EXPECT_EQ(notices.Ours().size(), 3u);
}

// A proc that stops its own notices and touches ports from inside: nothing
// waits for itself, and the notices end.
const tevtest::TevSerialApi* g_api = nullptr;
void __cdecl StopFromInside(int change, const PortIdentity* port, void* context) {
    Notices::Proc(change, port, context);
    PortIdentity* list = nullptr;
    int count = (*g_api).GetPortIdentities(&list, 0);
    if (list != nullptr) ::HeapFree(::GetProcessHeap(), 0, list);
    EXPECT_GT(count, 0);
    EXPECT_EQ(1, (*g_api).SetPortChangeProc(nullptr, nullptr));
}

TEST_F(PortIdentities, AProcMayStopItsOwnNotices) {
    Notices notices;
    NoticesStopped stopped{Api()};
    g_api = &Api();
    ASSERT_EQ(1, Api().SetPortChangeProc(&StopFromInside, &notices));
    SetMapValue(508, "COM508");
    ASSERT_TRUE(tevrig::WaitFor([&] { return !notices.Ours().empty(); }, 5000));
    SetMapValue(509, "COM509");
    ::Sleep(500);
    EXPECT_EQ(notices.Ours().size(), 1u);
    // Set again after it stopped by itself: the notices start afresh.
    ASSERT_EQ(1, Api().SetPortChangeProc(&Notices::Proc, &notices));
    SetMapValue(508, nullptr);
    ASSERT_TRUE(tevrig::WaitFor([&] { return notices.Ours().size() == 2; }, 5000));
    EXPECT_EQ(notices.Ours()[1].change, TEVSERIAL_PORT_REMOVED);
    ASSERT_EQ(1, Api().SetPortChangeProc(nullptr, nullptr));
}

// A proc that closes and removes an open port from the notices' thread,
// while the host thread stops the notices: neither waits for the other.
struct ClosingProc {
    const tevtest::TevSerialApi* api;
    SerialInfo info;
    std::atomic<int> calls{0};
    std::atomic<int> closed{-1};
    std::atomic<int> deleted{-1};
    static void __cdecl Proc(int change, const PortIdentity* port, void* context) {
        auto* self = static_cast<ClosingProc*>(context);
        if (change != TEVSERIAL_PORT_ARRIVED || std::strcmp(port->port, "COM508") != 0) return;
        if (self->calls.fetch_add(1) != 0) return;
        self->closed = self->api->Disconnect(self->info);
        self->deleted = self->api->DeleteSerialInfo(self->info);
        ::Sleep(200);  // still inside while the host stops the notices
    }
};

TEST_F(PortIdentities, AProcClosesAPortWhileTheHostStopsTheNotices) {
    DllPort port(Api(), 500, 600, 2);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    ClosingProc proc;
    proc.api = &Api();
    proc.info = port.Info();
    NoticesStopped stopped{Api()};
    ASSERT_EQ(1, Api().SetPortChangeProc(&ClosingProc::Proc, &proc));
    SetMapValue(508, "COM508");
    ASSERT_TRUE(tevrig::WaitFor([&] { return proc.deleted.load() != -1; }, 5000));
    EXPECT_EQ(1, tevrig::ReturnsWithin("SetPortChangeProc", [&] { return Api().SetPortChangeProc(nullptr, nullptr); },
                                       5000));
    EXPECT_EQ(proc.closed.load(), 1);
    EXPECT_EQ(proc.deleted.load(), 1);
    EXPECT_EQ(0, port.Connected());
    EXPECT_EQ(proc.calls.load(), 1);
}

}  // namespace
