/*
 * Opens, reopens and closes serial connections on a scripted platform whose fakes record driver
 * calls, events, threads and pauses in order. Failures are scripted before Open, and the counts of
 * live ports, events and threads then show whether everything acquired was given back. Other tests
 * check the exact values handed to the driver, the claim that keeps a device to one connection,
 * and the order in which workers start and stop. The last ones call Close and Open from callbacks
 * running on the connection's own workers, where waiting for the worker would never end.
 */
#include "fakes/connection_fixture.h"

#include "connection/device_claims.h"
#include "connection/line_settings.h"

#include <atomic>
#include <cstring>
#include <functional>

namespace {

using tev::connection::SerialConnection;
using tev::fakes::CallbackSink;
using tev::fakes::ConnectionTest;
using tev::fakes::ScriptedPlatform;
using tev::fakes::TestInfo;
using tev::fakes::WaitUntil;

// The two workers run at different priorities, and the fake threads are looked up by priority, so
// these values also serve as the workers' keys.
constexpr int kReceive = THREAD_PRIORITY_HIGHEST;
constexpr int kRetry = THREAD_PRIORITY_NORMAL;

// Callers check that the first position is at least 0 before they compare order, since an entry
// that was not found must not pass as an early one.
int Index(const ScriptedPlatform& p, const std::string& what, int from = 0) {
    return p.log.IndexOf(what, from);
}

// ---------------------------------------------------------------------------
// Open failing: each path releases exactly what it had acquired, reports
// nothing, and leaves the device free for the next attempt.

struct OpenFailure {
    const char* name;
    const char* portName;
    std::function<void(ScriptedPlatform&)> script;
    // The counts cover attempts, failed ones included: when the second event cannot be created
    // this is 2, and a refused OpenDevice still counts as one opening. Only a device that did open
    // has a port to close, so portsClosed is 1 just for the refused line settings.
    int eventsCreated;
    int devicesOpened;
    int portsClosed;
};

TEST(OpenFailure, ReleasesWhatItAcquiredAndReportsNothing) {
    const OpenFailure cases[] = {
        {"empty name", "", [](ScriptedPlatform&) {}, 0, 0, 0},
        {"first event", "COM3", [](ScriptedPlatform& p) { p.sync.FailEventCreation(1); }, 1, 0, 0},
        {"second event", "COM3", [](ScriptedPlatform& p) { p.sync.FailEventCreation(2); }, 2, 0,
         0},
        {"no such device", "COM3",
         [](ScriptedPlatform& p) { p.comm.FailNext("OpenDevice", ERROR_FILE_NOT_FOUND); }, 2, 1,
         0},
        {"device held", "COM3",
         [](ScriptedPlatform& p) { p.comm.FailNext("OpenDevice", ERROR_ACCESS_DENIED); }, 2, 1, 0},
        {"line settings refused", "COM3",
         [](ScriptedPlatform& p) { p.comm.FailNext("SetCommState", ERROR_INVALID_PARAMETER); }, 2,
         1, 1},
    };
    for (const OpenFailure& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform p;
        // The sink is one shared instance that logs into this row's platform. It is detached again
        // at the end of the row, before the platform it points to goes out of scope.
        CallbackSink::Instance().Reset(&p.log);
        auto connection = std::make_shared<SerialConnection>(p.platform);
        connection->ApplyInfo(TestInfo(c.portName));
        // Each scripted failure hits one call only, which is why the second Open further down
        // succeeds without any reset.
        c.script(p);

        EXPECT_EQ(connection->Open(), 0);
        EXPECT_EQ(connection->GetConnected(), 0);
        EXPECT_EQ(static_cast<int>(p.sync.EventCreations().size()), c.eventsCreated);
        EXPECT_EQ(p.sync.LiveEvents(), 0);
        EXPECT_EQ(static_cast<int>(p.comm.Opens().size()), c.devicesOpened);
        EXPECT_EQ(p.comm.PortCloses(), c.portsClosed);
        EXPECT_EQ(p.comm.LivePorts(), 0);
        // Workers are started only after the line is configured, so none of these failures can
        // leave a thread behind.
        EXPECT_TRUE(p.threads.Starts().empty());
        EXPECT_FALSE(connection->HasReceiveWorker());
        EXPECT_TRUE(CallbackSink::Instance().States().empty());
        // The events come before the device, so a failure at that stage must not have touched the
        // driver at all.
        if (c.devicesOpened == 0) {
            EXPECT_TRUE(p.comm.Calls().empty());
        }

        // Nothing is held that would stand in the way of the next attempt.
        if (*c.portName != '\0') {
            EXPECT_EQ(connection->Open(), 1);
            EXPECT_EQ(CallbackSink::Instance().StateCount(TEVSERIAL_EVENT_ON_CONNECT), 1);
            EXPECT_EQ(connection->Close(), 1);
        }
        EXPECT_EQ(p.comm.LivePorts(), 0);
        EXPECT_EQ(p.sync.LiveEvents(), 0);
        EXPECT_EQ(p.comm.CallsOnBadHandle(), 0);
        connection.reset();
        CallbackSink::Instance().Reset(nullptr);
    }
}

// A baud code outside the table would ask the driver for 0 bits per second,
// which Wine takes as a hang-up: refused before anything is acquired, also on
// a port that was open (Open closes it first, and it stays closed).
TEST_F(ConnectionTest, OpenRefusesBaudCodesOutsideTheTable) {
    // 0 and 17 lie just outside the valid codes 1 to 16, and 255 is the largest value the byte can
    // hold.
    for (unsigned char code : {0, 17, 255}) {
        SCOPED_TRACE("baudCode " + std::to_string(code));
        SerialInfo info = TestInfo("COM3");
        info.baudCode = code;
        Apply(info);
        // The fixture's connection and its fakes live through all three codes and their counts
        // keep growing, so each round compares with the counts taken here.
        std::size_t opens = p.comm.Opens().size();
        std::size_t events = p.sync.EventCreations().size();
        int onConnects = sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT);

        EXPECT_EQ(connection->Open(), 0);
        EXPECT_EQ(connection->GetConnected(), 0);
        EXPECT_EQ(p.comm.Opens().size(), opens);
        EXPECT_EQ(p.sync.EventCreations().size(), events);
        EXPECT_EQ(p.comm.LivePorts(), 0);
        EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT), onConnects);

        // Code 7 is in the table and stands for 9600 bits per second.
        info.baudCode = 7;
        Apply(info);
        ASSERT_EQ(connection->Open(), 1) << "the device is free again";
        info.baudCode = code;
        // Storing a bad code leaves the open port running. It is the next Open that closes the
        // port and then refuses the code, so no port, event or worker may remain.
        Apply(info);
        EXPECT_EQ(connection->Open(), 0) << "an open port with a bad code stored";
        EXPECT_EQ(connection->GetConnected(), 0);
        EXPECT_EQ(p.comm.LivePorts(), 0);
        EXPECT_EQ(p.sync.LiveEvents(), 0);
        EXPECT_FALSE(connection->HasReceiveWorker());
    }
}

