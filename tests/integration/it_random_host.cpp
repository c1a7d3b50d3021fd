// A host that does what it likes: four threads connect, disconnect and store
// settings at random on three devices registered under three names each,
// while every device streams a counter. Within one connection (one receive
// thread) every record must arrive once and in order.
//
// The records are 12 bytes, "S", the device's digit, eight hex digits of the
// index and CR LF; a device writes 12 records at a time, one write after the
// other, about 10 KB/s. A reopen purges the queues, so records may be missing
// between connections, never inside one.
//
// A connection is one opening of a port: from the Connect that opens it to
// the Disconnect, or the next Connect, that closes it. The test tells it by
// its receive thread, numbered here as it first calls, and expects every
// record once and in order inside each.
//
// Two other ways a host may tell a connection merge openings, and the test
// counts their gaps too, to show where records go: every such gap must lie
// where a later opening's bytes begin.
// - By host connection: from a Connect to the Disconnect of that device,
//   with the Connects between taken as no change. But Connect on an open
//   port closes it, reopens it and raises "OnConnect" again; the pauses of
//   the close and the open make about half a second to a second without a
//   block, and the reopen purges what came meanwhile.
// - By the system's thread id: a port's receive thread ends when it closes,
//   and a later receive thread may get the same id.
// TEV_RANDOM_HOST_SECONDS sets the length of the run (15 s).
// COM numbers of this executable: 280..282 (far ends 290..292).
#include "dll_suite.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRecordBytes = 12;

// Where a connection's bytes pass from one opening to the next, and how
// long no block came before.
struct OpeningStart {
    std::size_t atByte;
    double silenceMs;
};

struct Connection {
    std::string bytes;
    double lastAtMs = 0;
    double longestSilenceMs = 0;
    DWORD opening = 0;
    std::vector<OpeningStart> laterOpenings;
};

std::mutex g_lock;
// What each connection delivered, by device and opening (g_connections),
// host connection (g_byHostConnection) or thread id (g_byThreadId).
using Connections = std::map<std::pair<int, DWORD>, Connection>;
Connections g_connections;
Connections g_byHostConnection;
Connections g_byThreadId;
constexpr int kDevices = 3;
// By device: the host connection, counted up by every Disconnect that closes.
std::array<std::atomic<DWORD>, kDevices> g_hostConnection{};
DWORD g_threadSlot = TLS_OUT_OF_INDEXES;
std::atomic<DWORD> g_threads{0};

// The names end in the device's digit.
int DeviceOf(const char* name) { return name[std::strlen(name) - 1] - '0'; }
int DeviceOf(const SerialInfo& info) { return DeviceOf(info.portName); }

void TEVSERIAL_CALL OnReceive(SerialData record) {
    if (record.portName == nullptr || record.data == nullptr) return;
    int device = DeviceOf(record.portName);
    DWORD thread = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(::TlsGetValue(g_threadSlot)));
    if (thread == 0) {
        thread = ++g_threads;
        ::TlsSetValue(g_threadSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(thread)));
    }
    std::lock_guard<std::mutex> lock(g_lock);
    double now = tevrig::NowMs();
    for (Connection* connection :
         {&g_connections[{device, thread}], &g_byHostConnection[{device, g_hostConnection[device].load()}],
          &g_byThreadId[{device, ::GetCurrentThreadId()}]}) {
        double silence = now - connection->lastAtMs;
        if (!connection->bytes.empty() && silence > connection->longestSilenceMs) {
            connection->longestSilenceMs = silence;
        }
        if (!connection->bytes.empty() && connection->opening != thread) {
            connection->laterOpenings.push_back(OpeningStart{connection->bytes.size(), silence});
        }
        connection->opening = thread;
        connection->lastAtMs = now;
        connection->bytes.append(static_cast<const char*>(record.data), record.length);
    }
}

struct GapCount {
    int gaps = 0;
    int atReopening = 0;  // gaps where a later opening's bytes begin
    std::size_t checkedBytes = 0;
};

// The connections whose records skip or break, each reported with the
// opening that begins there, if one does.
GapCount CountGaps(const Connections& connections, const char* keyedBy) {
    GapCount count;
    for (const auto& [key, connection] : connections) {
        const std::string& bytes = connection.bytes;
        std::size_t at = bytes.find('S');
        long last = -1;
        for (; at != std::string::npos && at + kRecordBytes <= bytes.size(); at += kRecordBytes) {
            std::string record = bytes.substr(at, kRecordBytes);
            char* rest = nullptr;
            long index = std::strtol(record.substr(2, 8).c_str(), &rest, 16);
            bool whole = record[0] == 'S' && record[1] == '0' + key.first && *rest == '\0' &&
                         record.compare(10, 2, "\r\n") == 0;
            if (whole && (last < 0 || index == last + 1)) {
                last = index;
                count.checkedBytes += kRecordBytes;
                continue;
            }
            ++count.gaps;
            // The first record that breaks starts where the new opening's
            // bytes begin, or holds that point.
            const OpeningStart* reopening = nullptr;
            for (const OpeningStart& start : connection.laterOpenings) {
                if (start.atByte >= at && start.atByte < at + kRecordBytes) reopening = &start;
            }
            if (reopening != nullptr) ++count.atReopening;
            // Gaps inside an opening are reported all, the others a few.
            constexpr int kReopeningsShown = 3;
            if (reopening != nullptr && count.atReopening > kReopeningsShown) break;
            std::printf("by %s: device %d, thread %lu: after record %ld comes \"%.10s\" at byte %zu of "
                        "%zu; %s\n",
                        keyedBy, key.first, static_cast<unsigned long>(key.second), last, record.c_str(),
                        at, bytes.size(),
                        reopening != nullptr
                            ? ("a reopening begins there, after " +
                               std::to_string(static_cast<int>(reopening->silenceMs)) + " ms without a block")
                                  .c_str()
                            : "inside one opening");
            break;
        }
    }
    return count;
}

