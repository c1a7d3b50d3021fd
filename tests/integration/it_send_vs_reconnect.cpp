// SendData on one port racing Disconnect and Connect of the same port: a host
// thread sends numbered frames in a loop while another host thread, or the
// port's own "Retry Over" callback, closes and reopens the port. Each send
// either returns 0, raising no "SendData" and writing nothing, or writes into
// the port that stays open for the whole write; once Disconnect has returned
// nothing more is written until the next Connect. A write still going when
// Disconnect has waited out its two pauses is cut short, as the purge of the
// driver's queues cuts it on Windows: that send returns 0 as a short write,
// still raising "SendData", and the device has seen the start of its frame.
//
// The observation: every frame carries its number and length and a payload
// made from its number, so the far end's bytes parse back into frames and a
// torn or foreign frame shows; the sender records each send's result and the
// StateProc counts "SendData" events per frame number (the event is raised
// on the sending thread, before SendData returns, so the number being sent is
// the one it belongs to); every far-end read is time-stamped, so bytes that
// arrive while the port is closed show.
// COM numbers of this executable: 205, 206 (far ends 225, 226).
#include "dll_suite.h"
#include "rig/dll_port.h"
#include "rig/serial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tevrig::DllPort;

constexpr std::size_t kHeaderBytes = 17;  // 'F', 8 hex digits of the number, 8 of the length
constexpr std::size_t kSmallFrame = 48;
constexpr std::size_t kLongFrame = 2u << 20;

std::uint8_t PayloadByte(std::uint32_t number, std::size_t index) {
    return static_cast<std::uint8_t>('a' + (number * 7 + index * 13) % 26);
}

std::string Frame(std::uint32_t number, std::size_t length) {
    char header[kHeaderBytes + 1];
    std::snprintf(header, sizeof header, "F%08X%08X", number, static_cast<unsigned>(length));
    std::string frame(header, kHeaderBytes);
    frame.resize(length);
    // The payload repeats every 26 bytes, so one period is copied onward:
    // byte by byte, a long frame took the sender several milliseconds (far
    // more under load), so a reopen found it mostly building the next long
    // frame and hardly a short one went out between the closes.
    char* payload = &frame[kHeaderBytes];
    std::size_t payloadLength = length - kHeaderBytes;
    std::size_t made = std::min<std::size_t>(26, payloadLength);
    for (std::size_t i = 0; i < made; ++i) payload[i] = static_cast<char>(PayloadByte(number, kHeaderBytes + i));
    while (made < payloadLength) {
        std::size_t copy = std::min(made, payloadLength - made);
        std::memcpy(payload + made, payload, copy);
        made += copy;
    }
    return frame;
}

// The device: reads the far end at about 3 MB/s (the pty pair holds a few
// hundred kilobytes, so a long frame's write lasts a good part of a second and
// overlaps a Disconnect, while what a finished write left in the ptys drains
// within some 50 ms) and parses what comes into frames as it goes.
class FrameReader {
public:
    struct Arrival {
        double atMs;
        std::size_t total;
    };

    bool Open(const std::string& device) {
        handle_ = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return false;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;  // a read returns at once with what is queued
        ::SetCommTimeouts(handle_, &timeouts);
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    ~FrameReader() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    std::size_t Total() const { return total_.load(); }
    // Waits until nothing has arrived for quietMs (at most timeoutMs in all).
    void WaitUntilQuiet(DWORD quietMs, DWORD timeoutMs) const {
        double deadline = tevrig::NowMs() + timeoutMs;
        std::size_t seen = Total();
        double since = tevrig::NowMs();
        while (tevrig::NowMs() < deadline && tevrig::NowMs() - since < quietMs) {
            ::Sleep(5);
            if (Total() != seen) {
                seen = Total();
                since = tevrig::NowMs();
            }
        }
    }
    std::vector<std::uint32_t> Frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    struct Tear {
        std::string why;
        long frame;  // the frame cut off, -1 when no frame had begun
    };
    std::vector<Tear> Tears() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tears_;
    }
    std::vector<Arrival> Arrivals() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    // Paced by a budget of bytes, not by a pause after each read: a pty read
    // returns at most a few kilobytes, so a fixed pause per read made the
    // device take some 400 KB/s, and less still when sleeps overran under
    // load; the budget makes up for late wake-ups, up to kBurstBytes.
    static constexpr double kBytesPerMs = 3000;
    static constexpr double kBurstBytes = 96 * 1024;

