// What Disconnect, Connect and a device going away guarantee, whatever the
// host does from its callbacks and whatever the line does: through the built
// DLL on rig pty pairs.
// COM numbers of this executable: 240..247 (far ends 340..347).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;

class LifecycleRules : public tevtest::DllSuite {};

// A far end that never reads: once the pty pair's buffers are full, a write
// to the near end stays pending, as on a line whose flow control holds it.
class SilentDevice {
public:
    SilentDevice(int nearNumber, int farNumber) : pair_(nearNumber, farNumber) {}
    ~SilentDevice() {
        if (far_ != INVALID_HANDLE_VALUE) ::CloseHandle(far_);
    }
    bool Start() {
        if (!pair_.Start()) return false;
        DWORD error = 0;
        far_ = tevrig::OpenDevicePort(pair_.FarDevice(), 0, &error);
        return far_ != INVALID_HANDLE_VALUE;
    }
    bool Write(const std::string& bytes) {
        DWORD written = 0;
        return ::WriteFile(far_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    }
    tevrig::PtyPair& Pair() { return pair_; }

private:
    tevrig::PtyPair pair_;
    HANDLE far_ = INVALID_HANDLE_VALUE;
};

SerialData Frame(const char* name, const std::string& bytes) {
    SerialData record{};
    record.portName = name;
    record.command = 'L';
    record.longLength = static_cast<unsigned int>(bytes.size());
    record.data = const_cast<char*>(bytes.data());
    return record;
}

// Disconnect takes its two pauses and no more, even while a worker of the
// port is stuck in a write from inside its RecvProc: every write in flight
// is cancelled first.
TEST_F(LifecycleRules, DisconnectCancelsAWriteThatACallbackStartedOnALineThatDoesNotDrain) {
    SilentDevice device(240, 340);
    ASSERT_TRUE(device.Start()) << device.Pair().Error();
    CallbackRecorder& recorder = CallbackRecorder::Slot(0);
    recorder.Clear();
    SerialInfo info = tevtest::InfoFor("COM240");
    info.baudCode = 7;  // 9600
    info.recvProc = recorder.RecvCallback();
    info.stateProc = recorder.StateCallback();
    ASSERT_EQ(1, Api().AddSerialInfo(info));
    ASSERT_EQ(1, Api().Connect(info));

    const std::string big(4 * 1024 * 1024, 'x');
    auto sendResult = std::make_shared<std::atomic<int>>(-1);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    const tevtest::TevSerialApi& api = Api();
    recorder.SetReceiveHook([=, &api, &big](const SerialData&) {
        if (fired->exchange(true)) return;
        sendResult->store(api.SendData(Frame("COM240", big)));
    });
    ASSERT_TRUE(device.Write("!"));
    ASSERT_TRUE(tevrig::WaitFor([&] { return recorder.CallsInProgress() == 1; }, 3000));
    ::Sleep(300);
    ASSERT_EQ(-1, sendResult->load()) << "the write should still be stuck";

    double start = tevrig::NowMs();
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return api.Disconnect(info); }, 20000));
    double took = tevrig::NowMs() - start;
    // 400 ms of pauses; ten times that is a hang.
    EXPECT_LT(took, 4000.0) << "Disconnect took " << took << " ms";
    EXPECT_TRUE(tevrig::WaitFor([&] { return sendResult->load() != -1; }, 3000));
    EXPECT_EQ(0, sendResult->load()) << "the stuck write was cut short";
    recorder.SetReceiveHook(nullptr);
    EXPECT_EQ(1, Api().DeleteSerialInfo(info));
}

// Neither the timer nor the frame of a closed connection reaches the next
// one: no re-send after a reconnect, no "Retry Over" without a new send.
TEST_F(LifecycleRules, AReconnectReSendsNothingOfTheEarlierConnection) {
    DllPort port(Api(), 241, 341, 1);
    port.Info().replyTimeout = 150;
    port.Info().retryCount = 2;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1, port.Send('L', 1, "TARE"));
    ASSERT_TRUE(port.Far().WaitForBytes(4, 3000));
    ASSERT_EQ(1, port.Disconnect());
    ASSERT_EQ(1, port.Connect());
    ::Sleep(1000);
    std::vector<std::uint8_t> received = port.Far().Received();
    EXPECT_EQ(std::string("TARE"), std::string(received.begin(), received.end()));
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    EXPECT_EQ(1, port.Disconnect());
}

