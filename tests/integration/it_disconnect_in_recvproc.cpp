// A RecvProc that disconnects its own port, over and over, on three kinds of
// line: one that fell silent after the block, one the device floods, and one
// whose device stopped reading while a host thread's big write is pending.
// Each Disconnect must return within its two pauses and a bounded cancel.
// TEV_DISCONNECT_ROUNDS sets the rounds of each kind (6).
// COM numbers of this executable: 384..386 (far ends 484..486).
#include "dll_suite.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

enum class Line { Silent, Flooded, Stalled };

struct Kind {
    const char* name;
    Line line;
    int nearNumber;
};

const Kind kKinds[] = {{"silent", Line::Silent, 384}, {"flooded", Line::Flooded, 385}, {"stalled", Line::Stalled, 386}};

std::atomic<int> g_calls{0};
std::atomic<double> g_tookMs{-1};
std::atomic<int> g_result{-1};
SerialInfo g_info{};
std::atomic<bool> g_bigWritePending{false};
const tevtest::TevSerialApi* g_api = nullptr;

void TEVSERIAL_CALL DisconnectOnFirstBlock(SerialData) {
    if (g_calls++ != 0) return;
    // The stalled line: wait until the host's write is stuck.
    for (int i = 0; i < 200 && !g_bigWritePending.load(); ++i) ::Sleep(1);
    double from = tevrig::NowMs();
    g_result.store(g_api->Disconnect(g_info));
    g_tookMs.store(tevrig::NowMs() - from);
}

class DisconnectInRecvProc : public tevtest::DllSuite {};

TEST_F(DisconnectInRecvProc, ReturnsInBoundedTimeOnEveryKindOfLine) {
    g_api = &Api();
    std::string roundsText = tevrig::Env("TEV_DISCONNECT_ROUNDS");
    const int rounds = roundsText.empty() ? 6 : std::atoi(roundsText.c_str());
    for (const Kind& kind : kKinds) {
        double longest = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(kind.name) + " round " + std::to_string(round));
            tevrig::PtyPair pair(kind.nearNumber, kind.nearNumber + 100);
            ASSERT_TRUE(pair.Start()) << pair.Error();
            DWORD error = 0;
            // A far end that never reads, so that a long write stays pending.
            HANDLE farHandle = tevrig::OpenDevicePort(pair.FarDevice(), 0, &error);
            ASSERT_NE(INVALID_HANDLE_VALUE, farHandle) << error;
            std::string name = pair.NearName();
            g_info = tevtest::InfoFor(name.c_str());
            g_info.baudCode = 13;
            g_info.recvProc = &DisconnectOnFirstBlock;
            g_calls = 0;
            g_tookMs = -1;
            g_result = -1;
            g_bigWritePending = kind.line != Line::Stalled;
            ASSERT_EQ(1, Api().AddSerialInfo(g_info));
            ASSERT_EQ(1, Api().Connect(g_info));

            std::atomic<bool> stop{false};
            std::thread device;
            std::thread writer;
            DWORD written = 0;
            if (kind.line == Line::Stalled) {
                // Bytes for the RecvProc, then a frame far larger than the
                // pair's buffers from a host thread.
                ::WriteFile(farHandle, "ping", 4, &written, nullptr);
                writer = std::thread([&] {
                    std::string big(1 << 20, 'x');
                    SerialData frame{};
                    frame.portName = name.c_str();
                    frame.command = 'L';
                    frame.longLength = static_cast<unsigned int>(big.size());
                    frame.data = big.data();
                    std::thread flag([&] {
                        ::Sleep(100);
                        g_bigWritePending = true;
                    });
                    Api().SendData(frame);
                    flag.join();
                });
            } else if (kind.line == Line::Flooded) {
                device = std::thread([&] {
                    std::string chunk(4096, 'f');
                    DWORD n = 0;
                    while (!stop.load()) {
                        ::WriteFile(farHandle, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
                    }
                });
            } else {
                ::WriteFile(farHandle, "ping", 4, &written, nullptr);
            }
            bool returned = tevrig::WaitFor([] { return g_tookMs.load() >= 0; }, 60000);
            stop = true;
            if (!returned) {
                tevrig::AbandonProcess(std::string("a Disconnect inside the RecvProc on the ") + kind.name +
                                       " line did not return within 60 s");
            }
            EXPECT_EQ(1, g_result.load());
            longest = std::max(longest, g_tookMs.load());
            EXPECT_LT(g_tookMs.load(), 4000.0) << kind.name;
            // The pair goes first: a write of the device or the host may still be blocked on it.
            pair.Vanish();
            if (writer.joinable()) writer.join();
            if (device.joinable()) device.join();
            ::CloseHandle(farHandle);
            ASSERT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo",
                                               [&] { return Api().DeleteSerialInfo(g_info); }));
        }
        std::printf("%s: %d rounds, longest Disconnect %.0f ms\n", kind.name, rounds, longest);
    }
}

}  // namespace
