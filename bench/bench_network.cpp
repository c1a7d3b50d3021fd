// Network port benchmarks of TEVSERIAL.dll: ports named tcp://127.0.0.1:PORT,
// raw TCP, each row beside a bare Winsock program that does the same work in
// the same run without the library.
//   bench_network <latency|rx|connect>
// Prints "ROW\t..." lines for bench/run.sh and a few indented detail lines.
//
// The far end (the device server) is a listening socket in this program, on
// 127.0.0.1 with a port the system picks; it writes with blocking send.
// The floor is the faster of the two ways a Windows program receives from a
// socket in a thread of its own, both measured in every run: a blocking recv
// loop, and one overlapped WSARecv kept pending and waited for together with
// a stop event. Which one is faster under Wine is not the same for every row,
// so each row takes the faster of the two and names both. The receive rows
// also note a two-thread relay, which is not a floor: what a socket thread
// of its own in front of a receive worker costs by itself.
//
// COM numbers: none. TCP ports: picked by the system on 127.0.0.1.
#include "bench_common.h"
#include "dll_under_test.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::NowMs;

// The size of one receive, the library's block size on a network port.
constexpr int kReceiveSize = 8193;

tevtest::DllUnderTest g_dll;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_network: %s\n", why.c_str());
    std::fflush(stderr);
    ::ExitProcess(2);
}

std::string Verdict(bool pass, const std::string& target) {
    return (pass ? "PASS (" : "FAIL (") + target + ")";
}

using bench::Sink;

Sink g_librarySink;

void TEVSERIAL_CALL OnLibraryReceive(SerialData data) {
    g_librarySink.Add(data.longLength > data.length ? data.longLength : data.length);
}

