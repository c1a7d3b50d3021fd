// The version classification and the source each class of Windows reads.
#include "discovery/os_version_class.h"
#include "unit_discovery_fixture.h"

namespace {

using tev::discovery::ClassifyOsVersion;
using tev::discovery::OsVersionClass;
using tevtest::DiscoveryTest;
using tevtest::Entries;
using tevtest::kMarker;

// Checks two steps of port discovery: turning platform, major and minor numbers into a version
// class, and reading the one source that class stands for. The classifier is tested as a plain
// table of inputs, then through a scripted version query. The Dispatch fixture fills the serial
// map, the NT device tree and the 9x device tree with a different port each, so the returned entry
// shows where it was read. Run puts a marker in the last-error value before each call, and Block
// reads the returned array back as pairs of strings.
struct VersionRow {
    DWORD platformId, major, minor;
    OsVersionClass expected;
};

TEST(ClassifyOsVersion, EveryRowOfTheTable) {
    const VersionRow rows[] = {
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, OsVersionClass::OsWin9x},   // 95
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, OsVersionClass::OsWin9x},  // 98
        {VER_PLATFORM_WIN32_WINDOWS, 0, 0, OsVersionClass::OsWin9x},
        {VER_PLATFORM_WIN32_WINDOWS, 10, 0, OsVersionClass::OsWin9x},
        {VER_PLATFORM_WIN32_NT, 0, 0, OsVersionClass::OsNtBefore4},
        {VER_PLATFORM_WIN32_NT, 3, 51, OsVersionClass::OsNtBefore4},
        {VER_PLATFORM_WIN32_NT, 4, 0, OsVersionClass::OsNt4},
        {VER_PLATFORM_WIN32_NT, 4, 90, OsVersionClass::OsNt4},
        {VER_PLATFORM_WIN32_NT, 5, 0, OsVersionClass::OsNt50},
        {VER_PLATFORM_WIN32_NT, 5, 1, OsVersionClass::OsNt51},
        {VER_PLATFORM_WIN32_NT, 5, 2, OsVersionClass::OsNt52},
        {VER_PLATFORM_WIN32_NT, 5, 3, OsVersionClass::OsNt5Later},
        {VER_PLATFORM_WIN32_NT, 5, 0xFFFFFFFF, OsVersionClass::OsNt5Later},
        {VER_PLATFORM_WIN32_NT, 6, 0, OsVersionClass::OsNt6Later},   // Vista
        {VER_PLATFORM_WIN32_NT, 6, 2, OsVersionClass::OsNt6Later},   // 8, or 10 without a manifest
        {VER_PLATFORM_WIN32_NT, 10, 0, OsVersionClass::OsNt6Later},  // 10, 11
        // Unsigned: a huge major is "6 or more", not "0 to 3".
        {VER_PLATFORM_WIN32_NT, 0xFFFFFFFF, 0, OsVersionClass::OsNt6Later},
        {VER_PLATFORM_WIN32s, 3, 10, OsVersionClass::OsOther},
        {3, 5, 0, OsVersionClass::OsOther},  // CE
        {0xFFFFFFFF, 4, 0, OsVersionClass::OsOther},
    };
    // The rows have no names, so the failure message carries the three inputs.
    for (const VersionRow& row : rows) {
        EXPECT_EQ(row.expected, ClassifyOsVersion(row.platformId, row.major, row.minor))
            << "platform " << row.platformId << " version " << row.major << "." << row.minor;
    }
}

TEST(GetOsVersionClass, PassesTheRecordSizeAndTakesAFailedQueryAsOther) {
    tev::fakes::FakeSystem system;
    system.SetVersion(VER_PLATFORM_WIN32_NT, 4, 0);
    EXPECT_EQ(OsVersionClass::OsNt4, tev::discovery::GetOsVersionClass(system));
    // 148 is five DWORDs (20 bytes) plus the 128-character service pack string of the ANSI version
    // record. Windows reads this size first and refuses a record that has it wrong.
    EXPECT_EQ(148u, system.LastRecordSize());

    // The scripted version is still NT 4.0 here, so a class taken in spite of the failure would
    // show as OsNt4.
    system.FailVersion();
    EXPECT_EQ(OsVersionClass::OsOther, tev::discovery::GetOsVersionClass(system));
}

// Every source holds different ports, so the entries show which one was read.
class Dispatch : public DiscoveryTest {
protected:
    // The map keeps the port name as the data of a device-named value. The two trees keep it in
    // PortName beside a Class and a FriendlyName.
    void SetUp() override {
        registry.SetString(kMap, "\\Device\\Serial0", "COM1");
        registry.SetString(std::string(kNtEnum) + "\\ACPI\\PNP0501\\1", "Class", "Ports");
        registry.SetString(std::string(kNtEnum) + "\\ACPI\\PNP0501\\1", "PortName", "COM2");
        registry.SetString(std::string(kNtEnum) + "\\ACPI\\PNP0501\\1", "FriendlyName", "NT tree");
        registry.SetString("Enum\\BIOS\\*PNP0501\\0000", "Class", "Ports");
        registry.SetString("Enum\\BIOS\\*PNP0501\\0000", "PortName", "COM3");
        registry.SetString("Enum\\BIOS\\*PNP0501\\0000", "FriendlyName", "9x tree");
    }
};

struct DispatchRow {
    const char* name;
    DWORD platformId, major, minor;
    Entries expected;
};

