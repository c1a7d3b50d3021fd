// Many ports at once and long runs on one port, through the built DLL on pty
// pairs. COM numbers of this executable: 40..55 (far ends 140..155).
#include "dll_suite.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::FarEnd;
using tevrig::LinuxEcho;
using tevrig::PtyPair;

// Indexes 0 to 15 serve as the port number in each record, as the slot in both global arrays and
// as the pattern seed, so these must stay in step.
constexpr int kPorts = 16;
constexpr int kFirstNear = 40;
constexpr int kFirstFar = 140;

std::string NearName(int index) { return "COM" + std::to_string(kFirstNear + index); }

// Bytes of a stream whose every position depends on the port it belongs to,
// so bytes lost, doubled, reordered or delivered to another port all show.
class StreamPattern {
public:
    // Multiplying by an odd constant modulo 2^32 maps different ports to different values, so no
    // two ports start from the same seed.
    explicit StreamPattern(int port) : state_(0x9E3779B9u ^ (static_cast<std::uint32_t>(port) * 0x85EBCA6Bu)) {
        // Zero is a fixed point of the shifts and xors in Next: from there every byte would be 0.
        if (state_ == 0) state_ = 1;
    }
    // One xorshift32 step, returning bits 11 to 18 of the state. Sender and checker each run their
    // own generator from the same port number, so the stream is checked without storing it.
    std::uint8_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 11);
    }

private:
    std::uint32_t state_;
};

std::vector<std::uint8_t> PatternBytes(int port, std::size_t length) {
    StreamPattern pattern(port);
    std::vector<std::uint8_t> bytes(length);
    for (std::uint8_t& b : bytes) b = pattern.Next();
    return bytes;
}

// What one port's RecvProc has seen. Only that port's receive worker writes
// it; the test reads the atomics.
struct StreamCheck {
    explicit StreamCheck(int port) : pattern(port) {}
    StreamPattern pattern;
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> records{0};
    // Offset in the stream of the first byte that differed, or -1 while all have matched.
    std::atomic<long long> firstMismatch{-1};
    std::atomic<int> wrongName{0};
    std::atomic<DWORD> thread{0};
    std::atomic<int> threadChanges{0};
};

// Each slot is filled before its port is added and emptied in TearDown, because StreamRecv looks
// its check up here by port number.
std::array<std::unique_ptr<StreamCheck>, kPorts> g_checks;
std::array<std::string, kPorts> g_names;
std::atomic<int> g_unknownRecords{0};

// One RecvProc for every port: the record says which port it belongs to.
void __cdecl StreamRecv(SerialData data) {
    int index = data.portNumber;
    if (index < 0 || index >= kPorts || g_checks[index] == nullptr) {
        ++g_unknownRecords;
        return;
    }
    StreamCheck& check = *g_checks[index];
    if (data.portName == nullptr || g_names[index] != data.portName) ++check.wrongName;
    DWORD self = ::GetCurrentThreadId();
    // Thread id 0 stands for "no record yet", so the first record is not counted as a change of
    // thread.
    DWORD previous = check.thread.exchange(self);
    if (previous != 0 && previous != self) ++check.threadChanges;
    const auto* bytes = static_cast<const std::uint8_t*>(data.data);
    std::size_t offset = check.bytes.load();
    for (std::size_t i = 0; i < data.length; ++i) {
        // Next stands left of the && so that it runs for each byte, even after a mismatch is
        // known; otherwise the pattern would fall out of step with the stream. Only the first
        // offset is kept, because one lost byte makes nearly all later ones differ too.
        if (bytes[i] != check.pattern.Next() && check.firstMismatch.load() < 0) {
            check.firstMismatch.store(static_cast<long long>(offset + i));
        }
    }
    check.records.fetch_add(1);
    // Stored last: once the test reads the full byte count, the mismatch, name, thread and record
    // results for those bytes are already in place.
    check.bytes.store(offset + data.length);
}

class LoadStreams : public tevtest::DllSuite {
protected:
    void TearDown() override {
        // Ports go before the checks, since a receive callback still running would use the
        // StreamCheck that the next line frees. This also covers a test that stopped early at a
        // failed ASSERT.
        if (dll_->Module() != nullptr) Api().DeleteSerialInfo(tevtest::InfoFor("ALL"));
        for (auto& check : g_checks) check.reset();
    }
};

