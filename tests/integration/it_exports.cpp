// The exported interface as a host sees it: fixed-result functions, the port
// table and the per-port lookup, called through the built DLL with records by
// value. No device is opened here; the one Connect that reaches the system
// names COM250, which no test sets up.
#include "dll_under_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using tevtest::InfoFor;

// Planted with SetLastError before a run of calls and compared afterwards, so a call in between
// that sets the thread's last error shows up as a different value.
const DWORD kLastErrorMarker = 0x2BADF00D;

// The bodies stay empty because the tests need these two only as valid addresses: they are
// registered in a record, and one test compares the pointers that come back.
void HostRecv(SerialData) {}
void HostState(SerialData) {}

// A SerialInfo filled with a byte, for checking that nothing was written.
SerialInfo Filled(unsigned char fill) {
    // Left uninitialised on purpose: memset then sets the whole object, padding included, which
    // the byte comparison in SameBytes relies on. The pointer members hold the fill pattern too,
    // so they must not be followed until a call has written them.
    SerialInfo info;
    std::memset(&info, fill, sizeof info);
    return info;
}

// Compares storage, not meaning: padding counts, and name pointers are compared as addresses, not
// as text. Use it on copies of one record, or on records that the same steps have filled.
bool SameBytes(const SerialInfo& a, const SerialInfo& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// GoogleTest builds a new fixture object for each test, so the module handle and the port table
// behind it are not carried over. Tests reach the exports through dll->, and the two helpers build
// the records that are passed by value.
class Exports : public testing::Test {
protected:
    // A fresh load for every test: the table starts empty each time.
    void SetUp() override { ASSERT_TRUE(dll.Load()) << "TEVSERIAL.dll or an export is missing"; }
    void TearDown() override {
        // TearDown also runs when the ASSERT in SetUp failed, so the module can be missing here.
        // The delete has to come before Unload, because the function it calls lives in the module.
        // Its result is ignored: a test may have emptied the table already.
        if (dll.Module() != nullptr) dll->DeleteSerialInfo(InfoFor("ALL"));
        dll.Unload();
    }

    // Returns the result of AddSerialInfo itself, so callers assert on 1. A test that must
    // recognise its port later passes a non-zero time-out.
    int Add(const char* name, unsigned short replyTimeout = 0, unsigned short retryCount = 0) {
        SerialInfo info = InfoFor(name);
        info.replyTimeout = replyTimeout;
        info.retryCount = retryCount;
        return dll->AddSerialInfo(info);
    }
    // 0 is ambiguous: it is the answer for an unknown name and also for a port stored with
    // time-out 0. Tests therefore store values such as 40 when they want proof that the entry is
    // still there.
    int TimeOutOf(const char* name) { return dll->GetTimeOut(InfoFor(name)); }

    tevtest::DllUnderTest dll;
};

TEST_F(Exports, RunCommandAndSetSerialListAreOneFunctionReturningZero) {
    ASSERT_EQ(Add("COM1", 40), 1);
    // Looked up by hand instead of through dll->, since the test is about the addresses being
    // equal and not only about the results.
    FARPROC run = ::GetProcAddress(dll.Module(), "RunCommand");
    FARPROC list = ::GetProcAddress(dll.Module(), "SetSerialList");
    // Without this check two missing exports would both be null and would pass the comparison
    // below.
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run, list);
    // 13 and 20 are the places of RunCommand and SetSerialList in the list of the next test,
    // counted from 1.
    EXPECT_EQ(::GetProcAddress(dll.Module(), MAKEINTRESOURCEA(13)), run);
    EXPECT_EQ(::GetProcAddress(dll.Module(), MAKEINTRESOURCEA(20)), run);

    EXPECT_EQ(dll->RunCommand(1, 2), 0);
    EXPECT_EQ(dll->SetSerialList(1, 2), 0);
    EXPECT_EQ(dll->GetSerialCount(), 1);
    EXPECT_EQ(TimeOutOf("COM1"), 40);
}

