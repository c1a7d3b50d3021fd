// A host that watches its lines and does what it likes with them: threads
// connect, disconnect, change the line and the modem lines and send frames
// at random on four ports that watch the device, line errors and modem
// lines and re-open by themselves, while a killer ends a random pty pair now
// and then and starts it again. Every device streams a counter.
//
// The device's records are 12 bytes, "S", the port's digit, eight hex
// digits of the index and CR LF, written nine at a time (108 bytes). Within
// one opening (one receive thread) every record must arrive once and in
// order, and no block may be all zeros. The host's frames are "F", the
// port's digit, eight hex digits and CR LF: a frame for which SendData
// returned 1, sent while nothing closed or killed that port, must reach the
// device.
//
// TEV_WATCHED_HOST_SECONDS sets the length (20 s), TEV_WATCHED_HOST_WATCH the
// watched events (7), TEV_WATCHED_HOST_KILLS 0 to never kill a pair,
// TEV_WATCHED_HOST_SEED the seed.
// COM numbers of this executable: 380..383 (far ends 480..483), or with
// TEV_WATCHED_HOST_BASE=248 248..251 (far ends 260..263).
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

constexpr int kPorts = 4;
constexpr int kRecordBytes = 12;
constexpr int kRecordsPerWrite = 9;

std::string RecordText(char kind, int port, std::uint32_t index) {
    char text[kRecordBytes + 1];
    std::snprintf(text, sizeof text, "%c%d%08X\r\n", kind, port, index);
    return std::string(text, kRecordBytes);
}

int g_nearBase = 380;

// "COM81" -> 1.
int PortOf(const char* name) { return std::atoi(name + 3) - g_nearBase; }

struct Opening {
    int port = 0;
    std::string bytes;
};

std::mutex g_lock;
std::map<DWORD, Opening> g_openings;  // by receive thread, numbered on first call
int g_zeroBlocks = 0;
std::array<int, kPorts> g_gone{};
DWORD g_threadSlot = TLS_OUT_OF_INDEXES;
std::atomic<DWORD> g_threads{0};

void TEVSERIAL_CALL OnReceive(SerialData record) {
    if (record.portName == nullptr || record.data == nullptr) return;
    DWORD thread = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(::TlsGetValue(g_threadSlot)));
    if (thread == 0) {
        thread = ++g_threads;
        ::TlsSetValue(g_threadSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(thread)));
    }
    const auto* bytes = static_cast<const unsigned char*>(record.data);
    bool zero = true;
    for (unsigned i = 0; i < record.length; ++i) zero = zero && bytes[i] == 0;
    std::lock_guard<std::mutex> lock(g_lock);
    if (zero) {
        ++g_zeroBlocks;
        std::printf("a block of %u zero bytes on port %d (opening %lu)\n", record.length,
                    PortOf(record.portName), static_cast<unsigned long>(thread));
    }
    Opening& opening = g_openings[thread];
    opening.port = PortOf(record.portName);
    opening.bytes.append(reinterpret_cast<const char*>(bytes), record.length);
}

void TEVSERIAL_CALL OnState(SerialData record) {
    if (record.portName == nullptr || record.data == nullptr) return;
    const auto* event = static_cast<const StateEvent*>(record.data);
    if (event->code == TEVSERIAL_EVENT_DEVICE_GONE) {
        std::lock_guard<std::mutex> lock(g_lock);
        ++g_gone[PortOf(record.portName)];
    }
}

// Records of one kind and port in bytes that do not follow each other: the
// first such place of each opening is printed.
int CountBreaks(const std::string& bytes, char kind, int port, const char* what) {
    std::size_t at = bytes.find(kind);
    long last = -1;
    for (; at != std::string::npos && at + kRecordBytes <= bytes.size(); at += kRecordBytes) {
        std::string record = bytes.substr(at, kRecordBytes);
        char* rest = nullptr;
        long index = std::strtol(record.substr(2, 8).c_str(), &rest, 16);
        bool whole = record[0] == kind && record[1] == '0' + port && *rest == '\0' &&
                     record.compare(10, 2, "\r\n") == 0;
        if (whole && (last < 0 || index == last + 1)) {
            last = index;
            continue;
        }
        std::printf("%s, port %d: after record %ld comes \"%.10s\" at byte %zu of %zu\n", what, port, last,
                    record.c_str(), at, bytes.size());
        return 1;
    }
    return 0;
}

