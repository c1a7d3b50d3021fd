// Network ports through the built DLL: "tcp://" and "rfc2217://" names
// served by Debian's ser2net on loopback from the near pty of a rig pair,
// whose far end plays the device; a scripted hostile Telnet server; names
// that must be refused. Everything a COM port does is asserted the same way
// here: blocks, frames, re-sends, events and their order, closes.
// COM numbers of this executable: 530..539 (far ends 630..639).
#include "dll_suite.h"
#include "line_record.h"
#include "rig/dll_port.h"
#include "rig/network_rig.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;
using tevrig::Ser2Net;

class NetworkPorts : public tevtest::DllSuite {};

std::vector<std::uint8_t> Bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::string AllByteValues(int times) {
    std::string bytes;
    for (int t = 0; t < times; ++t) {
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

std::vector<std::uint16_t> Codes(DllPort& port) {
    std::vector<std::uint16_t> codes;
    for (const auto& state : port.Recorder().States()) codes.push_back(state.code);
    return codes;
}

// The pair up, ser2net serving its near pty, the port named after the
// server and registered.
::testing::AssertionResult Serve(DllPort& port, std::unique_ptr<Ser2Net>& server, Ser2Net::Protocol protocol,
                                 const std::string& termiosLog = "") {
    if (!port.Pair().Start()) return ::testing::AssertionFailure() << port.Pair().Error();
    server = std::make_unique<Ser2Net>(port.Pair().NearPty(), protocol);
    if (!termiosLog.empty()) server->LogLineSettings(termiosLog);
    if (!server->Start()) return ::testing::AssertionFailure() << server->Error();
    port.SetName(server->Name());
    if (!port.Add()) return ::testing::AssertionFailure() << port.Error();
    return ::testing::AssertionSuccess();
}

// ser2net opens its device only once a client has connected, and empties
// it then: what the device writes before that is lost to the server, not to
// the library. A frame that has reached the device shows the path is up.
::testing::AssertionResult Settle(DllPort& port) {
    if (port.Send('L', 0, "?") != 1) return ::testing::AssertionFailure() << "the probe was not sent";
    if (!port.Far().WaitForBytes(1, 5000)) return ::testing::AssertionFailure() << "the probe did not arrive";
    port.Far().ClearReceived();
    return ::testing::AssertionSuccess();
}

TEST_F(NetworkPorts, NamesThatCannotBeUsedAreRefusedWithTheirReason) {
    struct Row {
        const char* name;
        std::vector<int> errors;
    };
    const Row rows[] = {
        {"tcp://127.0.0.1", {ERROR_INVALID_NAME}},
        {"tcp://127.0.0.1:0", {ERROR_INVALID_NAME}},
        {"tcp://127.0.0.1:65536", {ERROR_INVALID_NAME}},
        {"tcp://::1:4000", {ERROR_INVALID_NAME}},
        {"tcp://[::1:4000", {ERROR_INVALID_NAME}},
        {"udp://127.0.0.1:4000", {ERROR_NOT_SUPPORTED}},
        {"tcp://no-such-host.invalid:4000", {WSAHOST_NOT_FOUND, WSANO_DATA, WSATRY_AGAIN}},
        // Port 9 of loopback (discard): nothing listens there on the rig.
        {"tcp://127.0.0.1:9", {WSAECONNREFUSED}},
        {"rfc2217://[::1]:9", {WSAECONNREFUSED, WSAEADDRNOTAVAIL, WSAEAFNOSUPPORT}},
    };
    CallbackRecorder& recorder = CallbackRecorder::Slot(0);
    recorder.Clear();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SerialInfo info{};
        info.portName = row.name;
        info.baudCode = 7;
        info.stateProc = recorder.StateCallback();
        ASSERT_EQ(1, Api().AddSerialInfo(info));
        double began = tevrig::NowMs();
        EXPECT_EQ(0, tevrig::ReturnsWithin("Connect", [&] { return Api().Connect(info); }));
        EXPECT_LT(tevrig::NowMs() - began, 3000 + 2000) << "the connect time-out bounds it";
        int error = Api().GetPortError(row.name);
        EXPECT_NE(row.errors.end(), std::find(row.errors.begin(), row.errors.end(), error)) << error;
        EXPECT_EQ(0, Api().GetConnected(info));
        EXPECT_EQ(1, Api().DeleteSerialInfo(info));
    }
    EXPECT_TRUE(recorder.States().empty()) << "a port that did not open raises nothing";
}

TEST_F(NetworkPorts, StreamsArriveWholeAndFramesGoOutExactlyOverBothProtocols) {
    for (Ser2Net::Protocol protocol : {Ser2Net::Protocol::RawTcp, Ser2Net::Protocol::Rfc2217}) {
        bool telnet = protocol == Ser2Net::Protocol::Rfc2217;
        SCOPED_TRACE(telnet ? "rfc2217" : "tcp");
        DllPort port(Api(), telnet ? 531 : 530, telnet ? 631 : 630, 0);
        std::unique_ptr<Ser2Net> server;
        ASSERT_TRUE(Serve(port, server, protocol));
        ASSERT_EQ(1, port.Connect());
        EXPECT_EQ(1, port.Connected());
        EXPECT_EQ(0, Api().GetPortError(port.Info().portName));
        ASSERT_TRUE(Settle(port));

        // Every byte value, 0xFF among them, in a stream longer than a block.
        std::string stream = AllByteValues(8) + tevrig::Pattern(20000, 7);
        ASSERT_EQ(stream.size(), port.Far().Write(stream));
        ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(stream.size(), 10000))
            << port.Recorder().ReceivedByteCount() << " of " << stream.size();
        ::Sleep(200);
        EXPECT_EQ(Bytes(stream), port.Recorder().ReceivedBytes());
        DWORD receiveThread = 0;
        for (const auto& record : port.Recorder().ReceivedRecords()) {
            EXPECT_LE(record.bytes.size(), 8193u);
            EXPECT_TRUE(record.zeroBehind);
            EXPECT_EQ(record.bytes.size(), record.record.length);
            if (receiveThread == 0) receiveThread = record.threadId;
            EXPECT_EQ(receiveThread, record.threadId) << "every block on the port's receive thread";
        }
        EXPECT_NE(::GetCurrentThreadId(), receiveThread);

        std::string frame = "\xFF\xFF" + AllByteValues(1) + "\xFF";
        ASSERT_EQ(1, port.Send('L', 3, frame));
        ASSERT_TRUE(port.Far().WaitForBytes(frame.size(), 5000));
        ::Sleep(200);
        EXPECT_EQ(Bytes(frame), port.Far().Received()) << "0xFF doubled on the wire and undoubled by the server";

        double began = tevrig::NowMs();
        EXPECT_EQ(1, port.Disconnect());
        double took = tevrig::NowMs() - began;
        EXPECT_GE(took, 390) << "the two pauses of a close";
        EXPECT_LT(took, 4000);
        EXPECT_EQ(Codes(port), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_SEND_DATA,
                                                           TEVSERIAL_EVENT_SEND_DATA}));
        // The server takes a new connection once the old one is gone. (Only
        // the way to the device is checked: ser2net 4.3 on a pty now and then
        // leaves the device's bytes of a second connection unread; ss shows
        // it sending none.)
        ASSERT_EQ(1, port.Connect());
        EXPECT_TRUE(Settle(port));
    }
}