// An "OnConnect" callback that sends, works a while and disconnects: the
// retry worker's events waiting behind that callback are dropped with the
// connection, and none comes once Disconnect has returned.
TEST_F(LifecycleRules, NoEventOfAPortStartsAfterItsDisconnectReturned) {
    DllPort port(Api(), 242, 342, 2);
    port.Info().replyTimeout = 20;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    CallbackRecorder& recorder = port.Recorder();
    const tevtest::TevSerialApi& api = Api();
    SerialInfo info = port.Info();
    auto returnedAt = std::make_shared<std::atomic<double>>(-1.0);
    std::string frame = "W\r";
    recorder.SetStateHook([=, &api, &frame](const SerialData& record) {
        if (static_cast<const StateEvent*>(record.data)->code != TEVSERIAL_EVENT_ON_CONNECT) return;
        api.SendData(Frame(info.portName, frame));
        ::Sleep(200);
        api.Disconnect(info);
        returnedAt->store(tevrig::NowMs());
    });
    ASSERT_EQ(1, port.Connect());
    recorder.SetStateHook(nullptr);
    ::Sleep(500);
    ASSERT_GT(returnedAt->load(), 0.0);
    EXPECT_EQ(0, port.Connected());
    for (const auto& state : recorder.States()) {
        EXPECT_LT(state.atMs, returnedAt->load()) << "\"" << state.text << "\" after Disconnect returned";
    }
}

// A message pumped by the receive worker (a timer set from the RecvProc)
// reopens the port: every block comes from one worker at a time, in order,
// and nothing delivered is stale or doubled.
namespace pumped {
constexpr int kReopens = 8;
std::atomic<int> reopens{0};
std::atomic<bool> timerSet{false};
const tevtest::TevSerialApi* api = nullptr;
SerialInfo info{};
void CALLBACK ReconnectOnTimer(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    if (reopens.load() < kReopens) {
        ++reopens;
        api->Connect(info);
        // The new opening's worker gets going while this one is still away
        // from its own loop.
        ::Sleep(50);
    }
    timerSet.store(false);
}
}  // namespace pumped

TEST_F(LifecycleRules, AReopenFromAPumpedMessageLeavesOneWorkerDeliveringInOrder) {
    DllPort port(Api(), 243, 343, 3);
    ASSERT_TRUE(port.Add()) << port.Error();
    CallbackRecorder& recorder = port.Recorder();
    pumped::api = &Api();
    pumped::info = port.Info();
    pumped::reopens.store(0);
    pumped::timerSet.store(false);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto blocks = std::make_shared<std::atomic<int>>(0);
    recorder.SetReceiveHook([=](const SerialData&) {
        int now = ++*inside;
        if (now > most->load()) most->store(now);
        // A timer set while the stream flows comes in one of its pauses,
        // while the worker's read is pending; each opening sets one after
        // some blocks, until the port has been reopened often enough.
        if (++*blocks % 20 == 0 && pumped::reopens.load() < pumped::kReopens &&
            !pumped::timerSet.exchange(true)) {
            ::SetTimer(nullptr, 0, 20, &pumped::ReconnectOnTimer);
        }
        ::Sleep(2);
        --*inside;
    });
    ASSERT_EQ(1, port.Connect());

    // The device streams numbered records, "R" and eight hex digits and a
    // line feed, in bursts, before, during and after the reopen.
    std::atomic<bool> stop{false};
    std::thread device([&] {
        for (unsigned index = 0; !stop.load(); ++index) {
            char record[16];
            std::snprintf(record, sizeof record, "R%08X\n", index);
            port.Far().Write(record, 10);
            if (index % 8 == 0) ::Sleep(1);
            if (index % 64 == 0) ::Sleep(30);
        }
    });
    ASSERT_TRUE(tevrig::WaitFor([] { return pumped::reopens.load() == pumped::kReopens; }, 20000));
    ::Sleep(800);
    stop.store(true);
    device.join();
    ::Sleep(200);
    recorder.SetReceiveHook(nullptr);
    EXPECT_EQ(1, port.Disconnect());

    // Every whole record is one the device sent, each later than the one
    // before; each reopen's purge may cut one record short.
    std::vector<std::uint8_t> got = recorder.ReceivedBytes();
    std::string text(got.begin(), got.end());
    long last = -1;
    int malformed = 0;
    int records = 0;
    std::size_t start = text.find('\n');
    ASSERT_NE(std::string::npos, start);
    for (std::size_t end; (end = text.find('\n', start + 1)) != std::string::npos; start = end) {
        std::string line = text.substr(start + 1, end - start - 1);
        char* rest = nullptr;
        long index = line.size() == 9 && line[0] == 'R' ? std::strtol(line.c_str() + 1, &rest, 16) : -1;
        if (index < 0 || rest == nullptr || *rest != '\0') {
            ++malformed;
            continue;
        }
        ++records;
        EXPECT_GT(index, last) << "record " << index << " after " << last << ": stale or doubled bytes";
        last = index;
    }
    EXPECT_LE(malformed, pumped::kReopens) << "bytes that no record holds";
    EXPECT_EQ(0, std::count(text.begin(), text.end(), '\0')) << "bytes of a buffer no read filled";
    EXPECT_GT(records, 100);
    EXPECT_EQ(1, most->load()) << "two RecvProcs of one port at once";
    EXPECT_EQ(1u + pumped::kReopens, recorder.CountStates(TEVSERIAL_EVENT_ON_CONNECT));
}

