// The port table: slots, the name index, adding, deleting and finding. The
// table must never reach the platform for ports that were not opened, so it
// runs over a platform that fails the test on any call.
#include "ports/serial_port_manager.h"

#include "fakes/null_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tev::connection::SerialConnection;
using tev::ports::SerialPortManager;

// Exercises SerialPortManager as a table of numbered slots with an index from name to slot. Add
// and Delete change the table, Slot looks a name up, and WithPort runs an operation on the
// connection that the name reaches. The tests watch lifetimes through weak pointers and recognise
// connections by the reply time-outs they were added with. Slots are neither reused nor renumbered
// while a connection remains, and the count covers emptied ones; once the last connection goes,
// numbering starts again at 0. This helper builds the settings record and keeps the caller's name
// pointer, so the name must outlive the call.
SerialInfo Info(const char* name, unsigned short replyTimeout = 0) {
    SerialInfo info{};
    info.portName = name;
    info.replyTimeout = replyTimeout;
    return info;
}

class PortTable : public testing::Test {
protected:
    int Add(const char* name, unsigned short replyTimeout = 0) {
        return table.AddSerialInfo(Info(name, replyTimeout));
    }
    int Delete(const char* name) { return table.DeleteSerialInfo(Info(name)); }
    // A negative number means that none is given, so the lookup goes by name alone.
    int Slot(const char* name) const { return table.FindPortIndex(-1, name); }

    // The connection registered as name, observed without owning it.
    std::weak_ptr<SerialConnection> Observe(const char* name) {
        // A weak pointer does not keep the connection alive, so expired() later tells whether the
        // table has destroyed it. It stays empty if the name is not found.
        std::weak_ptr<SerialConnection> seen;
        table.WithPort(name, [&](SerialConnection& port) {
            seen = port.shared_from_this();
            return 1;
        });
        return seen;
    }
    // The reply time-out stored in the connection the name reaches, or -1.
    int TimeOutOf(const char* name) {
        // Starts at -1 because WithPort returns 0 for an unknown name, which would look like a
        // time-out of 0.
        int result = -1;
        table.WithPort(name, [&](SerialConnection& port) { return result = port.GetTimeOut(); });
        return result;
    }

    tevtest::NullPlatform platform;
    SerialPortManager table{platform.Get()};
};

TEST_F(PortTable, AddingGivesConsecutiveSlotsAndStoresTheSettings) {
    EXPECT_EQ(table.GetSerialCount(), 0);
    EXPECT_EQ(Add("COM1", 100), 1);
    EXPECT_EQ(Add("COM2", 200), 1);
    EXPECT_EQ(table.GetSerialCount(), 2);
    EXPECT_EQ(Slot("COM1"), 0);
    EXPECT_EQ(Slot("COM2"), 1);
    EXPECT_EQ(TimeOutOf("COM1"), 100);
    EXPECT_EQ(TimeOutOf("COM2"), 200);
    // An unopened port reports 0, and so does a name that is not found. Adding 10 separates the
    // two: 0 + 10 shows that the operation did run.
    EXPECT_EQ(table.WithPort("COM1", [](SerialConnection& port) { return port.GetConnected() + 10; }),
              10);
}

TEST_F(PortTable, SlotNumbersBeyondOneDigitFindTheirPort) {
    // Enough ports for slots 10 to 22, so an index that handled a single digit only would fail.
    // Each time-out, 1000 plus the slot, shows that the name reaches its own connection.
    const int kPorts = 23;
    for (int i = 0; i < kPorts; ++i) {
        std::string name = "PORT" + std::to_string(i);
        ASSERT_EQ(table.AddSerialInfo(Info(name.c_str(), static_cast<unsigned short>(1000 + i))), 1);
    }
    for (int i = 0; i < kPorts; ++i) {
        std::string name = "PORT" + std::to_string(i);
        EXPECT_EQ(Slot(name.c_str()), i);
        EXPECT_EQ(TimeOutOf(name.c_str()), 1000 + i);
    }
}