// A worker that cannot start (no thread, no event for it to wait on, or no
// reference on the module): Open fails, raises nothing and leaves the port
// closed, with every thread it had started ended and the device free again.
// A port without its threads would take frames and never deliver a byte.
TEST(OpenWorkerFailure, LeavesThePortClosedAndReportsNothing) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPlatform&)> script;
    };
    // The receive worker starts first and the retry worker second, so failing start 2 leaves a
    // receive thread already running that Open has to end again.
    const Case cases[] = {
        {"receive thread", [](ScriptedPlatform& p) { p.threads.FailStart(1); }},
        {"retry thread", [](ScriptedPlatform& p) { p.threads.FailStart(2); }},
        // Events in order: read, write, receive stop and wake, retry stop and wake.
        {"receive stop event", [](ScriptedPlatform& p) { p.sync.FailEventCreation(3); }},
        {"receive wake event", [](ScriptedPlatform& p) { p.sync.FailEventCreation(4); }},
        {"retry stop event", [](ScriptedPlatform& p) { p.sync.FailEventCreation(5); }},
        {"retry wake event", [](ScriptedPlatform& p) { p.sync.FailEventCreation(6); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform p;
        CallbackSink::Instance().Reset(&p.log);
        auto connection = std::make_shared<SerialConnection>(p.platform);
        SerialInfo info = TestInfo("COM3");
        // The time-out and the retry count must both be set, or no retry worker would be started
        // and its three rows would see Open succeed.
        info.replyTimeout = 500;
        info.retryCount = 3;
        connection->ApplyInfo(info);
        c.script(p);

        EXPECT_EQ(connection->Open(), 0);
        EXPECT_EQ(connection->GetConnected(), 0);
        EXPECT_FALSE(connection->HasReceiveWorker());
        EXPECT_FALSE(connection->HasRetryWorker());
        EXPECT_EQ(CallbackSink::Instance().StateCount(TEVSERIAL_EVENT_ON_CONNECT), 0);
        EXPECT_EQ(p.comm.LivePorts(), 0);
        // In the retry rows the receive thread had already started, so it must be seen to end and
        // not merely be forgotten by the connection.
        EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
        EXPECT_EQ(connection->Close(), 0) << "nothing left open to close";

        EXPECT_EQ(connection->Open(), 1);
        EXPECT_EQ(CallbackSink::Instance().StateCount(TEVSERIAL_EVENT_ON_CONNECT), 1);
        EXPECT_EQ(connection->Close(), 1);
        // The connection is released and both threads are waited for before the handles are
        // counted, as a thread still ending could hold an event or its own handle.
        connection.reset();
        EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
        EXPECT_TRUE(p.threads.WaitForEnd(kRetry, 5000));
        EXPECT_EQ(p.sync.LiveEvents(), 0);
        EXPECT_EQ(p.sync.LiveThreadHandles(), 0);
        EXPECT_EQ(p.comm.CallsOnBadHandle(), 0);
        CallbackSink::Instance().Reset(nullptr);
    }
}

// ---------------------------------------------------------------------------
// What Open asks of the system.

TEST_F(ConnectionTest, OpenConfiguresTheDeviceWithFixedValues) {
    SerialInfo info = TestInfo("COM12");
    Apply(info);
    ASSERT_EQ(connection->Open(), 1);

    auto opens = p.comm.Opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, "\\\\.\\COM12");
    EXPECT_EQ(opens[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    // A share mode of 0 makes the opening exclusive in Windows.
    EXPECT_EQ(opens[0].shareMode, 0u);
    EXPECT_EQ(opens[0].creation, static_cast<DWORD>(OPEN_EXISTING));
    // Without the overlapped flag, a pending wait for received bytes would hold up writes on the
    // same handle.
    EXPECT_EQ(opens[0].flags, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));

    // Both overlapped events: manual-reset, not signalled.
    auto events = p.sync.EventCreations();
    // Only the first two belong to overlapped reads and writes. The workers create more events
    // after them, so the total is not fixed here.
    ASSERT_GE(events.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(events[i].manualReset);
        EXPECT_FALSE(events[i].initialState);
    }

    EXPECT_EQ(p.comm.Masks(), std::vector<DWORD>{EV_RXCHAR});
    EXPECT_EQ(p.comm.Queues(), (std::vector<std::pair<DWORD, DWORD>>{{8193, 8193}}));
    EXPECT_EQ(p.comm.Purges(), std::vector<DWORD>{0x0F});
    auto timeouts = p.comm.Timeouts();
    ASSERT_EQ(timeouts.size(), 1u);
    // In Win32, MAXDWORD as the interval with both read totals at 0 makes a read return at once
    // with whatever is already buffered, even nothing.
    EXPECT_EQ(timeouts[0].ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(timeouts[0].ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts[0].ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(timeouts[0].WriteTotalTimeoutMultiplier, 3u);
    EXPECT_EQ(timeouts[0].WriteTotalTimeoutConstant, 2000u);
    // This is the size of a DCB, which has to be filled in as its length before the state is asked
    // for.
    EXPECT_EQ(p.comm.GetStateLengths(), std::vector<DWORD>{28});

    // The configuring calls, in order, all made before the port counts as open.
    std::vector<std::string> names;
    DWORD host = ::GetCurrentThreadId();
    for (const auto& call : p.comm.Calls()) {
        // The receive worker calls the driver on its own thread at the same time. Keeping only
        // this thread's calls makes the sequence the same on each run.
        if (call.thread == host) names.push_back(call.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"OpenDevice", "SetCommMask", "SetupComm",
                                               "PurgeComm", "SetCommTimeouts", "GetCommState",
                                               "SetCommState"}));
}

TEST(OpenDevicePath, OnlyComNumbersGetTheDevicePrefix) {
    // A bare COM number gets the prefix, without which Windows does not open COM10 and above. A
    // name that already has it is not given a second one, and names of other forms pass through
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"COM12", "\\\\.\\COM12"},
        {"CNCA0", "CNCA0"},
        {"\\\\.\\COM7", "\\\\.\\COM7"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ScriptedPlatform p;
        CallbackSink::Instance().Reset(nullptr);
        auto connection = std::make_shared<SerialConnection>(p.platform);
        connection->ApplyInfo(TestInfo(c.first));
        ASSERT_EQ(connection->Open(), 1);
        ASSERT_EQ(p.comm.Opens().size(), 1u);
        EXPECT_EQ(p.comm.Opens()[0].path, c.second);
        connection->Close();
    }
}

TEST(DeviceIdentity, NamesOfOneDeviceCompareEqual) {
    // A device prefix is dropped, letters become upper case, and trailing dots and spaces go:
    // "\\?\com5.." becomes "com5.." and then "COM5". The name "\\." has nothing after it that
    // could be a device and comes back whole, dot included. "COM51" must not be cut down to
    // "COM5".
    const std::pair<const char*, const char*> cases[] = {
        {"COM5", "COM5"},
        {"com5", "COM5"},
        {"\\\\.\\COM5", "COM5"},
        {"\\\\.\\com5", "COM5"},
        {"\\\\?\\COM5", "COM5"},
        {"//./COM5", "COM5"},
        {"\\??\\COM206", "COM206"},
        {"\\\\.\\COM206.", "COM206"},
        {"\\\\.\\COM206 ", "COM206"},
        {"COM5 . .", "COM5"},
        {"\\\\?\\com5..", "COM5"},
        {"COM51", "COM51"},
        {"CNCA0", "CNCA0"},
        {"\\\\.\\CNCb0", "CNCB0"},
        {"\\\\.", "\\\\."},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tev::connection::DeviceIdentityOf(c.first), c.second) << c.first;
    }
}