// One port's device: its pty pair and far end, which the killer replaces.
struct Device {
    std::unique_ptr<tevrig::PtyPair> pair;
    tevrig::FarEnd farEnd;
    std::mutex lock;         // held while the far end is written or replaced
    std::string received;    // what earlier far ends of the port received
    // Times (NowMs) during which a frame may be lost: closes and kills.
    std::vector<std::pair<double, double>> disruptions;
    std::mutex disruptionLock;
    void Disrupted(double from, double to) {
        std::lock_guard<std::mutex> guard(disruptionLock);
        disruptions.emplace_back(from, to);
    }
};

struct SentFrame {
    std::uint32_t index;
    double fromMs;
    double toMs;
};

int EnvInt(const char* name, int fallback) {
    std::string text = tevrig::Env(name);
    return text.empty() ? fallback : std::atoi(text.c_str());
}

class WatchedRandomHost : public tevtest::DllSuite {};

TEST_F(WatchedRandomHost, EveryOpeningGetsEveryRecordAndEveryFrameArrives) {
    g_threadSlot = ::TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, g_threadSlot);
    const int seconds = EnvInt("TEV_WATCHED_HOST_SECONDS", 20);
    const unsigned watch = static_cast<unsigned>(EnvInt("TEV_WATCHED_HOST_WATCH", 7));
    const bool kills = EnvInt("TEV_WATCHED_HOST_KILLS", 1) != 0;
    const unsigned seed = static_cast<unsigned>(EnvInt("TEV_WATCHED_HOST_SEED", 1));
    // 248 for a second run beside the first.
    const int kNearBase = EnvInt("TEV_WATCHED_HOST_BASE", 380);
    const int kFarBase = kNearBase == 380 ? 480 : kNearBase + 12;
    g_nearBase = kNearBase;

    std::array<Device, kPorts> devices;
    std::array<std::string, kPorts> names;
    std::array<SerialInfo, kPorts> infos{};
    for (int p = 0; p < kPorts; ++p) {
        devices[p].pair = std::make_unique<tevrig::PtyPair>(kNearBase + p, kFarBase + p);
        ASSERT_TRUE(devices[p].pair->Start()) << devices[p].pair->Error();
        ASSERT_TRUE(devices[p].farEnd.Open(devices[p].pair->FarDevice()));
        // While its port is closed nobody reads the stream: the far end's
        // writes must not block the streamer for good.
        devices[p].farEnd.BoundWrites(2000);
        names[p] = devices[p].pair->NearName();
        infos[p] = tevtest::InfoFor(names[p].c_str());
        infos[p].recvProc = &OnReceive;
        infos[p].stateProc = &OnState;
        infos[p].baudCode = 13;
        ASSERT_EQ(1, Api().AddSerialInfo(infos[p]));
        LineWatch lineWatch{sizeof(LineWatch), watch, 1, 50};
        ASSERT_EQ(1, Api().SetLineWatch(names[p].c_str(), &lineWatch));
        ASSERT_EQ(1, Api().Connect(infos[p]));
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPorts; ++p) {
        threads.emplace_back([&, p] {
            std::uint32_t index = 0;
            while (!stop.load()) {
                std::string chunk;
                for (int r = 0; r < kRecordsPerWrite; ++r) chunk += RecordText('S', p, index++);
                {
                    std::lock_guard<std::mutex> lock(devices[p].lock);
                    devices[p].farEnd.Write(chunk);
                }
                ::Sleep(10);
            }
        });
    }
    std::array<std::vector<SentFrame>, kPorts> sent;
    std::array<std::mutex, kPorts> sentLocks;
    std::array<std::atomic<std::uint32_t>, kPorts> frameIndex{};
    std::atomic<int> calls{0};
    for (int h = 0; h < 6; ++h) {
        threads.emplace_back([&, h] {
            std::mt19937 random(seed * 31 + h);
            while (!stop.load()) {
                int p = static_cast<int>(random() % kPorts);
                const char* name = names[p].c_str();
                unsigned roll = random() % 1000;
                double from = tevrig::NowMs();
                if (roll < 3) {
                    Api().Connect(infos[p]);
                    devices[p].Disrupted(from - 1000, tevrig::NowMs() + 1000);
                } else if (roll < 5) {
                    Api().Disconnect(infos[p]);
                    devices[p].Disrupted(from - 1000, tevrig::NowMs() + 1000);
                    // Open again soon, as a host would.
                    ::Sleep(random() % 200);
                    double again = tevrig::NowMs();
                    Api().Connect(infos[p]);
                    devices[p].Disrupted(again - 1000, tevrig::NowMs() + 1000);
                } else if (roll < 60) {
                    static const unsigned rates[] = {9600, 19200, 38400, 57600, 115200};
                    LineSettings line{};
                    line.size = sizeof(LineSettings);
                    line.bitsPerSecond = rates[random() % 5];
                    line.dataBits = 8;
                    line.stopBits = random() % 2 == 0 ? TEVSERIAL_STOP_BITS_1 : TEVSERIAL_STOP_BITS_2;
                    Api().SetLineSettings(name, &line);
                } else if (roll < 100) {
                    Api().SetModemLines(name, static_cast<int>(random() % 2), static_cast<int>(random() % 2));
                } else if (roll < 300) {
                    unsigned int status = 0;
                    Api().GetModemStatus(name, &status);
                    Api().GetConnected(infos[p]);
                } else {
                    std::uint32_t index = frameIndex[p]++;
                    std::string text = RecordText('F', p, index);
                    SerialData frame{};
                    frame.portName = name;
                    frame.command = 'D';
                    frame.length = static_cast<unsigned short>(text.size());
                    frame.data = text.data();
                    if (Api().SendData(frame) == 1) {
                        std::lock_guard<std::mutex> lock(sentLocks[p]);
                        sent[p].push_back(SentFrame{index, from, tevrig::NowMs()});
                    }
                }
                ++calls;
                ::Sleep(random() % 4);
            }
        });
    }
    std::atomic<int> killed{0};
    if (kills) {
        threads.emplace_back([&] {
            std::mt19937 random(seed * 17 + 5);
            while (!stop.load()) {
                ::Sleep(800 + random() % 1500);
                if (stop.load()) break;
                int p = static_cast<int>(random() % kPorts);
                Device& device = devices[p];
                double from = tevrig::NowMs();
                {
                    std::lock_guard<std::mutex> lock(device.lock);
                    std::vector<std::uint8_t> got = device.farEnd.Received();
                    device.received.append(got.begin(), got.end());
                    device.farEnd.Close();
                    device.pair->Vanish();
                    ::Sleep(50 + random() % 300);
                    if (!device.pair->Start()) std::printf("port %d: no new pair\n", p);
                    device.farEnd.Open(device.pair->FarDevice());
                    device.farEnd.BoundWrites(2000);
                }
                device.Disrupted(from - 1000, tevrig::NowMs() + 1500);
                ++killed;
            }
        });
    }
    ::Sleep(static_cast<DWORD>(seconds * 1000));
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    // Frames sent last need time to cross.
    ::Sleep(500);
    ASSERT_EQ(1, tevrig::ReturnsWithin("DeleteSerialInfo ALL",
                                       [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); }));

    int frameLosses = 0;
    std::size_t framesChecked = 0;
    for (int p = 0; p < kPorts; ++p) {
        std::vector<std::uint8_t> got = devices[p].farEnd.Received();
        devices[p].received.append(got.begin(), got.end());
        devices[p].farEnd.Close();
        devices[p].pair->Vanish();
        const std::string& bytes = devices[p].received;
        int lostHere = 0;
        for (const SentFrame& frame : sent[p]) {
            bool disrupted = false;
            for (const auto& [from, to] : devices[p].disruptions) {
                disrupted = disrupted || (frame.toMs >= from && frame.fromMs <= to);
            }
            if (disrupted) continue;
            ++framesChecked;
            if (bytes.find(RecordText('F', p, frame.index)) == std::string::npos) {
                if (++lostHere <= 3) {
                    std::printf("port %d: frame %u sent at %.0f ms (SendData 1) never arrived\n", p,
                                frame.index, frame.fromMs);
                }
            }
        }
        frameLosses += lostHere;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    int breaks = 0;
    std::size_t bytesChecked = 0;
    for (const auto& [thread, opening] : g_openings) {
        breaks += CountBreaks(opening.bytes, 'S', opening.port, "opening");
        bytesChecked += opening.bytes.size();
    }
    std::printf("%d s, watch %u, kills %d (%d), seed %u: %d calls, %zu openings, %zu bytes, %d breaks, "
                "%d zero blocks, %zu frames checked, %d lost; device gone %d %d %d %d\n",
                seconds, watch, kills ? 1 : 0, killed.load(), seed, calls.load(), g_openings.size(),
                bytesChecked, breaks, g_zeroBlocks, framesChecked, frameLosses, g_gone[0], g_gone[1],
                g_gone[2], g_gone[3]);
    EXPECT_EQ(0, g_zeroBlocks) << "blocks of zeros delivered";
    EXPECT_EQ(0, breaks) << "records lost or out of order inside an opening";
    EXPECT_EQ(0, frameLosses) << "frames written (SendData 1) that never reached the device";
}

}  // namespace