TEST_F(PortTable, ReAddingMovesTheNameAndLeavesTheOldConnectionInItsSlot) {
    Add("COM1", 100);
    Add("COM2", 200);
    std::weak_ptr<SerialConnection> first = Observe("COM1");
    ASSERT_FALSE(first.expired());

    EXPECT_EQ(Add("COM1", 300), 1);
    EXPECT_EQ(table.GetSerialCount(), 3);
    // The new connection takes slot 2 and the name moves to it; the old one keeps slot 0.
    EXPECT_EQ(Slot("COM1"), 2);
    EXPECT_EQ(TimeOutOf("COM1"), 300);
    EXPECT_NE(Observe("COM1").lock(), first.lock());

    // The old connection lives on, untouched, reachable by no name.
    std::shared_ptr<SerialConnection> old = first.lock();
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->GetTimeOut(), 100);
    EXPECT_EQ(*old->PortName(), "COM1");
    // Lets go of the test's own reference, so that the expired() check below depends on the table
    // alone.
    old.reset();

    // Deleting the name removes only the new connection.
    EXPECT_EQ(Delete("COM1"), 1);
    EXPECT_EQ(table.GetSerialCount(), 3);
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(Slot("COM1"), -1);
    // Deleting the name does not hand it back to the older connection in slot 0, so there is
    // nothing left to delete.
    EXPECT_EQ(Delete("COM1"), 0);
}

TEST_F(PortTable, DeletingOnePortEmptiesItsSlotAndKeepsTheCount) {
    Add("COM1");
    Add("COM2");
    Add("COM3");
    std::weak_ptr<SerialConnection> second = Observe("COM2");

    EXPECT_EQ(Delete("COM2"), 1);
    // The table held the last reference, so the connection is destroyed by the time the delete
    // returns.
    EXPECT_TRUE(second.expired());
    EXPECT_EQ(table.GetSerialCount(), 3);
    EXPECT_EQ(Slot("COM2"), -1);
    EXPECT_EQ(table.WithPort("COM2", [](SerialConnection&) { return 7; }), 0);
    EXPECT_EQ(Slot("COM1"), 0);
    EXPECT_EQ(Slot("COM3"), 2);

    // The emptied slot is not reused.
    Add("COM4");
    EXPECT_EQ(Slot("COM4"), 3);
    EXPECT_EQ(table.GetSerialCount(), 4);
}

TEST_F(PortTable, DeletingTheLastReachablePortKeepsAnUnreachableOne) {
    Add("COM1");
    std::weak_ptr<SerialConnection> hidden = Observe("COM1");
    Add("COM1");

    EXPECT_EQ(Delete("COM1"), 1);
    // No name is left, yet the first connection still occupies slot 0, so the table is not
    // cleared. Only ALL reaches it.
    EXPECT_EQ(table.GetSerialCount(), 2);
    EXPECT_FALSE(hidden.expired());

    EXPECT_EQ(Delete("ALL"), 1);
    EXPECT_TRUE(hidden.expired());
    EXPECT_EQ(table.GetSerialCount(), 0);
}

TEST_F(PortTable, DeletingTheLastPortClearsTheTable) {
    Add("COM1");
    Add("COM2");
    EXPECT_EQ(Delete("COM1"), 1);
    // COM2 is still there, so the emptied slot goes on counting. The next delete removes the last
    // connection and resets the count to 0.
    EXPECT_EQ(table.GetSerialCount(), 2);
    EXPECT_EQ(Delete("COM2"), 1);
    EXPECT_EQ(table.GetSerialCount(), 0);

    Add("COM3");
    EXPECT_EQ(Slot("COM3"), 0);
    EXPECT_EQ(table.GetSerialCount(), 1);
}