void SetNoDelay(SOCKET socket) {
    BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// The device server's side: one listening socket on 127.0.0.1.
class FarServer {
public:
    FarServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener_ == INVALID_SOCKET) Fail("socket: " + std::to_string(::WSAGetLastError()));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 128) != 0) {
            Fail("listen: " + std::to_string(::WSAGetLastError()));
        }
        int length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ::ntohs(address.sin_port);
    }
    ~FarServer() { ::closesocket(listener_); }
    FarServer(const FarServer&) = delete;
    FarServer& operator=(const FarServer&) = delete;

    unsigned short Port() const { return port_; }
    std::string Name() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // The next connection, or INVALID_SOCKET after timeoutMs.
    SOCKET Accept(DWORD timeoutMs) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        timeval wait{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
        if (::select(0, &readable, nullptr, nullptr, &wait) != 1) return INVALID_SOCKET;
        SOCKET accepted = ::accept(listener_, nullptr, nullptr);
        if (accepted != INVALID_SOCKET) SetNoDelay(accepted);
        return accepted;
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

bool SendAll(SOCKET socket, const char* data, std::size_t length) {
    while (length > 0) {
        int chunk = length > (1u << 20) ? (1 << 20) : static_cast<int>(length);
        int sent = ::send(socket, data, chunk, 0);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// A connected client socket, blocking, as a bare program makes it.
SOCKET ConnectBare(unsigned short port, int* error) {
    SOCKET socket = ::WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET) {
        *error = ::WSAGetLastError();
        return socket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    address.sin_port = ::htons(port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = ::WSAGetLastError();
        ::closesocket(socket);
        return INVALID_SOCKET;
    }
    SetNoDelay(socket);
    return socket;
}

// A bare reader thread of one socket: the floors. Each ends when the far end
// closes the connection (the stop every floor has, so that none pays for a
// stop the other lacks); the overlapped one also ends on its stop event.
class BareReader {
public:
    virtual ~BareReader() = default;
    virtual void Join() = 0;
    virtual int Failure() const = 0;
};

// recv on a blocking socket in a loop.
class BlockingReader final : public BareReader {
public:
    BlockingReader(SOCKET socket, Sink& sink) : socket_(socket), sink_(sink) {
        thread_ = std::thread([this] {
            ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
            std::vector<char> buffer(kReceiveSize);
            for (;;) {
                int got = ::recv(socket_, buffer.data(), kReceiveSize, 0);
                if (got > 0) {
                    sink_.Add(static_cast<unsigned long>(got));
                    continue;
                }
                if (got < 0) failure_ = ::WSAGetLastError();
                break;
            }
        });
    }
    ~BlockingReader() override { Join(); }
    void Join() override {
        if (thread_.joinable()) thread_.join();
    }
    int Failure() const override { return failure_; }

private:
    SOCKET socket_;
    Sink& sink_;
    int failure_ = 0;
    std::thread thread_;
};

// One overlapped WSARecv kept pending, waited for with a stop event.
class OverlappedReader final : public BareReader {
public:
    OverlappedReader(SOCKET socket, Sink& sink)
        : socket_(socket), sink_(sink), stop_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::thread([this] {
            ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
            Loop();
        });
    }
    ~OverlappedReader() override {
        ::SetEvent(stop_);
        Join();
        ::CloseHandle(stop_);
    }
    void Join() override {
        if (thread_.joinable()) thread_.join();
    }
    int Failure() const override { return failure_; }

private:
    void Loop() {
        std::vector<char> buffer(kReceiveSize);
        WSAOVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const HANDLE waits[2] = {overlapped.hEvent, stop_};
        for (;;) {
            WSABUF piece{static_cast<u_long>(kReceiveSize), buffer.data()};
            DWORD got = 0;
            DWORD flags = 0;
            ::ResetEvent(overlapped.hEvent);
            if (::WSARecv(socket_, &piece, 1, &got, &flags, &overlapped, nullptr) != 0) {
                int error = ::WSAGetLastError();
                if (error != WSA_IO_PENDING) {
                    failure_ = error;
                    break;
                }
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    // The receive has to be over before its OVERLAPPED goes.
                    ::CancelIo(reinterpret_cast<HANDLE>(socket_));
                    ::WSAGetOverlappedResult(socket_, &overlapped, &got, TRUE, &flags);
                    break;
                }
                if (!::WSAGetOverlappedResult(socket_, &overlapped, &got, FALSE, &flags)) {
                    failure_ = ::WSAGetLastError();
                    break;
                }
            }
            if (got == 0) break;  // the far end closed
            sink_.Add(got);
        }
        ::CloseHandle(overlapped.hEvent);
    }

    SOCKET socket_;
    Sink& sink_;
    HANDLE stop_;
    int failure_ = 0;
    std::thread thread_;
};

// Not a floor, a measure of a design: a blocking recv thread that hands
// each block to a second thread through a queue and an event, as a port
// whose socket has a thread of its own hands its data to a receive worker.
// Its figures go into the notes.
class RelayReader final : public BareReader {
public:
    RelayReader(SOCKET socket, Sink& sink)
        : socket_(socket), sink_(sink), ready_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        deliverer_ = std::thread([this] {
            ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
            for (;;) {
                ::WaitForSingleObject(ready_, INFINITE);
                unsigned long count = 0;
                bool ended = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    count = queued_;
                    queued_ = 0;
                    ended = ended_;
                }
                if (count > 0) sink_.Add(count);
                if (ended) break;
            }
        });
        reader_ = std::thread([this] {
            ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
            std::vector<char> buffer(kReceiveSize);
            for (;;) {
                int got = ::recv(socket_, buffer.data(), kReceiveSize, 0);
                std::lock_guard<std::mutex> lock(mutex_);
                if (got > 0) queued_ += static_cast<unsigned long>(got);
                else ended_ = true;
                ::SetEvent(ready_);
                if (got <= 0) break;
            }
        });
    }
    ~RelayReader() override {
        Join();
        ::CloseHandle(ready_);
    }
    void Join() override {
        if (reader_.joinable()) reader_.join();
        if (deliverer_.joinable()) deliverer_.join();
    }
    int Failure() const override { return 0; }