TEST_F(Exports, OrdinalsFollowTheAlphabeticalOrderOfTheNamesThenTheOrderOfAddition) {
    // The position in this array is the contract: entry 0 is ordinal 1, so "Connect" is 2 and
    // "SetTimeOut" is 22. A new export belongs at the end; inserting one higher up would shift the
    // ordinals after it and break hosts that import by number.
    const char* const names[] = {
        "AddSerialInfo", "Connect",       "DeleteSerialInfo", "Disconnect",    "GetConnected",
        "GetLibraryInfo", "GetPortList",  "GetRetryCount",    "GetSerialCount", "GetSerialInfo",
        "GetTimeOut",    "Initialize",    "RunCommand",       "ScanScale",     "SendData",
        "SetCommand",    "SetRecvProc",   "SetRetryCount",    "SetSerialInfo", "SetSerialList",
        "SetStateProc",  "SetTimeOut",
        // Added after the 22.
        "SetLineSettings", "GetLineSettings", "SetModemLines", "GetModemStatus", "GetPortError",
        "SetLineWatch",    "GetLineWatch",    "SetWriteTimeout", "GetWriteTimeout",
        "GetPortIdentities", "SetPortDevice", "GetOpenedPort", "SetPortChangeProc",
        "SetTrace", "GetTraceState",
    };
    const WORD count = sizeof names / sizeof names[0];
    for (WORD ordinal = 1; ordinal <= count; ++ordinal) {
        if (names[ordinal - 1] == nullptr) {
            EXPECT_EQ(::GetProcAddress(dll.Module(), MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
            continue;
        }
        FARPROC byName = ::GetProcAddress(dll.Module(), names[ordinal - 1]);
        // Checked on its own because a name and an ordinal that are both missing would compare
        // equal in the next check.
        EXPECT_NE(byName, nullptr) << names[ordinal - 1];
        EXPECT_EQ(::GetProcAddress(dll.Module(), MAKEINTRESOURCEA(ordinal)), byName)
            << names[ordinal - 1] << " is not ordinal " << ordinal;
    }
    // The list has 37 names, so ordinal 38 must be free. An export that takes the next ordinal
    // without being added to the list fails here.
    EXPECT_EQ(::GetProcAddress(dll.Module(), MAKEINTRESOURCEA(count + 1)), nullptr);
}

TEST_F(Exports, FixedResultFunctionsChangeNothing) {
    ASSERT_EQ(Add("COM1", 40), 1);
    // The registered port is the witness: after these calls the table must still hold one slot
    // with time-out 40.
    EXPECT_EQ(dll->ScanScale(), 0);
    EXPECT_EQ(dll->SetCommand(1), 0);
    EXPECT_EQ(dll->SetCommand(0), 0);
    EXPECT_EQ(dll->GetSerialCount(), 1);
    EXPECT_EQ(TimeOutOf("COM1"), 40);
}

TEST_F(Exports, GetLibraryInfoWritesBytesTwoToSixAndReturnsByteOne) {
    // Bytes 2 to 6 start at 255 so that a written 0 is visible too. Bytes 0 and 1 must survive,
    // and the 0xEE in byte 7 catches a write past the seventh byte.
    unsigned char bytes[8] = {9, 7, 255, 255, 255, 255, 255, 0xEE};
    EXPECT_EQ(dll->GetLibraryInfo(bytes), 7);
    const unsigned char expected[8] = {9, 7, 0, 2, 6, 4, 28, 0xEE};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));

    // 200 is above 127, so this shows that byte 1 is returned as unsigned; read as a signed char
    // it would come back as -56. The buffer has exactly the seven bytes the function uses.
    unsigned char high[7] = {0, 200, 1, 1, 1, 1, 1};
    EXPECT_EQ(dll->GetLibraryInfo(high), 200);
    EXPECT_EQ(high[0], 0);
    EXPECT_EQ(high[1], 200);
}