TEST_F(PortTable, DeletingAllDestroysEveryConnection) {
    // Returns 0 on an empty table: there was nothing to delete.
    EXPECT_EQ(Delete("ALL"), 0);

    Add("COM1");
    Add("COM2");
    // This second COM1 takes slot 2 and hides the first, so the pointer taken below observes the
    // newer of the two.
    Add("COM1");
    std::weak_ptr<SerialConnection> one = Observe("COM1");
    std::weak_ptr<SerialConnection> two = Observe("COM2");
    EXPECT_EQ(Delete("ALL"), 1);
    EXPECT_TRUE(one.expired());
    EXPECT_TRUE(two.expired());
    EXPECT_EQ(table.GetSerialCount(), 0);
    EXPECT_EQ(Slot("COM1"), -1);
    EXPECT_EQ(Slot("COM2"), -1);
    EXPECT_EQ(Delete("ALL"), 0);

    Add("COM9");
    EXPECT_EQ(Slot("COM9"), 0);
}

TEST_F(PortTable, DeletingAMissingNameChangesNothing) {
    EXPECT_EQ(Delete("COM1"), 0);
    Add("COM1");
    Add("COM2");
    EXPECT_EQ(Delete("COM3"), 0);
    EXPECT_EQ(Delete(""), 0);
    EXPECT_EQ(Delete(nullptr), 0);
    EXPECT_EQ(table.GetSerialCount(), 2);
    EXPECT_EQ(Slot("COM1"), 0);
    EXPECT_EQ(Slot("COM2"), 1);
}

TEST_F(PortTable, NamesAreCaseSensitiveAndOnlyExactAllDeletesEverything) {
    Add("COM1");
    Add("all");
    // Three different names in slots 0 to 2, none of which is the exact word ALL.
    Add("All");
    EXPECT_EQ(Slot("com1"), -1);
    EXPECT_EQ(Slot("Com1"), -1);
    EXPECT_EQ(Slot("COM1 "), -1);
    EXPECT_EQ(Delete("com1"), 0);

    EXPECT_EQ(Delete("all"), 1);
    EXPECT_EQ(Slot("all"), -1);
    EXPECT_EQ(Slot("COM1"), 0);
    EXPECT_EQ(Slot("All"), 2);
    EXPECT_EQ(Delete("ALL "), 0);
    EXPECT_EQ(Delete(" ALL"), 0);
    EXPECT_EQ(table.GetSerialCount(), 3);

    EXPECT_EQ(Delete("All"), 1);
    EXPECT_EQ(Slot("COM1"), 0);
    EXPECT_EQ(table.GetSerialCount(), 3);
}

TEST_F(PortTable, APortNamedAllIsDeletedOnlyWithEveryOther) {
    Add("ALL");
    Add("COM1");
    EXPECT_EQ(Slot("ALL"), 0);
    // The word is taken as the command even though a port bears it, so COM1 goes as well.
    EXPECT_EQ(Delete("ALL"), 1);
    EXPECT_EQ(table.GetSerialCount(), 0);
}

TEST_F(PortTable, AnEmptyOrNullNameTakesASlotButIsNeverFound) {
    EXPECT_EQ(Add(""), 1);
    // A null name is accepted like an empty one: it takes a slot but gets no entry in the index.
    EXPECT_EQ(Add(nullptr), 1);
    EXPECT_EQ(table.GetSerialCount(), 2);
    EXPECT_EQ(Slot(""), -1);
    int calls = 0;
    EXPECT_EQ(table.WithPort("", [&](SerialConnection&) { return ++calls; }), 0);
    EXPECT_EQ(table.WithPort(nullptr, [&](SerialConnection&) { return ++calls; }), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Delete(""), 0);
    EXPECT_EQ(table.GetSerialCount(), 2);

    // They hold the first slots: a named port comes after them.
    Add("COM1");
    EXPECT_EQ(Slot("COM1"), 2);
    EXPECT_EQ(Delete("COM1"), 1);
    // COM1 was the last named port, but the two unnamed connections remain, so the count stays at
    // 3 instead of dropping to 0.
    EXPECT_EQ(table.GetSerialCount(), 3);

    EXPECT_EQ(Delete("ALL"), 1);
    EXPECT_EQ(table.GetSerialCount(), 0);
}

