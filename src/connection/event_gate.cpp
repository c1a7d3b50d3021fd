/*
 * Hands events to one callback for one host thread at a time, holder_ naming the thread that
 * delivers. A raise is delivered at once, waits its turn, or is queued for the holder to hand out.
 * The lock is let go around each callback, so openings can end meanwhile; events are therefore
 * checked against the ended openings again after a wait or a stay in the queue.
 */
#include "connection/event_gate.h"

#include <algorithm>

namespace tev::connection {

std::uint64_t EventGate::BeginOpening() {
    std::lock_guard<std::mutex> lock(lock_);
    return nextOpening_++;
}

void EventGate::EndOpening(std::uint64_t opening) {
    std::lock_guard<std::mutex> lock(lock_);
    // Numbers below liveFrom_ count as dropped already and need no entry.
    if (opening >= liveFrom_) ended_.insert(opening);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const Queued& queued) { return queued.opening == opening; }),
                 queue_.end());
}

void EventGate::EndAllOpenings() {
    std::lock_guard<std::mutex> lock(lock_);
    // Drops every number handed out so far, last words included: with nextOpening_ at 5, openings
    // up to 4 are dead and ended_ can start empty.
    liveFrom_ = nextOpening_;
    ended_.clear();
    queue_.clear();
}

bool EventGate::Dropped(std::uint64_t opening, bool lastWord) const {
    if (opening < liveFrom_) return true;
    return !lastWord && ended_.count(opening) != 0;
}

std::size_t EventGate::QueuedForTests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return queue_.size();
}

void EventGate::Enqueue(const Queued& event) {
    if (event.code == TEVSERIAL_EVENT_RETRY_OVER) {
        // Queuing another here could keep the drain loop in Raise running.
        if (deliveringQueuedRetryOver_) return;
        for (const Queued& queued : queue_) {
            if (queued.code == TEVSERIAL_EVENT_RETRY_OVER && queued.opening == event.opening) return;
        }
    }
    if (!queue_.empty() && event.hasValues) {
        Queued& last = queue_.back();
        // Only the tail is merged, so events never move past one of another kind or opening.
        if (last.opening == event.opening && last.code == event.code && last.hasValues) {
            if (event.code == TEVSERIAL_EVENT_LINE_ERROR) {
                std::copy(event.values, event.values + 4, last.values);
                return;
            }
            if (event.code == TEVSERIAL_EVENT_MODEM_LINES) {
                last.values[0] = event.values[0];
                // The first value is replaced but the second gathers bits: 1 followed by 2 leaves
                // 3.
                last.values[1] |= event.values[1];
                return;
            }
        }
    }
    // A full queue loses the new event, not an older one; merging above still works.
    if (queue_.size() >= kQueueLimit) return;
    queue_.push_back(event);
}

void EventGate::Deliver(std::uint16_t code, const char* text, const std::uint32_t* values) {
    record_.code = code;
    record_.text = text;
    deliver_(&record_, values);
}

void EventGate::Raise(std::uint64_t opening, std::uint16_t code, const char* text,
                      const std::uint32_t* values, ThreadId self, bool mayWait, bool lastWord) {
    std::unique_lock<std::mutex> lock(lock_);
    if (Dropped(opening, lastWord)) return;
    if (holder_ == self) {
        // Nested in the holder's own callback, which reads the record again
        // once this one has returned.
        lock.unlock();
        const StateEvent outer = record_;
        Deliver(code, text, values);
        record_ = outer;
        return;
    }
    std::size_t queuedBefore = 0;
    if (holder_ != 0 || waiting_ > 0) {
        if (!mayWait) {
            Queued event{opening, code, text, values != nullptr, lastWord, {0, 0, 0, 0}};
            if (values != nullptr) std::copy(values, values + 4, event.values);
            Enqueue(event);
            return;
        }
        ++waiting_;
        free_.wait(lock, [&] { return holder_ == 0; });
        --waiting_;
        // What the last holder left queued was raised before this event.
        queuedBefore = queue_.size();
    }
    holder_ = self;
    auto deliverQueued = [&] {
        // A copy, since the callback gets a pointer to its values while other threads may change
        // the queue.
        Queued next = queue_.front();
        queue_.pop_front();
        if (Dropped(next.opening, next.lastWord)) return;
        deliveringQueuedRetryOver_ = next.code == TEVSERIAL_EVENT_RETRY_OVER;
        lock.unlock();
        Deliver(next.code, next.text, next.hasValues ? next.values : nullptr);
        lock.lock();
        deliveringQueuedRetryOver_ = false;
    };
    while (queuedBefore-- > 0 && !queue_.empty()) deliverQueued();
    if (!Dropped(opening, lastWord)) {
        lock.unlock();
        Deliver(code, text, values);
        lock.lock();
    }
    // Another host thread waiting takes over the queue after its own event.
    while (!queue_.empty() && waiting_ == 0) deliverQueued();
    // Cleared under the same lock hold that ended the loop, so no event can be queued in between
    // and left without a holder.
    holder_ = 0;
    free_.notify_all();
}

}  // namespace tev::connection