TEST_F(Exports, InitializeAnswersOneOnlyForModeOneAndChangesNothing) {
    ASSERT_EQ(Add("COM1", 40), 1);
    struct Row {
        int mode;
        int result;
    };
    // 0x101 has 1 as its low byte, so a comparison that looked only at one byte would wrongly
    // answer 1 for it.
    const Row rows[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}, {0x101, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(dll->Initialize(row.mode), row.result) << "mode " << row.mode;
        EXPECT_EQ(dll->GetSerialCount(), 1);
        EXPECT_EQ(TimeOutOf("COM1"), 40);
        // Mode 1 answers 1 but must not open the registered port.
        EXPECT_EQ(dll->GetConnected(InfoFor("COM1")), 0);
    }
}

TEST_F(Exports, TheTableStartsEmptyAndCountsEverySlot) {
    EXPECT_EQ(dll->GetSerialCount(), 0);
    EXPECT_EQ(Add("COM1"), 1);
    EXPECT_EQ(Add("COM2"), 1);
    // The same name again is not refused and does not replace the first entry: it takes a third
    // slot.
    EXPECT_EQ(Add("COM1"), 1);
    EXPECT_EQ(dll->GetSerialCount(), 3);

    // With COM1, COM2, COM1 in slots 0, 1 and 2, the name leads to slot 2. Deleting it ends the
    // use of the name but keeps the slot, so the count stays at 3 and the second delete finds
    // nothing.
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("COM1")), 1);
    EXPECT_EQ(dll->GetSerialCount(), 3);
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("COM1")), 0);
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("COM2")), 1);
    // The first COM1 is still in slot 0, out of reach.
    EXPECT_EQ(dll->GetSerialCount(), 3);
    // The keyword is case-sensitive: "all" is looked up as an ordinary port name and not found.
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("all")), 0);
    // Gives 1 although no entry can be reached by name any more, because slots still exist. This
    // is what brings the count back to 0; on the empty table the same call gives 0.
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("ALL")), 1);
    EXPECT_EQ(dll->GetSerialCount(), 0);
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("ALL")), 0);
}

TEST_F(Exports, UnloadingWithPortsRegisteredLeavesNothingForTheNextLoad) {
    ASSERT_EQ(Add("COM1", 10), 1);
    ASSERT_EQ(Add("COM2", 20), 1);
    // Unloads with both ports still registered, skipping the delete that TearDown normally does
    // first.
    dll.Unload();
    // If a reference kept the module in memory, the next Load would return the same image with its
    // old data, and the checks after it would not be testing a fresh load.
    ASSERT_EQ(::GetModuleHandleA(tevtest::DllUnderTest::kFileName), nullptr)
        << "the module stayed loaded";
    // Loads into the fixture's own object, so TearDown cleans up this second load as usual.
    ASSERT_TRUE(dll.Load());
    EXPECT_EQ(dll->GetSerialCount(), 0);
    EXPECT_EQ(TimeOutOf("COM1"), 0);
    EXPECT_EQ(Add("COM3"), 1);
    EXPECT_EQ(dll->GetSerialCount(), 1);
}

