// Bad input at the boundary: null pointers, odd names, settings and frame
// fields at their edges. Each case gives its defined result, writes nothing it
// should not, and leaves the library usable. COM numbers: 59 (far end 159).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

constexpr DWORD kMarker = 0xC0DEF00Du;

class BadInput : public tevtest::DllSuite {
protected:
    void TearDown() override { Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); }

    // After every case: a normal port still adds, connects, sends and receives.
    static void ExpectUsable() {
        DllPort port(Api(), 59, 159, 0);
        ASSERT_TRUE(port.Add()) << port.Error();
        ASSERT_EQ(1, port.Connect());
        ASSERT_EQ(1, port.Send('Q', 1, "ping"));
        EXPECT_TRUE(port.Far().WaitForBytes(4, 3000));
        ASSERT_EQ(4u, port.Far().Write("pong"));
        EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(4, 3000));
        EXPECT_EQ(1, port.Disconnect());
    }
};

struct PointerCase {
    const char* what;
    std::function<int()> call;
    int result;
    DWORD lastError;  // kMarker: the call must leave the last-error value alone
};

TEST_F(BadInput, NullPointersGiveTheirDefinedResultAndWriteNothing) {
    ASSERT_EQ(1, Api().AddSerialInfo(tevtest::InfoFor("COM59")));
    SerialInfo untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    SerialInfo out = untouched;
    unsigned char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    SerialInfo nullName = tevtest::InfoFor(nullptr);
    SerialData nullData{};
    nullData.portName = "COM59";
    nullData.length = 5;
    SerialData nullLongData{};
    nullLongData.portName = "COM59";
    nullLongData.command = 'L';
    nullLongData.longLength = 5;

    const PointerCase cases[] = {
        {"GetSerialInfo null record", [&] { return Api().GetSerialInfo("COM59", 0, nullptr); }, 0, kMarker},
        {"GetSerialInfo null name", [&] { return Api().GetSerialInfo(nullptr, 0, &out); }, 0, kMarker},
        {"GetSerialInfo unknown name", [&] { return Api().GetSerialInfo("COM599", 0, &out); }, 0, kMarker},
        {"SetSerialInfo null name", [&] { return Api().SetSerialInfo(nullptr, 0, nullName); }, 0, kMarker},
        {"Connect null name", [&] { return Api().Connect(nullName); }, 0, kMarker},
        {"Disconnect null name", [&] { return Api().Disconnect(nullName); }, 0, kMarker},
        {"GetConnected null name", [&] { return Api().GetConnected(nullName); }, 0, kMarker},
        {"SetRecvProc null name", [&] { return Api().SetRecvProc(nullName); }, 0, kMarker},
        {"SetStateProc null name", [&] { return Api().SetStateProc(nullName); }, 0, kMarker},
        {"SetTimeOut null name", [&] { return Api().SetTimeOut(nullName); }, 0, kMarker},
        {"GetTimeOut null name", [&] { return Api().GetTimeOut(nullName); }, 0, kMarker},
        {"SetRetryCount null name", [&] { return Api().SetRetryCount(nullName); }, 0, kMarker},
        {"GetRetryCount null name", [&] { return Api().GetRetryCount(nullName); }, 0, kMarker},
        {"DeleteSerialInfo null name", [&] { return Api().DeleteSerialInfo(nullName); }, 0, kMarker},
        {"SendData null name", [&] {
             SerialData data{};
             return Api().SendData(data);
         }, 0, kMarker},
        {"SendData null data, length 5 (port closed)", [&] { return Api().SendData(nullData); }, 0, kMarker},
        {"GetLibraryInfo null", [&] { return Api().GetLibraryInfo(nullptr); }, 0, kMarker},
        {"GetPortList null", [&] { return Api().GetPortList(nullptr, 0); }, 0, ERROR_INVALID_PARAMETER},
        {"GetLibraryInfo writes bytes 2..6 only", [&] { return Api().GetLibraryInfo(bytes); }, 2, kMarker},
    };
    for (const PointerCase& c : cases) {
        SCOPED_TRACE(c.what);
        ::SetLastError(kMarker);
        EXPECT_EQ(c.result, c.call());
        EXPECT_EQ(c.lastError, ::GetLastError());
    }
    EXPECT_EQ(0, std::memcmp(&out, &untouched, sizeof out)) << "GetSerialInfo wrote into the record";
    const unsigned char expectedBytes[7] = {1, 2, 0, 2, 6, 4, 28};
    EXPECT_EQ(0, std::memcmp(bytes, expectedBytes, sizeof bytes));
    EXPECT_EQ(1, Api().GetSerialCount());

    // A null name is the empty name: it takes a slot nobody can reach.
    ASSERT_EQ(1, Api().AddSerialInfo(nullName));
    EXPECT_EQ(2, Api().GetSerialCount());
    EXPECT_EQ(0, Api().Connect(nullName));

    // On an open port, null data with a length sends nothing and raises nothing.
    DllPort port(Api(), 59, 159, 1);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    for (const SerialData* data : {&nullData, &nullLongData}) {
        ::SetLastError(kMarker);
        EXPECT_EQ(0, Api().SendData(*data));
        EXPECT_EQ(kMarker, ::GetLastError());
    }
    ::Sleep(100);
    EXPECT_EQ(0u, port.Far().ReceivedCount());
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_SEND_DATA));
    EXPECT_EQ(1, port.Disconnect());
    EXPECT_EQ(1, port.Delete());
    EXPECT_EQ(1, Api().DeleteSerialInfo(tevtest::InfoFor("ALL")));
    ExpectUsable();
}

