// The serial-device map: one entry per value, in the registry's order.
#include "unit_discovery_fixture.h"

namespace {

using tevtest::DiscoveryTest;
using tevtest::Entries;
using tevtest::kMarker;

// Runs the port enumerator over a fake registry filled with the device map, and checks the
// entries, the last error, the open keys and the heap after a call. The fixture's version, NT 4.0,
// selects the map; some tests switch to later versions, which read the same map but forgive an
// enumeration error. Tests with many rows build a fresh registry and heap per row but share the
// system object, so version and last error carry over and are set again where they matter. A
// returned block belongs to the caller, who frees it through the same heap.
class DeviceMap : public DiscoveryTest {
protected:
    void SetUp() override { UseVersion(VER_PLATFORM_WIN32_NT, 4, 0); }

    std::vector<std::string> EnumCalls(DWORD index) const {
        std::vector<std::string> calls;
        std::string prefix = std::string("EnumValue ") + kMap + " " + std::to_string(index) + " ";
        for (const std::string& line : registry.Log()) {
            if (line.rfind(prefix, 0) == 0) calls.push_back(line.substr(prefix.size()));
        }
        return calls;
    }
};

// Serial1 is stored before Serial0 and its COM2 is expected first: the entries are sorted neither
// by value name nor by port. An entry takes its text from the value's data, not from the value's
// name.
TEST_F(DeviceMap, ValuesInOrderWithTheDataInBothFields) {
    registry.SetString(kMap, "\\Device\\Serial1", "COM2");
    registry.SetString(kMap, "\\Device\\Serial0", "COM1");
    ASSERT_EQ(2, Run());
    EXPECT_EQ((Entries{{"COM2", "COM2"}, {"COM1", "COM1"}}), Block(2));
    EXPECT_EQ(kMarker, system.LastError());
    EXPECT_EQ(0, registry.OpenKeys());
    // The name and data buffers are gone again; the one block left is the list handed to the
    // caller.
    EXPECT_EQ(1, heap.LiveBlocks());

    // Created zero-filled for the first entry, then one entry larger.
    std::vector<std::pair<std::size_t, bool>> blockCalls;
    for (const auto& call : heap.Calls()) {
        // An entry takes 512 bytes, so the remainder picks out the entry block and leaves out work
        // buffers such as the first ones of 32 bytes.
        if (call.size % sizeof(PortEntry) == 0 && call.kind != call.kFree) {
            blockCalls.emplace_back(call.size, call.kind == call.kReallocate);
        }
    }
    EXPECT_EQ((std::vector<std::pair<std::size_t, bool>>{{512, false}, {1024, true}}), blockCalls);
    for (const auto& call : heap.Calls()) {
        if (call.size % sizeof(PortEntry) == 0 && call.kind != call.kFree) {
            EXPECT_TRUE(call.zeroed);
        }
    }
}

TEST_F(DeviceMap, NamesAndDataLongerThanTheFirstBuffersAreReadWhole) {
    struct Row {
        std::size_t nameLength;
        std::size_t dataLength;
        std::vector<std::string> calls;  // "name data" capacities for index 0
    } rows[] = {
        // A name that does not fit keeps its length: 32 * 2 + 2, then 66 * 2 + 2.
        {40, 100, {"32 32", "66 101"}},
        {100, 200, {"32 32", "66 201", "134 201"}},
        // Data alone too long: exactly the size reported.
        {4, 31, {"32 32"}},
        {4, 32, {"32 32", "32 33"}},
    };
    // For the last two rows, 31 characters and the terminator are 32 bytes and fit at once, while
    // 32 characters need 33, so a second call follows with the name buffer still at 32.
    for (const Row& row : rows) {
        SCOPED_TRACE("name " + std::to_string(row.nameLength) + " data " +
                     std::to_string(row.dataLength));
        tevtest::FreshEnumerator rig(null, system);
        auto& fresh = rig.registry;
        std::string data = "COM" + std::string(row.dataLength - 3, '7');
        fresh.SetString(kMap, std::string(row.nameLength, 'N'), data);
        fresh.SetString(kMap, "\\Device\\Serial9", "COM9");
        PortEntry* block = nullptr;
        system.PutLastError(kMarker);
        ASSERT_EQ(2, rig.enumerator.GetPortList(&block, 0));
        EXPECT_EQ(data, std::string(block[0].port));
        EXPECT_EQ(data, std::string(block[0].description));
        EXPECT_STREQ("COM9", block[1].port);
        EXPECT_EQ(kMarker, system.LastError());

        std::vector<std::string> calls;
        for (const std::string& line : fresh.Log()) {
            std::string prefix = std::string("EnumValue ") + kMap + " 0 ";
            if (line.rfind(prefix, 0) == 0) calls.push_back(line.substr(prefix.size()));
        }
        EXPECT_EQ(row.calls, calls);
        // The next value starts again from the small buffers.
        EXPECT_NE(fresh.Log().end(), std::find(fresh.Log().begin(), fresh.Log().end(),
                                               std::string("EnumValue ") + kMap + " 1 32 32"));
        rig.heap.Free(block);
    }
}

// SetBytes is given the exact bytes, so a row decides itself whether a terminator is there. Text
// ends at the first zero byte or at the end of the data, and a field of 256 bytes keeps at most
// 255 characters: 255 stay whole, 256 lose the last one. Data that is no text still gives an
// entry, and so does empty data.
TEST_F(DeviceMap, OddDataNeverOverrunsAFieldNorIsReadPastItsLength) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string port;
    } rows[] = {
        {"no terminator", "COM4", "COM4"},
        {"no terminator, filling the first buffer", "COM" + std::string(29, 'x'),
         "COM" + std::string(29, 'x')},
        {"255 characters", std::string(255, 'C') + '\0', std::string(255, 'C')},
        {"256 characters", std::string(256, 'C') + '\0', std::string(255, 'C')},
        {"1000 characters without terminator", std::string(1000, 'D'), std::string(255, 'D')},
        {"a number (REG_DWORD)", std::string("\x03\x00\x00\x00", 4), "\x03"},
        {"empty", "", ""},
        {"text then garbage", std::string("COM5\0garbage", 12), "COM5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tevtest::FreshEnumerator rig(null, system);
        auto& fresh = rig.registry;
        fresh.SetBytes(kMap, "\\Device\\Serial0", row.bytes);
        PortEntry* block = nullptr;
        ASSERT_EQ(1, rig.enumerator.GetPortList(&block, 0));
        // strnlen stops at the field's 256 bytes: a field without terminator would give 256
        // characters and fail the comparison instead of being read on into what follows it.
        EXPECT_EQ(row.port, std::string(block[0].port, strnlen(block[0].port, 256)));
        EXPECT_EQ(row.port, std::string(block[0].description, strnlen(block[0].description, 256)));
        rig.heap.Free(block);
    }
}

