// Hundreds of connect and disconnect cycles, and of add and delete cycles:
// nothing the library acquires may be left behind. A cycle of an open port
// takes at least 400 ms (two pauses of Close), so this executable runs for a
// few minutes on its own. COM numbers: 56 (far end 156) for the x86 image,
// 66 (166) for x64, so that the two runs of the suite's longest test need not
// take turns.
#include "dll_suite.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <cstdio>
#include <string>

namespace {

using tevrig::FarEnd;
using tevrig::PtyPair;

// Wine 8 exports GetProcessHandleCount but its count is always 0, so where it
// gives 0 the handles are counted by asking the system about every handle
// value in turn (handle values are multiples of 4).
int OpenHandleCount() {
    typedef BOOL(WINAPI * HandleCountFn)(HANDLE, PDWORD);
    static auto handleCount = reinterpret_cast<HandleCountFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetProcessHandleCount")));
    DWORD count = 0;
    if (handleCount != nullptr && handleCount(::GetCurrentProcess(), &count) && count > 0) {
        return static_cast<int>(count);
    }
    int valid = 0;
    for (ULONG_PTR value = 4; value < (1u << 18); value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++valid;
    }
    return valid;
}

// Committed private memory (Wine fills PagefileUsage, not PrivateUsage).
double CommittedMiB() {
    typedef BOOL(WINAPI * MemoryInfoFn)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
    static auto memoryInfo = reinterpret_cast<MemoryInfoFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (memoryInfo == nullptr || !memoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
        return -1;
    }
    return static_cast<double>(counters.PagefileUsage) / (1024.0 * 1024.0);
}

struct Usage {
    int handles;
    int threads;
    double committedMiB;
};

Usage Measure() {
    // Workers end just after Close returns; Wine's own helper threads of a
    // finished wait end a moment later.
    ::Sleep(200);
    return Usage{OpenHandleCount(), tevrig::ProcessThreadCount(), CommittedMiB()};
}

void ExpectNothingLeft(const Usage& before, const Usage& after, int cycles) {
    std::printf("after %d cycles: handles %d -> %d, threads %d -> %d, committed %.1f -> %.1f MiB\n",
                cycles, before.handles, after.handles, before.threads, after.threads,
                before.committedMiB, after.committedMiB);
    // A handle per cycle would show as hundreds; Wine keeps an odd handle of
    // its own now and then.
    EXPECT_LE(after.handles, before.handles + 3) << "handles left behind";
    EXPECT_LE(after.threads, before.threads) << "threads left behind";
    // A leak of a thread stack, a read buffer or an event per cycle shows far
    // above this; the heap's own growth stays well below.
    EXPECT_LT(after.committedMiB - before.committedMiB, 4.0) << "memory grew";
}

class LoadCycles : public tevtest::DllSuite {
protected:
    void TearDown() override {
        if (dll_->Module() != nullptr) Api().DeleteSerialInfo(tevtest::InfoFor("ALL"));
    }
};

#if defined(_WIN64)
constexpr int kNearPort = 66;
#else
constexpr int kNearPort = 56;
#endif

void __cdecl IgnoreRecord(SerialData) {}

TEST_F(LoadCycles, FiveHundredConnectDisconnectCyclesLeaveNothingBehind) {
    constexpr int kCycles = 500;
    PtyPair pair(kNearPort, kNearPort + 100);
    ASSERT_TRUE(pair.Start()) << pair.Error();
    FarEnd device;
    ASSERT_TRUE(device.Open(pair.FarDevice())) << device.LastError();
    std::string name = pair.NearName();
    SerialInfo info = tevtest::InfoFor(name.c_str());
    info.baudCode = 13;
    info.replyTimeout = 1000;  // both workers start at every Connect
    info.retryCount = 3;
    info.recvProc = &IgnoreRecord;
    info.stateProc = &IgnoreRecord;
    ASSERT_EQ(1, Api().AddSerialInfo(info));

    const std::string frame = "ping\r\n";
    SerialData request{};
    request.portName = name.c_str();
    request.length = static_cast<unsigned short>(frame.size());
    request.data = const_cast<char*>(frame.data());
    auto cycle = [&] {
        if (Api().Connect(info) != 1) return false;
        bool sent = Api().SendData(request) == 1;
        return Api().Disconnect(info) == 1 && sent;
    };

    // The first cycles start what Wine keeps for the rest of the process.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle());
    Usage before = Measure();
    int done = 0;
    double start = tevrig::NowMs();
    for (; done < kCycles; ++done) {
        if (!cycle()) break;
    }
    std::printf("%d cycles in %.0f ms\n", done, tevrig::NowMs() - start);
    EXPECT_EQ(kCycles, done) << "Connect, SendData or Disconnect failed";
    ExpectNothingLeft(before, Measure(), done);
    EXPECT_TRUE(device.WaitForBytes((done + 3) * frame.size(), 5000))
        << device.ReceivedCount() << " bytes reached the device";
    EXPECT_EQ(1, Api().DeleteSerialInfo(info));
}

TEST_F(LoadCycles, FiveHundredAddDeleteCyclesLeaveNothingBehind) {
    constexpr int kCycles = 500;
    const char* names[] = {"COM56", "CYCLE-B", "CYCLE-C"};
    auto cycle = [&](int i) {
        SerialInfo info = tevtest::InfoFor(names[i % 3]);
        info.recvProc = &IgnoreRecord;
        info.stateProc = &IgnoreRecord;
        if (Api().AddSerialInfo(info) != 1) return false;
        // A second name added again leaves an unreachable slot for "ALL".
        if (Api().AddSerialInfo(info) != 1 || Api().GetSerialCount() != 2) return false;
        if (Api().SetRecvProc(info) != 1 || Api().SetStateProc(info) != 1) return false;
        if (Api().DeleteSerialInfo(info) != 1 || Api().GetSerialCount() != 2) return false;
        return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")) == 1 && Api().GetSerialCount() == 0;
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle(i));
    Usage before = Measure();
    int done = 0;
    for (; done < kCycles; ++done) {
        if (!cycle(done)) break;
    }
    EXPECT_EQ(kCycles, done) << "a table operation failed";
    ExpectNothingLeft(before, Measure(), done);
}

}  // namespace