    void Run() {
        std::vector<std::uint8_t> buffer(32768);
        double budget = kBurstBytes;
        double last = tevrig::NowMs();
        while (!stop_.load()) {
            double now = tevrig::NowMs();
            budget = std::min(kBurstBytes, budget + (now - last) * kBytesPerMs);
            last = now;
            DWORD want = static_cast<DWORD>(std::min<double>(budget, static_cast<double>(buffer.size())));
            if (want == 0) {
                ::Sleep(1);
                continue;
            }
            DWORD got = 0;
            if (!::ReadFile(handle_, buffer.data(), want, &got, nullptr) || got == 0) {
                ::Sleep(1);
                continue;
            }
            budget -= got;
            double at = tevrig::NowMs();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (DWORD i = 0; i < got; ++i) Take(buffer[i]);
                arrivals_.push_back(Arrival{at, total_.load() + got});
            }
            total_ += got;
        }
    }

    void Break(const char* why) {
        char text[160];
        std::snprintf(text, sizeof text, "%s at byte %zu, after frame %ld", why, offset_,
                      frames_.empty() ? -1L : static_cast<long>(frames_.back()));
        tears_.push_back(Tear{text, remaining_ > 0 ? static_cast<long>(number_) : -1L});
        header_.clear();
        remaining_ = 0;
    }

    // One byte of the stream: part of a header, or of the payload it announced.
    void Take(std::uint8_t byte) {
        ++offset_;
        if (remaining_ > 0) {
            if (byte != PayloadByte(number_, length_ - remaining_)) {
                Break("a byte of another frame");
                if (byte == 'F') header_.push_back('F');
                return;
            }
            if (--remaining_ == 0) frames_.push_back(number_);
            return;
        }
        if (header_.empty() && byte != 'F') {
            if (!resyncing_) Break("no frame header where one must start");
            resyncing_ = true;
            return;
        }
        header_.push_back(static_cast<char>(byte));
        if (header_.size() < kHeaderBytes) return;
        unsigned number = 0, length = 0;
        bool valid = std::sscanf(header_.c_str() + 1, "%8X%8X", &number, &length) == 2 &&
                     (length == kSmallFrame || length == kLongFrame);
        header_.clear();
        if (!valid) {
            if (!resyncing_) Break("a damaged frame header");
            resyncing_ = true;
            return;
        }
        resyncing_ = false;
        number_ = number;
        length_ = length;
        remaining_ = length - kHeaderBytes;
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> total_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::vector<std::uint32_t> frames_;
    std::vector<Tear> tears_;
    std::string header_;
    bool resyncing_ = false;
    std::uint32_t number_ = 0;
    std::size_t length_ = 0;
    std::size_t remaining_ = 0;
    std::size_t offset_ = 0;
};

// The sending host thread: numbered frames in a loop, every fourth one long
// enough to keep the write going while the port is closed.
class Sender {
public:
    explicit Sender(DllPort& port) : port_(port) {
        port_.Recorder().SetStateHook([this](const SerialData& record) {
            const auto* event = static_cast<const StateEvent*>(record.data);
            if (event->code == TEVSERIAL_EVENT_SEND_DATA && ::GetCurrentThreadId() == threadId_.load()) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++events_[current_.load()];
            }
            std::function<void(std::uint16_t)> hook;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                hook = stateHook_;
            }
            if (hook) hook(event->code);
        });
    }
    ~Sender() {
        Stop();
        port_.Recorder().SetStateHook(nullptr);
    }
    // Extra handling of every state event, on the thread that raised it.
    void SetStateHook(std::function<void(std::uint16_t)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        stateHook_ = std::move(hook);
    }
    void Start(DWORD pauseMinMs, DWORD pauseMaxMs) {
        thread_ = std::thread([this, pauseMinMs, pauseMaxMs] { Run(pauseMinMs, pauseMaxMs); });
    }
    // false once one SendData has been running for 15 s: a hang.
    bool Healthy() const { return inSend_.load() == 0 || tevrig::NowMs() - sendStartedAt_.load() < 15000; }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::map<std::uint32_t, int> Results() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    std::map<std::uint32_t, int> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void Run(DWORD pauseMinMs, DWORD pauseMaxMs) {
        threadId_.store(::GetCurrentThreadId());
        std::mt19937 random(7);
        for (std::uint32_t number = 0; !stop_.load(); ++number) {
            std::string frame = Frame(number, number % 4 == 3 ? kLongFrame : kSmallFrame);
            current_.store(number);
            sendStartedAt_.store(tevrig::NowMs());
            inSend_.store(1);
            int result = port_.Send('L', static_cast<unsigned short>(number), frame);
            inSend_.store(0);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                results_[number] = result;
            }
            ::Sleep(pauseMinMs + random() % (pauseMaxMs - pauseMinMs + 1));
        }
    }

    DllPort& port_;
    std::atomic<bool> stop_{false};
    std::atomic<DWORD> threadId_{0};
    std::atomic<std::uint32_t> current_{0};
    std::atomic<int> inSend_{0};
    std::atomic<double> sendStartedAt_{0};
    mutable std::mutex mutex_;
    std::map<std::uint32_t, int> results_;
    std::map<std::uint32_t, int> events_;
    std::function<void(std::uint16_t)> stateHook_;
    std::thread thread_;
};