private:
    SOCKET socket_;
    Sink& sink_;
    HANDLE ready_;
    std::mutex mutex_;
    unsigned long queued_ = 0;
    bool ended_ = false;
    std::thread reader_;
    std::thread deliverer_;
};

enum class FloorKind { Blocking, Overlapped, Relay };
const char* const kFloorNames[] = {"blocking recv loop", "overlapped WSARecv kept pending"};

std::unique_ptr<BareReader> StartReader(FloorKind kind, SOCKET socket, Sink& sink) {
    if (kind == FloorKind::Blocking) return std::make_unique<BlockingReader>(socket, sink);
    if (kind == FloorKind::Relay) return std::make_unique<RelayReader>(socket, sink);
    return std::make_unique<OverlappedReader>(socket, sink);
}

std::string RelayNote(const std::vector<double>& samples, bool rate) {
    return std::string("; a blocking recv thread relaying each block to a second thread (queue + event), as a "
                       "socket thread of its own relays to a receive worker: ") +
           (rate ? "p50 " : "p50 ") + bench::Format(bench::Percentile(samples, 50)) +
           (rate ? "" : ", p99 " + bench::Format(bench::Percentile(samples, 99)));
}

// A bare client of the far server, its reader thread running.
struct BareClient {
    Sink sink;
    SOCKET socket = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
    std::unique_ptr<BareReader> reader;

    void Start(FloorKind kind, FarServer& server) {
        int error = 0;
        socket = ConnectBare(server.Port(), &error);
        if (socket == INVALID_SOCKET) Fail("bare connect: " + std::to_string(error));
        peer = server.Accept(5000);
        if (peer == INVALID_SOCKET) Fail("the far end saw no bare connection");
        reader = StartReader(kind, socket, sink);
    }
    // The far end closes; the reader ends on it.
    void Stop() {
        ::shutdown(peer, SD_BOTH);
        ::closesocket(peer);
        reader.reset();
        ::closesocket(socket);
    }
};

// The library on a network port of the far server.
struct LibraryClient {
    std::string name;
    SerialInfo info{};
    SOCKET peer = INVALID_SOCKET;
    std::string failure;  // why it could not connect, for the row

    bool Start(FarServer& server) {
        name = server.Name();
        info = tevtest::InfoFor(name.c_str());
        info.baudCode = 7;
        info.recvProc = OnLibraryReceive;
        if (g_dll->AddSerialInfo(info) != 1) {
            failure = "AddSerialInfo(\"" + name + "\") gave 0";
            return false;
        }
        if (g_dll->Connect(info) != 1) {
            failure = "Connect(\"" + name + "\") gave 0, GetPortError " + std::to_string(g_dll->GetPortError(name.c_str()));
            g_dll->DeleteSerialInfo(info);
            return false;
        }
        peer = server.Accept(5000);
        if (peer == INVALID_SOCKET) Fail("the far end saw no connection from the library");
        return true;
    }
    void Stop() {
        g_dll->Disconnect(info);
        g_dll->DeleteSerialInfo(info);
        ::closesocket(peer);
    }
};

struct WinsockUp {
    WinsockUp() {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("WSAStartup");
    }
    ~WinsockUp() { ::WSACleanup(); }
};

// The faster floor of a row (lower for times, higher for rates) and a note
// naming both.
struct Floors {
    std::vector<double> samples[2];
    int Best(bool lowerIsBetter) const {
        double a = bench::Percentile(samples[0], 50), b = bench::Percentile(samples[1], 50);
        if (a < 0) return 1;
        if (b < 0) return 0;
        return (lowerIsBetter ? a <= b : a >= b) ? 0 : 1;
    }
    std::string Note(bool lowerIsBetter) const {
        int best = Best(lowerIsBetter);
        return std::string("floor: the faster of a ") + kFloorNames[0] + " (p50 " +
               bench::Format(bench::Percentile(samples[0], 50)) + ") and an " + kFloorNames[1] + " (p50 " +
               bench::Format(bench::Percentile(samples[1], 50)) + "), each in a thread of its own at "
               "THREAD_PRIORITY_HIGHEST, " + std::to_string(kReceiveSize) + "-byte receives: the " +
               kFloorNames[best];
    }
};

