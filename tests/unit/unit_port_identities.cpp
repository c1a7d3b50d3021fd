// Port identities: what an instance id says (a table of the instance ids
// Windows writes for the usual kinds of serial device), the names a host may
// give a device, and the device tree joined to the serial-device map.
#include "discovery/device_identity.h"
#include "discovery/port_identities.h"
#include "ports/port_change_watcher.h"
#include "unit_discovery_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

using tev::discovery::DescribeInstanceId;
using tev::discovery::DevicePattern;

// Checks how a device is recognised, from plain text up to the finished port list.
// DescribeInstanceId splits an instance id into bus, USB ids, serial and interface, and
// DevicePattern compares a name given by a host with those fields. The fixture then fills a fake
// device tree and serial map, from which ListPortIdentities builds a sorted list and
// GetPortIdentities a heap block. The last test adds a SetupAPI fake to show when the list falls
// back on it. Rows of this type hold one id and the fields expected from it.
struct InstanceRow {
    const char* instanceId;
    const char* bus;
    unsigned int flags;  // USB, SERIAL, INTERFACE bits expected
    unsigned short vendor;
    unsigned short product;
    const char* serial;
    short interfaceNumber;
};

constexpr unsigned kUsb = TEVSERIAL_IDENTITY_USB;
constexpr unsigned kSerial = TEVSERIAL_IDENTITY_SERIAL;
constexpr unsigned kInterface = TEVSERIAL_IDENTITY_INTERFACE;

// The flags column leaves out TEVSERIAL_IDENTITY_PRESENT, which the test adds itself. An interface
// number of -1 means the id names no interface, since 0 is a real one (MI_00).
const InstanceRow kInstances[] = {
    // A USB bridge whose instance name is its serial number.
    {"USB\\VID_0403&PID_6001\\A5XK3RJT", "USB", kUsb | kSerial, 0x0403, 0x6001, "A5XK3RJT", -1},
    // Lower-case hex digits are read as well.
    {"USB\\VID_10c4&PID_ea60\\0001", "USB", kUsb | kSerial, 0x10C4, 0xEA60, "0001", -1},
    // No serial number: Windows names the instance after its place.
    {"USB\\VID_1A86&PID_7523\\5&2A3C1F0&0&2", "USB", kUsb, 0x1A86, 0x7523, "", -1},
    // An interface of a composite device: its instance name is always made up.
    {"USB\\VID_2341&PID_8036&MI_00\\6&3B0F3E4&0&0000", "USB", kUsb | kInterface, 0x2341, 0x8036, "", 0},
    {"USB\\VID_1546&PID_01A8&MI_02\\7&1C2D&0&0002", "USB", kUsb | kInterface, 0x1546, 0x01A8, "", 2},
    // A bridge's own bus: ids joined by '+', the serial with its channel letter.
    {"FTDIBUS\\VID_0403+PID_6001+A5XK3RJTA\\0000", "FTDIBUS", kUsb | kSerial, 0x0403, 0x6001, "A5XK3RJTA", -1},
    {"FTDIBUS\\VID_0403+PID_6010+FT4ZQW1B\\0000", "FTDIBUS", kUsb | kSerial, 0x0403, 0x6010, "FT4ZQW1B", -1},
    // Bluetooth's serial port profile: no USB ids ("VID&" is not "VID_").
    {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&0223\\7&2F1A&0&001122334455_C00000000",
     "BTHENUM", 0, 0, 0, "", -1},
    // The motherboard's port, and a PCI card.
    {"ACPI\\PNP0501\\1", "ACPI", 0, 0, 0, "", -1},
    {"PCI\\VEN_1415&DEV_C158&SUBSYS_00001415&REV_00\\4&1F7DBC9&0&00E4", "PCI", 0, 0, 0, "", -1},
    // A tag inside another word is not a tag; too few digits are no id.
    {"USB\\XVID_0403&PID_6001\\A1", "USB", 0, 0, 0, "", -1},
    {"USB\\VID_043&PID_6001\\A1", "USB", 0, 0, 0, "", -1},
    // Nothing after the bus.
    {"ROOT", "ROOT", 0, 0, 0, "", -1},
};