TEST_F(LoadStreams, SixteenPortsEachReceiveTheirOwnMebibyteWholeAndInOrder) {
    constexpr std::size_t kStreamBytes = 1u << 20;
    std::vector<std::unique_ptr<PtyPair>> pairs;
    std::vector<std::unique_ptr<FarEnd>> fars;
    for (int i = 0; i < kPorts; ++i) {
        g_names[i] = NearName(i);
        g_checks[i] = std::make_unique<StreamCheck>(i);
        pairs.push_back(std::make_unique<PtyPair>(kFirstNear + i, kFirstFar + i));
        ASSERT_TRUE(pairs.back()->Start()) << pairs.back()->Error();
        fars.push_back(std::make_unique<FarEnd>());
        ASSERT_TRUE(fars.back()->Open(pairs.back()->FarDevice())) << fars.back()->LastError();
    }
    // Counted with the pairs and far ends already up, so a higher count at the end points to
    // threads of the ports. For the same reason they are torn down only after that comparison.
    const int threadsBefore = tevrig::ProcessThreadCount();
    for (int i = 0; i < kPorts; ++i) {
        SerialInfo info = tevtest::InfoFor(g_names[i].c_str());
        info.portNumber = static_cast<short>(i);
        info.baudCode = 13;
        info.recvProc = &StreamRecv;
        ASSERT_EQ(1, Api().AddSerialInfo(info));
        ASSERT_EQ(1, Api().Connect(info)) << g_names[i];
    }
    ASSERT_EQ(kPorts, Api().GetSerialCount());

    std::vector<std::thread> writers;
    // Each writer stores to its own element, and the test reads them only after the joins, so no
    // lock is needed.
    std::vector<std::size_t> written(kPorts, 0);
    double start = tevrig::NowMs();
    for (int i = 0; i < kPorts; ++i) {
        // The index is captured by value because the loop changes it while the threads are
        // starting.
        writers.emplace_back([&, i] {
            std::vector<std::uint8_t> bytes = PatternBytes(i, kStreamBytes);
            written[i] = fars[i]->Write(bytes.data(), bytes.size());
        });
    }
    for (std::thread& writer : writers) writer.join();

    // Bound far above what the rig needs (a few seconds), so only a stall fails.
    const double deadline = start + 180000;
    // Tests for "at least", not "exactly", so doubled bytes end the wait too and are reported by
    // the exact comparison below.
    auto allArrived = [&] {
        for (int i = 0; i < kPorts; ++i) {
            if (g_checks[i]->bytes.load() < kStreamBytes) return false;
        }
        return true;
    };
    while (!allArrived() && tevrig::NowMs() < deadline) ::Sleep(20);
    std::printf("16 x 1 MiB arrived in %.0f ms\n", tevrig::NowMs() - start);
    ::Sleep(100);  // nothing more may follow

    for (int i = 0; i < kPorts; ++i) {
        SCOPED_TRACE(g_names[i]);
        const StreamCheck& check = *g_checks[i];
        EXPECT_EQ(kStreamBytes, written[i]) << "the far end could not write its stream";
        EXPECT_EQ(kStreamBytes, check.bytes.load()) << "bytes lost or doubled";
        EXPECT_EQ(-1, check.firstMismatch.load()) << "first byte out of order or from another port";
        EXPECT_EQ(0, check.wrongName.load()) << "records carried another port's name";
        EXPECT_EQ(0, check.threadChanges.load()) << "one port's records came from several threads";
        // 1048576 / 8193 rounds down to 127, the lower bound on the record count.
        EXPECT_GE(check.records.load(), kStreamBytes / 8193) << "a record holds at most 8193 bytes";
    }
    EXPECT_EQ(0, g_unknownRecords.load());

    for (int i = 0; i < kPorts; ++i) {
        SerialInfo info = tevtest::InfoFor(g_names[i].c_str());
        EXPECT_EQ(1, Api().Disconnect(info)) << g_names[i];
    }
    EXPECT_EQ(1, Api().DeleteSerialInfo(tevtest::InfoFor("ALL")));
    EXPECT_LE(tevrig::WaitForThreadCountAtMost(threadsBefore, 5000), threadsBefore)
        << "workers outlived their ports";
    fars.clear();
    pairs.clear();
}

// Replies of the exchange test: every byte in order, and whether each record
// carried the tag of the frame its bytes answer.
struct ExchangeLog {
    // Exactly what ExchangeFrame writes: "REQ" 3, number 8, slash 1, remainder 3, newline 1.
    static constexpr std::size_t kFrameBytes = 16;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint8_t> bytes;
    std::size_t wrongTag = 0;
    std::size_t states[9] = {};
};
// Points at the running test's local log. The callbacks use it unchecked, so it is set before the
// port is added and cleared only after Disconnect.
ExchangeLog* g_exchange = nullptr;