// ---- 13: receive latency over raw TCP ------------------------------------

void MeasureLatency(SOCKET peer, Sink& sink, int samples, std::vector<double>& latencies) {
    for (int i = 0; i < samples; ++i) {
        unsigned long before = sink.bytes.load();
        double sentAt = NowMs();
        if (::send(peer, "x", 1, 0) != 1) Fail("far send: " + std::to_string(::WSAGetLastError()));
        if (sink.WaitBeyond(before, 1000)) latencies.push_back(sink.lastAt - sentAt);
        // Irregular gaps keep the writes from locking onto a poll period.
        ::Sleep(4 + std::rand() % 17);
    }
}

void BenchLatency() {
    const int kRounds = 6;
    const int kPerRound = 50;
    const int kSamples = kRounds * kPerRound;
    FarServer server;
    LibraryClient library;
    const bool connected = library.Start(server);
    BareClient bare[3];
    bare[0].Start(FloorKind::Blocking, server);
    bare[1].Start(FloorKind::Overlapped, server);
    bare[2].Start(FloorKind::Relay, server);
    ::Sleep(300);
    std::srand(12345);
    std::vector<double> ours, relayed;
    Floors floors;
    for (int round = 0; round < kRounds; ++round) {
        if (connected) MeasureLatency(library.peer, g_librarySink, kPerRound, ours);
        for (int kind = 0; kind < 2; ++kind) {
            MeasureLatency(bare[kind].peer, bare[kind].sink, kPerRound, floors.samples[kind]);
        }
        MeasureLatency(bare[2].peer, bare[2].sink, kPerRound, relayed);
    }
    for (BareClient& client : bare) client.Stop();
    if (connected) library.Stop();

    const int best = floors.Best(true);
    const std::vector<double>& floor = floors.samples[best];
    double o50 = bench::Percentile(ours, 50), f50 = bench::Percentile(floor, 50);
    double o99 = bench::Percentile(ours, 99), f99 = bench::Percentile(floor, 99);
    bool complete = ours.size() == static_cast<std::size_t>(kSamples);
    std::string why = connected ? std::string() : "the library did not connect: " + library.failure + "; ";
    bench::Row("13a", "tcp: receive latency p50 (ms)", bench::Format(o50), bench::Format(f50), bench::Ratio(o50, f50),
               Verdict(complete && o50 >= 0 && f50 > 0 && o50 <= 1.2 * f50, "<=1.2x floor"),
               why + "tcp://127.0.0.1 to a listening socket in the program; 1-byte sends at the far end 4-20 ms apart "
               "(TCP_NODELAY), " + std::to_string(kRounds) + " alternating rounds of " + std::to_string(kPerRound) +
               "; " + floors.Note(true) + RelayNote(relayed, false));
    bench::Row("13b", "tcp: receive latency p99 (ms)", bench::Format(o99), bench::Format(f99), bench::Ratio(o99, f99),
               "-",
               "samples " + std::to_string(ours.size()) + "/" + std::to_string(floor.size()) + " of " +
                   std::to_string(kSamples) + "; max ours " + bench::Format(bench::Percentile(ours, 100)) +
                   ", floor " + bench::Format(bench::Percentile(floor, 100)));
}

// ---- 14: receive throughput over raw TCP ---------------------------------