// A device one connection holds open is refused to another connection of
// the process, under any name the system resolves to it (Wine would open it
// twice, and the two would race for its bytes).
TEST(OpenDeviceClaim, ASecondConnectionOfAnOpenDeviceIsRefused) {
    // Giving both connections the same claims is what makes them compete. Their platforms are
    // separate, so the test can see that the refused one created no event and made no driver call
    // of its own.
    tev::connection::DeviceClaims claims;
    ScriptedPlatform pa;
    ScriptedPlatform pb;
    CallbackSink::Instance().Reset(nullptr);
    auto first = std::make_shared<SerialConnection>(pa.platform, claims);
    auto second = std::make_shared<SerialConnection>(pb.platform, claims);
    first->ApplyInfo(TestInfo("COM51"));
    ASSERT_EQ(first->Open(), 1);
    for (const char* name : {"COM51", "com51", "\\\\.\\COM51"}) {
        SCOPED_TRACE(name);
        second->ApplyInfo(TestInfo(name));
        EXPECT_EQ(second->Open(), 0);
        EXPECT_EQ(second->GetConnected(), 0);
        EXPECT_TRUE(pb.comm.Calls().empty()) << "nothing opened";
        EXPECT_TRUE(pb.sync.EventCreations().empty());
    }
    // Reopening the one that holds it is no conflict; closing frees it.
    EXPECT_EQ(first->Open(), 1);
    EXPECT_EQ(first->Close(), 1);
    EXPECT_EQ(second->Open(), 1);
    // The roles are now reversed: the second connection holds the device under its last name,
    // "\\.\COM51", and the first is refused although it asks for plain "COM51".
    EXPECT_EQ(first->Open(), 0);
    EXPECT_EQ(second->Close(), 1);
    // A failed opening holds nothing either.
    pb.comm.FailNext("SetCommState", ERROR_INVALID_PARAMETER);
    // The line settings fail after the device was opened, so the claim must be given back on the
    // way out. Otherwise the first connection would be refused next.
    EXPECT_EQ(second->Open(), 0);
    EXPECT_EQ(first->Open(), 1);
    EXPECT_EQ(first->Close(), 1);
    first.reset();
    second.reset();
    // The receive threads use the platforms, so both must have ended before these go out of scope.
    EXPECT_TRUE(pa.threads.WaitForEnd(kReceive, 5000));
    EXPECT_TRUE(pb.threads.WaitForEnd(kReceive, 5000));
}

