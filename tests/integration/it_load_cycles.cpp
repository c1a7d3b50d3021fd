// Hundreds of connect and disconnect cycles, and of add and delete cycles:
// nothing the library acquires may be left behind. A cycle of an open port
// takes at least 400 ms (two pauses of Close), so the 500 cycles run on
// several ports at once, each port's cycles one after another. COM numbers:
// 70..89 (far ends 170..189), five for each image and receive loop, so that
// the runs of this test in the suite need not take turns.
#include "dll_suite.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::FarEnd;
using tevrig::PtyPair;

// The process's open handles, found by asking the system about every handle
// value in turn (handle values are multiples of 4): Wine 8 exports
// GetProcessHandleCount but its count is always 0.
std::vector<ULONG_PTR> OpenHandles() {
    std::vector<ULONG_PTR> open;
    for (ULONG_PTR value = 4; value < (1u << 18); value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) open.push_back(value);
    }
    return open;
}

// The object type of a handle ("Event", "File", "Thread", ...), so that a
// failure says what was left behind.
std::string HandleType(ULONG_PTR value) {
    typedef LONG(NTAPI * QueryObjectFn)(HANDLE, int, PVOID, ULONG, PULONG);
    static auto queryObject = reinterpret_cast<QueryObjectFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    constexpr int kObjectTypeInformation = 2;
    alignas(8) unsigned char buffer[1024] = {};
    if (queryObject == nullptr ||
        queryObject(reinterpret_cast<HANDLE>(value), kObjectTypeInformation, buffer,
                    sizeof buffer, nullptr) < 0) {
        return "?";
    }
    // The record starts with the type's UNICODE_STRING name.
    struct CountedName {
        USHORT length;
        USHORT maximumLength;
        PWSTR buffer;
    };
    const auto* name = reinterpret_cast<const CountedName*>(buffer);
    if (name->buffer == nullptr) return "?";
    std::string type;
    for (USHORT i = 0; i < name->length / 2; ++i) type += static_cast<char>(name->buffer[i]);
    return type;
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
    std::vector<ULONG_PTR> handles;
    int threads;
    double committedMiB;
};

Usage Measure() {
    // Workers end just after Close returns; Wine's own helper threads of a
    // finished wait end a moment later.
    ::Sleep(200);
    return Usage{OpenHandles(), tevrig::ProcessThreadCount(), CommittedMiB()};
}

// The handles open after but not before, with their types.
std::string NewHandles(const Usage& before, const Usage& after) {
    std::string list;
    for (ULONG_PTR value : after.handles) {
        if (std::find(before.handles.begin(), before.handles.end(), value) != before.handles.end()) {
            continue;
        }
        char entry[96];
        std::snprintf(entry, sizeof entry, " 0x%lx %s", static_cast<unsigned long>(value),
                      HandleType(value).c_str());
        list += entry;
    }
    return list;
}

// A lock of the posix threads runtime creates an event the first time two
// threads contend for it, and keeps it for the lock's life. A port's locks
// live as long as its name, so a lock first contended after the warm-up
// cycles adds one event: at most this many for each port that stays added.
constexpr int kLockEventsPerPort = 6;