TEST_F(Exports, GetSerialInfoFillsTheRecordOnlyForARegisteredPort) {
    SerialInfo added = InfoFor("COM1");
    // The values differ from the defaults and from the 0xA5 fill used below, so a member that is
    // not copied out is noticed.
    added.portNumber = 5;
    added.userWord = 0xBEEF;
    added.replyTimeout = 300;
    added.retryCount = 4;
    added.baudCode = 7;
    added.defaultCommand = 'W';
    added.notifyMode = 0;
    added.recvProc = &HostRecv;
    added.stateProc = &HostState;
    // A null text goes in, and an empty string, not null, is expected back.
    added.userText = nullptr;
    added.infoValue3 = 0x01020304;
    // The reserved members are set here but must not appear in the output, where the fill bytes
    // are expected to remain.
    added.reserved0 = 0x1111;
    added.reserved3[7] = 0x77;
    // A local array gives the name an address known to the test, so the pointer check below can
    // prove that the record returns the library's own copy and not the caller's buffer.
    char name[] = "COM1";
    added.portName = name;
    ASSERT_EQ(dll->AddSerialInfo(added), 1);

    SerialInfo out = Filled(0xA5);
    // The result is 0 for a hit as well as for a miss, so only the contents of the record tell
    // them apart.
    EXPECT_EQ(dll->GetSerialInfo("COM1", 0, &out), 0);
    EXPECT_EQ(out.portNumber, 5);
    ASSERT_NE(out.portName, nullptr);
    EXPECT_NE(out.portName, name);
    EXPECT_STREQ(out.portName, "COM1");
    EXPECT_EQ(out.userWord, 0xBEEF);
    EXPECT_EQ(out.replyTimeout, 300);
    EXPECT_EQ(out.retryCount, 4);
    EXPECT_EQ(out.baudCode, 7);
    EXPECT_EQ(out.defaultCommand, 'W');
    EXPECT_EQ(out.notifyMode, 0);
    EXPECT_EQ(out.recvProc, &HostRecv);
    EXPECT_EQ(out.stateProc, &HostState);
    ASSERT_NE(out.userText, nullptr);
    EXPECT_STREQ(out.userText, "");
    EXPECT_EQ(out.infoValue3, 0x01020304u);
    EXPECT_EQ(out.reserved0, 0xA5A5);
    EXPECT_EQ(out.reserved1, 0xA5A5);
    for (unsigned char b : out.reserved2) EXPECT_EQ(b, 0xA5);
    for (unsigned char b : out.reserved3) EXPECT_EQ(b, 0xA5);

    const SerialInfo untouched = Filled(0x5C);
    // Names must match exactly: other case, an empty name and a trailing space are all misses.
    for (const char* missing : {"COM2", "com1", "", "COM1 "}) {
        SerialInfo record = untouched;
        EXPECT_EQ(dll->GetSerialInfo(missing, 0, &record), 0) << missing;
        EXPECT_TRUE(SameBytes(record, untouched)) << "record written for \"" << missing << "\"";
    }
}

TEST_F(Exports, GetSerialInfoOnAnEmptyTableLeavesTheRecord) {
    const SerialInfo untouched = Filled(0x5C);
    SerialInfo record = untouched;
    EXPECT_EQ(dll->GetSerialInfo("COM1", 0, &record), 0);
    EXPECT_TRUE(SameBytes(record, untouched));
}

TEST_F(Exports, TimeOutAndRetryCountAreStoredPerPort) {
    ASSERT_EQ(Add("COM1"), 1);
    ASSERT_EQ(Add("COM2", 7, 8), 1);

    SerialInfo set = InfoFor("COM1");
    set.replyTimeout = 500;
    // The largest 16-bit value must come back as 65535; a signed reading would turn it into -1.
    set.retryCount = 65535;
    EXPECT_EQ(dll->SetTimeOut(set), 1);
    EXPECT_EQ(dll->GetTimeOut(InfoFor("COM1")), 500);
    // SetTimeOut takes only the time-out from its record.
    EXPECT_EQ(dll->GetRetryCount(InfoFor("COM1")), 0);
    EXPECT_EQ(dll->SetRetryCount(set), 1);
    EXPECT_EQ(dll->GetRetryCount(InfoFor("COM1")), 65535);
    // COM2 keeps its 7 and 8, so the setters touched only the entry they were given.
    EXPECT_EQ(dll->GetTimeOut(InfoFor("COM2")), 7);
    EXPECT_EQ(dll->GetRetryCount(InfoFor("COM2")), 8);

    SerialInfo unknown = InfoFor("COM3");
    unknown.replyTimeout = 500;
    unknown.retryCount = 3;
    // A setter for an unknown name must not create an entry, which the count of 2 at the end
    // confirms.
    EXPECT_EQ(dll->SetTimeOut(unknown), 0);
    EXPECT_EQ(dll->GetTimeOut(unknown), 0);
    EXPECT_EQ(dll->SetRetryCount(unknown), 0);
    EXPECT_EQ(dll->GetRetryCount(unknown), 0);
    EXPECT_EQ(dll->GetSerialCount(), 2);
}

