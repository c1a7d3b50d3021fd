// The event gate of one port: order, nesting, the bounded queue, and which
// events a close drops.
#include "connection/event_gate.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tev::connection::EventGate;

constexpr EventGate::ThreadId kHolder = 11;
constexpr EventGate::ThreadId kWorker = 22;
constexpr EventGate::ThreadId kHost = 33;

struct Delivered {
    std::uint16_t code;
    std::string text;
    std::uint32_t values[4];
};

// Records every delivery; the first delivery of holdCode blocks until
// Let() so that a test can raise events while the gate is held.
class Recorder {
public:
    EventGate::Deliverer Deliverer() {
        return [this](const StateEvent* record, const std::uint32_t* values) {
            Delivered d{record->code, record->text, {0, 0, 0, 0}};
            if (values != nullptr) std::copy(values, values + 4, d.values);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                delivered_.push_back(d);
                if (onDeliver_) onDeliver_(record);
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (record->code == holdCode_ && !held_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return let_; });
            }
        };
    }
    void HoldOn(std::uint16_t code) { holdCode_ = code; }
    void WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void Let() {
        std::lock_guard<std::mutex> lock(mutex_);
        let_ = true;
        changed_.notify_all();
    }
    std::vector<Delivered> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }
    std::vector<std::uint16_t> Codes() {
        std::vector<std::uint16_t> codes;
        for (const Delivered& d : All()) codes.push_back(d.code);
        return codes;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> delivered_;
    std::function<void(const StateEvent*)> onDeliver_;
    std::uint16_t holdCode_ = 0;
    bool held_ = false;
    bool let_ = false;
};

class EventGateTest : public testing::Test {
protected:
    Recorder recorder;
    EventGate gate{recorder.Deliverer()};

    // Holds the gate on another thread, delivering "OnConnect" of opening,
    // until Let().
    std::thread HoldGate(std::uint64_t opening) {
        recorder.HoldOn(TEVSERIAL_EVENT_ON_CONNECT);
        std::thread holder([this, opening] {
            gate.Raise(opening, TEVSERIAL_EVENT_ON_CONNECT, "OnConnect", nullptr, kHolder, true);
        });
        recorder.WaitHeld();
        return holder;
    }
};

// A StateProc that raises an event on its own thread gets it at once, and
// afterwards reads its own event through the record it was given.
TEST(EventGate, ANestedEventIsDeliveredAtOnceAndTheOuterRecordIsPutBack) {
    std::vector<std::uint16_t> outerAfter;
    std::vector<std::string> outerTextAfter;
    std::vector<std::uint16_t> delivered;
    EventGate* gate = nullptr;
    std::uint64_t opening = 0;
    EventGate nesting([&](const StateEvent* record, const std::uint32_t*) {
        delivered.push_back(record->code);
        if (record->code == TEVSERIAL_EVENT_SEND_DATA) return;
        // A SendData from inside the callback, on the holder's thread.
        gate->Raise(opening, TEVSERIAL_EVENT_SEND_DATA, "SendData", nullptr, kHost, false);
        outerAfter.push_back(record->code);
        outerTextAfter.push_back(record->text);
    });
    gate = &nesting;
    opening = nesting.BeginOpening();
    nesting.Raise(opening, TEVSERIAL_EVENT_ON_CONNECT, "OnConnect", nullptr, kHost, true);
    nesting.Raise(opening, TEVSERIAL_EVENT_RETRY_OVER, "Retry Over", nullptr, kHost, false);
    EXPECT_EQ(delivered, (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_SEND_DATA,
                                                     TEVSERIAL_EVENT_RETRY_OVER, TEVSERIAL_EVENT_SEND_DATA}));
    EXPECT_EQ(outerAfter, (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT, TEVSERIAL_EVENT_RETRY_OVER}));
    EXPECT_EQ(outerTextAfter, (std::vector<std::string>{"OnConnect", "Retry Over"}));
}

