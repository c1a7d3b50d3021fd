// The device-tree walk of Windows 9x and NT 5.x: which instances become
// entries, in which order, and how a walk that stops reports it.
#include "unit_discovery_fixture.h"

#include <functional>

namespace {

using tev::fakes::FakeRegistry;
using tevtest::DiscoveryTest;
using tevtest::Entries;
using tevtest::kMarker;

constexpr const char* kPortsGuid = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

// Version 5.0 makes the enumerator walk the tree under kNtEnum; a test that wants the other root
// or the device map sets another version itself.
class DeviceTree : public DiscoveryTest {
protected:
    void SetUp() override { UseVersion(VER_PLATFORM_WIN32_NT, 5, 0); }

    // Static, so that the failure rows can call it from lambdas that capture nothing. The argument
    // is the path below the root, as in "USB\\VID_067B\\X" for enumerator, device and instance.
    static std::string Key(const std::string& relative) {
        return std::string(kNtEnum) + "\\" + relative;
    }
    // A ports-class instance with a port name and, if given, a friendly name.
    void AddPort(const std::string& relative, const std::string& port,
                 const std::string& friendly = "") {
        registry.SetString(Key(relative), "Class", "Ports");
        registry.SetString(Key(relative), "PortName", port);
        // An empty argument writes no value at all, and the description then repeats the port
        // name. That differs from a friendly name stored as empty text, which gives an empty
        // description.
        if (!friendly.empty()) registry.SetString(Key(relative), "FriendlyName", friendly);
    }
};

// One instance and what the walk should make of it. The port and description are compared when
// listed is true; the other rows leave them empty.
struct InstanceRow {
    const char* name;
    std::function<void(FakeRegistry&, const std::string& key)> build;
    bool listed;
    std::string port;
    std::string description;
};

// Returns a function that fills in an instance when the row runs. It holds its own copies of both
// lists, because the arguments are gone by then. The key is added first, so the instance is there
// even without values, and nothing is written below Device Parameters when the second list is
// empty.
std::function<void(FakeRegistry&, const std::string&)> Values(
    std::vector<std::pair<std::string, std::string>> values,
    std::vector<std::pair<std::string, std::string>> parameters = {}) {
    return [values, parameters](FakeRegistry& r, const std::string& key) {
        r.AddKey(key);
        for (const auto& [name, bytes] : values) r.SetBytes(key, name, bytes);
        for (const auto& [name, bytes] : parameters) {
            r.SetBytes(key + "\\Device Parameters", name, bytes);
        }
    };
}

// Takes one character more than the text, which is the terminating zero: Sz("COM3") is 5 bytes.
// Rows that pass a plain literal store the 4 characters alone, as data without a terminator.
std::string Sz(const std::string& text) { return std::string(text.c_str(), text.size() + 1); }

// The rows show the order of the tests. A matching class is enough; if it is missing, different or
// too long, the GUID decides. The port name in the instance key goes before the one under Device
// Parameters. Class, GUID and value names match in either case, but the port name must start with
// COM and is copied as stored.
TEST_F(DeviceTree, InstanceRules) {
    // 300 characters, more than a field can take, so the row expects the first 255.
    const std::string longName = "COM" + std::string(297, '1');
    // Used without Sz, so this value is both too long for the field and without a terminator.
    const std::string longFriendly(400, 'F');
    const InstanceRow rows[] = {
        {"ports with a friendly name",
         Values({{"Class", Sz("Ports")}, {"PortName", Sz("COM3")}, {"FriendlyName", Sz("Port 3")}}),
         true, "COM3", "Port 3"},
        {"no friendly name", Values({{"Class", Sz("Ports")}, {"PortName", Sz("COM3")}}), true,
         "COM3", "COM3"},
        {"class in lower case", Values({{"CLASS", Sz("ports")}, {"portname", Sz("COM3")}}), true,
         "COM3", "COM3"},
        {"modem, port name only under Device Parameters",
         Values({{"Class", Sz("Modem")}, {"FriendlyName", Sz("Modem A")}},
                {{"PortName", Sz("COM6")}}),
         true, "COM6", "Modem A"},
        {"port name in the instance key wins",
         Values({{"Class", Sz("Ports")}, {"PortName", Sz("COM1")}}, {{"PortName", Sz("COM2")}}),
         true, "COM1", "COM1"},
        {"no class, ports GUID in lower case",
         Values({{"ClassGUID", Sz("{4d36e978-e325-11ce-bfc1-08002be10318}")},
                 {"PortName", Sz("COM3")}}),
         true, "COM3", "COM3"},
        {"class too long for its buffer, no GUID",
         Values({{"Class", Sz("PortsXY")}, {"PortName", Sz("COM3")}}), false, "", ""},
        {"class too long for its buffer, ports GUID",
         Values(
             {{"Class", Sz("PortsXY")}, {"ClassGUID", Sz(kPortsGuid)}, {"PortName", Sz("COM3")}}),
         true, "COM3", "COM3"},
        {"another class, ports GUID",
         Values({{"Class", Sz("Mouse")}, {"ClassGUID", Sz(kPortsGuid)}, {"PortName", Sz("COM3")}}),
         true, "COM3", "COM3"},
        {"another class, no GUID", Values({{"Class", Sz("Mouse")}, {"PortName", Sz("COM3")}}),
         false, "", ""},
        {"another GUID",
         Values({{"ClassGUID", Sz("{4D36E96F-E325-11CE-BFC1-08002BE10318}")},
                 {"PortName", Sz("COM3")}}),
         false, "", ""},
        {"GUID without braces fills the buffer and differs",
         Values({{"ClassGUID", Sz("4D36E978-E325-11CE-BFC1-08002BE10318XX")},
                 {"PortName", Sz("COM3")}}),
         false, "", ""},
        {"class stored without terminator", Values({{"Class", "PORTS"}, {"PortName", Sz("COM3")}}),
         true, "COM3", "COM3"},
        {"port name in lower case is kept as stored",
         Values({{"Class", Sz("Ports")}, {"PortName", Sz("com5")}}), true, "com5", "com5"},
        {"not a COM port", Values({{"Class", Sz("Ports")}, {"PortName", Sz("LPT1")}}), false, "",
         ""},
        {"two characters", Values({{"Class", Sz("Ports")}, {"PortName", Sz("CO")}}), false, "", ""},
        {"COM and nothing more", Values({{"Class", Sz("Ports")}, {"PortName", Sz("COM")}}), true,
         "COM", "COM"},
        {"no port name anywhere", Values({{"Class", Sz("Ports")}}, {{"FriendlyName", Sz("COM1")}}),
         false, "", ""},
        {"no port name and no Device Parameters", Values({{"Class", Sz("Ports")}}), false, "", ""},
        {"port name without terminator", Values({{"Class", Sz("Ports")}, {"PortName", "COM4"}}),
         true, "COM4", "COM4"},
        {"port name and friendly name longer than 255",
         Values(
             {{"Class", Sz("Ports")}, {"PortName", Sz(longName)}, {"FriendlyName", longFriendly}}),
         true, longName.substr(0, 255), longFriendly.substr(0, 255)},
        {"empty friendly name",
         Values({{"Class", Sz("Ports")}, {"PortName", Sz("COM8")}, {"FriendlyName", Sz("")}}), true,
         "COM8", ""},
    };
    for (const InstanceRow& row : rows) {
        SCOPED_TRACE(row.name);
        tevtest::FreshEnumerator rig(null, system);
        auto& fresh = rig.registry;
        auto& freshHeap = rig.heap;
        row.build(fresh, Key("ACPI\\PNP0501\\1"));
        PortEntry* block = nullptr;
        system.PutLastError(kMarker);
        int count = rig.enumerator.GetPortList(&block, 0);
        // Checked for skipped rows too: an instance that is no port is not an error, so the last
        // error stays as it was.
        EXPECT_EQ(kMarker, system.LastError());
        EXPECT_EQ(0, fresh.OpenKeys());
        if (!row.listed) {
            EXPECT_EQ(0, count);
            // The block is created with the first entry, so a walk without entries leaves the
            // pointer null and nothing to free.
            EXPECT_EQ(nullptr, block);
            continue;
        }
        ASSERT_EQ(1, count);
        EXPECT_EQ(row.port, std::string(block->port, strnlen(block->port, 256)));
        EXPECT_EQ(row.description,
                  std::string(block->description, strnlen(block->description, 256)));
        freshHeap.Free(block);
    }
}

// Instance 0 is added after 1 and 2 and is expected after them, so the entries follow the
// registry's order and not the key names. The keyboard, the enumerator without devices and the
// device without instances give no entry and do not end the walk. COM20 has its port name under
// Device Parameters and no friendly name, so its description is the port name.
TEST_F(DeviceTree, EntriesFollowTheWalkAndOneKeyPerLevelIsOpen) {
    AddPort("ACPI\\PNP0501\\1", "COM1", "First");
    AddPort("ACPI\\PNP0501\\2", "COM2");
    registry.SetString(Key("ACPI\\PNP0303\\0"), "Class", "Keyboard");
    AddPort("ACPI\\PNP0501\\0", "COM9", "Added last, enumerated third");
    registry.AddKey(Key("EMPTY"));
    registry.AddKey(Key("USB\\NoInstances"));
    registry.SetString(Key("USB\\VID_0403\\A1"), "Class", "Modem");
    registry.SetString(Key("USB\\VID_0403\\A1\\Device Parameters"), "PortName", "COM20");
    AddPort("USB\\VID_067B\\X", "COM21", "Adapter");

    ASSERT_EQ(5, Run());
    EXPECT_EQ((Entries{{"COM1", "First"},
                       {"COM2", "COM2"},
                       {"COM9", "Added last, enumerated third"},
                       {"COM20", "COM20"},
                       {"COM21", "Adapter"}}),
              Block(5));
    EXPECT_EQ(kMarker, system.LastError());
    EXPECT_EQ(0, registry.OpenKeys());
    // Root, enumerator, device, instance and Device Parameters at most.
    EXPECT_LE(registry.MaxOpenKeys(), 5);
    // Each entry made the block exactly one entry larger.
    std::vector<std::size_t> sizes;
    for (const auto& call : heap.Calls()) {
        // Key name and value buffers have other sizes, 128 at first, and drop out here; what is
        // left is the growth of the entry block, up to 5 * 512 = 2560.
        if (call.kind != call.kFree && call.size % sizeof(PortEntry) == 0)
            sizes.push_back(call.size);
    }
    EXPECT_EQ((std::vector<std::size_t>{512, 1024, 1536, 2048, 2560}), sizes);
}

// The platform decides, not the major version: NT 4.0 reads the device map, while 4.10 on the 9x
// platform walks the tree under Enum.
TEST_F(DeviceTree, Windows9xWalksTheEnumRoot) {
    UseVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10);
    registry.SetString("Enum\\BIOS\\*PNP0501\\0D", "Class", "Ports");
    registry.SetString("Enum\\BIOS\\*PNP0501\\0D", "PortName", "COM1");
    registry.SetString("Enum\\BIOS\\*PNP0501\\0D", "FriendlyName", "Communications Port (COM1)");
    // This port lies under the NT root and must not show up in the list.
    AddPort("ACPI\\PNP0501\\1", "COM2");
    ASSERT_EQ(1, Run());
    EXPECT_EQ((Entries{{"COM1", "Communications Port (COM1)"}}), Block(1));
}