TEST_F(Exports, CallbackRegistrationRejectsModesOtherThanZeroAndOne) {
    SerialInfo added = InfoFor("COM1");
    added.recvProc = &HostRecv;
    added.stateProc = &HostState;
    ASSERT_EQ(dll->AddSerialInfo(added), 1);
    SerialInfo before{};
    dll->GetSerialInfo("COM1", 0, &before);

    SerialInfo bad = InfoFor("COM1");
    bad.notifyMode = 2;
    bad.recvProc = nullptr;
    bad.stateProc = nullptr;
    // The null callbacks and the 99s differ from what was registered, so a call that stored
    // anything before rejecting the mode would change the second snapshot.
    bad.recvValue = 99;
    bad.stateValue = 99;
    EXPECT_EQ(dll->SetRecvProc(bad), 0);
    EXPECT_EQ(dll->SetStateProc(bad), 0);
    bad.notifyMode = 255;
    EXPECT_EQ(dll->SetRecvProc(bad), 0);

    SerialInfo after{};
    dll->GetSerialInfo("COM1", 0, &after);
    // The comparison includes the portName pointer, so both reads must also have returned the same
    // address for the name.
    EXPECT_TRUE(SameBytes(after, before));

    SerialInfo good = InfoFor("COM1");
    good.notifyMode = 0;
    good.recvProc = &HostRecv;
    EXPECT_EQ(dll->SetRecvProc(good), 1);
    EXPECT_EQ(dll->SetRecvProc(InfoFor("COM2")), 0);
    EXPECT_EQ(dll->SetStateProc(InfoFor("COM2")), 0);
}

