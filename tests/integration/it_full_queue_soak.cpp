// A soak of six ports through full receive queues: each device streams a
// counter without a pause, the host's RecvProc now and then stops for a few
// hundred milliseconds (so the pty's input queue fills, 4095 bytes, and the
// device's writes wait), and six host threads send frames on random ports and
// reopen them. Within one connection every byte must arrive, once and in
// order.
//
// The stream is made of 12-byte records "S" <port, 1 hex digit> <index, 8 hex
// digits> CR LF, the index counting on for the whole run. A connection span
// is the time between a Connect and the next Disconnect (or reopen): each
// Connect starts a new receive thread, and the host counts its reopens of a
// port, so a record handed over on another thread or after another reopen
// begins a new span. A reopen purges the queues, so between spans records may
// be missing; the check resynchronises on the next record there and nowhere
// else. Within a span a record must be the one after the last.
//
// The device keeps one overlapped write in flight, never more. Wine does not
// keep several in order: its NtWriteFile for a serial handle first write()s
// straight to the tty and queues only the remainder as an async, without
// looking for asyncs of earlier writes still queued, so when the full queue is
// drained a later write's bytes can overtake the rest of an earlier one.
// Windows queues a port's writes in order. With four writes in flight
// (TEV_SOAK_FAR_WRITES=pipelined brings that back) every port showed 30 to 66
// breaks in a 30 s run, each right after a 4095-byte block, the stream
// jumping ahead by whole writes and the skipped bytes following later; a bare
// overlapped ReadFile loop in place of the library saw the same (17 breaks in
// 3.9 MB), while with one write in flight neither the bare reader (3.8 MB) nor
// the library (four runs of about 50 MB each) ever showed one. The breaks
// therefore come from the device side of the rig, not from the library.
// TEV_SOAK_SECONDS sets the length of the run (30 s).
// COM numbers of this executable: 210..215 (far ends 230..235).
#include "dll_suite.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::PtyPair;

constexpr int kPorts = 6;
constexpr int kFirstNear = 210;
constexpr int kFirstFar = 230;
constexpr std::size_t kRecordBytes = 12;

DWORD SoakSeconds() {
    std::string text = tevrig::Env("TEV_SOAK_SECONDS");
    return text.empty() ? 30 : static_cast<DWORD>(std::atoi(text.c_str()));
}

// How the device writes: by default it waits for each overlapped write before
// it issues the next; "pipelined" keeps up to four in flight, which Wine may
// complete out of order (see the top of this file).
bool PipelinedWrites() { return tevrig::Env("TEV_SOAK_FAR_WRITES") == "pipelined"; }

std::string RecordText(int port, std::uint32_t index) {
    char text[kRecordBytes + 1];
    std::snprintf(text, sizeof text, "S%X%08X\r\n", port, index);
    return std::string(text, kRecordBytes);
}

// The device of one port: streams records into the far end with overlapped
// writes, and reads (and drops) the frames the host sends.
class CounterDevice {
public:
    CounterDevice(int port, bool pipelined) : port_(port), pipelined_(pipelined) {}
    ~CounterDevice() { Stop(); }