// The walk stops at the third instance and does not go on to COM4, although that one could be
// opened. Unlike the strict device map, which returns 0 on an error, it returns the 2 entries it
// has together with the error.
TEST_F(DeviceTree, InstanceThatCannotBeOpenedAfterTwoEntries) {
    AddPort("ACPI\\PNP0501\\1", "COM1");
    AddPort("ACPI\\PNP0501\\2", "COM2", "Second");
    AddPort("ACPI\\PNP0501\\3", "COM3");
    AddPort("ACPI\\PNP0501\\4", "COM4");
    registry.FailOpen(Key("ACPI\\PNP0501\\3"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(2, Run());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), system.LastError());
    EXPECT_EQ((Entries{{"COM1", "COM1"}, {"COM2", "Second"}}), Block(2));
    EXPECT_EQ(0, registry.OpenKeys());
}

// The failure hits the second port, so COM1 is stored in every row. Result 1 with an error code
// means that the walk stopped, 1 with the marker that the second instance was skipped, and 2 that
// it was listed after all.
TEST_F(DeviceTree, ErrorsThatStopTheWalkAndErrorsThatDoNot) {
    struct Row {
        const char* name;
        std::function<void(FakeRegistry&)> fail;
        int result;
        DWORD lastError;
    } rows[] = {
        {"enumerating enumerators",
         [](FakeRegistry& r) { r.FailEnumKey(kNtEnum, 1, ERROR_KEY_DELETED); }, 1,
         ERROR_KEY_DELETED},
        {"enumerating devices",
         [](FakeRegistry& r) { r.FailEnumKey(Key("USB"), 0, ERROR_KEY_DELETED); }, 1,
         ERROR_KEY_DELETED},
        {"opening a device",
         [](FakeRegistry& r) { r.FailOpen(Key("USB\\VID_067B"), ERROR_ACCESS_DENIED); }, 1,
         ERROR_ACCESS_DENIED},
        {"enumerating instances",
         [](FakeRegistry& r) { r.FailEnumKey(Key("USB\\VID_067B"), 0, ERROR_KEY_DELETED); }, 1,
         ERROR_KEY_DELETED},
        {"reading the port name",
         [](FakeRegistry& r) {
             // Only a missing port name leads on to Device Parameters. Any other error, as here,
             // stops the walk even though COM7 could be read there.
             r.FailQuery(Key("USB\\VID_067B\\X"), "PortName", ERROR_INVALID_DATA);
         },
         1, ERROR_INVALID_DATA},
        {"reading the port name under Device Parameters",
         [](FakeRegistry& r) {
             // ERROR_FILE_NOT_FOUND stands for a missing value and sends the walk to Device
             // Parameters, where the second failure then stops it.
             r.FailQuery(Key("USB\\VID_067B\\X"), "PortName", ERROR_FILE_NOT_FOUND);
             r.FailQuery(Key("USB\\VID_067B\\X\\Device Parameters"), "PortName",
                         ERROR_INVALID_DATA);
         },
         1, ERROR_INVALID_DATA},
        {"reading the friendly name",
         [](FakeRegistry& r) {
             // The port name has been read by now, but the entry is not stored until the friendly
             // name is settled, so COM2 is missing from the result.
             r.FailQuery(Key("USB\\VID_067B\\X"), "FriendlyName", ERROR_INVALID_DATA);
         },
         1, ERROR_INVALID_DATA},
        // Not reported: the class is tested by the GUID, the instance skipped.
        {"reading the class",
         [](FakeRegistry& r) { r.FailQuery(Key("USB\\VID_067B\\X"), "Class", ERROR_INVALID_DATA); },
         2, kMarker},
        {"reading the class and the GUID",
         [](FakeRegistry& r) {
             // With neither class nor GUID readable the instance does not count as a port. It is
             // skipped like a mouse or a keyboard, and the last error stays untouched.
             r.FailQuery(Key("USB\\VID_067B\\X"), "Class", ERROR_INVALID_DATA);
             r.FailQuery(Key("USB\\VID_067B\\X"), "ClassGUID", ERROR_INVALID_DATA);
         },
         1, kMarker},
        {"opening Device Parameters",
         [](FakeRegistry& r) {
             r.FailQuery(Key("USB\\VID_067B\\X"), "PortName", ERROR_FILE_NOT_FOUND);
             // A Device Parameters key that cannot be opened just means that there is no port
             // name. The same error on a device or instance key stops the walk.
             r.FailOpen(Key("USB\\VID_067B\\X\\Device Parameters"), ERROR_ACCESS_DENIED);
         },
         1, kMarker},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tevtest::FreshEnumerator rig(null, system);
        auto& fresh = rig.registry;
        auto& freshHeap = rig.heap;
        fresh.SetString(Key("ACPI\\PNP0501\\1"), "Class", "Ports");
        fresh.SetString(Key("ACPI\\PNP0501\\1"), "PortName", "COM1");
        // The second instance has both a class and a GUID and a port name in both places, so a row
        // can take one away and show whether the other is used.
        fresh.SetString(Key("USB\\VID_067B\\X"), "ClassGUID", kPortsGuid);
        fresh.SetString(Key("USB\\VID_067B\\X"), "Class", "Ports");
        fresh.SetString(Key("USB\\VID_067B\\X"), "PortName", "COM2");
        fresh.SetString(Key("USB\\VID_067B\\X\\Device Parameters"), "PortName", "COM7");
        row.fail(fresh);
        PortEntry* block = nullptr;
        system.PutLastError(kMarker);
        EXPECT_EQ(row.result, rig.enumerator.GetPortList(&block, 0));
        EXPECT_EQ(row.lastError, system.LastError());
        ASSERT_NE(nullptr, block);
        EXPECT_STREQ("COM1", block[0].port);
        // The block has room for exactly the entries counted: a second instance that was stopped
        // or skipped has not enlarged it.
        EXPECT_EQ(static_cast<std::size_t>(row.result) * sizeof(PortEntry),
                  freshHeap.SizeOf(block));
        EXPECT_EQ(0, fresh.OpenKeys());
        freshHeap.Free(block);
    }
}