// A write may take twice the time of its 12-bit characters at the baud
// code's rate, rounded up to whole ms, plus 2 s; or what the host set, at
// once on an open port too.
TEST(OpenTimeouts, WritesAreBoundedByTheirBytesTimeOrTheHostsTimeOut) {
    struct Case {
        unsigned char baudCode;
        DWORD rate;
        DWORD multiplier;
    };
    // The multiplier is 2 * 12 * 1000 / rate, rounded up. At 110 that is 218.2, so 219; at 9600 it
    // is 2.5, so 3. From 115200 up the result is below 1 and becomes 1, as a multiplier of 0 would
    // allow no time per byte.
    const Case cases[] = {{1, 110, 219}, {7, 9600, 3}, {13, 115200, 1}, {14, 230400, 1},
                          {16, 256000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.baudCode));
        ScriptedPlatform p;
        CallbackSink::Instance().Reset(nullptr);
        auto connection = std::make_shared<SerialConnection>(p.platform);
        SerialInfo info = TestInfo("COM3");
        info.baudCode = c.baudCode;
        connection->ApplyInfo(info);
        ASSERT_EQ(connection->Open(), 1);
        ASSERT_EQ(p.comm.Timeouts().size(), 1u);
        EXPECT_EQ(p.comm.Timeouts()[0].WriteTotalTimeoutMultiplier, c.multiplier);
        EXPECT_EQ(p.comm.Timeouts()[0].WriteTotalTimeoutConstant, 2000u);
        ASSERT_EQ(p.comm.SetStates().size(), 1u);
        EXPECT_EQ(p.comm.SetStates()[0].BaudRate, c.rate);

        ASSERT_EQ(connection->SetWriteTimeout(750), 1);
        EXPECT_EQ(connection->GetWriteTimeout(), 750);
        ASSERT_EQ(p.comm.Timeouts().size(), 2u);
        // With the multiplier at 0 the host's value is the whole limit, whatever the length. At
        // 9600 a write of 100 bytes may take 100 * 3 + 2000 = 2300 ms by default, but 750 ms now.
        EXPECT_EQ(p.comm.Timeouts()[1].WriteTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(p.comm.Timeouts()[1].WriteTotalTimeoutConstant, 750u);
        // SetCommTimeouts replaces the whole structure, so the read values must be given again or
        // reads would change their behaviour along with the write limit.
        EXPECT_EQ(p.comm.Timeouts()[1].ReadIntervalTimeout, MAXDWORD);
        connection->Close();
        ASSERT_EQ(connection->Open(), 1);
        EXPECT_EQ(p.comm.Timeouts().back().WriteTotalTimeoutConstant, 750u) << "kept for the next opening";
        connection->Close();
    }
}

