/*
 * Joins the scripted fakes to the real registry and system calls in one platform, and gives tests
 * a sink for the serial callbacks. TestInfo points a port's two callbacks at the static functions
 * of CallbackSink, which find their state through Instance, store what they were given and then
 * run the test's hook. Callbacks and test share that state under the sink's mutex_. As the sink
 * lives as long as the process, Reset has to clear it between tests.
 */
#include "scripted_platform.h"

namespace tev::fakes {

ScriptedPlatform::ScriptedPlatform()
    : platform{comm,
               sync,
               threads,
               clock,
               platform::Win32Platform().registry,
               platform::Win32Platform().system,
               heap} {
    // The 200 ms pauses of Close are recorded but not waited out in full.
    sync.SetSleepCap(20);
}

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    DWORD start = ::GetTickCount();
    while (!condition()) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32. The last check catches a condition that came true during the final sleep.
        if (::GetTickCount() - start > timeoutMs) return condition();
        ::Sleep(1);
    }
    return true;
}

CallbackSink& CallbackSink::Instance() {
    static CallbackSink sink;
    return sink;
}

void TEVSERIAL_CALL CallbackSink::OnRecv(SerialData record) {
    CallbackSink& sink = Instance();
    Received received{record, {}, 0, ::GetCurrentThreadId()};
    const auto* data = static_cast<const unsigned char*>(record.data);
    if (data != nullptr) {
        received.bytes.assign(data, data + record.length);
        // Reads one byte past the payload, so the buffer must hold at least length + 1 bytes. The
        // test can then see what follows the data.
        received.after = data[record.length];
    }
    std::function<void(const SerialData&)> hook;
    {
        std::lock_guard<std::mutex> lock(sink.mutex_);
        sink.received_.push_back(received);
        // The hook is copied and run after the lock is released. It may then call the sink's own
        // methods, which would otherwise block on a mutex this thread holds.
        hook = sink.recvHook_;
        if (sink.log_ != nullptr) sink.log_->Add("recv:" + std::to_string(record.length));
    }
    if (hook) hook(record);
}

void TEVSERIAL_CALL CallbackSink::OnState(SerialData record) {
    CallbackSink& sink = Instance();
    State state{record, {}, {}, {}, {}, ::GetCurrentThreadId()};
    const auto* event = static_cast<const StateEvent*>(record.data);
    if (event != nullptr) {
        // Copied now and again after the dwell, so a test can tell whether the event or its text
        // changed while the callback was still running.
        state.atEntry = *event;
        state.textAtEntry = event->text != nullptr ? event->text : "";
    }
    DWORD dwell;
    CallLog* log;
    {
        std::lock_guard<std::mutex> lock(sink.mutex_);
        dwell = sink.dwellMs_;
        log = sink.log_;
    }
    if (log != nullptr) log->Add("state:" + state.textAtEntry);
    if (dwell != 0) ::Sleep(dwell);
    if (event != nullptr) {
        state.atExit = *event;
        state.textAtExit = event->text != nullptr ? event->text : "";
    }
    std::function<void(const SerialData&)> hook;
    {
        std::lock_guard<std::mutex> lock(sink.mutex_);
        // Stored only after the dwell, whereas the log entry is made before it; StateCount
        // therefore rises later than the log.
        sink.states_.push_back(state);
        hook = sink.stateHook_;
    }
    if (hook) hook(record);
}

// Call it when no callback is running: one dwelling in OnState has already taken the old log
// pointer and adds its record after the clearing. A null log turns logging off.
void CallbackSink::Reset(CallLog* log) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = log;
    received_.clear();
    states_.clear();
    recvHook_ = nullptr;
    stateHook_ = nullptr;
    dwellMs_ = 0;
}

void CallbackSink::SetRecvHook(std::function<void(const SerialData&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    recvHook_ = std::move(hook);
}

void CallbackSink::SetStateHook(std::function<void(const SerialData&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    stateHook_ = std::move(hook);
}

void CallbackSink::SetStateDwellMs(DWORD milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    dwellMs_ = milliseconds;
}

std::vector<CallbackSink::Received> CallbackSink::ReceivedRecords() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<CallbackSink::State> CallbackSink::States() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

int CallbackSink::StateCount(std::uint16_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    // Goes by the code seen on entry; a change during the dwell does not count.
    for (const State& state : states_) count += state.atEntry.code == code ? 1 : 0;
    return count;
}

std::size_t CallbackSink::ReceivedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const Received& received : received_) total += received.bytes.size();
    return total;
}

SerialInfo TestInfo(const char* name) {
    // Fields not set below are zero. The info words and values all differ, so a mix-up between
    // them would show.
    SerialInfo info{};
    info.portNumber = 7;
    info.portName = name;
    info.infoWord1 = 0x1111;
    info.infoWord2 = 0x2222;
    info.replyTimeout = 0;
    info.retryCount = 0;
    info.notifyMode = 0;
    info.baudCode = 7;
    info.defaultCommand = 'D';
    info.recvProc = &CallbackSink::OnRecv;
    info.stateProc = &CallbackSink::OnState;
    info.infoValue1 = 0x10000001;
    info.infoValue2 = 0x20000002;
    info.infoValue3 = 0x30000003;
    info.infoValue4 = 0x40000004;
    return info;
}

std::vector<unsigned char> Bytes(std::size_t count, unsigned char first) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Never 0, so a missing terminator or a stale byte shows.
        bytes[i] = static_cast<unsigned char>(1 + (first - 1 + i) % 255);
    }
    return bytes;
}

}  // namespace tev::fakes
