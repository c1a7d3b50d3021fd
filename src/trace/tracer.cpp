/*
 * Queues finished trace lines and writes them to a set of files limited in size. Submit puts a
 * line on queue_ and starts a writer thread when none runs; the writer takes the whole queue over
 * in WriteQueued, and Drain joins the lines into chunks, rolls the file over and hands the text to
 * WriteOut. fileLock_ covers the file and its counters, queueLock_ the queue and its flags.
 * SetActive has to come before Start, because Start publishes the record bits in g_recording only
 * for the active tracer. A failed write or roll-over switches the trace off until the next Start.
 */
#include "trace/tracer.h"

#include "trace/line.h"
#include "trace/trace.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tev::trace {

// The kinds of record wanted now, zero while the trace is off. A tracer changes it only while it
// is the active one.
std::atomic<unsigned> g_recording{0};

namespace {

std::atomic<Tracer*> g_active{nullptr};

// The DCB and a whole block of hex make long lines; a write of this much at
// once keeps the writer's system calls few.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Text of nothing but white space gives an empty string. The casts matter because isspace is
// undefined for a negative char.
std::string Trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

struct Word {
    const char* name;
    unsigned bits;
};
// RecordWords lists the words in this order, whatever order the setting had.
const Word kWords[] = {{"calls", TEVSERIAL_TRACE_CALLS}, {"events", TEVSERIAL_TRACE_EVENTS},
                       {"data", TEVSERIAL_TRACE_DATA},   {"frames", TEVSERIAL_TRACE_FRAMES},
                       {"line", TEVSERIAL_TRACE_LINE},   {"all", TEVSERIAL_TRACE_ALL}};

}  // namespace

// The acquire pairs with the release in SetActive, so a thread that sees the pointer also sees the
// tracer fully built.
Tracer* Active() { return g_active.load(std::memory_order_acquire); }
void SetActive(Tracer* tracer) { g_active.store(tracer, std::memory_order_release); }

// Case and blanks around a word do not count and unknown words are skipped: " Calls,foo,DATA"
// gives the bits of calls and data.
unsigned RecordBitsFrom(const std::string& words) {
    unsigned bits = 0;
    std::size_t at = 0;
    // With <= an empty text still makes one pass, with an empty word that matches nothing. The
    // last word sets at to size + 1, which ends the loop.
    while (at <= words.size()) {
        std::size_t comma = words.find(',', at);
        if (comma == std::string::npos) comma = words.size();
        std::string word = Trimmed(words.substr(at, comma - at));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const Word& known : kWords) {
            if (word == known.name) bits |= known.bits;
        }
        at = comma + 1;
    }
    return bits != 0 ? bits : TEVSERIAL_TRACE_ALL;
}

// "all" is left out because its parts are already named; no bits give an empty string.
std::string RecordWords(unsigned bits) {
    std::string words;
    for (const Word& known : kWords) {
        if (known.bits == TEVSERIAL_TRACE_ALL || (bits & known.bits) == 0) continue;
        if (!words.empty()) words += ',';
        words += known.name;
    }
    return words;
}

Tracer::Tracer(platform::TraceApi& api, platform::ThreadApi& threads, platform::SyncApi& sync,
               std::size_t queueLimit, DWORD writerPassMs)
    : api_(api), threads_(threads), sync_(sync), queueLimit_(queueLimit), writerPassMs_(writerPassMs) {
    wake_ = sync_.CreateEventObject(FALSE, FALSE);
}

// The writer has to be gone before Stop and before wake_ is closed, since it uses both the file
// and the event.
Tracer::~Tracer() {
    HANDLE writer;
    {
        // The lock is released before the wait below: the writer needs it to see quit_, so holding
        // it would block both threads for good.
        std::lock_guard<std::mutex> lock(queueLock_);
        quit_ = true;
        threadsAllowed_ = false;
        writer = writer_;
        writer_ = nullptr;
    }
    if (wake_ != nullptr) sync_.SetEvent(wake_);
    if (writer != nullptr) {
        sync_.WaitForSingleObject(writer, INFINITE);
        sync_.CloseHandle(writer);
    }
    if (Active() == this) {
        g_recording.store(0);
        SetActive(nullptr);
    }
    Stop();
    if (wake_ != nullptr) sync_.CloseHandle(wake_);
}