TEST(PortIdentityText, InstanceIdsGiveBusUsbIdsSerialAndInterface) {
    for (const InstanceRow& row : kInstances) {
        PortIdentity identity{};
        // The identity starts out dirty on purpose. PRESENT must survive the parse, while the
        // serial flag and the "stale" text must go when the id has no serial: ACPI\PNP0501\1 has
        // to end with PRESENT alone and an empty serialNumber.
        identity.flags = TEVSERIAL_IDENTITY_PRESENT | kSerial;  // kept / cleared as due
        std::strcpy(identity.serialNumber, "stale");
        DescribeInstanceId(row.instanceId, identity);
        SCOPED_TRACE(row.instanceId);
        EXPECT_STREQ(identity.bus, row.bus);
        EXPECT_EQ(identity.flags, TEVSERIAL_IDENTITY_PRESENT | row.flags);
        EXPECT_EQ(identity.vendorId, row.vendor);
        EXPECT_EQ(identity.productId, row.product);
        EXPECT_STREQ(identity.serialNumber, row.serial);
        EXPECT_EQ(identity.interfaceNumber, row.interfaceNumber);
    }
}

TEST(PortIdentityText, ComNumbersOfNames) {
    const std::pair<const char*, unsigned> rows[] = {
        {"COM1", 1}, {"com12", 12}, {"\\\\.\\COM250", 250}, {"COM", 0},
        {"COM1A", 0}, {"LPT1", 0}, {"", 0}, {"0403:6001", 0},
    };
    for (const auto& row : rows) EXPECT_EQ(tev::discovery::ComNumber(row.first), row.second) << row.first;
    EXPECT_EQ(tev::discovery::ComNumber(nullptr), 0u);
}

// Sets instanceId by hand and lets DescribeInstanceId derive the other fields, so that a pattern
// can be held against the whole id as well as its parts. The id must fit the field, because strcpy
// does not check the length.
PortIdentity Identity(const char* instanceId) {
    PortIdentity identity{};
    std::strcpy(identity.instanceId, instanceId);
    DescribeInstanceId(instanceId, identity);
    return identity;
}

TEST(PortIdentityText, DeviceNamesAcceptedAndRefused) {
    // Two forms are accepted: vendor:product with exactly four hex digits each and an optional
    // serial that may not be empty, or an instance id with text on both sides of its first
    // backslash. So 0403:6001: fails for its empty serial, 04G3:6001 for the G, and COM7 because
    // it is neither form.
    const std::pair<const char*, bool> rows[] = {
        {"0403:6001", true},          {"0403:6001:A5XK3RJT", true},  {"10c4:EA60", true},
        {"USB\\VID_0403&PID_6001\\A5XK3RJT", true},                   {"ACPI\\PNP0501\\1", true},
        {"0403:600", false},          {"0403-6001", false},           {"0403:6001:", false},
        {"0403:60011", false},        {"04G3:6001", false},           {"COM7", false},
        {"", false},                  {"\\PNP0501", false},           {"ACPI\\", false},
    };
    for (const auto& row : rows) {
        DevicePattern pattern;
        EXPECT_EQ(pattern.Parse(row.first), row.second) << row.first;
    }
}