// A stretch of time in which the port was closed and what had been written
// before had arrived: from then to the next Connect's call.
struct ClosedSpan {
    double from;
    double to;
};

// After Disconnect: waits until what was written before has arrived, then
// keeps the port closed for a while; the span to check.
ClosedSpan StayClosed(const FrameReader& device) {
    device.WaitUntilQuiet(150, 3000);
    double from = tevrig::NowMs();
    ::Sleep(300);
    return ClosedSpan{from, tevrig::NowMs()};
}

void CheckOutcome(const FrameReader& device, const Sender& sender, const std::vector<ClosedSpan>& closed,
                  bool resendsAllowed, int leastSent) {
    std::map<std::uint32_t, int> results = sender.Results();
    std::map<std::uint32_t, int> events = sender.Events();
    // A frame may end early only where its send was cut short: 0 from
    // SendData with its "SendData" raised.
    auto cutShort = [&](long number) {
        return number >= 0 && results.count(number) != 0 && results[number] == 0 && events.count(number) != 0;
    };
    std::vector<FrameReader::Tear> tears = device.Tears();
    int cuts = 0;
    std::vector<std::string> torn;
    for (const FrameReader::Tear& tear : tears) {
        if (cutShort(tear.frame)) {
            ++cuts;
        } else {
            torn.push_back(tear.why);
        }
    }
    EXPECT_TRUE(torn.empty()) << torn.size() << " torn frames, the first: " << torn.front();

    std::vector<std::uint32_t> frames = device.Frames();
    std::map<std::uint32_t, int> arrived;
    int outOfOrder = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ++arrived[frames[i]];
        // A re-send repeats the frame kept last; nothing else may go back.
        if (i > 0 && (frames[i] < frames[i - 1] || (frames[i] == frames[i - 1] && !resendsAllowed))) {
            ++outOfOrder;
        }
    }
    EXPECT_EQ(0, outOfOrder) << "frames arrived out of order or twice";

    int sent = 0, refused = 0, cutOff = 0, cutButWhole = 0, refusedButWritten = 0, sentWithoutEvent = 0,
        sentButMissing = 0, eventsTwice = 0;
    for (const auto& [number, result] : results) {
        int raised = events.count(number) ? events[number] : 0;
        bool written = arrived.count(number) != 0;
        eventsTwice += raised > 1 ? 1 : 0;
        if (result == 1) {
            ++sent;
            sentWithoutEvent += raised == 0 ? 1 : 0;
            sentButMissing += written ? 0 : 1;
        } else if (raised != 0) {
            ++cutOff;
            // Cut short by a close: never whole, and its start came only where
            // the stream broke.
            cutButWhole += written ? 1 : 0;
        } else {
            ++refused;
            refusedButWritten += written ? 1 : 0;
        }
    }
    std::printf("%d frames sent, %d refused, %d cut short by a close (%d breaks); %zu whole frames arrived "
                "(%zu bytes), %zu torn\n",
                sent, refused, cutOff, cuts, frames.size(), device.Total(), torn.size());
    for (std::size_t i = 0; i < torn.size() && i < 5; ++i) std::printf("  torn: %s\n", torn[i].c_str());
    EXPECT_GE(sent, leastSent) << "the sender hardly got through";
    EXPECT_EQ(0, cutButWhole) << "SendData returned 0 with \"SendData\" raised, yet its frame arrived whole";
    EXPECT_LE(cuts, cutOff) << "more frames broke off than sends were cut short";
    EXPECT_EQ(0, refusedButWritten) << "SendData returned 0 but its frame reached the device";
    EXPECT_EQ(0, sentWithoutEvent) << "SendData returned 1 without raising \"SendData\"";
    EXPECT_EQ(0, sentButMissing) << "SendData returned 1 but its frame never arrived whole";
    EXPECT_EQ(0, eventsTwice) << "one SendData raised \"SendData\" twice";

    int lateArrivals = 0;
    for (const FrameReader::Arrival& arrival : device.Arrivals()) {
        for (const ClosedSpan& span : closed) {
            if (arrival.atMs > span.from && arrival.atMs < span.to) {
                ++lateArrivals;
                std::printf("  bytes up to %zu arrived while the port was closed\n", arrival.total);
            }
        }
    }
    EXPECT_EQ(0, lateArrivals) << "bytes were written after Disconnect had returned";
}

