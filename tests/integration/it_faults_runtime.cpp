// Faults while ports run: the device vanishing mid-stream, callbacks that call
// back into the library, host threads racing the workers. Every call that
// could hang runs under a watchdog. The module is loaded once for the whole
// process (reloads under Wine: see serial_rig.h). COM numbers: 57 (far end 157).
#include "dll_under_test.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::CallbackRecorder;
using tevrig::DllPort;
using tevrig::FarEnd;
using tevrig::LinuxEcho;
using tevrig::PtyPair;

// Writes chunks to a far end on a thread of its own until stopped or until a
// write fails (the pair vanished).
class Streamer {
public:
    Streamer(FarEnd& device, std::size_t chunk, DWORD pauseMs) : device_(device) {
        thread_ = std::thread([this, chunk, pauseMs] {
            std::string bytes(chunk, '\0');
            for (std::size_t i = 0; i < chunk; ++i) bytes[i] = static_cast<char>('a' + i % 26);
            while (!stop_.load()) {
                if (device_.Write(bytes) != bytes.size()) break;
                written_ += bytes.size();
                ::Sleep(pauseMs);
            }
        });
    }
    ~Streamer() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::size_t Written() const { return written_.load(); }

private:
    FarEnd& device_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

using tevrig::WaitFor;

// Shared by both fixtures: clean-up that must not hang, and the check that
// every worker has ended.
class FaultsBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SCOPED_TRACE(""); }  // GoogleTest's watcher thread starts now
    void SetUp() override { threadsBefore_ = tevrig::ProcessThreadCount(); }
    void TearDown() override {
        if (dll_.Module() != nullptr) {
            tevrig::ReturnsWithin("DeleteSerialInfo ALL", [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); });
        }
        for (int i = 0; i < CallbackRecorder::kSlots; ++i) {
            CallbackRecorder::Slot(i).SetReceiveHook(nullptr);
            CallbackRecorder::Slot(i).SetStateHook(nullptr);
        }
    }
    static const tevtest::TevSerialApi& Api() { return dll_.Api(); }
    // Every worker has ended: the count is back where the test began.
    void ExpectWorkersEnded(int extraThreads = 0) {
        int limit = threadsBefore_ + extraThreads;
        EXPECT_LE(tevrig::WaitForThreadCountAtMost(limit, 5000), limit) << "a worker outlived its port";
    }

    static tevtest::DllUnderTest dll_;
    int threadsBefore_ = 0;
};

tevtest::DllUnderTest FaultsBase::dll_;

class FaultsRuntime : public FaultsBase {
protected:
    static void SetUpTestSuite() {
        FaultsBase::SetUpTestSuite();
        dll_.Load();
    }
    static void TearDownTestSuite() { dll_.Unload(); }
    void SetUp() override {
        ASSERT_NE(nullptr, dll_.Module()) << "TEVSERIAL.dll did not load";
        FaultsBase::SetUp();
    }
};