// Every per-port function, for a name the table has and for names it does
// not: the header's result for each. A registered port that is not open
// answers with its stored settings; an unregistered name gives 0 everywhere.
TEST_F(Exports, EachPerPortFunctionGivesItsDocumentedResultForUnregisteredNames) {
    // 40 and 3 are also what the info lambda puts into its records, so the setter rows store the
    // values already there and the getter rows do not depend on row order.
    ASSERT_EQ(Add("COM250", 40, 3), 1);
    struct Row {
        const char* what;
        // Takes the name as a parameter so that one row serves both the registered port and the
        // unknown names.
        std::function<int(const char* name)> call;
        int registered;
    };
    auto info = [](const char* name) {
        SerialInfo record = InfoFor(name);
        record.replyTimeout = 40;
        record.retryCount = 3;
        return record;
    };
    auto mode = [&](const char* name, unsigned char notifyMode) {
        SerialInfo record = info(name);
        record.notifyMode = notifyMode;
        record.recvProc = &HostRecv;
        record.stateProc = &HostState;
        return record;
    };
    // The last column is the result for COM250 while it is registered but closed. The rows with 0
    // there cannot tell a hit from a miss by their result; for them the test shows that odd names,
    // null included, are handled without a crash.
    const Row rows[] = {
        {"SetTimeOut", [&](const char* n) { return dll->SetTimeOut(info(n)); }, 1},
        {"GetTimeOut", [&](const char* n) { return dll->GetTimeOut(info(n)); }, 40},
        {"SetRetryCount", [&](const char* n) { return dll->SetRetryCount(info(n)); }, 1},
        {"GetRetryCount", [&](const char* n) { return dll->GetRetryCount(info(n)); }, 3},
        {"SetRecvProc mode 0", [&](const char* n) { return dll->SetRecvProc(mode(n, 0)); }, 1},
        {"SetRecvProc mode 1", [&](const char* n) { return dll->SetRecvProc(mode(n, 1)); }, 1},
        {"SetStateProc mode 0", [&](const char* n) { return dll->SetStateProc(mode(n, 0)); }, 1},
        {"SetStateProc mode 1", [&](const char* n) { return dll->SetStateProc(mode(n, 1)); }, 1},
        {"SetSerialInfo", [&](const char* n) { return dll->SetSerialInfo(n, 0, info("COM250")); }, 1},
        {"GetConnected", [&](const char* n) { return dll->GetConnected(info(n)); }, 0},
        {"Disconnect", [&](const char* n) { return dll->Disconnect(info(n)); }, 0},
        {"SendData", [&](const char* n) {
             char byte = 'x';
             SerialData data{};
             data.portName = n;
             data.length = 1;
             data.data = &byte;
             return dll->SendData(data);
         }, 0},
        {"GetSerialInfo", [&](const char* n) {
             SerialInfo out{};
             return dll->GetSerialInfo(n, 0, &out);
         }, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.call("COM250"), row.registered) << row.what << " on a registered port";
        // The cast gives the list a single element type; a bare nullptr beside string literals
        // would not compile here.
        for (const char* unknown : {"COM251", "com250", "COM250 ", "", static_cast<const char*>(nullptr)}) {
            EXPECT_EQ(row.call(unknown), 0)
                << row.what << " for \"" << (unknown != nullptr ? unknown : "(null)") << "\"";
        }
    }
    // After all the calls with unknown names there is still one slot, so none of the setters added
    // an entry.
    EXPECT_EQ(dll->GetSerialCount(), 1);
    EXPECT_EQ(TimeOutOf("COM250"), 40);

    // The table functions: deleting an unregistered name gives 0 and leaves
    // the table; "ALL" gives 1 once, then 0 on the empty table.
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("COM251")), 0);
    EXPECT_EQ(dll->GetSerialCount(), 1);
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("ALL")), 1);
    EXPECT_EQ(dll->GetSerialCount(), 0);
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("ALL")), 0);
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("COM250")), 0);
}

TEST_F(Exports, SendDataFindsItsPortByTheNameInTheRecord) {
    char frame[] = "ABC";
    SerialData data{};
    data.portName = "COM1";
    data.command = 'A';
    data.length = 3;
    data.data = frame;
    EXPECT_EQ(dll->SendData(data), 0);  // empty table

    ASSERT_EQ(Add("COM2"), 1);
    EXPECT_EQ(dll->SendData(data), 0);  // not registered
    data.portName = nullptr;
    EXPECT_EQ(dll->SendData(data), 0);
    data.portName = "";
    EXPECT_EQ(dll->SendData(data), 0);
    data.portName = "COM2";
    // Also 0, like the misses above: the result alone does not say whether the port is unknown or
    // only closed.
    EXPECT_EQ(dll->SendData(data), 0);  // registered, not open
}

TEST_F(Exports, ConnectFailsOnAnEmptyTableAndForADeviceThatIsNotThere) {
    EXPECT_EQ(dll->Connect(InfoFor("COM250")), 0);
    EXPECT_EQ(dll->Connect(InfoFor("")), 0);

    ASSERT_EQ(Add("COM250"), 1);
    // Fails at the table lookup, as COM251 is not registered; the next call finds its entry and
    // fails at opening the device.
    EXPECT_EQ(dll->Connect(InfoFor("COM251")), 0);
    EXPECT_EQ(dll->Connect(InfoFor("COM250")), 0);
    // A failed Connect leaves the port closed, so there is nothing for Disconnect to close, but
    // the entry stays in the table.
    EXPECT_EQ(dll->GetConnected(InfoFor("COM250")), 0);
    EXPECT_EQ(dll->Disconnect(InfoFor("COM250")), 0);
    EXPECT_EQ(dll->GetSerialCount(), 1);
}