TEST(PortIdentityText, DeviceNamesMatchTheirDevicesOnly) {
    const PortIdentity serial = Identity("USB\\VID_0403&PID_6001\\A5XK3RJT");
    const PortIdentity noSerial = Identity("USB\\VID_0403&PID_6001\\5&2A3C1F0&0&2");
    const PortIdentity ownBus = Identity("FTDIBUS\\VID_0403+PID_6001+A5XK3RJTA\\0000");
    const PortIdentity other = Identity("USB\\VID_0403&PID_6015\\A5XK3RJT");
    const PortIdentity board = Identity("ACPI\\PNP0501\\1");
    struct Row {
        const char* pattern;
        bool serial, noSerial, ownBus, other, board;
    };
    // Each row gives the expected answer for the five identities above. A serial also fits the
    // FTDIBUS form that adds a channel letter, so A5XK3RJT matches A5XK3RJTA there. The reverse
    // does not hold: A5XK3RJTA misses the plain USB device. A5XK3RJ is one letter short of the USB
    // serial and two short of the other, and matches neither. Instance ids compare whole and
    // without regard to case.
    const Row rows[] = {
        {"0403:6001", true, true, true, false, false},
        {"0403:6001:A5XK3RJT", true, false, true, false, false},
        {"0403:6001:a5xk3rjt", true, false, true, false, false},
        {"0403:6001:A5XK3RJTA", false, false, true, false, false},
        {"0403:6001:A5XK3RJ", false, false, false, false, false},
        {"usb\\vid_0403&pid_6001\\a5xk3rjt", true, false, false, false, false},
        {"ACPI\\PNP0501\\1", false, false, false, false, true},
        {"ACPI\\PNP0501", false, false, false, false, false},
    };
    for (const Row& row : rows) {
        DevicePattern pattern;
        // Stops the test if the pattern does not parse, as the matches below would then mean
        // nothing.
        ASSERT_TRUE(pattern.Parse(row.pattern)) << row.pattern;
        SCOPED_TRACE(row.pattern);
        EXPECT_EQ(pattern.Matches(serial), row.serial);
        EXPECT_EQ(pattern.Matches(noSerial), row.noSerial);
        EXPECT_EQ(pattern.Matches(ownBus), row.ownBus);
        EXPECT_EQ(pattern.Matches(other), row.other);
        EXPECT_EQ(pattern.Matches(board), row.board);
    }
}

TEST(PortChanges, NamesThatCameAndWentInComOrder) {
    using tev::ports::ComparePortNames;
    // COM3 and com3 count as the same port, and COM10 is in both lists, so neither shows up as a
    // change. The arrivals are sorted by number: COM2 comes before COM12, where plain text order
    // would put COM12 first.
    auto changes = ComparePortNames({"COM3", "COM10", "COM4"}, {"com3", "COM12", "COM2", "COM10"});
    EXPECT_EQ(changes.removed, (std::vector<std::string>{"COM4"}));
    EXPECT_EQ(changes.arrived, (std::vector<std::string>{"COM2", "COM12"}));
    changes = ComparePortNames({"COM1"}, {"COM1"});
    EXPECT_TRUE(changes.removed.empty() && changes.arrived.empty());
}

// The device tree and map as Windows writes them for the usual devices.
class PortIdentities : public tevtest::DiscoveryTest {
protected:
    // Reports an NT system, to go with the kNtEnum tree that AddDevice fills.
    void SetUp() override { UseVersion(VER_PLATFORM_WIN32_NT, 10, 0); }

    // Writes one device instance under the Enum tree, in the ports class unless told otherwise. An
    // empty friendly name, manufacturer or location leaves that value out altogether, which is how
    // tests reach the fallback to the port name. PortName is written even when empty. The device
    // does not count as present until Attach enters its port in the map.
    void AddDevice(const std::string& instanceId, const std::string& port, const std::string& friendly,
                   const std::string& mfg, const std::string& location,
                   const char* classGuid = "{4D36E978-E325-11CE-BFC1-08002BE10318}") {
        std::string key = std::string(kNtEnum) + "\\" + instanceId;
        registry.AddKey(key);
        registry.SetString(key, "ClassGUID", classGuid);
        if (!friendly.empty()) registry.SetString(key, "FriendlyName", friendly);
        if (!mfg.empty()) registry.SetString(key, "Mfg", mfg);
        if (!location.empty()) registry.SetString(key, "LocationInformation", location);
        registry.AddKey(key + "\\Device Parameters");
        registry.SetString(key + "\\Device Parameters", "PortName", port);
    }
    // The value name is the driver's device name and the data is the port name; the join with the
    // tree goes by the port name.
    void Attach(const std::string& value, const std::string& port) {
        registry.AddKey(kMap);
        registry.SetString(kMap, value, port);
    }
    // A failure is recorded but does not stop the test, so callers assert the size before they
    // index the result.
    std::vector<PortIdentity> List() {
        std::vector<PortIdentity> ports;
        EXPECT_EQ(ERROR_SUCCESS, tev::discovery::ListPortIdentities(platform, ports));
        return ports;
    }
};

