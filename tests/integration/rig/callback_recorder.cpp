/*
 * Turns the library's plain function callbacks, which carry no context pointer, into calls on
 * recorder objects, and keeps what they deliver for the tests. A fixed pair of functions exists
 * for each slot and forwards to the recorder of the same index. The recorder copies the record
 * under its mutex, wakes waiting threads and then runs the test's hook with the mutex released.
 * Tests read copies of the lists or wait on the totals from their own threads.
 */
#include "rig/serial_rig.h"

#include <chrono>
#include <cstring>
#include <utility>

namespace tevrig {
namespace {

template <int N>
void __cdecl RecvSlot(SerialData data);
template <int N>
void __cdecl StateSlot(SerialData data);

// The pack expands to one recorder per index: for 0 and 1 it gives {&RecvSlot<0>, &StateSlot<0>}
// and {&RecvSlot<1>, &StateSlot<1>}. Position and template argument must agree, because the slot
// functions find their recorder by that index.
template <std::size_t... N>
CallbackRecorder* MakeSlots(std::index_sequence<N...>) {
    static CallbackRecorder slots[] = {CallbackRecorder(&RecvSlot<N>, &StateSlot<N>)...};
    return slots;
}

CallbackRecorder* Slots() {
    static CallbackRecorder* slots = MakeSlots(std::make_index_sequence<CallbackRecorder::kSlots>());
    return slots;
}

template <int N>
void __cdecl RecvSlot(SerialData data) {
    Slots()[N].OnReceive(data);
}

template <int N>
void __cdecl StateSlot(SerialData data) {
    Slots()[N].OnState(data);
}

// Counts a callback as running from entry to return.
struct InProgress {
    std::atomic<int>& counter;
    explicit InProgress(std::atomic<int>& c) : counter(c) { ++counter; }
    ~InProgress() { --counter; }
};

}  // namespace

CallbackRecorder& CallbackRecorder::Slot(int index) { return Slots()[index]; }

// A callback that copied the old hook before the swap may still run it after this returns.
void CallbackRecorder::SetReceiveHook(std::function<void(const SerialData&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    receiveHook_ = std::move(hook);
}

void CallbackRecorder::SetStateHook(std::function<void(const SerialData&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    stateHook_ = std::move(hook);
}

void CallbackRecorder::OnReceive(const SerialData& record) {
    InProgress running(inProgress_);
    Received entry{NowMs(), ::GetCurrentThreadId(), record, {}, false};
    const auto* bytes = static_cast<const std::uint8_t*>(record.data);
    if (bytes != nullptr) {
        entry.bytes.assign(bytes, bytes + record.length);
        // Reads one byte past the data, so the buffer must hold length + 1 bytes: for length 3
        // this looks at bytes[3].
        entry.zeroBehind = bytes[record.length] == 0;
    }
    std::function<void(const SerialData&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before the move, which takes the bytes out of entry. The total stays equal to
        // the summed sizes in received_.
        receivedBytes_ += entry.bytes.size();
        received_.push_back(std::move(entry));
        // Copied under the lock but called after it is released, so a hook can use this recorder's
        // methods without deadlocking on mutex_. Waiters may wake while the hook is still running.
        hook = receiveHook_;
    }
    changed_.notify_all();
    if (hook) hook(record);
}

void CallbackRecorder::OnState(const SerialData& record) {
    InProgress running(inProgress_);
    // Without data the code stays 0 and the text empty.
    State entry{NowMs(), ::GetCurrentThreadId(), record, 0, std::string(), record.data};
    if (record.data != nullptr) {
        const auto* event = static_cast<const StateEvent*>(record.data);
        entry.code = event->code;
        if (event->text != nullptr) entry.text = event->text;
    }
    std::function<void(const SerialData&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(std::move(entry));
        hook = stateHook_;
    }
    changed_.notify_all();
    if (hook) hook(record);
}

std::vector<CallbackRecorder::Received> CallbackRecorder::ReceivedRecords() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<CallbackRecorder::State> CallbackRecorder::States() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

std::vector<std::uint8_t> CallbackRecorder::ReceivedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint8_t> all;
    all.reserve(receivedBytes_);
    for (const Received& entry : received_) all.insert(all.end(), entry.bytes.begin(), entry.bytes.end());
    return all;
}

std::size_t CallbackRecorder::ReceivedByteCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receivedBytes_;
}

std::size_t CallbackRecorder::CountStates(std::uint16_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const State& state : states_) count += state.code == code ? 1 : 0;
    return count;
}

bool CallbackRecorder::WaitForReceivedBytes(std::size_t count, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return receivedBytes_ >= count; });
}

// Counts in place because CountStates would lock mutex_ again while this thread holds it. States
// already recorded count too.
bool CallbackRecorder::WaitForStates(std::uint16_t code, std::size_t count, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t seen = 0;
        for (const State& state : states_) seen += state.code == code ? 1 : 0;
        return seen >= count;
    });
}

void CallbackRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    states_.clear();
    receivedBytes_ = 0;
}

}  // namespace tevrig