// For path "t.log", 0 is "t.log" itself and 2 is "t.log.2"; higher numbers are older files.
std::string Tracer::PathNumber(unsigned n) const {
    if (n == 0) return path_;
    return path_ + "." + std::to_string(n);
}

bool Tracer::OpenFile(DWORD* error) {
    file_ = api_.CreateTraceFile(path_.c_str());
    if (file_ == INVALID_HANDLE_VALUE) {
        *error = api_.LastError();
        // A failure must not be reported as error 0, which would read as no error.
        if (*error == 0) *error = ERROR_GEN_FAILURE;
        return false;
    }
    fileBytes_ = 0;
    return true;
}

void Tracer::WriteHeader(const char* op, std::int64_t at) {
    Line line(*this, "trace", std::string());
    if (at >= 0) line.SetTime(at);
    line.Text("op", op);
    line.Int("version", 1);
    line.Text("library", "2.3.4.0");
#if defined(_WIN64)
    line.Text("image", "x64");
#else
    line.Text("image", "x86");
#endif
    line.Int("pid", api_.ProcessId());
    // The wall clock at this record's t, so that the trace can be put
    // beside other logs.
    line.Text("utc", api_.UtcNow());
    line.Text("record", RecordWords(options_.record));
    line.Int("bytes", options_.dataBytes);
    line.Int("file", fileNumber_);
    // The text so far lacks its closing brace, so it is added here with the line end.
    std::string text = line.TextSoFar() + "}\n";
    WriteOut(text);
}

// Loops because one call may take only part of the text. A call that succeeds but writes nothing
// counts as a failure, or the loop would never end.
bool Tracer::WriteOut(const std::string& text) {
    if (file_ == INVALID_HANDLE_VALUE) return false;
    std::size_t at = 0;
    while (at < text.size()) {
        DWORD written = 0;
        DWORD size = static_cast<DWORD>(text.size() - at);
        if (!api_.WriteTraceFile(file_, text.data() + at, size, &written) || written == 0) {
            DWORD error = api_.LastError();
            error_ = error != 0 ? error : ERROR_WRITE_FAULT;
            api_.CloseTraceFile(file_);
            file_ = INVALID_HANDLE_VALUE;
            if (Active() == this) g_recording.store(0);
            // The caller holds fileLock_, so queueLock_ comes second as the lock order asks. No
            // caller may hold queueLock_ already, as the mutex is not recursive.
            std::lock_guard<std::mutex> lock(queueLock_);
            accepting_ = false;
            queue_.clear();
            return false;
        }
        at += written;
        fileBytes_ += written;
    }
    return true;
}

bool Tracer::RollOver(std::int64_t at) {
    api_.CloseTraceFile(file_);
    file_ = INVALID_HANDLE_VALUE;
    // Works from the oldest name down so that no file is overwritten before it has moved on: with
    // three files .1 goes to .2, then the path itself to .1. files must be at least 1, which Start
    // sees to, or the unsigned subtraction would wrap.
    for (unsigned n = options_.files - 1; n >= 1; --n) api_.ReplaceFile(PathNumber(n - 1).c_str(), PathNumber(n).c_str());
    DWORD error = 0;
    if (!OpenFile(&error)) {
        error_ = error;
        if (Active() == this) g_recording.store(0);
        std::lock_guard<std::mutex> lock(queueLock_);
        accepting_ = false;
        queue_.clear();
        return false;
    }
    ++fileNumber_;
    WriteHeader("continue", at);
    // The header itself may have failed to write, and WriteOut then closed the file.
    return file_ != INVALID_HANDLE_VALUE;
}

