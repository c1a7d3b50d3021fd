// The port table under lookups from several host threads while one other
// thread adds and deletes ports. The host keeps the library's rule (one thread
// changes the table, and never a port another thread is using), so every
// lookup of a port that stays registered must find it with its own settings.
// No port is connected: no COM numbers are used.
#include "dll_suite.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A crash on one of the test's own threads would otherwise end the process
// with Wine's crash handler and no word about what ran.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
    void* address = exception->ExceptionRecord->ExceptionAddress;
    char module[MAX_PATH] = "?";
    HMODULE owner = nullptr;
    // Looks up the module that contains the faulting address. The refcount flag means there is no
    // handle to release; if the lookup fails, the report keeps the "?" set above.
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<const char*>(address), &owner)) {
        ::GetModuleFileNameA(owner, module, sizeof module);
    }
    std::fprintf(stderr,
                 "\nthe host crashed: exception 0x%08lx at %p (in %s) while one thread added and "
                 "deleted ports and three looked up others\n",
                 exception->ExceptionRecord->ExceptionCode, address, module);
    // The process ends on the next line, so the report is pushed out first.
    std::fflush(stderr);
    ::ExitProcess(4);
}

// What a lookup of one registered port must return. The values differ between the ports, so
// settings read from a neighbour show: 2222 for STABLE-A is STABLE-B's timeout.
struct StablePort {
    std::string name;
    unsigned short replyTimeout;
    unsigned short retryCount;
    unsigned short userWord;
};

class PortTableRace : public tevtest::DllSuite {
protected:
    // The racing thread stops with about half of its names still registered, so the ports are
    // removed here.
    void TearDown() override {
        if (dll_->Module() != nullptr) {
            tevrig::ReturnsWithin("DeleteSerialInfo ALL",
                                  [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); });
        }
    }
};

TEST_F(PortTableRace, LookupsOfStablePortsFindThemWhileAnotherThreadAddsAndDeletes) {
    constexpr DWORD kRunMs = 3000;
    constexpr int kRacePorts = 40;
    const StablePort stable[] = {{"STABLE-A", 1111, 11, 0xA1},
                                 {"STABLE-B", 2222, 22, 0xB2},
                                 {"STABLE-C", 3333, 33, 0xC3}};
    for (const StablePort& port : stable) {
        SerialInfo info = tevtest::InfoFor(port.name.c_str());
        info.replyTimeout = port.replyTimeout;
        info.retryCount = port.retryCount;
        info.userWord = port.userWord;
        // Registered before any thread exists, so a failed assertion can still return from the
        // test without leaving a thread unjoined.
        ASSERT_EQ(1, Api().AddSerialInfo(info));
    }
    std::vector<std::string> raceNames;
    for (int i = 0; i < kRacePorts; ++i) raceNames.push_back("RACE" + std::to_string(i));

    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = ::SetUnhandledExceptionFilter(&ReportCrash);
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<long> adds{0};
    std::atomic<long> deletes{0};
    std::atomic<long> lookups{0};
    std::atomic<long> wrongTimeOut{0};
    std::atomic<long> wrongInfo{0};
    std::atomic<long> firstWrongValue{-1};
    const tevtest::TevSerialApi& api = Api();

    std::vector<std::thread> threads;
    // Counted before the thread starts; otherwise the wait after the run could read zero while a
    // thread has yet to begin.
    ++running;
    threads.emplace_back([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            SerialInfo added = tevtest::InfoFor(raceNames[i % kRacePorts].c_str());
            // The cast wraps, so pass 65537 stores 1.
            added.replyTimeout = static_cast<unsigned short>(i);
            // Pass 0 adds RACE0 and tries RACE20, which is not there yet; pass 20 adds RACE20 and
            // deletes RACE0. From then on 20 names stay registered after each pass.
            adds += api.AddSerialInfo(added);
            // Half the names are registered at any moment once the loop is going.
            deletes += api.DeleteSerialInfo(
                tevtest::InfoFor(raceNames[(i + kRacePorts / 2) % kRacePorts].c_str()));
        }
        --running;
    });
    for (const StablePort& port : stable) {
        ++running;
        // The port is captured by value, so each thread compares against its own copy.
        threads.emplace_back([&, port] {
            SerialInfo key = tevtest::InfoFor(port.name.c_str());
            while (!stop.load()) {
                int timeout = api.GetTimeOut(key);
                if (timeout != port.replyTimeout) {
                    ++wrongTimeOut;
                    // Set anew each time, because a failed exchange overwrites it with the stored
                    // value. Only the first wrong timeout is kept: after 2222, a later 0 changes
                    // nothing.
                    long none = -1;
                    firstWrongValue.compare_exchange_strong(none, timeout);
                }
                // Zeroed on each pass, so a call that fills in nothing counts as wrong instead of
                // passing on the previous values.
                SerialInfo read{};
                api.GetSerialInfo(port.name.c_str(), 0, &read);
                // The null test must come before the name comparison, which reads the text behind
                // the pointer.
                if (read.replyTimeout != port.replyTimeout || read.retryCount != port.retryCount ||
                    read.userWord != port.userWord || read.portName == nullptr ||
                    port.name != read.portName) {
                    ++wrongInfo;
                }
                ++lookups;
            }
            --running;
        });
    }

    ::Sleep(kRunMs);
    stop.store(true);
    // A join has no time limit, so the counter is polled first to notice a thread stuck in a call.
    double deadline = tevrig::NowMs() + 10000;
    while (running.load() != 0 && tevrig::NowMs() < deadline) ::Sleep(5);
    if (running.load() != 0) {
        ADD_FAILURE() << running.load() << " threads did not come back from the library";
        tevrig::AbandonProcess("a table call hangs while ports are added and deleted");
    }
    for (std::thread& thread : threads) thread.join();
    ::SetUnhandledExceptionFilter(previousFilter);
    std::printf("%ld adds, %ld deletes, %ld lookups of stable ports in %lu ms\n", adds.load(),
                deletes.load(), lookups.load(), kRunMs);

    EXPECT_EQ(0, wrongTimeOut.load()) << "GetTimeOut of a registered port gave "
                                      << firstWrongValue.load();
    EXPECT_EQ(0, wrongInfo.load()) << "GetSerialInfo of a registered port read other settings";
    // Without enough adds and lookups, zero wrong results would prove little.
    EXPECT_GT(adds.load(), 1000) << "the adding thread hardly ran";
    EXPECT_GT(lookups.load(), 1000) << "the looking-up threads hardly ran";
    // Asked once more with the other threads gone, which shows lasting damage to the table rather
    // than a passing misread.
    for (const StablePort& port : stable) {
        EXPECT_EQ(port.replyTimeout, Api().GetTimeOut(tevtest::InfoFor(port.name.c_str())));
    }
}

}  // namespace