// Both runs find an empty registry. Under 5.0 the missing root is an error, under 4.0 the missing
// map means no ports; neither run touches the caller's pointer.
TEST_F(DeviceTree, MissingRootFailsWhereAMissingDeviceMapIsEmpty) {
    PortEntry sentinel;
    list = &sentinel;
    EXPECT_EQ(0, Run());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), system.LastError());
    EXPECT_EQ(&sentinel, list);

    UseVersion(VER_PLATFORM_WIN32_NT, 4, 0);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kMarker, system.LastError());
    EXPECT_EQ(&sentinel, list);
    list = nullptr;
}

// The second instance passes the class test, but LPT1 does not start with COM.
TEST_F(DeviceTree, NoQualifyingInstanceIsAnEmptySuccess) {
    registry.SetString(Key("ACPI\\PNP0303\\0"), "Class", "Keyboard");
    AddPort("ACPI\\PNP0400\\0", "LPT1");
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kMarker, system.LastError());
    EXPECT_EQ(nullptr, list);
}

// Two ways to grow: a key name buffer is doubled plus 2, and one step to 258 is enough for 200
// characters; a value buffer goes straight to the size reported, 200 characters and the
// terminator.
TEST_F(DeviceTree, LongKeyNamesAndValuesRegrowTheirBuffers) {
    const std::string longInstance(200, 'I');
    const std::string longPort = "COM" + std::string(197, '2');  // 200 characters
    AddPort("ACPI\\PNP0501\\" + longInstance, longPort);
    ASSERT_EQ(1, Run());
    EXPECT_EQ((Entries{{longPort, longPort}}), Block(1));

    // Looks for a whole log line anywhere in the log, so these checks do not depend on the order
    // of the calls.
    auto has = [&](const std::string& line) {
        return std::find(registry.Log().begin(), registry.Log().end(), line) !=
               registry.Log().end();
    };
    const std::string device = Key("ACPI\\PNP0501");
    EXPECT_TRUE(has("EnumKey " + device + " 0 128"));
    EXPECT_TRUE(has("EnumKey " + device + " 0 258"));  // 128 * 2 + 2
    const std::string instance = device + "\\" + longInstance;
    EXPECT_TRUE(has("Query " + instance + " PORTNAME 128"));
    EXPECT_TRUE(has("Query " + instance + " PORTNAME 201"));  // the size reported
    // The instance is opened under its full name of 200 characters, so the regrown buffer was
    // used, and with read access.
    EXPECT_TRUE(has("Open " + instance + " " + std::to_string(KEY_READ)));
}