// Needs fileLock_. Once the file is gone the remaining lines are discarded.
void Tracer::Drain(std::vector<Queued>& lines) {
    std::string chunk;
    for (Queued& queued : lines) {
        if (file_ == INVALID_HANDLE_VALUE) return;
        std::string& text = queued.line;
        // The bytes are spelled out here, on the writer's side, to keep that work off the
        // recording thread. They go in before the lost count, as inserting at lostAt first would
        // shift a later bytesAt.
        if (queued.bytesAt != 0) {
            std::string spelled;
            AppendBytes(spelled, reinterpret_cast<const unsigned char*>(queued.bytes.data()),
                        queued.bytes.size());
            text.insert(queued.bytesAt, spelled);
        }
        if (queued.lost != 0) {
            text.insert(queued.lostAt, ",\"lost\":" + std::to_string(queued.lost));
        }
        // Counts what is on disk, what waits in chunk and the new line. With a limit of 1000, 900
        // written, 60 waiting and a line of 50 make 1010: the chunk goes to the old file and the
        // line opens the next one. The line is then added without a second test, so one longer
        // than the limit is still written.
        if (fileBytes_ + chunk.size() + text.size() > options_.fileBytes && fileBytes_ + chunk.size() > 0) {
            if (!chunk.empty() && !WriteOut(chunk)) return;
            chunk.clear();
            // Skips the five characters before the time at the head of the line and reads the
            // number there.
            if (!RollOver(std::strtoll(text.c_str() + 5, nullptr, 10))) return;
        }
        chunk += text;
        written_.fetch_add(1);
        if (chunk.size() >= kWriteChunk) {
            if (!WriteOut(chunk)) return;
            chunk.clear();
        }
    }
    if (!chunk.empty()) WriteOut(chunk);
}

// fileLock_ is taken before the queue is emptied, so two passes cannot write their batches in the
// wrong order. Returns the number of lines taken, also when writing them failed.
std::size_t Tracer::WriteQueued() {
    std::lock_guard<std::mutex> file(fileLock_);
    std::vector<Queued> lines;
    {
        // Held only for the move, so recording threads do not wait for the disk.
        std::lock_guard<std::mutex> lock(queueLock_);
        lines.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
    }
    Drain(lines);
    return lines.size();
}

bool Tracer::Start(const std::string& path, const Options& options) {
    std::lock_guard<std::mutex> file(fileLock_);
    if (Active() == this) g_recording.store(0);
    // Ends the old trace while path_, options_ and origin_ are still its own, so its last lines
    // and stop record go to the right file with the right times.
    StopLocked("stop");
    path_ = path;
    options_ = options;
    if (options_.files == 0) options_.files = 2;
    // Each roll-over renames every file kept.
    if (options_.files > 100) options_.files = 100;
    if (options_.fileBytes == 0) options_.fileBytes = 16ull * 1024 * 1024;
    dataBytes_.store(options_.dataBytes);
    error_ = 0;
    written_.store(0);
    {
        // Fill reads these under queueLock_ alone, so they are set under it as well.
        std::lock_guard<std::mutex> lock(queueLock_);
        dropped_ = 0;
        lost_ = 0;
        shownPath_ = path_;
        shownRecord_ = options_.record & TEVSERIAL_TRACE_ALL;
    }
    DWORD error = 0;
    if (!OpenFile(&error)) {
        error_ = error;
        return false;
    }
    // Times in the new trace count from here, so this has to precede the header, which takes its
    // time from it.
    origin_.store(api_.Microseconds());
    fileNumber_ = 1;
    WriteHeader("start");
    if (file_ == INVALID_HANDLE_VALUE) return false;
    {
        // Lines are accepted only after the header is out, which keeps the header first in the
        // file.
        std::lock_guard<std::mutex> lock(queueLock_);
        accepting_ = true;
    }
    // Comes last, so that the hooks see the bits once the tracer is ready for lines.
    if (Active() == this) g_recording.store(options_.record & TEVSERIAL_TRACE_ALL);
    return true;
}