// A host name: looked up, and each address tried in turn (localhost may
// give ::1 first, where ser2net does not listen).
TEST_F(NetworkPorts, AHostNameConnectsThroughWhicheverAddressAnswers) {
    DllPort port(Api(), 539, 639, 0);
    std::unique_ptr<Ser2Net> server;
    ASSERT_TRUE(Serve(port, server, Ser2Net::Protocol::RawTcp));
    std::string name = "tcp://localhost:" + std::to_string(server->Port());
    port.Delete();
    port.SetName(name);
    ASSERT_EQ(1, Api().AddSerialInfo(port.Info()));
    ASSERT_EQ(1, port.Connect()) << Api().GetPortError(name.c_str());
    ASSERT_TRUE(Settle(port));
    ASSERT_EQ(3u, port.Far().Write("abc"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(3, 3000));
    EXPECT_EQ(1, port.Disconnect());
    EXPECT_EQ(1, Api().DeleteSerialInfo(port.Info()));
}

TEST_F(NetworkPorts, ASilentDeviceGetsItsResendsAndRetryOver) {
    DllPort port(Api(), 532, 632, 0);
    port.Info().replyTimeout = 300;
    port.Info().retryCount = 2;
    std::unique_ptr<Ser2Net> server;
    ASSERT_TRUE(Serve(port, server, Ser2Net::Protocol::Rfc2217));
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1, port.Send(0x50, 1, "P\xFFNG"));
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, 1, 10000));
    ::Sleep(300);
    EXPECT_EQ(Bytes("P\xFFNGP\xFFNGP\xFFNG"), port.Far().Received()) << "the frame and two re-sends";
    // An answer ends the waiting.
    ASSERT_EQ(1, port.Send(0x50, 2, "Q"));
    ASSERT_EQ(1u, port.Far().Write("A"));
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(1, 3000));
    std::size_t overs = port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER);
    ::Sleep(1000);
    EXPECT_EQ(overs, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    EXPECT_EQ(Bytes("P\xFFNGP\xFFNGP\xFFNGQ"), port.Far().Received());
}