// Events raised elsewhere while the gate is held wait in the queue and reach
// the host after the holder's, in the order raised; "Retry Over" waits once,
// "Line Error" and "Modem Lines" of one opening merge into the one waiting.
TEST_F(EventGateTest, TheQueueKeepsOrderAndHoldsOneOfEachRepeatingEvent) {
    std::uint64_t opening = gate.BeginOpening();
    std::thread holder = HoldGate(opening);
    auto raise = [&](std::uint16_t code, const char* text, std::uint32_t a, std::uint32_t b) {
        const std::uint32_t values[4] = {a, b, 0, 0};
        gate.Raise(opening, code, text, values, kWorker, false);
    };
    for (int i = 0; i < 50; ++i) raise(TEVSERIAL_EVENT_RETRY_OVER, "Retry Over", 0, 0);
    raise(TEVSERIAL_EVENT_SEND_DATA, "SendData", 0, 0);
    raise(TEVSERIAL_EVENT_LINE_ERROR, "Line Error", 1, 0);
    raise(TEVSERIAL_EVENT_LINE_ERROR, "Line Error", 2, 1);
    raise(TEVSERIAL_EVENT_MODEM_LINES, "Modem Lines", MS_DSR_ON, MS_DSR_ON);
    raise(TEVSERIAL_EVENT_MODEM_LINES, "Modem Lines", MS_DSR_ON | MS_CTS_ON, MS_CTS_ON);
    raise(TEVSERIAL_EVENT_RETRY_OVER, "Retry Over", 0, 0);
    EXPECT_EQ(gate.QueuedForTests(), 4u);
    recorder.Let();
    holder.join();

    std::vector<Delivered> all = recorder.All();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].code, TEVSERIAL_EVENT_ON_CONNECT);
    EXPECT_EQ(all[1].code, TEVSERIAL_EVENT_RETRY_OVER);
    EXPECT_EQ(all[2].code, TEVSERIAL_EVENT_SEND_DATA);
    EXPECT_EQ(all[3].code, TEVSERIAL_EVENT_LINE_ERROR);
    EXPECT_EQ(all[3].values[0], 2u) << "the later counts";
    EXPECT_EQ(all[3].values[1], 1u);
    EXPECT_EQ(all[4].code, TEVSERIAL_EVENT_MODEM_LINES);
    EXPECT_EQ(all[4].values[0], static_cast<std::uint32_t>(MS_DSR_ON | MS_CTS_ON)) << "the lines now";
    EXPECT_EQ(all[4].values[1], static_cast<std::uint32_t>(MS_DSR_ON | MS_CTS_ON)) << "every line that changed";
    EXPECT_EQ(gate.QueuedForTests(), 0u);
}

// Past its limit the queue takes no more: a holder always gets to the end.
TEST_F(EventGateTest, TheQueueIsBounded) {
    std::uint64_t opening = gate.BeginOpening();
    std::thread holder = HoldGate(opening);
    for (std::size_t i = 0; i < EventGate::kQueueLimit + 50; ++i) {
        gate.Raise(opening, TEVSERIAL_EVENT_SEND_DATA, "SendData", nullptr, kWorker, false);
    }
    EXPECT_EQ(gate.QueuedForTests(), EventGate::kQueueLimit);
    recorder.Let();
    holder.join();
    EXPECT_EQ(recorder.All().size(), EventGate::kQueueLimit + 1);
}

// Which events a close drops: its own close drops what the opening has
// queued and raises later, except its last word; a host's close drops
// every opening's, last words included; a later opening is not touched.
TEST_F(EventGateTest, ACloseDropsTheEventsOfItsOpenings) {
    std::uint64_t first = gate.BeginOpening();
    std::uint64_t second = gate.BeginOpening();
    std::thread holder = HoldGate(second);
    gate.Raise(first, TEVSERIAL_EVENT_RETRY_OVER, "Retry Over", nullptr, kWorker, false);
    gate.Raise(second, TEVSERIAL_EVENT_SEND_DATA, "SendData", nullptr, kWorker, false);
    gate.EndOpening(first);
    gate.Raise(first, TEVSERIAL_EVENT_LINE_ERROR, "Line Error", nullptr, kWorker, false);
    gate.Raise(first, TEVSERIAL_EVENT_DEVICE_GONE, "Device Gone", nullptr, kWorker, false, true);
    EXPECT_EQ(gate.QueuedForTests(), 2u) << "SendData of the second, Device Gone of the first";
    recorder.Let();
    holder.join();
    EXPECT_EQ(recorder.Codes(), (std::vector<std::uint16_t>{TEVSERIAL_EVENT_ON_CONNECT,
                                                            TEVSERIAL_EVENT_SEND_DATA,
                                                            TEVSERIAL_EVENT_DEVICE_GONE}));

    gate.EndAllOpenings();
    gate.Raise(first, TEVSERIAL_EVENT_DEVICE_GONE, "Device Gone", nullptr, kHost, true, true);
    gate.Raise(second, TEVSERIAL_EVENT_SEND_DATA, "SendData", nullptr, kHost, true);
    std::uint64_t third = gate.BeginOpening();
    gate.Raise(third, TEVSERIAL_EVENT_ON_CONNECT, "OnConnect", nullptr, kHost, true);
    EXPECT_EQ(recorder.Codes().size(), 4u);
    EXPECT_EQ(recorder.Codes().back(), TEVSERIAL_EVENT_ON_CONNECT);
}

// A host thread that waits for the gate gets it while a worker keeps
// raising "Retry Over" behind a slow StateProc: the worker queues instead
// of taking the freed gate before it, so the host's call returns.
TEST_F(EventGateTest, AWaitingHostThreadIsNotKeptOutByAStreamOfWorkerEvents) {
    std::atomic<bool> stop{false};
    std::atomic<int> hostDelivered{0};
    EventGate slowGate([&](const StateEvent* record, const std::uint32_t*) {
        if (record->code == TEVSERIAL_EVENT_SEND_DATA) hostDelivered.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    });
    std::uint64_t opening = slowGate.BeginOpening();
    std::thread worker([&] {
        while (!stop.load()) {
            slowGate.Raise(opening, TEVSERIAL_EVENT_RETRY_OVER, "Retry Over", nullptr, kWorker, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 20; ++i) {
        slowGate.Raise(opening, TEVSERIAL_EVENT_SEND_DATA, "SendData", nullptr, kHost, true);
    }
    stop.store(true);
    worker.join();
    EXPECT_EQ(hostDelivered.load(), 20);
}

}  // namespace