std::string RecordText(int device, std::uint32_t index) {
    char text[kRecordBytes + 1];
    std::snprintf(text, sizeof text, "S%d%08X\r\n", device, index);
    return std::string(text, kRecordBytes);
}

class RandomHost : public tevtest::DllSuite {};

TEST_F(RandomHost, EveryConnectionGetsEveryRecordOnceAndInOrder) {
    g_threadSlot = ::TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, g_threadSlot);
    std::string secondsText = tevrig::Env("TEV_RANDOM_HOST_SECONDS");
    const double seconds = secondsText.empty() ? 15 : std::atof(secondsText.c_str());
    std::vector<std::unique_ptr<tevrig::PtyPair>> pairs;
    std::vector<std::unique_ptr<tevrig::FarEnd>> devices;
    std::vector<std::string> names;
    for (int d = 0; d < kDevices; ++d) {
        pairs.push_back(std::make_unique<tevrig::PtyPair>(280 + d, 290 + d));
        ASSERT_TRUE(pairs.back()->Start()) << pairs.back()->Error();
        devices.push_back(std::make_unique<tevrig::FarEnd>());
        ASSERT_TRUE(devices.back()->Open(pairs.back()->FarDevice()));
        std::string number = std::to_string(280 + d);
        for (const std::string& name : {"COM" + number, "\\\\.\\COM" + number, "com" + number}) {
            names.push_back(name);
        }
    }
    std::vector<SerialInfo> infos;
    for (const std::string& name : names) {
        SerialInfo info = tevtest::InfoFor(name.c_str());
        info.recvProc = &OnReceive;
        info.baudCode = 7;  // 9600
        infos.push_back(info);
    }
    for (const SerialInfo& info : infos) ASSERT_EQ(1, Api().AddSerialInfo(info));

    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (int d = 0; d < kDevices; ++d) {
        streams.emplace_back([&, d] {
            std::uint32_t index = 0;
            while (!stop.load()) {
                std::string chunk;
                for (int r = 0; r < 12; ++r) chunk += RecordText(d, index++);
                devices[d]->Write(chunk);
                ::Sleep(14);
            }
        });
    }
    std::atomic<int> connects{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h) {
        hosts.emplace_back([&, h] {
            std::mt19937 random(7 + h);
            while (!stop.load()) {
                const SerialInfo& info = infos[random() % infos.size()];
                unsigned roll = random() % 100;
                if (roll < 40) {
                    (Api().Connect(info) == 1 ? connects : refused)++;
                } else if (roll < 70) {
                    if (Api().Disconnect(info) == 1) ++g_hostConnection[DeviceOf(info)];
                } else {
                    Api().SetSerialInfo(info.portName, 0, info);
                }
                ::Sleep(200 + random() % 800);
            }
        });
    }
    ::Sleep(static_cast<DWORD>(seconds * 1000));
    stop.store(true);
    for (std::thread& host : hosts) host.join();
    ASSERT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo ALL",
                                       [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); }));
    for (auto& pair : pairs) pair->Vanish();
    for (std::thread& stream : streams) stream.join();

    std::lock_guard<std::mutex> lock(g_lock);
    GapCount byOpening = CountGaps(g_connections, "opening");
    GapCount byHostConnection = CountGaps(g_byHostConnection, "host connection");
    GapCount byThreadId = CountGaps(g_byThreadId, "thread id");
    std::printf("%zu openings, %zu host connections, %zu thread ids; gaps by host connection %d (%d where "
                "a reopening begins), by thread id %d (%d)\n",
                g_connections.size(), g_byHostConnection.size(), g_byThreadId.size(), byHostConnection.gaps,
                byHostConnection.atReopening, byThreadId.gaps, byThreadId.atReopening);
    std::printf("%.0f s: %d connects, %d refused, %zu connections, %zu bytes checked, %d gaps\n", seconds,
                connects.load(), refused.load(), g_connections.size(), byOpening.checkedBytes,
                byOpening.gaps);
    const int gaps = byOpening.gaps;
    EXPECT_EQ(byHostConnection.gaps, byHostConnection.atReopening) << "a gap that no reopening explains";
    EXPECT_EQ(byThreadId.gaps, byThreadId.atReopening) << "a gap that a reused thread id does not explain";
    EXPECT_EQ(0, gaps) << "records lost or out of order inside a connection";
    EXPECT_GT(connects.load(), 5);
    EXPECT_GT(refused.load(), 0) << "no Connect of a device held under another name";
}

}  // namespace