TEST_F(Exports, SetSerialInfoFindsThePortByItsFirstArgument) {
    ASSERT_EQ(Add("COM1", 10), 1);
    ASSERT_EQ(Add("COM3", 30), 1);

    // The record carries another name than the key passed to SetSerialInfo, so the test can tell
    // which of the two is used for later lookups.
    SerialInfo renamed = InfoFor("COM2");
    renamed.replyTimeout = 20;
    EXPECT_EQ(dll->SetSerialInfo("COM1", 0, renamed), 1);
    EXPECT_EQ(dll->GetSerialCount(), 2);

    // Still found as COM1, now naming the device COM2.
    EXPECT_EQ(TimeOutOf("COM1"), 20);
    SerialInfo out{};
    dll->GetSerialInfo("COM1", 0, &out);
    EXPECT_STREQ(out.portName, "COM2");
    EXPECT_EQ(TimeOutOf("COM2"), 0);
    const SerialInfo untouched = Filled(0x33);
    SerialInfo record = untouched;
    dll->GetSerialInfo("COM2", 0, &record);
    EXPECT_TRUE(SameBytes(record, untouched));
    EXPECT_EQ(TimeOutOf("COM3"), 30);

    // The old name still deletes it.
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("COM2")), 0);
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("COM1")), 1);
    EXPECT_EQ(TimeOutOf("COM1"), 0);

    EXPECT_EQ(dll->SetSerialInfo("COM9", 0, renamed), 0);
    EXPECT_EQ(dll->SetSerialInfo("", 0, renamed), 0);
    // Still 2 after the delete, because deleting by name keeps the slot.
    EXPECT_EQ(dll->GetSerialCount(), 2);
}

TEST_F(Exports, NullPointerArgumentsGiveZeroAndWriteNothing) {
    ASSERT_EQ(Add("COM1", 10), 1);

    const SerialInfo untouched = Filled(0x5C);
    SerialInfo record = untouched;
    EXPECT_EQ(dll->GetSerialInfo(nullptr, 0, &record), 0);
    EXPECT_TRUE(SameBytes(record, untouched));
    EXPECT_EQ(dll->GetSerialInfo("COM1", 0, nullptr), 0);

    SerialInfo replacement = InfoFor("COM1");
    // 99 against the stored 10 would reveal a replacement that went through in spite of the null
    // key.
    replacement.replyTimeout = 99;
    EXPECT_EQ(dll->SetSerialInfo(nullptr, 0, replacement), 0);
    EXPECT_EQ(TimeOutOf("COM1"), 10);

    EXPECT_EQ(dll->GetLibraryInfo(nullptr), 0);
    EXPECT_EQ(dll->GetSerialCount(), 1);
}