TEST_F(PortIdentities, TreeJoinedToTheMapInComOrder) {
    AddDevice("USB\\VID_0403&PID_6001\\A5XK3RJT", "COM7", "USB Serial Port (COM7)",
              "@oem12.inf,%ftdi%;FTDI", "Port_#0002.Hub_#0001");
    AddDevice("ACPI\\PNP0501\\1", "COM1", "Communications Port (COM1)", "(Standard port types)", "");
    // Unplugged: its key stays, the map no longer has it.
    AddDevice("USB\\VID_067B&PID_2303\\5&1F&0&3", "COM12", "Prolific USB-to-Serial Comm Port (COM12)",
              "Prolific", "Port_#0003.Hub_#0001");
    // Not a port: a printer on LPT1, and a ports-class instance without a COM name.
    AddDevice("ACPI\\PNP0401\\1", "LPT1", "Printer Port (LPT1)", "", "");
    // PortName exists here but is empty, so belonging to the ports class is not enough to be
    // listed.
    AddDevice("ROOT\\PORTS\\0000", "", "", "", "", "{4D36E978-E325-11CE-BFC1-08002BE10318}");
    // The opposite case: a proper COM name under a class that is not a port class, which must be
    // left out too.
    AddDevice("HID\\VID_046D&PID_C52B\\7&1", "COM30", "", "", "", "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}");
    Attach("\\Device\\VCP0", "COM7");
    Attach("\\Device\\Serial0", "COM1");
    Attach("\\Device\\com0com10", "CNCA0");  // a virtual port only the map has

    std::vector<PortIdentity> ports = List();
    // Seven entries go in and four ports come out, since COM7 and COM1 each appear in both sources
    // and three devices are dropped. CNCA0 has no COM number and comes first, then 1, 7 and 12 by
    // value; text order would put COM12 before COM7.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_STREQ(ports[0].port, "CNCA0");
    // No DEVICE flag, because nothing in the tree stands behind this port. The friendly name falls
    // back to the port name.
    EXPECT_EQ(ports[0].flags, TEVSERIAL_IDENTITY_PRESENT);
    EXPECT_STREQ(ports[0].friendlyName, "CNCA0");
    EXPECT_STREQ(ports[0].instanceId, "");

    EXPECT_STREQ(ports[1].port, "COM1");
    EXPECT_EQ(ports[1].flags, TEVSERIAL_IDENTITY_PRESENT | TEVSERIAL_IDENTITY_DEVICE);
    EXPECT_STREQ(ports[1].bus, "ACPI");

    const PortIdentity& ftdi = ports[2];
    EXPECT_EQ(ftdi.size, sizeof(PortIdentity));
    EXPECT_STREQ(ftdi.port, "COM7");
    EXPECT_EQ(ftdi.flags, TEVSERIAL_IDENTITY_PRESENT | TEVSERIAL_IDENTITY_DEVICE | kUsb | kSerial);
    EXPECT_STREQ(ftdi.friendlyName, "USB Serial Port (COM7)");
    // The Mfg value was "@oem12.inf,%ftdi%;FTDI"; of such an indirect string only the text after
    // the semicolon is kept.
    EXPECT_STREQ(ftdi.manufacturer, "FTDI");
    EXPECT_STREQ(ftdi.location, "Port_#0002.Hub_#0001");
    EXPECT_STREQ(ftdi.instanceId, "USB\\VID_0403&PID_6001\\A5XK3RJT");
    EXPECT_STREQ(ftdi.serialNumber, "A5XK3RJT");

    EXPECT_STREQ(ports[3].port, "COM12");
    // PRESENT is missing because the map has no COM12. SERIAL is missing because the instance name
    // 5&1F&0&3 is one that Windows made up.
    EXPECT_EQ(ports[3].flags, TEVSERIAL_IDENTITY_DEVICE | kUsb);
    EXPECT_EQ(ports[3].vendorId, 0x067B);
    EXPECT_EQ(registry.OpenKeys(), 0);
}