// The device disappears while it streams and while a reply is awaited: the
// port closes with it, its retry worker stops, nothing spins, and the port
// comes back on a new device.
TEST_F(FaultsRuntime, FarEndVanishingMidStreamWithTheRetryTimerRunning) {
    DllPort port(Api(), 57, 157, 0);
    port.Info().replyTimeout = 40;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, port.Connect());
    {
        Streamer stream(port.Far(), 2048, 2);
        ASSERT_TRUE(port.Recorder().WaitForReceivedBytes(64 * 1024, 10000)) << "the stream did not flow";
        // Requests keep the reply timer armed while bytes pour in.
        std::atomic<bool> stopSending{false};
        std::thread sender([&] {
            while (!stopSending.load()) {
                port.Send(0x41, 1, "REQ");
                ::Sleep(3);
            }
        });
        ASSERT_TRUE(port.Pair().Vanish()) << "socat did not end";
        ::Sleep(50);
        stopSending.store(true);
        sender.join();
        stream.Stop();
    }
    // The port closed with the device: a request is refused and raises
    // nothing, the retry worker has stopped, and nothing spins.
    ASSERT_TRUE(tevrig::WaitFor([&] { return port.Connected() == 0; }, 3000));
    std::size_t events = port.Recorder().States().size();
    EXPECT_EQ(0, tevrig::ReturnsWithin("SendData", [&] { return port.Send(0x41, 2, "REQ"); }));
    double cpuStart = tevrig::ProcessCpuMs();
    double wallStart = tevrig::NowMs();
    ::Sleep(2000);
    double cpuShare = (tevrig::ProcessCpuMs() - cpuStart) / (tevrig::NowMs() - wallStart);
    std::printf("CPU while the device is gone: %.1f %% of a core\n", cpuShare * 100);
    EXPECT_LT(cpuShare, 0.25) << "a worker spins on the dead port";
    EXPECT_EQ(events, port.Recorder().States().size()) << "events after the device went away";

    EXPECT_EQ(0, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
    EXPECT_EQ(0, port.Connected());
    EXPECT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo", [&] { return port.Delete(); }));
    EXPECT_EQ(0, Api().GetSerialCount());
    ExpectWorkersEnded(1);  // the far end's reader still runs

    // A new device behind the same name.
    port.Recorder().Clear();
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }));
    ASSERT_EQ(5u, port.Far().Write("fresh"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(5, 3000));
    ASSERT_EQ(1, port.Send('Q', 3, "ok?"));
    EXPECT_TRUE(port.Far().WaitForBytes(3, 3000));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
}

// A RecvProc that answers every reply with the next request: SendData runs on
// the receive worker, and so does the "SendData" event it raises.
TEST_F(FaultsRuntime, RecvProcThatSendsTheNextRequest) {
    constexpr std::size_t kFrames = 200;
    constexpr std::size_t kFrameBytes = 8;
    DllPort port(Api(), 57, 157, 0);
    port.Info().replyTimeout = 2000;
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    port.Far().Close();  // the echo takes the far end
    LinuxEcho echo(157);
    ASSERT_TRUE(echo.Start());
    auto frame = [](std::size_t i) {
        char text[kFrameBytes + 1];
        std::snprintf(text, sizeof text, "F%06zu\n", i);
        return std::string(text, kFrameBytes);
    };
    std::atomic<std::size_t> sent{1};
    std::atomic<std::size_t> received{0};
    std::atomic<int> failedSends{0};
    port.Recorder().SetReceiveHook([&](const SerialData& record) {
        std::size_t total = received += record.length;
        if (total == sent.load() * kFrameBytes && sent.load() < kFrames) {
            std::size_t next = sent.load();
            if (port.Send('Q', static_cast<unsigned short>(next), frame(next)) != 1) ++failedSends;
            ++sent;
        }
    });
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1, port.Send('Q', 0, frame(0)));
    EXPECT_TRUE(WaitFor([&] { return received.load() >= kFrames * kFrameBytes; }, 30000))
        << received.load() << " bytes came back";
    ::Sleep(100);
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
    port.Recorder().SetReceiveHook(nullptr);

    EXPECT_EQ(0, failedSends.load());
    std::string expected;
    for (std::size_t i = 0; i < kFrames; ++i) expected += frame(i);
    std::vector<std::uint8_t> got = port.Recorder().ReceivedBytes();
    EXPECT_EQ(expected, std::string(got.begin(), got.end()));
    std::vector<CallbackRecorder::State> states = port.Recorder().States();
    std::size_t sendEvents = 0;
    std::size_t onWorker = 0;
    DWORD receiveThread = port.Recorder().ReceivedRecords().front().threadId;
    for (const CallbackRecorder::State& state : states) {
        if (state.code != TEVSERIAL_EVENT_SEND_DATA) continue;
        ++sendEvents;
        onWorker += state.threadId == receiveThread ? 1 : 0;
    }
    EXPECT_EQ(kFrames, sendEvents);
    EXPECT_EQ(kFrames - 1, onWorker) << "all but the first request were sent by the RecvProc";
    EXPECT_EQ(0u, port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER));
    ExpectWorkersEnded();
}