// What ser2net set on the tty, one line a setting, last first.
std::string LastSetting(const std::string& log) {
    std::string text = tevrig::ReadScratchFile(log);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

TEST_F(NetworkPorts, Rfc2217CarriesTheLineAndRawTcpRefusesToChangeIt) {
    std::string log = tevrig::ScratchFile("termios-533.log");
    tevrig::RemoveScratchFile(log);
    DllPort port(Api(), 533, 633, 0);
    std::unique_ptr<Ser2Net> server;
    ASSERT_TRUE(Serve(port, server, Ser2Net::Protocol::Rfc2217, log));
    const char* name = port.Info().portName;
    LineSettings line = tevtest::Line(7, TEVSERIAL_PARITY_EVEN, TEVSERIAL_STOP_BITS_1);
    ASSERT_EQ(1, Api().SetLineSettings(name, &line));
    ASSERT_EQ(1, port.Connect());
    EXPECT_TRUE(tevrig::WaitFor([&] { return LastSetting(log).rfind("cs7 parenb -parodd -cstopb -crtscts", 0) == 0; }, 5000))
        << LastSetting(log);

    // On the open port: 8O2 with RTS/CTS.
    line = tevtest::Line(8, TEVSERIAL_PARITY_ODD, TEVSERIAL_STOP_BITS_2, TEVSERIAL_FLOW_RTS_CTS);
    ASSERT_EQ(1, Api().SetLineSettings(name, &line));
    EXPECT_TRUE(tevrig::WaitFor([&] { return LastSetting(log).rfind("cs8 parenb parodd cstopb crtscts", 0) == 0; }, 5000))
        << LastSetting(log);
    // Data still flows both ways after the changes.
    ASSERT_EQ(1, port.Send('L', 1, "abc"));
    EXPECT_TRUE(port.Far().WaitForBytes(3, 3000));
    unsigned int status = 0;
    EXPECT_EQ(1, Api().GetModemStatus(name, &status));

    DllPort raw(Api(), 534, 634, 1);
    std::unique_ptr<Ser2Net> rawServer;
    ASSERT_TRUE(Serve(raw, rawServer, Ser2Net::Protocol::RawTcp));
    const char* rawName = raw.Info().portName;
    ASSERT_EQ(1, raw.Connect());
    line = tevtest::Line(7, TEVSERIAL_PARITY_EVEN, TEVSERIAL_STOP_BITS_1);
    EXPECT_EQ(0, Api().SetLineSettings(rawName, &line));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, Api().GetPortError(rawName));
    EXPECT_EQ(0, Api().SetModemLines(rawName, 1, 1));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, Api().GetPortError(rawName));
    EXPECT_EQ(0, Api().GetModemStatus(rawName, &status));
    // The rest works.
    ASSERT_EQ(1, raw.Send('L', 1, "xyz"));
    EXPECT_TRUE(raw.Far().WaitForBytes(3, 3000));
    EXPECT_EQ(1, raw.Connected());
}

TEST_F(NetworkPorts, TheServerKilledAndStartedAgainIsADeviceGoneAndBack) {
    DllPort port(Api(), 535, 635, 0);
    std::unique_ptr<Ser2Net> server;
    ASSERT_TRUE(Serve(port, server, Ser2Net::Protocol::Rfc2217));
    const char* name = port.Info().portName;
    LineWatch watch = tevtest::Watch(TEVSERIAL_WATCH_DEVICE, 1, 200);
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    ASSERT_EQ(1, port.Connect());
    ASSERT_TRUE(Settle(port));
    ASSERT_EQ(1u, port.Far().Write("a"));
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(1, 3000));

    ASSERT_TRUE(server->Stop(true));
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_DEVICE_GONE, 1, 5000));
    EXPECT_EQ(0, port.Connected());
    EXPECT_EQ(0, port.Send(0, 1, "lost"));
    ::Sleep(800);
    EXPECT_EQ(1u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT)) << "refused attempts stay quiet";

    ASSERT_TRUE(server->Start()) << server->Error();
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_ON_CONNECT, 2, 5000));
    EXPECT_EQ(1, port.Connected());
    EXPECT_EQ(Codes(port), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_SEND_DATA,
                                                       TEVSERIAL_EVENT_DEVICE_GONE, TEVSERIAL_EVENT_DEVICE_BACK,
                                                       TEVSERIAL_EVENT_ON_CONNECT}));
    ASSERT_TRUE(Settle(port));
    ASSERT_EQ(2u, port.Far().Write("bc"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(3, 3000));
    EXPECT_EQ(Bytes("abc"), port.Recorder().ReceivedBytes());
    port.Far().ClearReceived();
    ASSERT_EQ(1, port.Send('L', 2, "ping"));
    EXPECT_TRUE(port.Far().WaitForBytes(4, 3000));

    // Killed again, and Disconnect while the port waits to come back.
    ASSERT_TRUE(server->Stop(true));
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_DEVICE_GONE, 2, 5000));
    EXPECT_EQ(0, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }, 6000));
    ASSERT_TRUE(server->Start()) << server->Error();
    ::Sleep(800);
    EXPECT_EQ(0, port.Connected()) << "Disconnect stopped the re-opening";
}