// The driver's DCB filled with one byte value: Open must change exactly the
// fields of an 8N1 line without flow control and keep every other byte.
TEST(OpenLineSettings, ChangesOnlyTheLineFieldsOfTheReportedDcb) {
    // Zeros show that the needed bits are set, 0xFF that the unwanted ones are cleared, and 0x5A
    // does some of both.
    for (unsigned char fill : {0x00, 0xFF, 0x5A}) {
        SCOPED_TRACE(static_cast<int>(fill));
        ScriptedPlatform p;
        CallbackSink::Instance().Reset(nullptr);
        DCB reported;
        std::memset(&reported, fill, sizeof reported);
        p.comm.ReportDcb(reported);
        auto connection = std::make_shared<SerialConnection>(p.platform);
        SerialInfo info = TestInfo("COM3");
        info.baudCode = 13;
        connection->ApplyInfo(info);
        ASSERT_EQ(connection->Open(), 1);

        unsigned char expected[sizeof(DCB)];
        std::memset(expected, fill, sizeof expected);
        DWORD length = 28, rate = 115200, bits;
        std::memcpy(&bits, expected + 8, 4);
        // The mask clears parity checking, CTS and DSR output flow, DTR and RTS control, XON/XOFF
        // both ways and null stripping, then binary mode is set. DSR sensitivity, the error flags
        // and the reserved bits stay as reported. A fill of 0xFF gives 0xFFFFC4C1, 0x5A gives
        // 0x5A5A4041 and 0x00 gives 1.
        bits = (bits & 0xFFFFC4C1u) | 1u;
        // The length, the rate and the flag bits sit at offsets 0, 4 and 8 of the structure.
        // Writing them by offset builds the expected image without using the field names.
        std::memcpy(expected + 0, &length, 4);
        std::memcpy(expected + 4, &rate, 4);
        std::memcpy(expected + 8, &bits, 4);
        expected[18] = 8;  // ByteSize
        expected[19] = 0;  // Parity: none
        expected[20] = 0;  // StopBits: one

        ASSERT_EQ(sizeof(DCB), 28u);
        ASSERT_EQ(p.comm.SetStates().size(), 1u);
        DCB given = p.comm.SetStates()[0];
        // Comparing all 28 bytes also covers what Open must leave alone, such as the XON limits
        // and the special characters.
        EXPECT_EQ(std::memcmp(&given, expected, sizeof expected), 0);
        DWORD givenBits;
        std::memcpy(&givenBits, reinterpret_cast<const unsigned char*>(&given) + 8, 4);
        EXPECT_EQ(givenBits, bits);
        connection->Close();
    }
}