class SendVsReconnect : public tevtest::DllSuite {
protected:
    void TearDown() override {
        if (dll_->Module() != nullptr) {
            tevrig::ReturnsWithin("DeleteSerialInfo ALL",
                                  [&] { return Api().DeleteSerialInfo(tevtest::InfoFor("ALL")); });
        }
    }
};

TEST_F(SendVsReconnect, AnotherHostThreadClosesAndReopensThePortWhileFramesGoOut) {
    constexpr int kRounds = 7;
    DllPort port(Api(), 205, 225, 0);
    port.Info().baudCode = 13;
    ASSERT_TRUE(port.Add()) << port.Error();
    port.Far().Close();  // the frame reader plays the device
    FrameReader device;
    ASSERT_TRUE(device.Open(port.Pair().FarDevice()));
    ASSERT_EQ(1, port.Connect());

    std::vector<ClosedSpan> closed;
    Sender sender(port);
    sender.Start(1, 5);
    std::mt19937 random(11);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ::Sleep(100 + random() % 300);
        if (!sender.Healthy()) tevrig::AbandonProcess("SendData hangs while another thread reopens the port");
        if (round % 3 == 2) {
            // Connect on the open port closes it first.
            ASSERT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }));
            continue;
        }
        EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
        closed.push_back(StayClosed(device));
        ASSERT_EQ(1, tevrig::ReturnsWithin("Connect", [&] { return port.Connect(); }));
    }
    ::Sleep(300);
    if (!tevrig::CallWithin(20000, [&] { sender.Stop(); })) {
        tevrig::AbandonProcess("SendData hangs while another thread reopens the port");
    }
    EXPECT_EQ(1, tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); }));
    device.WaitUntilQuiet(150, 3000);
    // Each close cancels the send in flight as it begins, so of the frames
    // (hundreds of KB each) only those written between the reopens arrive
    // whole: 13 to 18 in a run here.
    CheckOutcome(device, sender, closed, false, 5);
}

// The port's own "Retry Over" callback closes it, keeps it closed for a
// while and reopens it, on the retry thread, while the host thread goes on
// sending. The device never answers, so frames are re-sent: a frame may
// arrive more than once, but only right after itself.
TEST_F(SendVsReconnect, ARetryOverCallbackClosesAndReopensThePortWhileFramesGoOut) {
    // A reopened port awaits no reply, so each "Retry Over" needs a frame of
    // its own that goes unanswered for a re-send and two time-outs, between
    // the sender's long writes: a few a run.
    constexpr int kReopens = 3;
    DllPort port(Api(), 206, 226, 0);
    port.Info().baudCode = 13;
    port.Info().replyTimeout = 20;
    port.Info().retryCount = 1;
    ASSERT_TRUE(port.Add()) << port.Error();
    port.Far().Close();
    FrameReader device;
    ASSERT_TRUE(device.Open(port.Pair().FarDevice()));

    std::mutex spansLock;
    std::vector<ClosedSpan> closed;
    std::atomic<int> reopens{0};
    std::atomic<int> failedCalls{0};
    Sender sender(port);
    sender.SetStateHook([&](std::uint16_t code) {
        if (code != TEVSERIAL_EVENT_RETRY_OVER || reopens.load() >= kReopens) return;
        if (port.Disconnect() != 1) ++failedCalls;
        ClosedSpan span = StayClosed(device);
        {
            std::lock_guard<std::mutex> lock(spansLock);
            closed.push_back(span);
        }
        if (port.Connect() != 1) ++failedCalls;
        ++reopens;
    });
    ASSERT_EQ(1, port.Connect());
    // Gaps around twice the reply time-out: "Retry Over" comes 40 ms after the
    // last write, often just as the next frame starts.
    sender.Start(20, 60);
    double deadline = tevrig::NowMs() + 30000;
    while (reopens.load() < kReopens && tevrig::NowMs() < deadline) {
        if (!sender.Healthy()) tevrig::AbandonProcess("SendData hangs while Retry Over reopens the port");
        ::Sleep(20);
    }
    if (!tevrig::CallWithin(20000, [&] { sender.Stop(); })) {
        tevrig::AbandonProcess("SendData hangs while Retry Over reopens the port");
    }
    EXPECT_EQ(kReopens, reopens.load()) << "\"Retry Over\" stopped coming";
    EXPECT_EQ(0, failedCalls.load()) << "Disconnect or Connect in the callback failed";
    sender.SetStateHook(nullptr);
    tevrig::ReturnsWithin("Disconnect", [&] { return port.Disconnect(); });
    device.WaitUntilQuiet(150, 3000);
    std::lock_guard<std::mutex> lock(spansLock);
    // The port is open only briefly between the reopens: few sends get through.
    CheckOutcome(device, sender, closed, true, 1);
}

}  // namespace