TEST_F(NetworkPorts, ModemLinesGoOverRfc2217BothWays) {
    DllPort port(Api(), 536, 636, 0);
    std::unique_ptr<Ser2Net> server;
    ASSERT_TRUE(Serve(port, server, Ser2Net::Protocol::Rfc2217));
    const char* name = port.Info().portName;
    DWORD seen = 0;
    if (!port.Far().ModemStatus(&seen)) GTEST_SKIP() << "the ptys have no modem lines in this run";
    LineWatch watch = tevtest::Watch(TEVSERIAL_WATCH_MODEM_LINES);
    ASSERT_EQ(1, Api().SetLineWatch(name, &watch));
    ASSERT_EQ(1, port.Connect());
    // The device's DTR and RTS, on since it opened, are known once Connect
    // has returned: no event, as on a COM port.
    unsigned int status = 0;
    ASSERT_EQ(1, Api().GetModemStatus(name, &status));
    EXPECT_EQ(TEVSERIAL_MODEM_CTS | TEVSERIAL_MODEM_DSR | TEVSERIAL_MODEM_DCD, status);

    // DTR and RTS of the port, as the device sees them.
    ASSERT_EQ(1, Api().SetModemLines(name, 0, 1));
    EXPECT_TRUE(tevrig::WaitFor([&] { return port.Far().ModemStatus(&seen) && (seen & MS_DSR_ON) == 0 && (seen & MS_CTS_ON) != 0; }, 5000)) << seen;
    ASSERT_EQ(1, Api().SetModemLines(name, 1, 0));
    EXPECT_TRUE(tevrig::WaitFor([&] { return port.Far().ModemStatus(&seen) && (seen & MS_DSR_ON) != 0 && (seen & MS_CTS_ON) == 0; }, 5000)) << seen;

    // The device's RTS, as the port sees it: CTS, and a "Modem Lines" event.
    ASSERT_TRUE(port.Far().SetLine(CLRRTS));
    EXPECT_TRUE(tevrig::WaitFor([&] { return Api().GetModemStatus(name, &status) == 1 && (status & TEVSERIAL_MODEM_CTS) == 0; }, 5000)) << status;
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_MODEM_LINES, 1, 5000));
    auto states = port.Recorder().States();
    EXPECT_EQ(TEVSERIAL_MODEM_DSR | TEVSERIAL_MODEM_DCD, states.back().record.infoValue1) << "the lines now";
    EXPECT_EQ(TEVSERIAL_MODEM_CTS, states.back().record.infoValue2) << "the lines that changed";
    ASSERT_TRUE(port.Far().SetLine(SETRTS));
    EXPECT_TRUE(tevrig::WaitFor([&] { return Api().GetModemStatus(name, &status) == 1 && (status & TEVSERIAL_MODEM_CTS) != 0; }, 5000)) << status;
    EXPECT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_MODEM_LINES, 2, 5000)) << [&] {
        std::string seen;
        for (const auto& state : port.Recorder().States()) {
            seen += std::to_string(state.code) + ":" + std::to_string(state.record.infoValue1) + "/" +
                    std::to_string(state.record.infoValue2) + " @" + std::to_string(static_cast<int>(state.atMs)) + " ";
        }
        return seen + " now @" + std::to_string(static_cast<int>(tevrig::NowMs()));
    }();
}