TEST_F(PortIdentities, BlockOnTheProcessHeapAndLastErrorRules) {
    AddDevice("USB\\VID_0403&PID_6001\\A5XK3RJT", "COM7", "USB Serial Port (COM7)", "FTDI", "");
    Attach("\\Device\\VCP0", "COM7");
    PortIdentity* block = nullptr;
    // A marker that no call under test would set, so that the check after the call shows whether
    // the last error was left alone.
    system.PutLastError(tevtest::kMarker);
    ASSERT_EQ(1, tev::discovery::GetPortIdentities(platform, &block));
    EXPECT_EQ(system.LastError(), tevtest::kMarker);
    ASSERT_NE(block, nullptr);
    // The block holds exactly one entry for the one port returned, and the caller has to free it
    // on the process heap.
    EXPECT_EQ(heap.SizeOf(block), sizeof(PortIdentity));
    heap.Free(block);

    EXPECT_EQ(0, tev::discovery::GetPortIdentities(platform, nullptr));
    EXPECT_EQ(system.LastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A map that exists but cannot be read fails the whole call, whereas a tree key that cannot be
    // opened is passed over.
    registry.FailOpen(kMap, ERROR_ACCESS_DENIED);
    block = nullptr;
    EXPECT_EQ(0, tev::discovery::GetPortIdentities(platform, &block));
    EXPECT_EQ(system.LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(block, nullptr);
}

TEST_F(PortIdentities, NoMapAndNoTreeIsNoPorts) {
    PortIdentity* block = nullptr;
    system.PutLastError(tevtest::kMarker);
    // No ports and a failure both return 0. What tells them apart is the last error, which stays
    // untouched here.
    EXPECT_EQ(0, tev::discovery::GetPortIdentities(platform, &block));
    EXPECT_EQ(system.LastError(), tevtest::kMarker);
    EXPECT_EQ(block, nullptr);
}

TEST_F(PortIdentities, AKeyOfTheTreeThatCannotBeOpenedIsPassedOver) {
    AddDevice("USB\\VID_0403&PID_6001\\A5XK3RJT", "COM7", "", "", "");
    AddDevice("USB\\VID_0403&PID_6001\\B7", "COM8", "", "", "");
    // Only this instance key refuses to open; its neighbour B7 under the same parent must still be
    // found.
    registry.FailOpen(std::string(kNtEnum) + "\\USB\\VID_0403&PID_6001\\A5XK3RJT", ERROR_ACCESS_DENIED);
    std::vector<PortIdentity> ports = List();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_STREQ(ports[0].port, "COM8");
    EXPECT_STREQ(ports[0].friendlyName, "COM8");
}

// SetupAPI with one device of the ports class, whose parameters key is a key
// of the fake registry.
class OneDeviceSetup final : public tev::platform::DeviceSetupApi {
public:
    explicit OneDeviceSetup(tev::fakes::FakeRegistry& registry, std::string parametersPath)
        : registry_(registry), parametersPath_(std::move(parametersPath)) {}
    bool Available() override { return true; }
    HDEVINFO GetClassDevs(const GUID*, DWORD) override {
        ++lists;
        // An arbitrary non-null value. The methods of this fake ignore the handle, so nothing
        // follows it.
        return reinterpret_cast<HDEVINFO>(0x5E70);
    }
    // Success for index 0 and failure from 1 on, which ends the caller's enumeration after one
    // device.
    BOOL EnumDeviceInfo(HDEVINFO, DWORD index, SP_DEVINFO_DATA*) override { return index == 0; }
    BOOL GetDeviceInstanceId(HDEVINFO, SP_DEVINFO_DATA*, char* id, DWORD size, DWORD*) override {
        std::snprintf(id, size, "%s", "USB\\VID_0403&PID_6001\\HIDDEN1");
        return TRUE;
    }
    BOOL GetDeviceRegistryProperty(HDEVINFO, SP_DEVINFO_DATA*, DWORD property, BYTE* buffer, DWORD size,
                                   DWORD* required) override {
        const char* text = property == SPDRP_FRIENDLYNAME ? "USB Serial Port (COM9)"
                           : property == SPDRP_MFG        ? "FTDI"
                                                          : nullptr;
        // Properties other than the name and the manufacturer are reported as missing, so a caller
        // has to cope without them.
        if (text == nullptr) return FALSE;
        std::snprintf(reinterpret_cast<char*>(buffer), size, "%s", text);
        *required = static_cast<DWORD>(std::strlen(text) + 1);
        return TRUE;
    }
    HKEY OpenDeviceKey(HDEVINFO, SP_DEVINFO_DATA*, REGSAM access) override {
        HKEY key = nullptr;
        // Opens the key through the fake registry so that it is included in OpenKeys(), where a
        // key left open would show. Failure is INVALID_HANDLE_VALUE rather than null, as with
        // SetupDiOpenDevRegKey.
        return registry_.RegOpenKeyExA(HKEY_LOCAL_MACHINE, parametersPath_.c_str(), access, &key) == ERROR_SUCCESS
                   ? key
                   : static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    BOOL DestroyDeviceInfoList(HDEVINFO) override {
        ++destroyed;
        return TRUE;
    }
    // Counts of lists handed out and given back; the test expects them to be equal, so no list is
    // leaked.
    int lists = 0;
    int destroyed = 0;

private:
    tev::fakes::FakeRegistry& registry_;
    std::string parametersPath_;
};

TEST_F(PortIdentities, SetupApiOnlyWhenTheWalkMetKeysItCouldNotOpen) {
    const std::string hidden = std::string(kNtEnum) + "\\USB\\VID_0403&PID_6001\\HIDDEN1";
    AddDevice("USB\\VID_0403&PID_6001\\HIDDEN1", "COM9", "", "", "");
    Attach("\\Device\\VCP0", "COM9");
    OneDeviceSetup setup(registry, hidden + "\\Device Parameters");
    platform.setup = &setup;

    std::vector<PortIdentity> ports = List();
    EXPECT_EQ(setup.lists, 0);  // a readable tree is walked
    ASSERT_EQ(ports.size(), 1u);

    // Blocks the instance key alone. Its Device Parameters key can still be opened by path, and
    // that is where the fake device's PortName is read.
    registry.FailOpen(hidden, ERROR_ACCESS_DENIED);
    ports = List();
    EXPECT_EQ(setup.lists, 2);  // the ports and the modem class
    EXPECT_EQ(setup.destroyed, 2);
    ASSERT_EQ(ports.size(), 2u);  // the device once per class of this fake
    EXPECT_STREQ(ports[0].port, "COM9");
    EXPECT_EQ(ports[0].flags, TEVSERIAL_IDENTITY_PRESENT | TEVSERIAL_IDENTITY_DEVICE | kUsb | kSerial);
    // AddDevice stored no friendly name or manufacturer for this device, so both texts can only
    // have come from the SetupAPI fake.
    EXPECT_STREQ(ports[0].friendlyName, "USB Serial Port (COM9)");
    EXPECT_STREQ(ports[0].manufacturer, "FTDI");
    EXPECT_STREQ(ports[0].serialNumber, "HIDDEN1");
    EXPECT_EQ(registry.OpenKeys(), 0);
}

}  // namespace