void ExpectNothingLeft(const Usage& before, const Usage& after, int cycles, int portsKept) {
    const int handlesBefore = static_cast<int>(before.handles.size());
    const int handlesAfter = static_cast<int>(after.handles.size());
    std::printf("after %d cycles: handles %d -> %d, threads %d -> %d, committed %.1f -> %.1f MiB\n"
                "new handles:%s\n",
                cycles, handlesBefore, handlesAfter, before.threads, after.threads,
                before.committedMiB, after.committedMiB, NewHandles(before, after).c_str());
    // A handle per cycle would show as hundreds; Wine keeps an odd handle of
    // its own now and then.
    EXPECT_LE(handlesAfter, handlesBefore + 3 + portsKept * kLockEventsPerPort) << "handles left behind:" << NewHandles(before, after);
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

constexpr int kCyclePorts = 5;

// The first of this run's five near ports: by image, and by receive loop
// (the suite runs the test with events and with reads).
int FirstNearPort() {
    bool events = tevrig::Env("TEVSERIAL_RECEIVE") == "events";
#if defined(_WIN64)
    const int image = 1;
#else
    const int image = 0;
#endif
    return 70 + kCyclePorts * (2 * image + (events ? 1 : 0));
}

void __cdecl IgnoreRecord(SerialData) {}

TEST_F(LoadCycles, FiveHundredConnectDisconnectCyclesLeaveNothingBehind) {
    constexpr int kCycles = 500;
    constexpr int kCyclesPerPort = kCycles / kCyclePorts;
    static_assert(kCyclesPerPort * kCyclePorts == kCycles, "every port runs as many cycles");
    const std::string frame = "ping\r\n";

    struct CyclePort {
        std::unique_ptr<PtyPair> pair;
        FarEnd device;
        std::string name;
        SerialInfo info{};
        SerialData request{};
        int done = 0;
    };
    std::array<CyclePort, kCyclePorts> ports;
    for (int i = 0; i < kCyclePorts; ++i) {
        CyclePort& port = ports[i];
        int nearNumber = FirstNearPort() + i;
        port.pair = std::make_unique<PtyPair>(nearNumber, nearNumber + 100);
        ASSERT_TRUE(port.pair->Start()) << port.pair->Error();
        ASSERT_TRUE(port.device.Open(port.pair->FarDevice())) << port.device.LastError();
        port.name = port.pair->NearName();
        port.info = tevtest::InfoFor(port.name.c_str());
        port.info.baudCode = 13;
        port.info.replyTimeout = 1000;  // both workers start at every Connect
        port.info.retryCount = 3;
        port.info.recvProc = &IgnoreRecord;
        port.info.stateProc = &IgnoreRecord;
        ASSERT_EQ(1, Api().AddSerialInfo(port.info));
        port.request.portName = port.name.c_str();
        port.request.length = static_cast<unsigned short>(frame.size());
        port.request.data = const_cast<char*>(frame.data());
    }
    auto cycle = [&](CyclePort& port) {
        if (Api().Connect(port.info) != 1) return false;
        bool sent = Api().SendData(port.request) == 1;
        return Api().Disconnect(port.info) == 1 && sent;
    };
    // Each port's cycles on a thread of its own, all ports at once.
    auto runAll = [&](int cyclesEach) {
        std::vector<std::thread> threads;
        for (CyclePort& port : ports) {
            threads.emplace_back([&, cyclesEach] {
                for (int i = 0; i < cyclesEach && cycle(port); ++i) ++port.done;
            });
        }
        for (std::thread& thread : threads) thread.join();
    };

    // The first cycles start what Wine keeps for the rest of the process.
    runAll(3);
    for (const CyclePort& port : ports) ASSERT_EQ(3, port.done) << port.name;
    Usage before = Measure();
    double start = tevrig::NowMs();
    runAll(kCyclesPerPort);
    int done = 0;
    for (const CyclePort& port : ports) done += port.done - 3;
    std::printf("%d cycles on %d ports in %.0f ms\n", done, kCyclePorts, tevrig::NowMs() - start);
    EXPECT_EQ(kCycles, done) << "Connect, SendData or Disconnect failed";
    ExpectNothingLeft(before, Measure(), done, kCyclePorts);
    for (CyclePort& port : ports) {
        EXPECT_TRUE(port.device.WaitForBytes(port.done * frame.size(), 5000))
            << port.device.ReceivedCount() << " bytes reached the device of " << port.name;
        EXPECT_EQ(1, Api().DeleteSerialInfo(port.info));
    }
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
    ExpectNothingLeft(before, Measure(), done, 0);
}

}  // namespace