// Needs fileLock_. Does nothing to the file when none is open, so stopping twice is harmless.
void Tracer::StopLocked(const char* why) {
    std::vector<Queued> lines;
    std::uint32_t lost;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        accepting_ = false;
        lines.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        // Lines dropped since the last accepted one have no later line to carry their count, so
        // the closing record takes it.
        lost = lost_;
        lost_ = 0;
    }
    if (file_ == INVALID_HANDLE_VALUE) return;
    Drain(lines);
    if (file_ == INVALID_HANDLE_VALUE) return;
    Line line(*this, "trace", std::string());
    std::string text = line.TextSoFar();
    if (lost != 0) text += ",\"lost\":" + std::to_string(lost);
    text += ",\"op\":\"";
    text += why;
    text += "\"}\n";
    WriteOut(text);
    if (file_ != INVALID_HANDLE_VALUE) {
        api_.CloseTraceFile(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
}

void Tracer::Stop() {
    // Cleared before waiting for fileLock_, so that recording ends at once even while the writer
    // is busy.
    if (Active() == this) g_recording.store(0);
    std::lock_guard<std::mutex> file(fileLock_);
    StopLocked("stop");
}

void Tracer::StartFromEnvironment() {
    std::string path;
    if (!api_.Environment("TEVSERIAL_TRACE", &path)) return;
    path = Trimmed(path);
    if (path.empty()) return;
    Options options;
    std::string value;
    if (api_.Environment("TEVSERIAL_TRACE_RECORD", &value)) options.record = RecordBitsFrom(value);
    if (api_.Environment("TEVSERIAL_TRACE_BYTES", &value)) {
        // Text that is not a number gives 0, which stands for all bytes.
        options.dataBytes = static_cast<unsigned>(std::strtoul(Trimmed(value).c_str(), nullptr, 10));
    }
    if (api_.Environment("TEVSERIAL_TRACE_SIZE", &value)) {
        unsigned long megabytes = std::strtoul(Trimmed(value).c_str(), nullptr, 10);
        // Widened before multiplying, since unsigned long has 32 bits on Windows: 4096 megabytes
        // would otherwise wrap to 0. A size of 0 or no number keeps the default.
        if (megabytes != 0) options.fileBytes = static_cast<std::uint64_t>(megabytes) * 1024 * 1024;
    }
    if (api_.Environment("TEVSERIAL_TRACE_FILES", &value)) {
        unsigned long files = std::strtoul(Trimmed(value).c_str(), nullptr, 10);
        // Limited before the cast; 0 or no number keeps the default.
        if (files != 0) options.files = static_cast<unsigned>(std::min(files, 100ul));
    }
    Start(path, options);
}

// Takes only queueLock_; error_ and written_ change under the other lock and are atomic for that
// reason.
void Tracer::Fill(TraceState* state) {
    std::lock_guard<std::mutex> lock(queueLock_);
    state->on = accepting_ ? 1 : 0;
    state->error = error_.load();
    state->dropped = dropped_;
    state->written = written_.load();
    state->record = accepting_ ? shownRecord_ : 0;
    state->reserved = 0;
    // Leaves room for the terminator; a longer path is cut.
    std::size_t length = std::min<std::size_t>(shownPath_.size(), sizeof state->path - 1);
    shownPath_.copy(state->path, length);
    state->path[length] = 0;
}

void Tracer::Submit(std::string&& line, std::size_t lostAt, std::string&& bytes,
                    std::size_t bytesAt) {
    bool start = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        if (!accepting_) return;
        // A full queue drops the new line and keeps the old ones. lost_ goes with the next
        // accepted line and starts again at 0, while dropped_ is the total for the trace: three
        // lines dropped, then one accepted, gives that line a lost of 3.
        if (queue_.size() >= queueLimit_) {
            ++lost_;
            ++dropped_;
            return;
        }
        queue_.push_back(Queued{std::move(line), lostAt, lost_, std::move(bytes), bytesAt});
        lost_ = 0;
        // Set under the lock, so that of several threads submitting at once just one starts the
        // writer.
        if (!writerRunning_ && threadsAllowed_) {
            writerRunning_ = true;
            start = true;
        }
        // Equality signals once as the queue grows past half, at 4096 lines for a limit of 8192,
        // instead of for every line after it. Below that the writer comes round by its time-out.
        wake = queue_.size() == queueLimit_ / 2;
    }
    if (start) StartWriter();
    if (wake) sync_.SetEvent(wake_);
}