// Each allocation of a walk that lists two ports, failing in turn: the walk
// stops with ERROR_NOT_ENOUGH_MEMORY and the entries stored before stay.
TEST_F(DeviceTree, EachAllocationFailingInTurnKeepsWhatWasStored) {
    // The number of allocations is measured in a run without failures, so the loop below covers
    // them all even when the walk comes to need more or fewer.
    int total = 0;
    {
        tevtest::FreshEnumerator rig(null, system);
        auto& fresh = rig.registry;
        auto& counting = rig.heap;
        fresh.SetString(Key("ACPI\\PNP0501\\1"), "Class", "Ports");
        fresh.SetString(Key("ACPI\\PNP0501\\1"), "PortName", "COM1");
        // The second port is found by its GUID and its name under Device Parameters, so the
        // allocations of these longer ways are made to fail as well.
        fresh.SetString(Key("ACPI\\PNP0501\\2"), "ClassGUID", kPortsGuid);
        fresh.SetString(Key("ACPI\\PNP0501\\2\\Device Parameters"), "PortName", "COM2");
        PortEntry* block = nullptr;
        ASSERT_EQ(2, rig.enumerator.GetPortList(&block, 0));
        total = counting.AllocationCalls();
        counting.Free(block);
    }
    // Keeps the loop from passing with next to nothing to try, as it would if the heap had counted
    // no allocations.
    ASSERT_GT(total, 6);
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        tevtest::FreshEnumerator rig(null, system);
        auto& fresh = rig.registry;
        auto& failing = rig.heap;
        fresh.SetString(Key("ACPI\\PNP0501\\1"), "Class", "Ports");
        fresh.SetString(Key("ACPI\\PNP0501\\1"), "PortName", "COM1");
        fresh.SetString(Key("ACPI\\PNP0501\\2"), "ClassGUID", kPortsGuid);
        fresh.SetString(Key("ACPI\\PNP0501\\2\\Device Parameters"), "PortName", "COM2");
        failing.FailCall(n);
        PortEntry* block = nullptr;
        system.PutLastError(kMarker);
        // The count depends on where the failure falls: 0 before the first entry is stored, 1 up
        // to and including a refused resize, 2 when memory runs out while the walk looks for
        // further keys. The last error is the same in all three cases.
        int count = rig.enumerator.GetPortList(&block, 0);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), system.LastError());
        EXPECT_EQ(0, fresh.OpenKeys());
        ASSERT_LE(count, 2);
        if (count == 0) {
            EXPECT_EQ(nullptr, block);
            EXPECT_EQ(0, failing.LiveBlocks());
        } else {
            ASSERT_NE(nullptr, block);
            // A refused resize must leave the old block in place: with count 1 it is still 512
            // bytes and holds COM1.
            EXPECT_EQ(count * sizeof(PortEntry), failing.SizeOf(block));
            EXPECT_STREQ("COM1", block[0].port);
            if (count == 2) {
                EXPECT_STREQ("COM2", block[1].port);
            }
            // The walk's own buffers are released on the failure path too; the caller's block is
            // all that remains.
            EXPECT_EQ(1, failing.LiveBlocks());
            failing.Free(block);
        }
    }
}

}  // namespace