TEST(OpenLineSettings, StartsFromAZeroedDcbWhenTheStateCannotBeRead) {
    ScriptedPlatform p;
    CallbackSink::Instance().Reset(nullptr);
    DCB reported;
    // The 0xFF fill would show if anything of the unread state were used. Open normally keeps DSR
    // sensitivity and the XON limit as reported, so zeros there prove that it began from an empty
    // structure.
    std::memset(&reported, 0xFF, sizeof reported);
    p.comm.ReportDcb(reported);
    p.comm.FailNext("GetCommState", ERROR_NOT_READY);
    auto connection = std::make_shared<SerialConnection>(p.platform);
    connection->ApplyInfo(TestInfo("COM3"));
    ASSERT_EQ(connection->Open(), 1);
    ASSERT_EQ(p.comm.SetStates().size(), 1u);
    DCB given = p.comm.SetStates()[0];
    EXPECT_EQ(given.fBinary, 1u);
    EXPECT_EQ(given.fDsrSensitivity, 0u);
    EXPECT_EQ(given.XonLim, 0);
    EXPECT_EQ(given.EvtChar, 0);
    connection->Close();
}

// ---------------------------------------------------------------------------
// Workers and "OnConnect".

// "OnConnect" is raised once the port runs: after both workers have started.
TEST_F(ConnectionTest, OnConnectComesAfterBothWorkersHaveStarted) {
    SerialInfo info = TestInfo("COM3");
    // Both values are needed for a retry worker, and without one there would be no second start to
    // compare with.
    info.replyTimeout = 500;
    info.retryCount = 3;
    Apply(info);
    ASSERT_EQ(connection->Open(), 1);
    // Raised on the calling thread, before Open returns.
    ASSERT_EQ(sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT), 1);
    EXPECT_EQ(sink().States()[0].thread, ::GetCurrentThreadId());

    int receive = Index(p, "thread-start:receive");
    int onConnect = Index(p, "state:OnConnect");
    int retry = Index(p, "thread-start:retry");
    ASSERT_GE(receive, 0);
    EXPECT_GT(retry, receive);
    // The receive start was found at 0 or later and each position must be greater than the one
    // before, so this also proves that the other two entries exist.
    EXPECT_GT(onConnect, retry);
    auto starts = p.threads.Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].priority, THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(starts[1].priority, THREAD_PRIORITY_NORMAL);
}

TEST(OpenRetryWorker, StartedOnlyWhenTimeOutAndRetryCountAreBothSet) {
    struct Case {
        unsigned short timeout, count;
        bool retryWorker;
    };
    // Either value alone starts nothing, and 1/1 is the smallest pair that does.
    for (const Case& c : {Case{0, 0, false}, Case{500, 0, false}, Case{0, 3, false},
                          Case{500, 3, true}, Case{1, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.timeout) + "/" + std::to_string(c.count));
        ScriptedPlatform p;
        CallbackSink::Instance().Reset(nullptr);
        auto connection = std::make_shared<SerialConnection>(p.platform);
        SerialInfo info = TestInfo("COM3");
        info.replyTimeout = c.timeout;
        info.retryCount = c.count;
        connection->ApplyInfo(info);
        ASSERT_EQ(connection->Open(), 1);
        EXPECT_TRUE(connection->HasReceiveWorker());
        EXPECT_EQ(connection->HasRetryWorker(), c.retryWorker);
        EXPECT_EQ(p.threads.Starts().size(), c.retryWorker ? 2u : 1u);
        connection->Close();
    }
}

TEST_F(ConnectionTest, OpenOnAnOpenPortClosesItAndOpensAgain) {
    OpenIdle(500, 3);
    ASSERT_EQ(connection->Open(), 1);
    EXPECT_EQ(connection->GetConnected(), 1);
    EXPECT_EQ(p.comm.Opens().size(), 2u);
    EXPECT_EQ(p.comm.PortCloses(), 1);
    EXPECT_EQ(p.comm.LivePorts(), 1);
    EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT), 2);
    // Two workers for each of the two openings make 4 starts, while only the second pair may still
    // be running.
    EXPECT_EQ(p.threads.Starts().size(), 4u);
    EXPECT_EQ(p.threads.Running(), 2);
    EXPECT_TRUE(connection->HasRetryWorker());
}