// Names that are not serial ports. Whatever the system makes of them, Connect
// reports it consistently, raises "OnConnect" only when it opened, creates
// nothing, and the port can be closed and deleted.
TEST_F(BadInput, NamesOfOtherDevicesOpenCleanlyOrFailCleanly) {
    std::string scratch = tevrig::Env("TEV_BINARY_DIR");
    if (scratch.empty()) scratch = "/tmp";
    const std::string filePath =
        tevrig::WindowsPathOf(scratch + "/bad-input-" + std::to_string(::GetCurrentProcessId()) + ".txt");
    ::DeleteFileA(filePath.c_str());
    const std::string names[] = {
        "",
        std::string(300, 'A'),
        "COM" + std::string(297, '9'),
        "NUL",
        "CON",
        filePath,
    };
    CallbackRecorder& recorder = CallbackRecorder::Slot(2);
    for (const std::string& name : names) {
        SCOPED_TRACE("name \"" + name.substr(0, 40) + "\" (" + std::to_string(name.size()) + " chars)");
        recorder.Clear();
        SerialInfo info = tevtest::InfoFor(name.c_str());
        info.baudCode = 7;
        info.stateProc = recorder.StateCallback();
        ASSERT_EQ(1, Api().AddSerialInfo(info));
        int opened = Api().Connect(info);
        EXPECT_TRUE(opened == 0 || opened == 1) << opened;
        EXPECT_EQ(name.empty() ? 0 : opened, Api().GetConnected(info));
        EXPECT_EQ(static_cast<std::size_t>(opened), recorder.CountStates(TEVSERIAL_EVENT_ON_CONNECT));
        EXPECT_EQ(opened, Api().Disconnect(info));
        if (!name.empty()) {
            SerialInfo read{};
            Api().GetSerialInfo(name.c_str(), 0, &read);
            ASSERT_NE(nullptr, read.portName);
            EXPECT_EQ(name, read.portName) << "the name is kept whole";
            EXPECT_EQ(1, Api().DeleteSerialInfo(info));
        }
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(filePath.c_str())) << "a file was created";
    }
    EXPECT_EQ(1, Api().DeleteSerialInfo(tevtest::InfoFor("ALL")));
    ExpectUsable();
}

// baudCode outside 1..16 would mean 0 bits per second, a hang-up: Windows
// drivers refuse it and Wine would drop the line and report success. Connect
// refuses it on every system, raises nothing, and the device stays free.
TEST_F(BadInput, BaudCodesOutsideTheTableAreRefused) {
    for (unsigned char code : {0, 17, 255}) {
        SCOPED_TRACE("baudCode " + std::to_string(code));
        DllPort port(Api(), 59, 159, 0);
        port.Info().baudCode = code;
        ASSERT_TRUE(port.Add()) << port.Error();
        EXPECT_EQ(0, port.Connect());
        EXPECT_EQ(0, port.Connected());
        EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT));
        EXPECT_EQ(0, port.Send('Q', 1, "x"));
        EXPECT_EQ(0, port.Disconnect());
        SerialInfo normal = port.Info();
        normal.baudCode = 7;
        ASSERT_EQ(1, Api().SetSerialInfo(port.Info().portName, 0, normal));
        EXPECT_EQ(1, port.Connect()) << "the device is free";
        // Stored while open, the code is refused at the next Connect, which
        // closes the port first: it is left closed, not open at the old speed.
        ASSERT_EQ(1, Api().SetSerialInfo(port.Info().portName, 0, port.Info()));
        EXPECT_EQ(0, port.Connect());
        EXPECT_EQ(0, port.Connected());
        EXPECT_EQ(0, port.Disconnect());
        ASSERT_EQ(1, Api().SetSerialInfo(port.Info().portName, 0, normal));
        EXPECT_EQ(1, port.Connect()) << "the device is free again";
        EXPECT_EQ(1, port.Disconnect());
    }
    ExpectUsable();
}