    bool Open(const std::string& device) {
        handle_ = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return false;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        ::SetCommTimeouts(handle_, &timeouts);
        writer_ = std::thread([this] { Write(); });
        reader_ = std::thread([this] { Read(); });
        return true;
    }
    // Call once the pair has vanished: pending writes and reads then fail.
    void Stop() {
        stop_.store(true);
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    std::uint64_t Written() const { return written_.load(); }
    int MostInFlight() const { return mostInFlight_.load(); }
    int ShortWrites() const { return shortWrites_.load(); }

private:
    struct PendingWrite {
        std::string bytes;
        OVERLAPPED overlapped{};
    };

    // The next chunk of the stream; chunks do not end on record boundaries.
    std::string NextChunk() {
        std::string chunk;
        while (chunk.size() < 1000) {
            if (carry_.empty()) carry_ = RecordText(port_, index_++);
            std::size_t take = std::min(carry_.size(), 1000 - chunk.size());
            chunk.append(carry_, 0, take);
            carry_.erase(0, take);
        }
        return chunk;
    }

    // Waits for one write; false when the device is gone. A write that
    // completes short is finished with another, so no byte is dropped.
    bool Finish(PendingWrite& write) {
        DWORD done = 0;
        if (!::GetOverlappedResult(handle_, &write.overlapped, &done, TRUE)) return false;
        written_ += done;
        if (done < write.bytes.size()) {
            ++shortWrites_;
            PendingWrite rest;
            rest.bytes = write.bytes.substr(done);
            rest.overlapped.hEvent = write.overlapped.hEvent;
            ::ResetEvent(rest.overlapped.hEvent);
            if (!::WriteFile(handle_, rest.bytes.data(), static_cast<DWORD>(rest.bytes.size()), nullptr,
                             &rest.overlapped) &&
                ::GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            return Finish(rest);
        }
        return true;
    }

    void Write() {
        const std::size_t depth = pipelined_ ? 4 : 1;
        std::deque<PendingWrite> inFlight;
        while (!stop_.load()) {
            if (inFlight.size() == depth) {
                bool ok = Finish(inFlight.front());
                ::CloseHandle(inFlight.front().overlapped.hEvent);
                inFlight.pop_front();
                if (!ok) break;
            }
            inFlight.emplace_back();
            PendingWrite& write = inFlight.back();
            write.bytes = NextChunk();
            write.overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!::WriteFile(handle_, write.bytes.data(), static_cast<DWORD>(write.bytes.size()), nullptr,
                             &write.overlapped) &&
                ::GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            int pending = 0;
            for (PendingWrite& w : inFlight) pending += HasOverlappedIoCompleted(&w.overlapped) ? 0 : 1;
            if (pending > mostInFlight_.load()) mostInFlight_.store(pending);
            ::Sleep(1);
        }
        for (PendingWrite& write : inFlight) {
            DWORD done = 0;
            ::GetOverlappedResult(handle_, &write.overlapped, &done, TRUE);
            ::CloseHandle(write.overlapped.hEvent);
        }
    }

    void Read() {
        std::vector<char> buffer(4096);
        OVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        while (!stop_.load()) {
            ::ResetEvent(overlapped.hEvent);
            DWORD got = 0;
            if (!::ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) &&
                ::GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            // On Wine a read stays pending on an empty queue; look at the stop
            // flag now and then.
            while (::WaitForSingleObject(overlapped.hEvent, 50) == WAIT_TIMEOUT && !stop_.load()) {
            }
            if (stop_.load() && !HasOverlappedIoCompleted(&overlapped)) {
                ::CancelIo(handle_);  // issued on this thread
            }
            if (!::GetOverlappedResult(handle_, &overlapped, &got, TRUE) && stop_.load()) break;
        }
        ::CloseHandle(overlapped.hEvent);
    }

    int port_;
    bool pipelined_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<int> mostInFlight_{0};
    std::atomic<int> shortWrites_{0};
    std::uint32_t index_ = 0;
    std::string carry_;
    std::thread writer_;
    std::thread reader_;
};

// A break in the stream inside one connection span.
struct Break {
    int port;
    int span;
    std::uint64_t spanOffset;   // bytes of the span before the broken record
    std::size_t blockOffset;    // where in its RecvProc block the record started
    std::size_t blockLength;
    std::size_t previousBlockLength;
    bool pausedBefore;          // the RecvProc had paused just before this block
    std::string expected;
    std::string got;
    double atMs;
};

// Runs on the port's receive thread only, but for the reopen count.
struct StreamCheck {
    int port = 0;
    std::atomic<unsigned> reopens{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> spans{0};
    std::atomic<int> pauses{0};
    std::atomic<int> fullBlocks{0};  // blocks of 4095 bytes: the pty's queue was full

    DWORD thread = 0;
    unsigned threadSerial = 0;
    unsigned reopensSeen = ~0u;
    bool atSpanStart = true;
    std::string partial;
    std::size_t partialBlockOffset = 0;
    bool haveIndex = false;
    std::uint32_t nextIndex = 0;
    std::uint64_t spanBytes = 0;
    std::size_t previousBlock = 0;
    bool pausedBefore = false;
    std::minstd_rand random{1};

    std::mutex mutex;
    std::vector<Break> breaks;
};

std::array<StreamCheck, kPorts> g_checks;
std::atomic<int> g_strayRecords{0};

// Each receive thread gets a serial number on its first record: thread ids
// are reused, serials are not.
DWORD g_serialSlot = TLS_OUT_OF_INDEXES;
std::atomic<unsigned> g_nextSerial{1};

unsigned ThreadSerial() {
    auto serial = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(::TlsGetValue(g_serialSlot)));
    if (serial == 0) {
        serial = g_nextSerial++;
        ::TlsSetValue(g_serialSlot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(serial)));
    }
    return serial;
}

bool ParseRecord(const std::string& text, int port, std::uint32_t* index) {
    if (text.size() != kRecordBytes || text[0] != 'S' || text[10] != '\r' || text[11] != '\n') return false;
    char portDigit[2] = {text[1], 0};
    if (std::strtol(portDigit, nullptr, 16) != port) return false;
    for (std::size_t i = 2; i < 10; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    *index = static_cast<std::uint32_t>(std::strtoul(text.substr(2, 8).c_str(), nullptr, 16));
    return true;
}

void NoteBreak(StreamCheck& check, std::size_t blockOffset, std::size_t blockLength, const std::string& got) {
    Break entry{check.port, check.spans.load(), check.spanBytes, blockOffset, blockLength,
                check.previousBlock, check.pausedBefore,
                check.haveIndex ? RecordText(check.port, check.nextIndex) : std::string("?"), got,
                tevrig::NowMs()};
    std::lock_guard<std::mutex> lock(check.mutex);
    check.breaks.push_back(entry);
}

void __cdecl SoakRecv(SerialData data) {
    int port = data.portNumber;
    if (port < 0 || port >= kPorts) {
        ++g_strayRecords;
        return;
    }
    StreamCheck& check = g_checks[static_cast<std::size_t>(port)];
    unsigned serial = ThreadSerial();
    unsigned reopens = check.reopens.load();
    if (serial != check.threadSerial || reopens != check.reopensSeen) {
        check.threadSerial = serial;
        check.reopensSeen = reopens;
        check.atSpanStart = true;
        check.partial.clear();
        check.spanBytes = 0;
        ++check.spans;
    }
    const auto* bytes = static_cast<const char*>(data.data);
    for (std::size_t i = 0; i < data.length; ++i) {
        char c = bytes[i];
        if (check.partial.empty()) {
            if (c != 'S') {
                // Only a span may begin in the middle of a record.
                if (!check.atSpanStart) {
                    NoteBreak(check, i, data.length, std::string(1, c));
                    check.atSpanStart = true;  // resynchronise, report once
                }
                continue;
            }
            check.partialBlockOffset = i;
        }
        check.partial += c;
        if (check.partial.size() < kRecordBytes) continue;
        std::uint32_t index = 0;
        bool valid = ParseRecord(check.partial, port, &index);
        bool follows = valid && check.haveIndex && index == check.nextIndex;
        bool resumes = valid && check.atSpanStart && (!check.haveIndex || index > check.nextIndex);
        if (!follows && !resumes) {
            // A record that began in an earlier block counts from offset 0 here.
            std::size_t at = check.partialBlockOffset <= i ? check.partialBlockOffset : 0;
            NoteBreak(check, at, data.length, check.partial);
        }
        if (valid) {
            check.nextIndex = index + 1;
            check.haveIndex = true;
            check.atSpanStart = false;
        } else {
            check.atSpanStart = true;
        }
        check.partial.clear();
    }
    check.spanBytes += data.length;
    check.bytes += data.length;
    check.previousBlock = data.length;
    if (data.length == 4095) ++check.fullBlocks;
    // Now and then the host is busy: the queue fills behind the callback.
    check.pausedBefore = check.random() % 40 == 0;
    if (check.pausedBefore) {
        ++check.pauses;
        ::Sleep(150 + check.random() % 150);
    }
}

struct HostThread {
    std::thread thread;
    std::atomic<double> callStartedAt{0};
    std::atomic<const char*> call{nullptr};
    std::atomic<int> port{0};
};

class FullQueueSoak : public tevtest::DllSuite {};

TEST_F(FullQueueSoak, SixPortsKeepEveryByteInOrderWithinEachConnection) {
    const DWORD seconds = SoakSeconds();
    const bool pipelined = PipelinedWrites();
    g_serialSlot = ::TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, g_serialSlot);
    std::vector<std::unique_ptr<PtyPair>> pairs;
    std::vector<std::unique_ptr<CounterDevice>> devices;
    std::vector<std::string> names;
    std::array<std::mutex, kPorts> reopenLocks;
    for (int i = 0; i < kPorts; ++i) {
        g_checks[i].port = i;
        pairs.push_back(std::make_unique<PtyPair>(kFirstNear + i, kFirstFar + i));
        ASSERT_TRUE(pairs.back()->Start()) << pairs.back()->Error();
        names.push_back(pairs.back()->NearName());
    }
    for (int i = 0; i < kPorts; ++i) {
        SerialInfo info = tevtest::InfoFor(names[i].c_str());
        info.portNumber = static_cast<short>(i);
        info.baudCode = 13;
        info.recvProc = &SoakRecv;
        ASSERT_EQ(1, Api().AddSerialInfo(info));
        ASSERT_EQ(1, Api().Connect(info));
    }
    for (int i = 0; i < kPorts; ++i) {
        devices.push_back(std::make_unique<CounterDevice>(i, pipelined));
        ASSERT_TRUE(devices.back()->Open(pairs[i]->FarDevice()));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> sends{0};
    std::atomic<int> reopens{0};
    std::array<HostThread, kPorts> hosts;
    for (int h = 0; h < kPorts; ++h) {
        hosts[h].thread = std::thread([&, h] {
            std::mt19937 random(100 + h);
            const std::string frame = "REQ-FROM-HOST-" + std::to_string(h) + "\r";
            while (!stop.load()) {
                int port = static_cast<int>(random() % kPorts);
                SerialInfo info = tevtest::InfoFor(names[port].c_str());
                unsigned roll = random() % 1000;
                hosts[h].port.store(port);
                hosts[h].callStartedAt.store(tevrig::NowMs());
                if (roll < 600) {
                    hosts[h].call.store("SendData");
                    SerialData request{};
                    request.portName = names[port].c_str();
                    request.command = 'Q';
                    request.length = static_cast<unsigned short>(frame.size());
                    request.data = const_cast<char*>(frame.data());
                    sends += Api().SendData(request);
                } else if (roll < 605) {
                    std::lock_guard<std::mutex> lock(reopenLocks[port]);
                    ++g_checks[port].reopens;
                    if (roll % 2 == 0) {
                        hosts[h].call.store("Connect on the open port");
                        Api().Connect(info);
                    } else {
                        hosts[h].call.store("Disconnect");
                        Api().Disconnect(info);
                        ::Sleep(random() % 50);
                        hosts[h].call.store("Connect");
                        Api().Connect(info);
                    }
                    ++reopens;
                } else {
                    hosts[h].call.store(nullptr);
                    ::Sleep(random() % 20);
                }
                hosts[h].call.store(nullptr);
            }
        });
    }

    // Watch for a host call that never comes back.
    double end = tevrig::NowMs() + seconds * 1000.0;
    while (tevrig::NowMs() < end) {
        ::Sleep(100);
        for (int h = 0; h < kPorts; ++h) {
            const char* call = hosts[h].call.load();
            if (call != nullptr && tevrig::NowMs() - hosts[h].callStartedAt.load() > 20000) {
                tevrig::AbandonProcess(std::string(call) + " on " + names[hosts[h].port.load()] +
                                       " did not return within 20 s");
            }
        }
    }
    stop.store(true);
    for (HostThread& host : hosts) {
        if (!tevrig::CallWithin(20000, [&] { host.thread.join(); })) {
            tevrig::AbandonProcess("a host thread did not finish its last call");
        }
    }
    tevrig::ReturnsWithin("DeleteSerialInfo ALL", [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); });
    // A device write left pending on a full line did not end under Wine when
    // socat was ended at once after the ports closed together; once socat has
    // seen the near ends close (it leaves half a second later by itself) it
    // does.
    ::Sleep(1500);
    for (auto& pair : pairs) pair->Vanish();
    for (auto& device : devices) device->Stop();

    std::printf("%lu s, %s far-end writes, %d frames sent, %d reopens\n", seconds,
                pipelined ? "pipelined" : "serial", sends.load(), reopens.load());
    int totalBreaks = 0;
    for (int i = 0; i < kPorts; ++i) {
        StreamCheck& check = g_checks[i];
        std::lock_guard<std::mutex> lock(check.mutex);
        std::printf("%s: %llu bytes written, %llu checked in %d spans, %d pauses, %d full blocks, "
                    "at most %d writes in flight, %d short writes, %zu breaks\n",
                    names[i].c_str(), static_cast<unsigned long long>(devices[i]->Written()),
                    static_cast<unsigned long long>(check.bytes.load()), check.spans.load(), check.pauses.load(),
                    check.fullBlocks.load(), devices[i]->MostInFlight(), devices[i]->ShortWrites(),
                    check.breaks.size());
        for (const Break& b : check.breaks) {
            std::printf("  break in span %d at byte %llu of the span, offset %zu of a %zu-byte block after a "
                        "%zu-byte block%s: expected \"%.10s\", got \"%.*s\"\n",
                        b.span, static_cast<unsigned long long>(b.spanOffset), b.blockOffset, b.blockLength,
                        b.previousBlockLength, b.pausedBefore ? " (after a pause)" : "", b.expected.c_str(),
                        static_cast<int>(std::min<std::size_t>(b.got.size(), 10)), b.got.c_str());
        }
        totalBreaks += static_cast<int>(check.breaks.size());
        EXPECT_GT(check.bytes.load(), 100000u) << names[i] << " hardly received";
        EXPECT_GT(check.fullBlocks.load(), 0) << names[i] << "'s queue never filled";
    }
    EXPECT_EQ(0, totalBreaks) << "bytes lost or out of order within a connection";
    EXPECT_EQ(0, g_strayRecords.load());
    EXPECT_GT(reopens.load(), 10);
    ::TlsFree(g_serialSlot);
}

}  // namespace