// ---------------------------------------------------------------------------
// Close.

TEST_F(ConnectionTest, CloseOnAPortNotOpenReturnsAtOnce) {
    EXPECT_EQ(connection->Close(), 0);
    ASSERT_EQ(connection->Open(), 1);
    ASSERT_EQ(connection->Close(), 1);
    // These counts are taken after the real Close, so the repeated one must add neither a driver
    // call nor a 200 ms pause.
    int calls = static_cast<int>(p.comm.Calls().size());
    int pauses = p.sync.SleepCount(200);

    EXPECT_EQ(connection->Close(), 0);
    EXPECT_EQ(p.comm.CallsSince(calls), 0);
    EXPECT_EQ(p.sync.SleepCount(200), pauses);
}

// Stop, cancel, pause, close, join: the workers are told to stop and the
// wait ended before the pauses, the handle is closed after them, and both
// workers have ended before Close returns.
TEST_F(ConnectionTest, CloseStopsBothWorkersBeforeThePausesAndJoinsThemAfter) {
    OpenIdle(500, 3);
    // Opening the port has already logged a purge of its own. Searching from here finds only the
    // entries that Close adds.
    int from = p.log.Size();
    EXPECT_EQ(connection->Close(), 1);

    // Setting the mask to 0 is what ends a pending WaitCommEvent in Win32, so the receive worker
    // can notice that it has to stop.
    int maskCleared = Index(p, "SetCommMask(0x0)", from);
    int firstPause = Index(p, "Sleep(200)", from);
    int secondPause = Index(p, "Sleep(200)", firstPause + 1);
    int purge = Index(p, "PurgeComm(0xF)", from);
    int closed = Index(p, "ClosePort", from);
    int retryEnd = Index(p, "thread-end:retry", from);
    int receiveEnd = Index(p, "thread-end:receive", from);
    ASSERT_GE(maskCleared, 0);
    // These entries are in the log right after Close has returned, so both workers ended before
    // that. Their place among the other steps is left open.
    ASSERT_GE(retryEnd, 0);
    ASSERT_GE(receiveEnd, 0);
    EXPECT_LT(maskCleared, firstPause);
    EXPECT_LT(firstPause, secondPause);
    EXPECT_LT(secondPause, purge);
    EXPECT_LT(purge, closed);

    EXPECT_EQ(connection->GetConnected(), 0);
    EXPECT_FALSE(connection->HasReceiveWorker());
    EXPECT_FALSE(connection->HasRetryWorker());
    EXPECT_EQ(p.threads.Running(), 0);
    EXPECT_EQ(p.sync.LiveEvents(), 0);
    EXPECT_EQ(p.comm.LivePorts(), 0);
}

TEST_F(ConnectionTest, CloseHandleFailingReturnsZeroButLeavesThePortClosed) {
    OpenIdle(500, 3);
    p.comm.FailNext("ClosePort", ERROR_INVALID_HANDLE);
    // The 0 reports only the failed handle close. The workers and events are gone all the same,
    // and the port can be opened again without another Close.
    EXPECT_EQ(connection->Close(), 0);
    EXPECT_EQ(connection->GetConnected(), 0);
    EXPECT_EQ(p.threads.Running(), 0);
    EXPECT_FALSE(connection->HasReceiveWorker());
    EXPECT_FALSE(connection->HasRetryWorker());
    EXPECT_EQ(p.sync.LiveEvents(), 0);
    EXPECT_EQ(connection->Open(), 1);
}

// A host callback on one of the connection's own workers that closes or
// reopens its port: the call must not wait for the thread it runs on.
struct CallFromCallback {
    const char* name;
    unsigned short timeout, count;
    std::function<int(SerialConnection&)> call;
    // The call's own result is kept apart from the state it leaves: Close and Open both return 1,
    // but only Open leaves the port connected.
    int expected;
    int connectedAfter;
};

class CallbackOnWorker : public ConnectionTest,
                         public ::testing::WithParamInterface<CallFromCallback> {};