// Every spelling Windows resolves to a device that one port holds is
// refused to another.
TEST_F(LifecycleRules, OtherSpellingsOfAHeldDeviceAreRefused) {
    DllPort holder(Api(), 244, 344, 4);
    ASSERT_TRUE(holder.Add()) << holder.Error();
    ASSERT_EQ(1, holder.Connect());
    for (const char* spelling : {"\\??\\COM244", "\\\\.\\COM244.", "\\\\.\\COM244 ", "\\\\.\\com244",
                                 "//./COM244"}) {
        SCOPED_TRACE(spelling);
        SerialInfo other = tevtest::InfoFor(spelling);
        other.baudCode = 7;
        ASSERT_EQ(1, Api().AddSerialInfo(other));
        EXPECT_EQ(0, Api().Connect(other));
        EXPECT_EQ(0, Api().GetConnected(other));
        EXPECT_EQ(1, Api().DeleteSerialInfo(other));
    }
    EXPECT_EQ(1, holder.Disconnect());
}

// An answer that waits unread in the driver, because the RecvProc is still
// busy with an earlier block, is an answer: the frame is not sent again.
TEST_F(LifecycleRules, AnAnswerWaitingBehindABusyRecvProcStopsTheReSends) {
    DllPort port(Api(), 245, 345, 5);
    port.Info().replyTimeout = 100;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    auto busy = std::make_shared<std::atomic<bool>>(false);
    port.Recorder().SetReceiveHook([=](const SerialData&) {
        if (!busy->exchange(true)) ::Sleep(1000);
    });
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1u, port.Far().Write("a"));
    ASSERT_TRUE(tevrig::WaitFor([&] { return port.Recorder().CallsInProgress() == 1; }, 3000));
    ASSERT_EQ(1, port.Send('L', 1, "W\r"));
    ASSERT_TRUE(port.Far().WaitForBytes(2, 3000));
    ASSERT_EQ(2u, port.Far().Write("ok"));
    ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(3, 5000));
    port.Recorder().SetReceiveHook(nullptr);
    ::Sleep(300);
    EXPECT_EQ(2u, port.Far().ReceivedCount()) << "the answered frame was sent again";
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    EXPECT_EQ(1, port.Disconnect());
}

// A device that goes away closes its port: GetConnected says so, sends are
// refused without an event, the retry worker stops, and the next Connect
// opens the device afresh once it is back.
TEST_F(LifecycleRules, ADeviceThatGoesAwayClosesItsPort) {
    DllPort port(Api(), 246, 346, 6);
    port.Info().replyTimeout = 50;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    int before = tevrig::ProcessThreadCount();
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1, port.Send('L', 1, "W\r"));
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, 1, 3000));

    ASSERT_TRUE(port.Pair().Vanish());
    ASSERT_TRUE(tevrig::WaitFor([&] { return port.Connected() == 0; }, 3000));
    EXPECT_LE(tevrig::WaitForThreadCountAtMost(before, 3000), before) << "both workers ended";
    std::size_t events = port.Recorder().States().size();
    EXPECT_EQ(0, port.Send('L', 2, "W\r"));
    ::Sleep(300);
    EXPECT_EQ(events, port.Recorder().States().size()) << "an event after the device went away";
    EXPECT_EQ(0, port.Disconnect());

    ASSERT_TRUE(port.Pair().Start()) << port.Pair().Error();
    ASSERT_TRUE(port.Far().Open(port.Pair().FarDevice()));
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(3u, port.Far().Write("abc"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(3, 3000));
    EXPECT_EQ(1, port.Disconnect());
}

// A Connect that returns 0 leaves the port closed, also when it was open
// and its stored name has been emptied since.
TEST_F(LifecycleRules, AConnectThatFailsLeavesThePortClosed) {
    DllPort port(Api(), 247, 347, 7);
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    SerialInfo unnamed = port.Info();
    unnamed.portName = nullptr;
    ASSERT_EQ(1, Api().SetSerialInfo("COM247", 0, unnamed));
    EXPECT_EQ(0, port.Connect());
    EXPECT_EQ(0, port.Connected());
    std::size_t events = port.Recorder().States().size();
    EXPECT_EQ(0, port.Send('L', 1, "x"));
    EXPECT_EQ(events, port.Recorder().States().size());
}

}  // namespace