TEST_F(PortTable, FindPortIndexByNumberNameBothOrNeither) {
    Add("COM1");
    Add("COM2");
    struct Row {
        std::int16_t number;
        const char* name;
        int slot;
    };
    // COM1 is in slot 0 and COM2 in slot 1. Any negative number counts as not given, so -32768
    // acts like -1. With both given they must agree: {0, "COM2"} yields -1 because COM2 is in slot
    // 1.
    const Row rows[] = {
        // Name only (every caller in the library): the slot or -1.
        {-1, "COM1", 0},
        {-1, "COM2", 1},
        {-1, "COM3", -1},
        {-32768, "COM2", 1},
        // Number only: returned unchanged, with no range test.
        {0, "", 0},
        {1, "", 1},
        {5, "", 5},
        {32767, "", 32767},
        // Both: the slot when it matches the number.
        {1, "COM2", 1},
        {0, "COM2", -1},
        {0, "COM3", -1},
        // Neither.
        {-1, "", -1},
        {-2, "", -1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(table.FindPortIndex(row.number, row.name), row.slot)
            << "number " << row.number << ", name \"" << row.name << "\"";
    }
}

TEST_F(PortTable, DispatchReturnsTheOperationResultOrZeroWithoutCallingIt) {
    Add("COM1");
    EXPECT_EQ(table.WithPort("COM1", [](SerialConnection&) { return 42; }), 42);
    // Negative results pass through unchanged, so a 0 may come from the operation or from a name
    // that was not found.
    EXPECT_EQ(table.WithPort("COM1", [](SerialConnection&) { return -5; }), -5);
    int calls = 0;
    EXPECT_EQ(table.WithPort("COM2", [&](SerialConnection&) { return ++calls; }), 0);
    EXPECT_EQ(calls, 0);
}

TEST_F(PortTable, TouchesNoPlatformCall) {
    Add("COM1");
    Add("COM1");
    Add("COM2");
    Delete("COM2");
    Delete("ALL");
    EXPECT_TRUE(platform.Calls().empty());
}

// One thread adds and deletes ports as fast as it can while three others
// look up three ports that stay: every lookup finds its own port with its own
// value, and nothing is torn (the slot array grows under the readers).
TEST_F(PortTable, LookupsHoldUpWhileAnotherThreadChangesTheTable) {
    const char* stable[] = {"KEEP1", "KEEP2", "KEEP3"};
    // These three ports stay throughout, so the deletes below never empty the table and reset its
    // slots.
    for (int i = 0; i < 3; ++i) Add(stable[i], static_cast<unsigned short>(100 + i));
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // The index is copied, because the loop variable changes while the thread is running.
        readers.emplace_back([&, i] {
            while (!stop.load()) {
                if (TimeOutOf(stable[i]) != 100 + i) ++misses;
                // Cleared on every pass, so a lookup that finds nothing leaves 0 and counts as a
                // miss instead of showing the previous value.
                SerialInfo out{};
                table.WithPort(stable[i], [&](SerialConnection& port) { return port.ReadInfo(&out); });
                if (out.replyTimeout != 100 + i) ++misses;
                ++lookups;
            }
        });
    }
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("RACE" + std::to_string(i));
    // Emptied slots are not reused, so 150 rounds of 40 names add 6000 slots to the first three
    // and the array has to grow many times under the readers.
    for (int round = 0; round < 150; ++round) {
        for (const std::string& name : names) Add(name.c_str());
        for (const std::string& name : names) Delete(name.c_str());
    }
    stop.store(true);
    // The readers use the table and the counters by reference, so they must end before the totals
    // are read and the fixture goes away.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(misses.load(), 0) << "of " << lookups.load() << " lookups";
    // Guards against a pass in which the readers never got to run.
    EXPECT_GT(lookups.load(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TimeOutOf(stable[i]), 100 + i);
}

}  // namespace
