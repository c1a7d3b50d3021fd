// One ordered list of what the fakes and the test callbacks saw, across all
// threads, so that a test can check the order of calls on different seams.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace tev::fakes {

class CallLog {
public:
    struct Entry {
        std::string what;
        DWORD thread;
    };

    void Add(std::string what) {
        DWORD thread = ::GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(Entry{std::move(what), thread});
    }
    std::vector<Entry> Snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Position of the first entry equal to what at or after from; -1 if none.
    int IndexOf(const std::string& what, int from = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = from < 0 ? 0 : static_cast<std::size_t>(from); i < entries_.size();
             ++i) {
            if (entries_[i].what == what) return static_cast<int>(i);
        }
        return -1;
    }
    int Count(const std::string& what) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const Entry& entry : entries_) count += entry.what == what ? 1 : 0;
        return count;
    }
    int Size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(entries_.size());
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace tev::fakes
