// The gate through which the state events of one port reach the host, one at
// a time and in the order they were raised, with the one StateEvent record
// the host reads during the callback.
//
// Every event belongs to an opening of the port (an id from BeginOpening).
// A close ends its openings: their events that have not started are dropped,
// so nothing of an opening starts once the close that ended it has returned.
//
// Who delivers: the thread that holds the gate. A host thread outside
// callbacks waits for the gate, so that its event has reached the host when
// its call returns; any other thread may not wait for another library thread
// (thread_role.h), so it queues its event and the holder delivers it after
// its own. An event raised on the holder's own thread, from inside its
// callback, is delivered at once, nested, and the outer callback's record is
// put back afterwards. A waiting host thread goes before threads that would
// take a free gate, so a stream of worker events cannot keep it out.
//
// The queue is bounded: "Retry Over" repeats while it is due, so at most one
// waits (or is being delivered from the queue) at a time; a "Line Error" or
// "Modem Lines" queued behind one of the same opening merges into it (the
// counts are totals, the changed lines add up); past kQueueLimit an event
// is dropped. So a holder's queue always drains.
#pragma once

#include "tevserial.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

namespace tev::connection {

class EventGate {
public:
    static constexpr std::size_t kQueueLimit = 256;
    // Hands one event to the host: the record (whose address the host is
    // given) holds the code and text; values are infoValue1..4, or null.
    using Deliverer = std::function<void(const StateEvent* record, const std::uint32_t* values)>;
    using ThreadId = std::uint32_t;

    explicit EventGate(Deliverer deliver) : deliver_(std::move(deliver)) {}
    EventGate(const EventGate&) = delete;
    EventGate& operator=(const EventGate&) = delete;

    // A new opening; its events are delivered until it is ended.
    std::uint64_t BeginOpening();
    // The opening's own close: its events not yet started are dropped, and
    // later ones too, except a last word raised with lastWord (the reason it
    // closed), which only a host's close drops.
    void EndOpening(std::uint64_t opening);
    // A close by the host: every opening so far ends, last words included.
    void EndAllOpenings();

    // Raises an event of opening on the calling thread (self), which may
    // wait for the gate only when mayWait.
    void Raise(std::uint64_t opening, std::uint16_t code, const char* text,
               const std::uint32_t* values, ThreadId self, bool mayWait, bool lastWord = false);

    const StateEvent* Record() const { return &record_; }
    std::size_t QueuedForTests() const;

private:
    struct Queued {
        std::uint64_t opening;
        std::uint16_t code;
        const char* text;
        bool hasValues;
        bool lastWord;
        std::uint32_t values[4];
    };
    // With lock_ held.
    bool Dropped(std::uint64_t opening, bool lastWord) const;
    void Enqueue(const Queued& event);
    void Deliver(std::uint16_t code, const char* text, const std::uint32_t* values);

    Deliverer deliver_;
    StateEvent record_{};

    mutable std::mutex lock_;
    std::condition_variable free_;
    ThreadId holder_ = 0;
    int waiting_ = 0;
    std::deque<Queued> queue_;
    // A "Retry Over" taken from the queue is being delivered.
    bool deliveringQueuedRetryOver_ = false;
    std::uint64_t nextOpening_ = 1;
    // Openings below this one were ended by a host's close.
    std::uint64_t liveFrom_ = 1;
    // Openings at or above liveFrom_ that their own close ended.
    std::set<std::uint64_t> ended_;
};

}  // namespace tev::connection