void __cdecl ExchangeRecv(SerialData data) {
    const auto* bytes = static_cast<const std::uint8_t*>(data.data);
    {
        std::lock_guard<std::mutex> lock(g_exchange->mutex);
        std::size_t frame = g_exchange->bytes.size() / ExchangeLog::kFrameBytes;
        // Frame of the record's last byte. With 32 bytes logged, a record of 16 gives 2 and 47 /
        // 16 = 2, which is one frame; a record of 17 gives 48 / 16 = 3 and counts as wrong, since
        // one tag cannot answer two frames. A reply split over several records passes.
        std::size_t lastFrame =
            (g_exchange->bytes.size() + data.length - 1) / ExchangeLog::kFrameBytes;
        if (data.frameTag != (frame & 0xFFFF) || frame != lastFrame) ++g_exchange->wrongTag;
        g_exchange->bytes.insert(g_exchange->bytes.end(), bytes, bytes + data.length);
    }
    // Notified after the lock is released, so the woken test can take the mutex at once.
    g_exchange->arrived.notify_all();
}

void __cdecl ExchangeState(SerialData data) {
    const auto* event = static_cast<const StateEvent*>(data.data);
    std::lock_guard<std::mutex> lock(g_exchange->mutex);
    if (event != nullptr && event->code < 9) ++g_exchange->states[event->code];
}

std::string ExchangeFrame(std::size_t index) {
    // One byte more than a frame, for the terminator that snprintf writes and the returned string
    // leaves out. Index 1000 gives "REQ00001000/003" and a newline.
    char text[ExchangeLog::kFrameBytes + 1];
    std::snprintf(text, sizeof text, "REQ%08zu/%03zu\n", index, index % 997);
    return std::string(text, ExchangeLog::kFrameBytes);
}

// Every request waits for its whole reply before the next goes out, well
// inside the reply time-out: no re-send may fire, and a re-send would show as
// a doubled frame in the replies.
TEST_F(LoadStreams, TenThousandRequestsEachGetTheirReplyAndNoResendFires) {
    constexpr std::size_t kExchanges = 10000;
    PtyPair pair(kFirstNear, kFirstFar);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    LinuxEcho echo(kFirstFar);
    ASSERT_TRUE(echo.Start());
    ExchangeLog log;
    g_exchange = &log;

    std::string name = pair.NearName();
    SerialInfo info = tevtest::InfoFor(name.c_str());
    info.baudCode = 13;
    info.replyTimeout = 2000;
    info.retryCount = 3;
    info.recvProc = &ExchangeRecv;
    info.stateProc = &ExchangeState;
    ASSERT_EQ(1, Api().AddSerialInfo(info));
    ASSERT_EQ(1, Api().Connect(info));

    std::string expected;
    expected.reserve(kExchanges * ExchangeLog::kFrameBytes);
    double start = tevrig::NowMs();
    std::size_t answered = 0;
    for (; answered < kExchanges; ++answered) {
        std::string frame = ExchangeFrame(answered);
        expected += frame;
        SerialData request{};
        request.portName = name.c_str();
        request.command = 'Q';
        request.frameTag = static_cast<unsigned short>(answered);
        request.length = static_cast<unsigned short>(frame.size());
        // Points into this iteration's frame, which lives until its reply has arrived or the wait
        // has ended.
        request.data = const_cast<char*>(frame.data());
        ASSERT_EQ(1, Api().SendData(request)) << "request " << answered;
        // Locked only after SendData, so the callbacks can log meanwhile. A reply that arrives
        // before the lock is not missed, because wait_for checks the condition before it sleeps.
        std::unique_lock<std::mutex> lock(log.mutex);
        // Ten times the reply time-out the port was given: only a stall fails.
        if (!log.arrived.wait_for(lock, std::chrono::milliseconds(20000),
                                  [&] { return log.bytes.size() >= expected.size(); })) {
            // Leaves answered at the index of the request without a reply, which the comparison
            // with kExchanges then reports.
            break;
        }
    }
    double took = tevrig::NowMs() - start;
    std::printf("%zu exchanges in %.0f ms\n", answered, took);
    ::Sleep(100);  // nothing more may follow

    // Called before the log is locked, as a callback still running needs that mutex to finish.
    EXPECT_EQ(1, Api().Disconnect(info));
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(kExchanges, answered) << "a reply did not come";
    EXPECT_EQ(expected.size(), log.bytes.size()) << "replies lost or a frame re-sent";
    EXPECT_TRUE(std::equal(log.bytes.begin(), log.bytes.end(), expected.begin(), expected.end(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        << "replies out of order or doubled";
    EXPECT_EQ(0u, log.wrongTag) << "records carried the tag of another frame";
    EXPECT_EQ(kExchanges, log.states[TEVSERIAL_EVENT_SEND_DATA]);
    EXPECT_EQ(0u, log.states[TEVSERIAL_EVENT_RETRY_OVER]);
    EXPECT_EQ(1u, log.states[TEVSERIAL_EVENT_ON_CONNECT]);
    g_exchange = nullptr;
}

}  // namespace