TEST_F(DeviceMap, StrictFailsOnAnEnumerationErrorWhereLenientEndsTheList) {
    registry.SetString(kMap, "\\Device\\Serial0", "COM1");
    registry.SetString(kMap, "\\Device\\Serial1", "COM2");
    registry.SetString(kMap, "\\Device\\Serial2", "COM3");
    // Index 2 is the third value, so COM1 and COM2 are already stored when the error comes.
    registry.FailEnumValue(kMap, 2, ERROR_KEY_DELETED);
    struct Row {
        const char* name;
        DWORD major, minor;
        int result;
        DWORD lastError;
    } rows[] = {
        {"NT 4.0, strict", 4, 0, 0, ERROR_KEY_DELETED},
        {"XP, lenient", 5, 1, 2, kMarker},
        {"Vista, lenient", 6, 0, 2, kMarker},
        {"10, lenient", 10, 0, 2, kMarker},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseVersion(VER_PLATFORM_WIN32_NT, row.major, row.minor);
        list = nullptr;
        // Strict returns 0 with the error although the block holds two entries; lenient returns 2
        // and leaves the last error alone. A caller therefore has a block to free even after a 0.
        EXPECT_EQ(row.result, Run());
        EXPECT_EQ(row.lastError, system.LastError());
        // Either way the two entries read stay in the caller's block.
        EXPECT_EQ((Entries{{"COM1", "COM1"}, {"COM2", "COM2"}}), Block(2));
        EXPECT_EQ(0, registry.OpenKeys());
        heap.Free(list);
    }
    list = nullptr;
}

// The result is 0 in all three cases, so the last error alone tells an unreadable map from one
// without ports. The sentinel's address shows that a call which stores nothing leaves the caller's
// pointer as it was.
TEST_F(DeviceMap, MissingOrEmptyMapIsAnEmptySuccessButAnUnreadableOneFails) {
    PortEntry sentinel;
    list = &sentinel;
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kMarker, system.LastError());
    EXPECT_EQ(&sentinel, list);

    registry.AddKey(kMap);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kMarker, system.LastError());
    EXPECT_EQ(&sentinel, list);

    registry.FailOpen(kMap, ERROR_ACCESS_DENIED);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), system.LastError());
    EXPECT_EQ(&sentinel, list);
    EXPECT_EQ(0, heap.LiveBlocks());
    // The sentinel ends with this test, so list must not go on pointing at it.
    list = nullptr;
}

// Allocations of two values: name, data, block for the first; name, data,
// resize for the second; name, data for the end of the list.
TEST_F(DeviceMap, EachAllocationFailingInTurnKeepsWhatWasStored) {
    const Entries all{{"COM1", "COM1"}, {"COM2", "COM2"}};
    // Entries stored by the time allocation n fails, indexed by n - 1. For n = 6 the resize is
    // refused: COM1 is stored already, and its block of 512 bytes must survive the failed growth.
    int storedBefore[] = {0, 0, 0, 1, 1, 1, 2, 2};
    for (DWORD major : {4u, 5u}) {
        for (int n = 1; n <= 8; ++n) {
            SCOPED_TRACE("NT " + std::to_string(major) + ", allocation " + std::to_string(n));
            tevtest::FreshEnumerator rig(null, system);
            auto& fresh = rig.registry;
            auto& failing = rig.heap;
            fresh.SetString(kMap, "\\Device\\Serial0", "COM1");
            fresh.SetString(kMap, "\\Device\\Serial1", "COM2");
            system.SetVersion(VER_PLATFORM_WIN32_NT, major, 1);
            failing.FailCall(n);
            PortEntry* block = nullptr;
            system.PutLastError(kMarker);
            // Version 5.1 forgives an enumeration error but not a lack of memory: both versions
            // return 0, even for n = 7 and 8, when both entries are in the block.
            EXPECT_EQ(0, rig.enumerator.GetPortList(&block, 0));
            EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), system.LastError());
            int stored = storedBefore[n - 1];
            if (stored == 0) {
                EXPECT_EQ(nullptr, block);
                EXPECT_EQ(0, failing.LiveBlocks());
            } else {
                ASSERT_NE(nullptr, block);
                EXPECT_EQ(stored * sizeof(PortEntry), failing.SizeOf(block));
                EXPECT_EQ(1, failing.LiveBlocks());
                for (int i = 0; i < stored; ++i) EXPECT_EQ(all[i].first, block[i].port);
                failing.Free(block);
            }
        }
    }
}

}  // namespace