TEST_P(CallbackOnWorker, FromTheReceiveWorkerReturnsWithoutWaitingForItself) {
    const CallFromCallback& c = GetParam();
    OpenIdle(c.timeout, c.count);
    // The id is taken before the callback runs, because a reopening starts a new receive worker
    // that would then be the last one at this priority.
    DWORD receiver = p.threads.LastThreadId(kReceive);
    // Close and Open return 0 or 1, so -1 can only mean that the callback has not finished its
    // call yet.
    std::atomic<int> result{-1};
    std::atomic<bool> once{false};
    SerialConnection* self = connection.get();
    sink().SetRecvHook([&](const SerialData&) {
        // Only the first delivery makes the call. After a reopening the same hook also runs for
        // the new worker's byte, and would otherwise close or reopen the port again.
        if (once.exchange(true)) return;
        result.store(c.call(*self));
    });
    p.comm.PushBytes({1, 2, 3});

    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), c.expected);
    EXPECT_EQ(connection->GetConnected(), c.connectedAfter);
    // The worker that ran the callback ends once it has returned.
    ASSERT_TRUE(WaitUntil([&] {
        // A reopened port has a second thread of the same name, so the entry must match the old
        // worker's id as well.
        for (const auto& entry : p.log.Snapshot()) {
            if (entry.what == "thread-end:receive" && entry.thread == receiver) return true;
        }
        return false;
    }));
    if (c.connectedAfter == 1) {
        EXPECT_TRUE(connection->HasReceiveWorker());
        EXPECT_EQ(connection->HasRetryWorker(), c.count != 0);
        EXPECT_EQ(sink().StateCount(TEVSERIAL_EVENT_ON_CONNECT), 2);
        // The new receive worker delivers.
        ASSERT_TRUE(p.comm.WaitForPendingWait(5000));
        p.comm.PushBytes({9});
        // The 3 bytes from before the call and the 1 byte after it make 4.
        EXPECT_TRUE(WaitUntil([&] { return sink().ReceivedBytes() == 4; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallbackOnWorker,
    ::testing::Values(
        CallFromCallback{"Close", 0, 0, [](SerialConnection& c) { return c.Close(); }, 1, 0},
        CallFromCallback{"CloseWithRetries", 500, 3,
                         [](SerialConnection& c) { return c.Close(); }, 1, 0},
        CallFromCallback{"Open", 0, 0, [](SerialConnection& c) { return c.Open(); }, 1, 1},
        CallFromCallback{"OpenWithRetries", 500, 3, [](SerialConnection& c) { return c.Open(); },
                         1, 1},
        CallFromCallback{"CloseThenOpen", 500, 3,
                         [](SerialConnection& c) {
                             int closed = c.Close();
                             // Open runs only if Close returned 1. A failed Close gives 0, which
                             // does not match the expected 1.
                             return closed == 1 ? c.Open() : 0;
                         },
                         1, 1}),
    [](const ::testing::TestParamInfo<CallFromCallback>& info) { return info.param.name; });

TEST_F(ConnectionTest, CloseFromRetryOverOnTheRetryWorkerReturns) {
    // One retry after 100 ms means that the first expiry sends the frame again and the second
    // raises "Retry Over".
    OpenIdle(100, 1);
    std::atomic<int> result{-1};
    std::atomic<bool> once{false};
    SerialConnection* self = connection.get();
    sink().SetStateHook([&](const SerialData& record) {
        // The hook sees other state events as well, and closing on one of those would not test the
        // retry worker.
        if (static_cast<const StateEvent*>(record.data)->code != TEVSERIAL_EVENT_RETRY_OVER) return;
        if (once.exchange(true)) return;
        result.store(self->Close());
    });
    SerialData frame{};
    frame.command = 'A';
    frame.length = 1;
    unsigned char byte = 0x55;
    frame.data = &byte;
    ASSERT_EQ(connection->Send(frame), 1);
    p.clock.Advance(100);
    // The clock moves on only once the first retry has been counted. A single step of 200 ms could
    // be taken as one expiry, and "Retry Over" would not follow.
    ASSERT_TRUE(WaitUntil([&] { return connection->RetryCounter() >= 1; }));
    p.clock.Advance(100);

    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(connection->GetConnected(), 0);
    // Close ran on the retry worker and could not wait for it there, so that thread ends only
    // after the callback has returned.
    EXPECT_TRUE(p.threads.WaitForEnd(kRetry, 5000));
    EXPECT_TRUE(p.threads.WaitForEnd(kReceive, 5000));
}

}  // namespace
