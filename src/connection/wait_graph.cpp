#include "connection/wait_graph.h"

#include <mutex>
#include <unordered_map>

namespace tev::connection {
namespace {

// What one blocked thread waits for: a lock (whose owner may change while it
// waits) or the end of a thread.
struct WaitTarget {
    const OwnerLock* lock = nullptr;
    DWORD thread = 0;
};

struct Graph {
    std::mutex mutex;
    std::unordered_map<DWORD, WaitTarget> waits;
};

Graph& TheGraph() {
    static Graph graph;
    return graph;
}

}  // namespace

DWORD OwnerOfLock(const OwnerLock& lock) { return lock.owner_; }

namespace {

// Called with the graph's mutex held. Each blocked thread waits for one
// thing, so the waits form chains; the chain from holder either ends, or
// reaches self. Chains never loop without self: every wait that would have
// closed a loop was refused.
bool ChainReaches(Graph& graph, DWORD holder, DWORD self) {
    for (std::size_t steps = 0; holder != 0 && steps <= graph.waits.size(); ++steps) {
        if (holder == self) return true;
        auto found = graph.waits.find(holder);
        if (found == graph.waits.end()) return false;
        const WaitTarget& next = found->second;
        holder = next.lock != nullptr ? OwnerOfLock(*next.lock) : next.thread;
    }
    return false;
}

}  // namespace

bool OwnerLock::Acquire(DWORD self) {
    Graph& graph = TheGraph();
    std::unique_lock<std::mutex> lock(graph.mutex);
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return true;
    }
    while (depth_ > 0) {
        if (ChainReaches(graph, owner_, self)) return false;
        graph.waits[self] = WaitTarget{this, 0};
        released_.wait(lock);
        graph.waits.erase(self);
    }
    owner_ = self;
    depth_ = 1;
    return true;
}

void OwnerLock::Release(DWORD self) {
    Graph& graph = TheGraph();
    std::lock_guard<std::mutex> lock(graph.mutex);
    if (depth_ == 0 || owner_ != self) return;
    if (--depth_ == 0) {
        owner_ = 0;
        released_.notify_all();
    }
}

bool WaitGraph::BeginWaitForThread(DWORD self, DWORD target) {
    Graph& graph = TheGraph();
    std::lock_guard<std::mutex> lock(graph.mutex);
    if (ChainReaches(graph, target, self)) {
        return false;
    }
    graph.waits[self] = WaitTarget{nullptr, target};
    return true;
}

void WaitGraph::EndWaitForThread(DWORD self) {
    Graph& graph = TheGraph();
    std::lock_guard<std::mutex> lock(graph.mutex);
    graph.waits.erase(self);
}

bool WaitGraph::IsWaiting(DWORD thread) {
    Graph& graph = TheGraph();
    std::lock_guard<std::mutex> lock(graph.mutex);
    return graph.waits.count(thread) != 0;
}

}  // namespace tev::connection