TEST_F(BadInput, NotifyModesOtherThanZeroAndOne) {
    for (unsigned char mode : {2, 255}) {
        SCOPED_TRACE("notifyMode " + std::to_string(mode));
        {
            // Refused by the setters: the callbacks registered before stay.
            DllPort port(Api(), 59, 159, 0);
            ASSERT_TRUE(port.Add()) << port.Error();
            SerialInfo bad = port.Info();
            bad.notifyMode = mode;
            bad.recvProc = nullptr;
            bad.stateProc = nullptr;
            EXPECT_EQ(0, Api().SetRecvProc(bad));
            EXPECT_EQ(0, Api().SetStateProc(bad));
            ASSERT_EQ(1, port.Connect());
            EXPECT_EQ(1u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT));
            ASSERT_EQ(3u, port.Far().Write("abc"));
            EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(3, 3000));
            EXPECT_EQ(1, port.Disconnect());
        }
        {
            // Stored as given by AddSerialInfo: both callbacks are silent.
            DllPort port(Api(), 59, 159, 0);
            port.Info().notifyMode = mode;
            ASSERT_TRUE(port.Add()) << port.Error();
            SerialInfo read{};
            Api().GetSerialInfo(port.Info().portName, 0, &read);
            EXPECT_EQ(mode, read.notifyMode);
            ASSERT_EQ(1, port.Connect());
            ASSERT_EQ(3u, port.Far().Write("abc"));
            ASSERT_EQ(1, port.Send('Q', 1, "x"));
            EXPECT_TRUE(port.Far().WaitForBytes(1, 3000));
            ::Sleep(200);
            EXPECT_EQ(0u, port.Recorder().ReceivedByteCount());
            EXPECT_TRUE(port.Recorder().States().empty());
            EXPECT_EQ(1, port.Disconnect());
        }
    }
    ExpectUsable();
}

struct LengthCase {
    const char* what;
    unsigned char command;
    unsigned short length;
    unsigned int longLength;
    std::size_t bytesSent;
};

// The frame length comes from length, or from longLength when command is 'L';
// the data pointer always holds enough bytes for the larger of the two.
TEST_F(BadInput, FrameLengthsAtTheirEdges) {
    const LengthCase cases[] = {
        {"length 0", 'Q', 0, 0, 0},
        {"length 65535", 'Q', 65535, 0, 65535},
        {"'L' with longLength 0 and length 7", 'L', 7, 0, 0},
        {"'l' with longLength 5 and length 0", 'l', 0, 5, 0},
        {"'L' with longLength 70000", 'L', 3, 70000, 70000},
    };
    std::vector<char> payload(70000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    DllPort port(Api(), 59, 159, 0);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.what);
        port.Far().ClearReceived();
        port.Recorder().Clear();
        SerialData frame{};
        frame.portName = port.Info().portName;
        frame.command = c.command;
        frame.length = c.length;
        frame.longLength = c.longLength;
        frame.data = payload.data();
        EXPECT_EQ(1, Api().SendData(frame));
        EXPECT_EQ(1u, port.Recorder().CountStates(TEVSERIAL_EVENT_SEND_DATA));
        if (c.bytesSent > 0) {
            EXPECT_TRUE(port.Far().WaitForBytes(c.bytesSent, 10000));
        }
        ::Sleep(100);
        std::vector<std::uint8_t> got = port.Far().Received();
        ASSERT_EQ(c.bytesSent, got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin(),
                               [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    }
    EXPECT_EQ(1, port.Disconnect());
    ExpectUsable();
}

// Received records carry the command and tag of the last frame sent (the
// default command while that command is 0), at every edge value.
TEST_F(BadInput, FrameCommandAndTagAtTheirEdges) {
    struct Edge {
        unsigned char command;
        unsigned short tag;
    };
    const Edge edges[] = {{0, 0}, {0xFF, 0xFFFF}, {0, 0xFFFF}, {0xFF, 0}, {'L', 0x8000}};
    DllPort port(Api(), 59, 159, 0);
    port.Info().defaultCommand = 0x5A;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    for (const Edge& e : edges) {
        SCOPED_TRACE("command " + std::to_string(e.command) + " tag " + std::to_string(e.tag));
        port.Far().ClearReceived();
        port.Recorder().Clear();
        ASSERT_EQ(1, port.Send(e.command, e.tag, "z"));
        EXPECT_TRUE(port.Far().WaitForBytes(1, 3000));
        ASSERT_EQ(1u, port.Far().Write("r"));
        ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(1, 3000));
        std::vector<CallbackRecorder::Received> records = port.Recorder().ReceivedRecords();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(e.command != 0 ? e.command : 0x5A, records[0].record.command);
        EXPECT_EQ(e.tag, records[0].record.frameTag);
        EXPECT_EQ(1, records[0].record.length);
    }
    EXPECT_EQ(1, port.Disconnect());
    ExpectUsable();
}

}  // namespace
