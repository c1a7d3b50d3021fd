// A host that does what it likes: four threads connect, disconnect and store
// settings at random on three devices registered under three names each,
// while every device streams a counter. Within one connection (one receive
// thread) every record must arrive once and in order.
//
// The records are 12 bytes, "S", the device's digit, eight hex digits of the
// index and CR LF; a device writes 12 records at a time, one write after the
// other, about 10 KB/s. A reopen purges the queues, so records may be missing
// between connections, never inside one.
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
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDevices = 3;
constexpr int kRecordBytes = 12;

struct Connection {
    std::string bytes;
    double lastAtMs = 0;
    double longestSilenceMs = 0;
};

std::mutex g_lock;
// By device and receive thread (numbered here as they first call, since
// thread ids are reused): what each connection delivered.
std::map<std::pair<int, DWORD>, Connection> g_connections;
DWORD g_threadSlot = TLS_OUT_OF_INDEXES;
std::atomic<DWORD> g_threads{0};

void TEVSERIAL_CALL OnReceive(SerialData record) {
    if (record.portName == nullptr || record.data == nullptr) return;
    std::string name = record.portName;
    int device = name.back() - '0';
    DWORD thread = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(::TlsGetValue(g_threadSlot)));
    if (thread == 0) {
        thread = ++g_threads;
        ::TlsSetValue(g_threadSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(thread)));
    }
    std::lock_guard<std::mutex> lock(g_lock);
    Connection& connection = g_connections[{device, thread}];
    double now = tevrig::NowMs();
    if (!connection.bytes.empty() && now - connection.lastAtMs > connection.longestSilenceMs) {
        connection.longestSilenceMs = now - connection.lastAtMs;
    }
    connection.lastAtMs = now;
    connection.bytes.append(static_cast<const char*>(record.data), record.length);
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
                    Api().Disconnect(info);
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
    int gaps = 0;
    std::size_t checked = 0;
    for (const auto& [key, connection] : g_connections) {
        const std::string& bytes = connection.bytes;
        std::size_t at = bytes.find('S');
        long last = -1;
        for (; at != std::string::npos && at + kRecordBytes <= bytes.size(); at += kRecordBytes) {
            std::string record = bytes.substr(at, kRecordBytes);
            char* rest = nullptr;
            long index = std::strtol(record.substr(2, 8).c_str(), &rest, 16);
            bool whole = record[0] == 'S' && record[1] == '0' + key.first && *rest == '\0' &&
                         record.compare(10, 2, "\r\n") == 0;
            if (!whole || (last >= 0 && index != last + 1)) {
                ++gaps;
                std::printf("device %d, connection %lu: after record %ld comes \"%.10s\" at byte %zu of %zu; "
                            "longest silence %.0f ms\n",
                            key.first, static_cast<unsigned long>(key.second), last, record.c_str(), at,
                            bytes.size(), connection.longestSilenceMs);
                break;
            }
            last = index;
            checked += kRecordBytes;
        }
    }
    std::printf("%.0f s: %d connects, %d refused, %zu connections, %zu bytes checked, %d gaps\n", seconds,
                connects.load(), refused.load(), g_connections.size(), checked, gaps);
    EXPECT_EQ(0, gaps) << "records lost or out of order inside a connection";
    EXPECT_GT(connects.load(), 5);
    EXPECT_GT(refused.load(), 0) << "no Connect of a device held under another name";
}

}  // namespace