std::string Raw(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST_F(NetworkPorts, AHostileServersNegotiationNeverBecomesDataNorEatsIt) {
    // Data with protocol wedged in everywhere, cut into pieces of one to
    // a few bytes so that every sequence is split across reads.
    std::string script;
    std::string data;
    auto both = [&](const std::string& bytes) { script += bytes; data += bytes; };
    both("start:");
    script += Raw({255, 253, 99, 255, 251, 98, 255, 254, 0, 255, 252, 3});  // options it asks and drops
    both(Raw({255}));
    script += Raw({255});  // an escaped 0xFF
    script += Raw({255, 250, 44, 107, 0xF0, 255, 240});           // modem state
    script += Raw({255, 250, 24}) + std::string(3000, 'X') + Raw({255, 240});  // endless sub-negotiation
    both("mid");
    script += Raw({255, 241, 255, 246, 255, 249});                // NOP, AYT, GA
    script += Raw({255, 250, 44, 106, 255, 255, 255, 253, 1});     // sub-negotiation broken off by DO
    both(Raw({255}));
    script += Raw({255});
    for (int i = 0; i < 300; ++i) script += Raw({255, 253, i & 0xFF, 255, 251, i & 0xFF});
    both(":end");
    std::vector<std::string> pieces;
    for (std::size_t at = 0, size = 1; at < script.size(); at += size, size = size % 5 + 1) {
        pieces.push_back(script.substr(at, size));
    }
    tevrig::ScriptedServer hostile;
    ASSERT_TRUE(hostile.Start(pieces, 0)) << hostile.Error();

    std::string name = "rfc2217://127.0.0.1:" + std::to_string(hostile.Port());
    CallbackRecorder& recorder = CallbackRecorder::Slot(0);
    recorder.Clear();
    SerialInfo info{};
    info.portName = name.c_str();
    info.baudCode = 7;
    info.recvProc = recorder.RecvCallback();
    info.stateProc = recorder.StateCallback();
    ASSERT_EQ(1, Api().AddSerialInfo(info));
    ASSERT_EQ(1, Api().Connect(info));
    EXPECT_TRUE(recorder.WaitForReceivedBytes(data.size(), 10000)) << recorder.ReceivedByteCount();
    EXPECT_TRUE(tevrig::WaitFor([&] { return hostile.Done(); }, 10000));
    ::Sleep(300);
    EXPECT_EQ(Bytes(data), recorder.ReceivedBytes());

    SerialData frame{};
    frame.portName = name.c_str();
    frame.command = 'L';
    std::string bytes = Raw({1, 255, 2});
    frame.data = &bytes[0];
    frame.longLength = 3;
    ASSERT_EQ(1, Api().SendData(frame));
    std::string escaped = Raw({1, 255, 255, 2});
    EXPECT_TRUE(tevrig::WaitFor([&] { return hostile.Received().find(escaped) != std::string::npos; }, 5000));
    std::string sent = hostile.Received();
    // The library refused each option once, however often it was asked.
    std::size_t refusals = 0;
    for (std::size_t at = 0; (at = sent.find(Raw({255, 252, 99}), at)) != std::string::npos; ++at) ++refusals;
    EXPECT_EQ(1u, refusals);
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return Api().Disconnect(info); }, 6000));
    EXPECT_EQ(1, Api().DeleteSerialInfo(info));
}

TEST_F(NetworkPorts, DeleteAllClosesOpenNetworkPortsTogether) {
    DllPort first(Api(), 537, 637, 0);
    DllPort second(Api(), 538, 638, 1);
    std::unique_ptr<Ser2Net> firstServer;
    std::unique_ptr<Ser2Net> secondServer;
    ASSERT_TRUE(Serve(first, firstServer, Ser2Net::Protocol::Rfc2217));
    ASSERT_TRUE(Serve(second, secondServer, Ser2Net::Protocol::RawTcp));
    ASSERT_EQ(1, first.Connect());
    ASSERT_EQ(1, second.Connect());
    ASSERT_TRUE(Settle(first));
    ASSERT_TRUE(Settle(second));
    ASSERT_EQ(1u, first.Far().Write("1"));
    ASSERT_EQ(1u, second.Far().Write("2"));
    ASSERT_TRUE(first.Recorder().WaitForReceivedBytes(1, 3000));
    ASSERT_TRUE(second.Recorder().WaitForReceivedBytes(1, 3000));
    SerialInfo all{};
    all.portName = "ALL";
    double began = tevrig::NowMs();
    EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo", [&] { return Api().DeleteSerialInfo(all); }, 10000));
    double took = tevrig::NowMs() - began;
    EXPECT_GE(took, 390);
    EXPECT_LT(took, 2000) << "in the time of one close";
    first.Delete();
    second.Delete();
    EXPECT_EQ(0, Api().GetSerialCount());
    // Nothing arrives after the close.
    std::size_t before = first.Recorder().ReceivedByteCount();
    first.Far().Write("late");
    ::Sleep(300);
    EXPECT_EQ(before, first.Recorder().ReceivedByteCount());
}

}  // namespace
