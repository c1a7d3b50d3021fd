// A disk for the trace kept in memory: files by name, a write that can be
// held (a slow disk) or refused (a full one), a create that can fail, and
// an environment the test sets.
#pragma once

#include "platform/trace_api.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tev::fakes {

// A handle leads through open_ to a file name, and the name through files_ to the contents. One
// mutex, lock_, guards these maps and the test's switches; error_ and now_ are atomic because
// LastError, SetLastError and Microseconds do not take it.
class FakeTraceApi final : public platform::TraceApi {
public:
    HANDLE CreateTraceFile(const char* path) override {
        std::lock_guard<std::mutex> lock(lock_);
        if (createError_ != 0) {
            error_ = createError_;
            return INVALID_HANDLE_VALUE;
        }
        // Creates the file or empties an existing one of that name.
        files_[path].clear();
        // Handles run 4, 8, 12 and so on, so the first ones are neither null nor
        // INVALID_HANDLE_VALUE, and a closed handle's value is not handed out again.
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(++lastHandle_ * 4));
        open_[handle] = path;
        return handle;
    }
    BOOL WriteTraceFile(HANDLE file, const void* data, DWORD size, DWORD* written) override {
        std::unique_lock<std::mutex> lock(lock_);
        // Counted before the hold, so that AwaitWrites can see a write that is being held.
        ++writesEntered_;
        entered_.notify_all();
        // The wait gives up lock_, so the test and other calls go on while a write is held. The
        // checks below run after the release: a FailWrites or a close made in the meantime decides
        // the result of the held write.
        released_.wait(lock, [&] { return !holdWrites_; });
        if (writeError_ != 0) {
            error_ = writeError_;
            *written = 0;
            return FALSE;
        }
        auto name = open_.find(file);
        if (name == open_.end()) {
            error_ = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        files_[name->second].append(static_cast<const char*>(data), size);
        *written = size;
        return TRUE;
    }
    BOOL CloseTraceFile(HANDLE file) override {
        std::lock_guard<std::mutex> lock(lock_);
        return open_.erase(file) == 1;
    }
    BOOL ReplaceFile(const char* from, const char* to) override {
        std::lock_guard<std::mutex> lock(lock_);
        files_.erase(to);
        auto source = files_.find(from);
        if (source == files_.end()) return FALSE;
        files_[to] = source->second;
        files_.erase(from);
        return TRUE;
    }
    BOOL DeleteTraceFile(const char* path) override {
        std::lock_guard<std::mutex> lock(lock_);
        return files_.erase(path) == 1;
    }
    DWORD LastError() override { return error_; }
    void SetLastError(DWORD error) override { error_ = error; }
    // Returns the value before the addition: 5000000, then 5000007. Successive readings therefore
    // differ by a known step, even across threads.
    std::int64_t Microseconds() override { return now_.fetch_add(7); }
    std::string UtcNow() override { return "2026-12-25T00:00:00.000000Z"; }
    bool Environment(const char* name, std::string* value) override {
        std::lock_guard<std::mutex> lock(lock_);
        auto found = environment_.find(name);
        // An unset name returns false and leaves value alone, which tells it apart from a variable
        // set to an empty string.
        if (found == environment_.end()) return false;
        *value = found->second;
        return true;
    }
    DWORD ProcessId() override { return 4242; }

    // The test's side.
    void HoldWrites(bool hold) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Changed under the lock, so a writer between its check and its wait cannot miss the
            // notification that follows.
            holdWrites_ = hold;
        }
        released_.notify_all();
    }
    // Waits until count writes have begun (held ones included).
    void AwaitWrites(int count) {
        std::unique_lock<std::mutex> lock(lock_);
        // The count runs from construction, not from the last call, and there is no time-out: a
        // write that never comes blocks the test.
        entered_.wait(lock, [&] { return writesEntered_ >= count; });
    }
    void FailCreates(DWORD error) {
        std::lock_guard<std::mutex> lock(lock_);
        // Stays in force for later creates until it is set back to 0.
        createError_ = error;
    }
    void FailWrites(DWORD error) {
        std::lock_guard<std::mutex> lock(lock_);
        writeError_ = error;
    }
    void SetEnvironment(const std::string& name, const std::string& value) {
        std::lock_guard<std::mutex> lock(lock_);
        environment_[name] = value;
    }
    std::map<std::string, std::string> Files() {
        std::lock_guard<std::mutex> lock(lock_);
        // A copy, so the test can read it while writers go on appending.
        return files_;
    }
    std::vector<std::string> Lines(const std::string& name) {
        std::vector<std::string> lines;
        // Indexes the temporary copy, so an unknown name yields no lines and adds no file to the
        // disk.
        std::string text = Files()[name];
        std::size_t at = 0;
        // For "a\nb\n" the ends are 1 and 3, giving "a" and "b"; at then reaches 4, the size, and
        // no empty last line is added. An empty line in the middle is kept, and so is a last line
        // without a newline.
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

private:
    std::mutex lock_;
    std::condition_variable entered_;
    std::condition_variable released_;
    std::map<std::string, std::string> files_;
    std::map<HANDLE, std::string> open_;
    std::map<std::string, std::string> environment_;
    int lastHandle_ = 0;
    int writesEntered_ = 0;
    bool holdWrites_ = false;
    DWORD createError_ = 0;
    DWORD writeError_ = 0;
    std::atomic<DWORD> error_{0};
    std::atomic<std::int64_t> now_{5000000};
};

}  // namespace tev::fakes