void Tracer::StartWriter() {
    DWORD id = 0;
    HANDLE thread = threads_.StartThread(&Tracer::WriterProc, this, THREAD_PRIORITY_NORMAL, &id);
    std::lock_guard<std::mutex> lock(queueLock_);
    if (thread == nullptr) {
        // The next record tries again; until then the queue holds them.
        writerRunning_ = false;
        return;
    }
    // The handle of an earlier writer that ended when idle is still held here and is closed before
    // the new one replaces it.
    if (writer_ != nullptr) sync_.CloseHandle(writer_);
    writer_ = thread;
}

DWORD Tracer::WriterProc(void* argument) {
    MarkThread(Role::Writer);
    static_cast<Tracer*>(argument)->WriterLoop();
    return 0;
}

void Tracer::WriterLoop() {
    // A writer with nothing to write for a second ends, so that a host that
    // unloads the module with the trace on is not kept from it for long.
    const unsigned idleLimit = std::max<unsigned>(1, 1000 / std::max<DWORD>(writerPassMs_, 1));
    // Passes in a row that found nothing: at 50 ms a pass the limit is 20, and it is at least 1
    // for long passes.
    unsigned idle = 0;
    for (;;) {
        sync_.WaitForSingleObject(wake_, writerPassMs_);
        std::size_t written = WriteQueued();
        // Submit queues and tests writerRunning_ under this same lock. A line therefore either is
        // seen here and keeps the writer going, or comes after the flag is cleared and starts a
        // new one.
        std::lock_guard<std::mutex> lock(queueLock_);
        if (quit_) {
            writerRunning_ = false;
            return;
        }
        if (written != 0 || !queue_.empty()) {
            idle = 0;
        } else if (++idle >= idleLimit) {
            writerRunning_ = false;
            return;
        }
    }
}

void Tracer::Adopt(HANDLE handle, const std::string& port) {
    std::lock_guard<std::mutex> lock(handlesLock_);
    for (HandleState& state : handles_) {
        if (state.handle == handle) {
            // The system reuses handle values, so the error counts and modem state of an earlier
            // port must not carry over.
            state = HandleState{};
            state.handle = handle;
            state.port = port;
            return;
        }
    }
    HandleState state;
    state.handle = handle;
    state.port = port;
    handles_.push_back(state);
}

void Tracer::Forget(HANDLE handle) {
    std::lock_guard<std::mutex> lock(handlesLock_);
    handles_.erase(std::remove_if(handles_.begin(), handles_.end(),
                                  [&](const HandleState& state) { return state.handle == handle; }),
                   handles_.end());
}

// Stops new writers only; one already running goes on until it is idle or told to quit.
void Tracer::HoldWriter() {
    std::lock_guard<std::mutex> lock(queueLock_);
    threadsAllowed_ = false;
}

void Tracer::Unload(bool processExit) {
    if (Active() == this) g_recording.store(0);
    if (!processExit) {
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            threadsAllowed_ = false;
            // Closes the handle without waiting for the thread.
            if (writer_ != nullptr) sync_.CloseHandle(writer_);
            writer_ = nullptr;
        }
        std::lock_guard<std::mutex> file(fileLock_);
        StopLocked("unload");
        return;
    }
    // Gives up if either lock is taken, because its owner may no longer exist to release it.
    std::unique_lock<std::mutex> file(fileLock_, std::try_to_lock);
    if (!file.owns_lock()) return;
    std::unique_lock<std::mutex> queue(queueLock_, std::try_to_lock);
    if (!queue.owns_lock()) return;
    std::vector<Queued> lines(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    accepting_ = false;
    // Released before Drain, because a failed write locks queueLock_ again in WriteOut.
    queue.unlock();
    Drain(lines);
}

}  // namespace tev::trace