TEST_F(Exports, ANullOrEmptyNameInARecordIsTheEmptyName) {
    SerialInfo unnamed = InfoFor(nullptr);
    unnamed.replyTimeout = 77;
    EXPECT_EQ(dll->AddSerialInfo(unnamed), 1);
    // Unnamed records are accepted and each takes a slot, whether the name was null or empty.
    EXPECT_EQ(Add("", 78), 1);
    EXPECT_EQ(dll->GetSerialCount(), 2);

    // The two slots exist but the empty name never finds them: GetTimeOut gives 0, not the 77 or
    // 78 stored above, and the setters refuse to store the 5.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        SerialInfo info = InfoFor(name);
        info.replyTimeout = 5;
        info.retryCount = 5;
        EXPECT_EQ(dll->Connect(info), 0);
        EXPECT_EQ(dll->Disconnect(info), 0);
        EXPECT_EQ(dll->GetConnected(info), 0);
        EXPECT_EQ(dll->SetTimeOut(info), 0);
        EXPECT_EQ(dll->GetTimeOut(info), 0);
        EXPECT_EQ(dll->SetRetryCount(info), 0);
        EXPECT_EQ(dll->GetRetryCount(info), 0);
        EXPECT_EQ(dll->SetRecvProc(info), 0);
        EXPECT_EQ(dll->SetStateProc(info), 0);
        EXPECT_EQ(dll->DeleteSerialInfo(info), 0);
    }
    SerialInfo record = Filled(0x5C);
    EXPECT_EQ(dll->GetSerialInfo("", 0, &record), 0);
    EXPECT_TRUE(SameBytes(record, Filled(0x5C)));
    EXPECT_EQ(dll->SetSerialInfo("", 0, InfoFor("COM1")), 0);
    EXPECT_EQ(dll->GetSerialCount(), 2);

    // A record whose name pointer is null registers its copy as the empty
    // name; applying it to a named port gives that port the empty device name.
    ASSERT_EQ(Add("COM1", 10), 1);
    EXPECT_EQ(dll->SetSerialInfo("COM1", 0, InfoFor(nullptr)), 1);
    SerialInfo out{};
    dll->GetSerialInfo("COM1", 0, &out);
    ASSERT_NE(out.portName, nullptr);
    EXPECT_STREQ(out.portName, "");
    // COM1 is found in the table, but its device name is now empty, so there is nothing to open.
    EXPECT_EQ(dll->Connect(InfoFor("COM1")), 0);

    // The unnamed entries cannot be deleted by name, so "ALL" is what clears them together with
    // COM1.
    EXPECT_EQ(dll->DeleteSerialInfo(InfoFor("ALL")), 1);
    EXPECT_EQ(dll->GetSerialCount(), 0);
}

// Only GetPortList sets the thread's last-error value; none of these may.
TEST_F(Exports, TableAndSettingsCallsLeaveTheLastErrorValue) {
    // Seven bytes are enough, since GetLibraryInfo writes no further than byte 6.
    unsigned char bytes[7] = {};
    SerialInfo out{};
    ::SetLastError(kLastErrorMarker);
    // The calls run without checks in between, and one comparison at the end covers them all; a
    // failure therefore does not say which call changed the value. Hits and misses are mixed
    // because both paths have to keep it.
    Add("COM1", 10);
    Add("COM1", 10);
    dll->GetSerialCount();
    dll->GetSerialInfo("COM1", 0, &out);
    dll->GetSerialInfo("COM2", 0, &out);
    dll->SetSerialInfo("COM1", 0, InfoFor("COM1"));
    dll->SetTimeOut(InfoFor("COM1"));
    dll->GetTimeOut(InfoFor("COM2"));
    dll->SetRetryCount(InfoFor("COM1"));
    dll->GetRetryCount(InfoFor("COM1"));
    dll->SetRecvProc(InfoFor("COM1"));
    dll->SetStateProc(InfoFor("COM1"));
    dll->GetConnected(InfoFor("COM1"));
    dll->Disconnect(InfoFor("COM1"));
    dll->GetLibraryInfo(bytes);
    dll->Initialize(1);
    dll->ScanScale();
    dll->SetCommand(0);
    dll->RunCommand(1, 2);
    dll->DeleteSerialInfo(InfoFor("COM1"));
    dll->DeleteSerialInfo(InfoFor("COM1"));
    // The second COM1 added above leaves a slot behind, so "ALL" still has something to clear.
    dll->DeleteSerialInfo(InfoFor("ALL"));
    // The table is empty by now, so this Connect stops at the lookup and no device is tried.
    dll->Connect(InfoFor("COM1"));
    EXPECT_EQ(::GetLastError(), kLastErrorMarker);

    // A device that cannot be opened fails Connect with 0 alone.
    Add("COM250");
    ::SetLastError(kLastErrorMarker);
    // Here the port is registered, so the call gets as far as the failing open, and the error from
    // that attempt must not reach the host's last-error value.
    EXPECT_EQ(dll->Connect(InfoFor("COM250")), 0);
    EXPECT_EQ(::GetLastError(), kLastErrorMarker);
}

}  // namespace