double MeasureReceiveRate(SOCKET peer, Sink& sink, const std::vector<char>& stream) {
    unsigned long target = sink.bytes.load() + static_cast<unsigned long>(stream.size());
    double start = NowMs();
    if (!SendAll(peer, stream.data(), stream.size())) Fail("far send: " + std::to_string(::WSAGetLastError()));
    double deadline = NowMs() + 30000;
    while (sink.bytes.load() < target && NowMs() < deadline) ::WaitForSingleObject(sink.event, 100);
    if (sink.bytes.load() < target) return -1;
    return stream.size() / ((sink.lastAt - start) / 1000.0);
}

void BenchReceiveThroughput() {
    const std::size_t kStream = 2u << 20;
    const int kRounds = 9;
    std::vector<char> stream(kStream);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 31 + 7);
    FarServer server;
    LibraryClient library;
    const bool connected = library.Start(server);
    BareClient bare[3];
    bare[0].Start(FloorKind::Blocking, server);
    bare[1].Start(FloorKind::Overlapped, server);
    bare[2].Start(FloorKind::Relay, server);
    ::Sleep(300);
    std::vector<double> ours, relayed;
    Floors floors;
    unsigned long oursBlocks = g_librarySink.blocks.load();
    for (int round = 0; round < kRounds; ++round) {
        if (connected) ours.push_back(MeasureReceiveRate(library.peer, g_librarySink, stream));
        for (int kind = 0; kind < 2; ++kind) {
            floors.samples[kind].push_back(MeasureReceiveRate(bare[kind].peer, bare[kind].sink, stream));
        }
        relayed.push_back(MeasureReceiveRate(bare[2].peer, bare[2].sink, stream));
    }
    oursBlocks = g_librarySink.blocks.load() - oursBlocks;
    const int best = floors.Best(false);
    const unsigned long floorBlocks = bare[best].sink.blocks.load();
    for (BareClient& client : bare) client.Stop();
    if (connected) library.Stop();

    const std::vector<double>& floor = floors.samples[best];
    double o = bench::Percentile(ours, 50), f = bench::Percentile(floor, 50);
    std::string why = connected ? std::string() : "the library did not connect: " + library.failure + "; ";
    bench::Row("14", "tcp: receive throughput (bytes/s)", bench::Format(o), bench::Format(f), bench::Ratio(o, f),
               Verdict(o > 0 && f > 0 && o >= 0.95 * f, ">=0.95x floor"),
               why + "2 MiB sent at the far end at once, median of " + std::to_string(kRounds) +
                   " alternating rounds (ours " + bench::Format(bench::Percentile(ours, 0)) + " to " +
                   bench::Format(bench::Percentile(ours, 100)) + ", floor " +
                   bench::Format(bench::Percentile(floor, 0)) + " to " + bench::Format(bench::Percentile(floor, 100)) +
                   "); mean block " + bench::Format(double(kStream) * kRounds / (oursBlocks ? oursBlocks : 1), 0) +
                   " B ours, " + bench::Format(double(kStream) * kRounds / (floorBlocks ? floorBlocks : 1), 0) +
                   " B floor; " + floors.Note(false) + RelayNote(relayed, true));
}

// ---- 15: connecting 64 network ports at once -----------------------------

// Runs work(i) for i in 0..count-1 on count threads released together; the
// time from the release until the last has returned, in ms.
double AllAtOnce(int count, const std::function<void(int)>& work) {
    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            ::WaitForSingleObject(go, INFINITE);
            work(i);
        });
    }
    while (ready.load() < count) ::Sleep(1);
    ::Sleep(50);  // every thread in its wait
    double start = NowMs();
    ::SetEvent(go);
    for (std::thread& thread : threads) thread.join();
    double elapsed = NowMs() - start;
    ::CloseHandle(go);
    return elapsed;
}