TEST_F(Dispatch, EachClassReadsItsSource) {
    // The map has no friendly name, so the port name serves as the description too.
    const Entries map{{"COM1", "COM1"}};
    const Entries ntTree{{"COM2", "NT tree"}};
    const Entries tree9x{{"COM3", "9x tree"}};
    // Within major 5 only 5.1 reads the map; 5.0, 5.2 and 5.3 read the tree. The major number
    // alone therefore cannot choose the source.
    const DispatchRow rows[] = {
        {"98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, tree9x},
        {"NT 4.0", VER_PLATFORM_WIN32_NT, 4, 0, map},
        {"2000", VER_PLATFORM_WIN32_NT, 5, 0, ntTree},
        {"XP", VER_PLATFORM_WIN32_NT, 5, 1, map},
        {"2003", VER_PLATFORM_WIN32_NT, 5, 2, ntTree},
        {"5.3", VER_PLATFORM_WIN32_NT, 5, 3, ntTree},
        {"Vista", VER_PLATFORM_WIN32_NT, 6, 0, map},
        {"10", VER_PLATFORM_WIN32_NT, 10, 0, map},
    };
    for (const DispatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        UseVersion(row.platformId, row.major, row.minor);
        // The system is shared by all rows and its count keeps growing, so only the difference
        // belongs to this call.
        int versionQueriesBefore = system.VersionQueries();
        // A wrong count has to end the test here, because Block indexes the array by the expected
        // count.
        ASSERT_EQ(static_cast<int>(row.expected.size()), Run());
        EXPECT_EQ(row.expected, Block(static_cast<int>(row.expected.size())));
        EXPECT_EQ(kMarker, system.LastError());
        // The marker alone would not reveal a write of the same value, so the recorded calls must
        // be empty as well.
        EXPECT_TRUE(system.SetLastErrorCalls().empty());
        EXPECT_EQ(versionQueriesBefore + 1, system.VersionQueries());
        EXPECT_EQ(0, registry.OpenKeys());
        // The next row overwrites the pointer and TearDown frees only the last one, so each row
        // gives back its own block.
        heap.Free(list);
        list = nullptr;
    }
}

TEST_F(Dispatch, Nt3FailsWithOldVersionAndOpensNothing) {
    UseVersion(VER_PLATFORM_WIN32_NT, 3, 51);
    // The address of a local stands in for a caller's old pointer; any write to the list variable
    // would change it.
    PortEntry sentinel;
    list = &sentinel;
    EXPECT_EQ(0, Run());
    EXPECT_EQ(static_cast<DWORD>(ERROR_OLD_WIN_VERSION), system.LastError());
    EXPECT_EQ(&sentinel, list);
    EXPECT_EQ(0, registry.OpenCalls());
    EXPECT_EQ(0, heap.AllocationCalls());
    // The sentinel dies with this body, and TearDown would otherwise look up its address in the
    // heap.
    list = nullptr;
}

TEST_F(Dispatch, OtherPlatformsAndAFailedQueryListNothingAndSetNoError) {
    struct Row {
        const char* name;
        DWORD platformId;
        bool failQuery;
    } rows[] = {
        {"Win32s", VER_PLATFORM_WIN32s, false},
        {"CE", 3, false},
        {"failed version query", VER_PLATFORM_WIN32_NT, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 5.1 on NT would list COM1 from the map, so an empty result comes from the platform or
        // the failed query and not from the version numbers.
        UseVersion(row.platformId, 5, 1);
        if (row.failQuery) system.FailVersion(ERROR_INVALID_PARAMETER);
        PortEntry sentinel;
        list = &sentinel;
        EXPECT_EQ(0, Run());
        // Also the failing query's own error is not passed on.
        EXPECT_EQ(kMarker, system.LastError());
        EXPECT_EQ(&sentinel, list);
        EXPECT_EQ(0, registry.OpenCalls());
        EXPECT_EQ(0, heap.AllocationCalls());
    }
    list = nullptr;
}

TEST_F(Dispatch, NullListIsInvalidAndTouchesNothing) {
    // Run always passes a valid address, so this test sets the marker and makes the call itself.
    system.PutLastError(kMarker);
    EXPECT_EQ(0, enumerator.GetPortList(nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), system.LastError());
    // The argument is checked before the version is even asked for.
    EXPECT_EQ(0, system.VersionQueries());
    EXPECT_EQ(0, registry.OpenCalls());
}

TEST_F(Dispatch, AnOldAddressInTheVariableIsOverwrittenOnlyWhenAnEntryIsStored) {
    PortEntry old;
    UseVersion(VER_PLATFORM_WIN32_NT, 5, 0);
    // LPT1 replaces COM2 as the tree's only port. It is not listed, so the call finds nothing to
    // store.
    registry.SetString(std::string(kNtEnum) + "\\ACPI\\PNP0501\\1", "PortName", "LPT1");
    list = &old;
    EXPECT_EQ(0, Run());
    EXPECT_EQ(&old, list);

    // NT 4.0 turns to the map, whose one entry needs a block, and the variable then receives its
    // address.
    UseVersion(VER_PLATFORM_WIN32_NT, 4, 0);
    EXPECT_EQ(1, Run());
    EXPECT_NE(&old, list);
    EXPECT_EQ((Entries{{"COM1", "COM1"}}), Block(1));
}

}  // namespace