// "Retry Over" is raised on the retry worker; a StateProc that disconnects
// there closes the port from one of its own workers.
TEST_F(FaultsRuntime, StateProcThatDisconnectsOnRetryOver) {
    DllPort port(Api(), 57, 157, 0);
    port.Info().replyTimeout = 30;
    port.Info().retryCount = 2;
    ASSERT_TRUE(port.Add()) << port.Error();
    std::atomic<int> innerResult{-1};
    std::atomic<int> innerCalls{0};
    std::atomic<DWORD> innerThread{0};
    port.Recorder().SetStateHook([&](const SerialData& record) {
        const auto* event = static_cast<const StateEvent*>(record.data);
        if (event->code != TEVSERIAL_EVENT_RETRY_OVER) return;
        ++innerCalls;
        innerThread.store(::GetCurrentThreadId());
        innerResult.store(port.Disconnect());
    });
    ASSERT_EQ(1, port.Connect());
    ASSERT_EQ(1, port.Send('Q', 9, "hello?"));
    ASSERT_TRUE(port.Recorder().WaitForStates(TEVSERIAL_EVENT_RETRY_OVER, 1, 5000));
    ASSERT_TRUE(WaitFor([&] { return innerResult.load() != -1; }, 5000)) << "the inner Disconnect hangs";
    EXPECT_EQ(1, innerResult.load());
    EXPECT_NE(::GetCurrentThreadId(), innerThread.load());
    EXPECT_EQ(0, port.Connected());
    ExpectWorkersEnded(1);  // the far end's reader still runs
    ::Sleep(200);
    EXPECT_EQ(1, innerCalls.load()) << "Retry Over after the port was closed";
    EXPECT_TRUE(port.Far().WaitForBytes(3 * 6, 1000));
    EXPECT_EQ(3u * 6u, port.Far().ReceivedCount()) << "the frame and two re-sends";

    // The port opens again from the host.
    port.Recorder().SetStateHook(nullptr);
    EXPECT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }));
    EXPECT_EQ(2u, port.Recorder().CountStates(TEVSERIAL_EVENT_ON_CONNECT));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
}

// A RecvProc deletes its own port while bytes keep coming: the port is gone
// when the call returns, nothing more is delivered, and the worker ends.
TEST_F(FaultsRuntime, RecvProcThatDeletesItsOwnPort) {
    DllPort port(Api(), 57, 157, 0);
    port.Info().replyTimeout = 500;  // a retry worker to stop as well
    port.Info().retryCount = 3;
    ASSERT_TRUE(port.Add()) << port.Error();
    std::atomic<int> deleteResult{-1};
    std::atomic<int> recordsAfterDelete{0};
    port.Recorder().SetReceiveHook([&](const SerialData&) {
        if (deleteResult.load() != -1) {
            ++recordsAfterDelete;
            return;
        }
        deleteResult.store(port.Api().DeleteSerialInfo(port.Info()));
    });
    ASSERT_EQ(1, port.Connect());
    {
        Streamer stream(port.Far(), 1024, 2);
        ASSERT_TRUE(WaitFor([&] { return deleteResult.load() != -1; }, 10000)) << "the inner delete hangs";
        ::Sleep(300);  // the far end goes on sending
        EXPECT_GT(stream.Written(), 0u);
        // Nobody reads the near end any more, so the far end's writes block
        // once the ptys' buffers are full: the pair goes, the writes fail.
        ASSERT_TRUE(port.Pair().Vanish());
    }
    EXPECT_EQ(1, deleteResult.load());
    EXPECT_EQ(0, recordsAfterDelete.load());
    EXPECT_EQ(0, Api().GetSerialCount());
    EXPECT_EQ(0, port.Connected());
    ExpectWorkersEnded(1);
    port.Recorder().SetReceiveHook(nullptr);

    // The name can be registered again and works.
    port.Recorder().Clear();
    ASSERT_TRUE(port.Add()) << port.Error();
    ASSERT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }));
    ASSERT_EQ(4u, port.Far().Write("next"));
    EXPECT_TRUE(port.Recorder().WaitForReceivedBytes(4, 3000));
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
}