void BenchConnectMany() {
    const int kPorts = 64;
    const int kRounds = 3;
    std::vector<std::unique_ptr<FarServer>> servers;
    for (int i = 0; i < kPorts; ++i) servers.push_back(std::make_unique<FarServer>());
    std::vector<double> ours, floor;
    std::atomic<int> oursFailed{0};
    std::string failure;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> names(kPorts);
        std::vector<SerialInfo> infos(kPorts);
        for (int i = 0; i < kPorts; ++i) {
            names[i] = servers[i]->Name();
            infos[i] = tevtest::InfoFor(names[i].c_str());
            infos[i].baudCode = 7;
            infos[i].recvProc = OnLibraryReceive;
        }
        std::vector<int> added(kPorts, 0), connected(kPorts, 0);
        for (int i = 0; i < kPorts; ++i) added[i] = g_dll->AddSerialInfo(infos[i]);
        ours.push_back(AllAtOnce(kPorts, [&](int i) {
            if (added[i] == 1) connected[i] = g_dll->Connect(infos[i]);
        }));
        for (int i = 0; i < kPorts; ++i) {
            if (connected[i] != 1) {
                oursFailed.fetch_add(1);
                if (failure.empty()) {
                    failure = "Connect(\"" + names[i] + "\") gave 0, GetPortError " +
                              std::to_string(g_dll->GetPortError(names[i].c_str()));
                }
            }
        }
        std::vector<SOCKET> accepted;
        for (int i = 0; i < kPorts; ++i) {
            if (connected[i] != 1) continue;
            SOCKET peer = servers[i]->Accept(5000);
            if (peer != INVALID_SOCKET) accepted.push_back(peer);
        }
        if (g_dll->DeleteSerialInfo(tevtest::InfoFor("ALL")) != 1) Fail("DeleteSerialInfo ALL");
        for (SOCKET peer : accepted) ::closesocket(peer);

        // The floor: the same work without the library, a connected socket
        // and its receiving thread per port, on 64 threads at once.
        std::vector<BareClient> bare(kPorts);
        floor.push_back(AllAtOnce(kPorts, [&](int i) {
            int error = 0;
            bare[i].socket = ConnectBare(servers[i]->Port(), &error);
            if (bare[i].socket == INVALID_SOCKET) Fail("bare connect: " + std::to_string(error));
            bare[i].reader = StartReader(FloorKind::Blocking, bare[i].socket, bare[i].sink);
        }));
        for (int i = 0; i < kPorts; ++i) {
            bare[i].peer = servers[i]->Accept(5000);
            if (bare[i].peer == INVALID_SOCKET) Fail("the far end saw no bare connection");
        }
        for (BareClient& client : bare) client.Stop();
    }
    double o = bench::Percentile(ours, 50), f = bench::Percentile(floor, 50);
    bool all = oursFailed.load() == 0;
    char note[400];
    std::snprintf(note, sizeof note,
                  "%d rounds: 64 ports added, then Connect of each on 64 threads released together, timed to the last "
                  "return (max %.1f ms); %d of %d Connects failed%s%s; floor: socket, blocking connect, TCP_NODELAY "
                  "and a blocking-recv thread per port, on 64 threads at once (max %.1f ms); every port "
                  "tcp://127.0.0.1 to a listener of its own",
                  kRounds, bench::Percentile(ours, 100), oursFailed.load(), kPorts * kRounds,
                  failure.empty() ? "" : ": ", failure.c_str(), bench::Percentile(floor, 100));
    bench::Row("15", "tcp: Connect of 64 network ports at once p50 (ms)", all ? bench::Format(o) : "failed",
               bench::Format(f), all ? bench::Ratio(o, f) : "n/a", all ? "-" : "FAIL (every Connect gives 1)", note);
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = argc > 1 ? argv[1] : "";
    if (which != "latency" && which != "rx" && which != "connect") {
        std::fprintf(stderr, "usage: bench_network latency|rx|connect\n");
        return 2;
    }
    WinsockUp winsock;
    if (!g_dll.Load()) Fail("cannot load TEVSERIAL.dll or one of its exports");
    if (which == "latency") {
        BenchLatency();
    } else if (which == "rx") {
        BenchReceiveThroughput();
    } else {
        BenchConnectMany();
    }
    g_dll.Unload();
    return 0;
}