// Settings, time-out, retry count and both callbacks changed in a tight loop
// from the host while the port streams and re-sends. Every record handed to
// the host must carry one of the names applied, read whole.
TEST_F(FaultsRuntime, HostThreadRacingTheWorkersWithSettersAndCallbacks) {
    const std::string names[] = {
        "COM57",
        "COM57 renamed to something long enough to need a heap block of its own ..........",
        "X"};
    const std::set<std::string> allowed(std::begin(names), std::end(names));
    DllPort port(Api(), 57, 157, 0);
    port.Info().replyTimeout = 5;
    port.Info().retryCount = 1000;
    ASSERT_TRUE(port.Add()) << port.Error();
    CallbackRecorder& other = CallbackRecorder::Slot(1);
    other.Clear();

    std::atomic<int> tornNames{0};
    std::atomic<int> nullNames{0};
    std::atomic<int> records{0};
    auto check = [&](const SerialData& record) {
        ++records;
        if (record.portName == nullptr) {
            ++nullNames;
        } else if (allowed.count(record.portName) == 0) {
            ++tornNames;
        }
    };
    for (CallbackRecorder* recorder : {&port.Recorder(), &other}) {
        recorder->SetReceiveHook(check);
        recorder->SetStateHook(check);
    }
    ASSERT_EQ(1, port.Connect());

    {
        // Bursts with gaps longer than the reply time-out: the worker receives
        // in the bursts and re-sends in the gaps.
        Streamer stream(port.Far(), 512, 40);
        const char* key = port.Info().portName;
        double end = tevrig::NowMs() + 3000;
        for (unsigned i = 0; tevrig::NowMs() < end; ++i) {
            SerialInfo info = port.Info();
            info.portName = names[i % 3].c_str();
            CallbackRecorder& target = (i & 1) ? other : port.Recorder();
            info.recvProc = target.RecvCallback();
            info.stateProc = target.StateCallback();
            info.replyTimeout = static_cast<unsigned short>(3 + i % 20);
            info.retryCount = static_cast<unsigned short>(500 + i % 500);
            ASSERT_EQ(1, Api().SetSerialInfo(key, 0, info));
            SerialInfo keyed = tevtest::InfoFor(key);
            keyed.replyTimeout = static_cast<unsigned short>(4 + i % 7);
            keyed.retryCount = static_cast<unsigned short>(i % 2000);
            ASSERT_EQ(1, Api().SetTimeOut(keyed));
            ASSERT_EQ(1, Api().SetRetryCount(keyed));
            keyed.recvProc = ((i >> 1) & 1) ? other.RecvCallback() : port.Recorder().RecvCallback();
            keyed.stateProc = ((i >> 2) & 1) ? other.StateCallback() : port.Recorder().StateCallback();
            ASSERT_EQ(1, Api().SetRecvProc(keyed));
            ASSERT_EQ(1, Api().SetStateProc(keyed));
            if (i % 16 == 0) port.Send('Q', static_cast<unsigned short>(i), "poll");
        }
    }
    std::size_t sentBytes = port.Far().ReceivedCount();
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
    for (CallbackRecorder* recorder : {&port.Recorder(), &other}) {
        recorder->SetReceiveHook(nullptr);
        recorder->SetStateHook(nullptr);
    }
    std::printf("%d records, %zu bytes reached the device\n", records.load(), sentBytes);
    EXPECT_EQ(0, tornNames.load()) << "a record carried a name that was never applied";
    EXPECT_EQ(0, nullNames.load());
    EXPECT_GT(port.Recorder().ReceivedByteCount() + other.ReceivedByteCount(), 0u);
    EXPECT_GT(port.Recorder().CountStates(TEVSERIAL_EVENT_RETRY_OVER) +
                  other.CountStates(TEVSERIAL_EVENT_SEND_DATA) +
                  port.Recorder().CountStates(TEVSERIAL_EVENT_SEND_DATA),
              0u);
    EXPECT_GT(sentBytes, 4u * 200) << "re-sends fill the gaps of the stream";
    ExpectWorkersEnded(1);
}

}  // namespace
